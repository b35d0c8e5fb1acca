#!/usr/bin/env bash
# The Windows program end to end under wine, against the fake file server on the Linux side:
#   tests/windows/e2e.sh WINDOWS_BUILD LINUX_BUILD
# WINDOWS_BUILD holds quillet.exe and the stand-in programs (quillet-win-editor.exe,
# quillet-win-helper.exe); LINUX_BUILD the fake file server and the domain-record signing tool.
# Run it where port 9404 and 443 are free for it (tests/support/own-network.sh), as root.
#
# In a wine prefix of its own, with wine's null display driver, it checks that the program
#  - starts, writes its logs and database under the wine profile and answers /quillet/version
#    over TLS to curl on this side;
#  - edits a file: a signed domain record of the page's origin, /edit with that Origin, the
#    sign-in round trip (the token's master key lands in the Credential Manager), the file opened
#    through the shell's association with a stand-in application registered for a test file type,
#    which holds it, saves a change and lets go; the status polls show locked, uploaded and
#    unlocked; the server holds the change and no lock; the edit folder goes;
#  - has its hidden tray window, and asks before quitting while a file is still open;
#  - stops cleanly when the session ends.
set -euo pipefail
wbuild=$(cd "$1" && pwd)
lbuild=$(cd "$2" && pwd)
wine=${WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

work=$(mktemp -d)
service_pid=
server_pid=
finish() {
  local rc=$?
  [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
  WINEPREFIX=$work/prefix "$wineserver" -k 2>/dev/null || true
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ $rc -ne 0 ] && [ -n "${profile:-}" ] && [ -f "$profile/BrovalQuillet/logs/error.log" ]; then
    echo "--- the service's error log:" >&2
    tail -n 60 "$profile/BrovalQuillet/logs/error.log" >&2
    echo "--- its output:" >&2
    cat "$work/service.out" >&2
  fi
  if [ -f "$work/crash.mdmp" ]; then
    cp "$work/crash.mdmp" "$wbuild/e2e-crash.mdmp"
    echo "e2e: a program crashed; its minidump is $wbuild/e2e-crash.mdmp" >&2
    [ $rc -ne 0 ] || rc=1
  fi
  rm -rf "$work"
  exit $rc
}
trap finish EXIT

step() { echo "e2e: $*"; }
fail() {
  echo "e2e: FAILED: $*" >&2
  exit 1
}
# until_true SECONDS COMMAND...: runs the command every 0.2 s until it succeeds or time runs out.
until_true() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
json() { python3 -c "import json, sys; d = json.load(sys.stdin); print($1)"; }

hostname=$(sed -n 's/^QUILLET_LOCAL_HOSTNAME:STRING=//p' "$wbuild/CMakeCache.txt")
revision=$(sed -n 's/^QUILLET_DOMAIN_KEY_REVISION:STRING=//p' "$wbuild/CMakeCache.txt")
service=https://$hostname:9404
to_service=(--resolve "$hostname:9404:127.0.0.1" --cacert "$wbuild/dev-pki/ca.pem")
to_server=(--cacert "$wbuild/test-pki/ca.pem")
origin=https://localhost

# ---- A wine prefix of our own, with the stand-in application registered for ".qltest" ----
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$wine" wineboot --init >/dev/null 2>&1 || true
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
editor=$(windows_path "$wbuild/quillet-win-editor.exe")
# (wine's shell reads associations from the machine's classes only.)
"$wine" reg add 'HKCR\.qltest' /ve /d QuilletTest.Document /f >/dev/null 2>&1
"$wine" reg add 'HKCR\QuilletTest.Document\shell\open\command' /ve \
  /d "\"$editor\" \"%1\"" /f >/dev/null 2>&1
# A program that crashes leaves a minidump for the report instead of waiting for a debugger.
dump=$(windows_path "$work/crash.mdmp")
"$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 1 /f \
  >/dev/null 2>&1
"$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
  /d "winedbg --minidump $dump %ld %ld" /f >/dev/null 2>&1
# The display driver is chosen when the prefix's desktop starts: everything starts anew.
"$wineserver" -k 2>/dev/null || true
profile=$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/AppData/Local
[ -d "$profile" ] || fail "the wine prefix has no profile folder $profile"

# ---- The file server, with the page's origin's signed domain record ----
mkdir -p "$work/store/docs" "$work/markers" "$profile/BrovalQuillet"
printf 'the original plan\r\n' >"$work/store/docs/plan.qltest"
printf 'notes kept open\r\n' >"$work/store/docs/notes.qltest"
printf '{"url": "localhost", "accessUrl": "", "expiration": %s}\n' "$(($(date +%s) + 3600))" \
  >"$work/subject.json"
"$lbuild/tools/sign_domain/quillet-sign" -o "$work/signature.json" \
  "$wbuild/dev-pki/domain-key.pem" "$work/subject.json"
"$lbuild/tools/fake_server/fake-file-server" --port 443 --store "$work/store" \
  --cert "$wbuild/test-pki/server-chain.pem" --key "$wbuild/test-pki/server-key.pem" \
  --signature "$revision=$work/signature.json" --service-url "$service" \
  --port-file "$work/port" >"$work/server.log" 2>&1 &
server_pid=$!
until_true 30 test -s "$work/port" || fail "the file server did not start: $(cat "$work/server.log")"

# ---- 1. It starts, under the wine profile, and answers over TLS ----
# No update server; the service trusts the file server's test CA.
printf '[global]\nserver = 127.0.0.1:9\n' >"$profile/BrovalQuillet/config.txt"
SSL_CERT_FILE=$(windows_path "$wbuild/test-pki/ca.pem") \
  QUILLET_TEST_EDITOR_DIR=$(windows_path "$work/markers") \
  "$wine" "$wbuild/quillet.exe" >"$work/service.out" 2>&1 &
service_pid=$!
version() {
  curl -fsS "${to_service[@]}" -D "$work/version.head" -o "$work/version.body" \
    "$service/quillet/version" 2>/dev/null
}
up() { kill -0 "$service_pid" 2>/dev/null || fail "quillet.exe ended: $(cat "$work/service.out")"; version; }
until_true 120 up || fail "no answer on $service/quillet/version"
expected='{"status": "success", "quillet": {"version": {"major": 2, "minor": 4, "patch": 9, "build": "67"}}}'
[ "$(cat "$work/version.body")" = "$expected" ] || fail "version answer: $(cat "$work/version.body")"
grep -qi '^Server: BrovalQuillet/2.4.9.67' "$work/version.head" || fail "no Server header"
step "quillet.exe answers /quillet/version over TLS: $(cat "$work/version.body")"
for f in logs/error.log logs/access.log broval_edit.db cert.txt pkey.txt; do
  [ -s "$profile/BrovalQuillet/$f" ] || fail "no $f under the wine profile"
done
grep -q 'CLIENT   ==> Starting Quillet 2.4.9.67' "$profile/BrovalQuillet/logs/error.log" ||
  fail "no start-up line in the log"
grep -q 'CLIENT       Uname: (.Windows' "$profile/BrovalQuillet/logs/error.log" ||
  fail "the log does not say Windows"
step "logs and database under the wine profile (AppData\\Local\\BrovalQuillet)"
# Another account of this machine is not served: its connection is closed unread.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  # (without checking the certificate: the account cannot read the build's CA file)
  setpriv --reuid=65534 --regid=65534 --clear-groups curl -fsSk -o /dev/null \
    --resolve "$hostname:9404:127.0.0.1" "$service/quillet/version" 2>/dev/null &&
    fail "another account was served"
  until_true 10 grep -q 'another user of this machine (unix uid 65534)' \
    "$profile/BrovalQuillet/logs/error.log" || fail "the other account's connection was not refused"
  step "another account's connection is refused"
fi
"$wine" "$wbuild/quillet-win-helper.exe" tray >"$work/tray.out" 2>&1 || fail "tray: $(cat "$work/tray.out")"
step "$(tr -d '\r' <"$work/tray.out")"

# ---- 2. An edit, end to end ----
# post_edit PATH: the page's /edit of PATH as user carol; the answer in $work/edit.json.
post_edit() {
  curl -fsS "${to_service[@]}" -H "Origin: $origin" -H 'Content-Type: application/json' \
    -D "$work/edit.head" -o "$work/edit.json" \
    -d "{\"cfs_url\": \"$origin\", \"fs_path\": \"$1\", \"user\": \"carol\", \"type\": \"CFS\"}" \
    "$service/quillet/edit"
}
post_edit /docs/plan.qltest || fail "/edit"
grep -qi "^Access-Control-Allow-Origin: $origin" "$work/edit.head" || fail "the origin is not trusted"
code=$(json 'd["errors"][0]["code"]' <"$work/edit.json")
[ "$code" = OAUTH_TOKEN_NOT_FOUND ] || fail "first edit: $(cat "$work/edit.json")"
device=$(json 'd["data"]["device_id"]' <"$work/edit.json")
step "first /edit asks for a token for device $device"

# The sign-in: the file server hands out a token and sends the browser to the service, which
# keeps it and sends the browser back to the page.
curl -fsS "${to_server[@]}" -D "$work/signin.head" -o /dev/null \
  "$origin/signin?device_id=$device&user=carol&back=/docs" || fail "sign-in"
to_oauth=$(sed -n 's/^[Ll]ocation: *//p' "$work/signin.head" | tr -d '\r')
[[ $to_oauth == "$service/quillet/oauth?"* ]] || fail "the sign-in sent the browser to $to_oauth"
token=$(python3 -c 'import sys, urllib.parse as u; print(u.parse_qs(u.urlsplit(sys.argv[1]).query)["access_token"][0])' "$to_oauth")
curl -sS "${to_service[@]}" -D "$work/oauth.head" -o /dev/null "$to_oauth" || fail "/oauth"
head -1 "$work/oauth.head" | grep -q ' 303' || fail "/oauth: $(head -1 "$work/oauth.head")"
back=$(sed -n 's/^[Ll]ocation: *//p' "$work/oauth.head" | tr -d '\r')
[[ $back == "$origin/"* ]] || fail "/oauth sent the browser to $back"
"$wine" "$wbuild/quillet-win-helper.exe" credentials >"$work/credentials.out" 2>&1 ||
  fail "credentials: $(cat "$work/credentials.out")"
grep -q "^broval@$hostname" "$work/credentials.out" ||
  fail "no master key in the Credential Manager: $(cat "$work/credentials.out")"
grep -q -F "$token" "$profile/BrovalQuillet/broval_edit.db" && fail "the token is stored in clear"
python3 - "$profile/BrovalQuillet/broval_edit.db" "$device" <<'EOF' || fail "the token is not stored encrypted"
import re, sqlite3, sys
rows = sqlite3.connect(sys.argv[1]).execute("SELECT access_token, details FROM user").fetchall()
assert any(sys.argv[2] in (d or "") and re.fullmatch(r"[A-Za-z0-9+/=]+\.[A-Za-z0-9+/=]+", t or "")
           for t, d in rows), rows
EOF
step "sign-in round trip done; the master key is in the Credential Manager, the token encrypted"

post_edit /docs/plan.qltest || fail "/edit after the sign-in"
[ "$(json 'd["status"]' <"$work/edit.json")" = success ] || fail "edit: $(cat "$work/edit.json")"
file_token=$(json 'd["token"]' <"$work/edit.json")
step "/edit answers success with token $file_token"
until_true 60 test -e "$work/markers/opened-plan.qltest" ||
  fail "the application did not get the file: $(ls "$work/markers")"
step "the shell opened the copy with the application registered for .qltest"

# The page's polls. The application saves once the file is seen locked, and lets go once the
# change is seen uploaded, so that each step is seen however slowly the machine runs.
saved=$'the plan, edited under wine\r\n'
steps=()
poll() {
  curl -fsS "${to_service[@]}" -H "Origin: $origin" -H 'Content-Type: application/json' \
    -d "{\"tokens\": [$file_token]}" "$service/quillet/status" 2>/dev/null |
    json '" ".join(f["status"] for f in d["file_status"])' 2>/dev/null || true
}
deadline=$((SECONDS + 240))
while [ $SECONDS -lt $deadline ]; do
  s=$(poll)
  if [ -n "$s" ] && { [ ${#steps[@]} -eq 0 ] || [ "${steps[-1]}" != "$s" ]; }; then
    steps+=("$s")
    step "status: $s"
  fi
  case $s in
    locked) [ -e "$work/markers/save-plan.qltest" ] || printf '%s' "$saved" >"$work/markers/save-plan.qltest" ;;
    locked+uploaded) touch "$work/markers/close-plan.qltest" ;;
    unlocked+uploaded) break ;;
  esac
  sleep 0.5
done
[ "${steps[-1]:-}" = unlocked+uploaded ] || fail "statuses seen: ${steps[*]:-none}"
printf '%s\n' "${steps[@]}" | grep -qx locked || fail "locked not seen: ${steps[*]}"
printf '%s\n' "${steps[@]}" | grep -qx locked+uploaded || fail "the upload not seen: ${steps[*]}"
[ -e "$work/markers/saved-plan.qltest" ] && [ -e "$work/markers/closed-plan.qltest" ] ||
  fail "the application did not save and let go: $(ls "$work/markers")"
state=$(curl -fsS "${to_server[@]}" "$origin/__control/file-state?path=%2Fdocs%2Fplan.qltest")
[ "$(echo "$state" | json 'd["locked"]')" = False ] || fail "still locked: $state"
curl -fsS "${to_server[@]}" -o "$work/server-copy" "$origin/__control/files?path=%2Fdocs%2Fplan.qltest"
[ "$(cat "$work/server-copy")" = "$(printf '%s' "$saved")" ] ||
  fail "the server holds: $(cat "$work/server-copy")"
step "the server holds the saved change and no lock"
# The copy's folder is the only one under temp\ until the next edit.
copy_gone() { [ -z "$(ls -A "$profile/BrovalQuillet/temp" 2>/dev/null)" ]; }
until_true 120 eval 'poll >/dev/null; copy_gone' ||
  fail "the edit folder stays: $(ls -AR "$profile/BrovalQuillet/temp")"
step "the edit folder is gone"

# ---- 3. The quit flow asks first while a file is still open ----
post_edit /docs/notes.qltest || fail "/edit of a second file"
[ "$(json 'd["status"]' <"$work/edit.json")" = success ] || fail "edit: $(cat "$work/edit.json")"
until_true 60 test -e "$work/markers/opened-notes.qltest" || fail "the application did not get notes.qltest"
rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$(pgrep -f -- "$wbuild/quillet.exe" | head -1)/status" 2>/dev/null || echo "?")
step "resident memory of quillet.exe under wine with a file open: $rss kB"
"$wine" "$wbuild/quillet-win-helper.exe" quit no >"$work/quit.out" 2>&1 || fail "quit: $(cat "$work/quit.out")"
tr -d '\r' <"$work/quit.out" | sed 's/^/e2e:   /'
grep -q 'notes.qltest' "$work/quit.out" || fail "the confirmation does not name the open file"
grep -q 'Do you really want to Quit?' "$work/quit.out" || fail "no question in the confirmation"
until_true 10 grep -q 'Quit aborted by user' "$profile/BrovalQuillet/logs/error.log" ||
  fail "the answer No was not taken"
version || fail "the service stopped after No"
step "the quit asks first and goes on after No"

# ---- 4. The end of the session stops it cleanly ----
"$wine" wineboot --end-session >/dev/null 2>&1 || true
until_true 60 eval '! kill -0 $service_pid 2>/dev/null' || fail "still running after the end of the session"
wait "$service_pid" 2>/dev/null || true
service_pid=
for line in 'the session ends: shutting down' 'ENGINE Bus STOPPED' 'ENGINE Bus EXITED'; do
  grep -q "$line" "$profile/BrovalQuillet/logs/error.log" || fail "no \"$line\" in the log"
done
step "the end of the session stopped the service cleanly"

# ---- 5. The installer and the uninstaller, silently ----
setup=$(ls "$wbuild"/BrovalQuillet-*-setup.exe | head -1)
[ -f "$setup" ] || fail "no installer in $wbuild"
programs="$profile/Programs/Broval Quillet"
hosts=$WINEPREFIX/drive_c/windows/system32/drivers/etc/hosts
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\BrovalQuillet'
log_lines() { grep -c "$1" "$profile/BrovalQuillet/logs/error.log" || true; }
started_before=$(log_lines '==> Starting Quillet')
"$wine" "$setup" /S >/dev/null 2>&1 || fail "the installer failed"
for f in quillet.exe uninstall.exe media/images/icons/broval_edit_icon.ico; do
  [ -f "$programs/$f" ] || fail "the installer left no $f in $programs"
done
"$wine" reg query "$run_key" /v 'Broval Quillet' 2>/dev/null | tr -d '\r' >"$work/run.out" || true
grep -q 'Programs\\Broval Quillet\\quillet.exe' "$work/run.out" ||
  fail "no start at log-on: $(cat "$work/run.out")"
"$wine" reg query "$uninstall_key" /v DisplayVersion 2>/dev/null | tr -d '\r' | grep -q '2.4.9.67' ||
  fail "the uninstaller is not registered"
grep -q "^127.0.0.1"$'\t'"$hostname"$'\r'"\?\$" "$hosts" || fail "no hosts entry: $(cat "$hosts")"
step "installed in $(basename "$(dirname "$programs")")\\Broval Quillet, started at log-on, hosts entry added"
installed_up() { [ "$(log_lines '==> Starting Quillet')" -gt "$started_before" ] && version; }
until_true 60 installed_up || fail "the installed program did not start"
until_true 30 grep -q "pop-up 'Broval Quillet started'" "$profile/BrovalQuillet/logs/error.log" ||
  fail "the first start after the installation did not say so"
step "the installed program started with --install-done and answers"

stopped_before=$(log_lines 'the session ends: shutting down')
"$wine" "$programs/uninstall.exe" /S >/dev/null 2>&1 || fail "the uninstaller failed"
# The uninstaller goes on from a copy of itself: its work is done when the folder is gone.
until_true 60 test ! -e "$programs" || fail "the uninstaller left $(ls -R "$programs")"
[ "$(log_lines 'the session ends: shutting down')" -gt "$stopped_before" ] ||
  fail "the uninstaller did not stop the program"
until_true 30 eval '! version' || fail "the program still answers after the uninstallation"
"$wine" reg query "$run_key" /v 'Broval Quillet' >/dev/null 2>&1 && fail "the Run key stays"
"$wine" reg query "$uninstall_key" >/dev/null 2>&1 && fail "the uninstall key stays"
grep -q "$hostname" "$hosts" && fail "the hosts entry stays"
step "uninstalled: program stopped, files, Run key, uninstall entry and hosts entry gone"
echo "e2e: passed"
