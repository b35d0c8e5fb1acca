#!/usr/bin/env bash
# The Debian package of a build folder: builds it with cpack into a folder of its own and checks
# what it holds, its control fields, lintian, the systemd user unit, the autostart entry and its
# start helper, the maintainer scripts, and the program run from a throw-away root.
#
#   tests/package/package_test.sh BUILD_DIR DEB_VERSION
#
# Nothing is installed on the system: the package is unpacked with dpkg-deb, and the scripts run
# with stand-ins of the commands they call first on PATH.
# `ok` never fails, so "A && ok ... || bad ..." reports one of the two.
# shellcheck disable=SC2015
set -euo pipefail
build=$1
version=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
ok() { echo "ok - $*"; }
bad() {
  echo "FAIL - $*" >&2
  failures=$((failures + 1))
}
# expect NAME ACTUAL WANTED
expect() {
  if [ "$2" = "$3" ]; then ok "$1"; else bad "$1: got [$2], wanted [$3]"; fi
}

# ---- The package builds ----
if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  bad "cpack failed"
  exit 1
fi
deb=$work/out/quillet_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$work/out" >&2; bad "no $deb"; exit 1; }
ok "cpack made $(basename "$deb")"

# ---- What it holds: exactly these files, owned by root, with these modes ----
cat >"$work/files.expected" <<'EOF'
-rw-r--r-- root/root ./etc/xdg/autostart/quillet.desktop
-rw-r--r-- root/root ./usr/lib/systemd/user/quillet.service
-rw-r--r-- root/root ./usr/share/broval-quillet/media/images/icons/broval_edit_icon.ico
-rw-r--r-- root/root ./usr/share/doc/quillet/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/quillet/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/16x16/apps/quillet.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/quillet.png
-rw-r--r-- root/root ./usr/share/lintian/overrides/quillet
-rw-r--r-- root/root ./usr/share/man/man1/quillet.1.gz
-rwxr-xr-x root/root ./usr/bin/quillet
-rwxr-xr-x root/root ./usr/libexec/quillet/quillet-autostart
EOF
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort >"$work/files.actual"
if diff -u "$work/files.expected" "$work/files.actual" >"$work/files.diff"; then
  ok "contents"
else
  cat "$work/files.diff" >&2
  bad "contents differ from the expected list"
fi
dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $2 != "root/root" {print}' >"$work/dirs.bad"
[ -s "$work/dirs.bad" ] && { cat "$work/dirs.bad" >&2; bad "folders not owned by root"; }

# ---- Control fields ----
field() { dpkg-deb -f "$deb" "$1"; }
expect "Package" "$(field Package)" quillet
expect "Version" "$(field Version)" "$version"
expect "Section" "$(field Section)" net
expect "Maintainer is set" "$(field Maintainer | grep -c '<.*@.*>')" 1
[ -n "$(field Description)" ] && ok "Description" || bad "no Description"
depends=$(field Depends)
recommends=$(field Recommends)
# Every package in a list of alternatives and versions ("a (>= 1), b | c") on a line of its own.
names() { tr ',|' '\n\n' | sed -e 's/(.*)//' -e 's/[[:space:]]//g' -e '/^$/d'; }
has() { names | grep -qx "$1"; }
for p in xdg-utils libc6; do
  echo "$depends" | has "$p" && ok "Depends: $p" || bad "Depends lacks $p: $depends"
done
for p in gnome-keyring dbus-user-session; do
  echo "$recommends" | has "$p" && ok "Recommends: $p" || bad "Recommends lacks $p: $recommends"
done
# The package of every library the program needs is a dependency (dpkg-shlibdeps ran).
dpkg-deb -x "$deb" "$work/root"
readelf -d "$work/root/usr/bin/quillet" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' >"$work/needed"
[ -s "$work/needed" ] || bad "readelf found no needed libraries"
ldd "$work/root/usr/bin/quillet" >"$work/ldd"
# owner_of PATH: the installed package that holds the file, under /usr or not (merged /usr).
owner_of() {
  dpkg -S "$1" 2>/dev/null || dpkg -S "/usr$1" 2>/dev/null || dpkg -S "${1#/usr}" 2>/dev/null || true
}
while read -r soname; do
  # "name => path (address)", or "path (address)" for the program's loader.
  path=$(awk -v n="$soname" '$1 == n && $2 == "=>" {print $3}
    $1 ~ "/" n "$" {print $1}' "$work/ldd" | head -1)
  owner=
  [ -n "$path" ] && owner=$(owner_of "$path" | head -1 | cut -d: -f1)
  if [ -z "$owner" ]; then
    bad "no installed package holds $soname ($path)"
  elif echo "$depends" | has "$owner"; then
    ok "Depends: $owner ($soname)"
  else
    bad "Depends lacks $owner, which holds $soname: $depends"
  fi
done <"$work/needed"
dpkg-deb -e "$deb" "$work/control"
expect "conffiles" "$(cat "$work/control/conffiles")" /etc/xdg/autostart/quillet.desktop
for s in postinst prerm; do
  [ -x "$work/control/$s" ] && ok "$s is executable" || bad "$s missing or not executable"
done

# ---- lintian: no error and no warning (the package's overrides say why one tag is overridden) ----
if lintian --fail-on error,warning --display-level '>=warning' "$deb" >"$work/lintian.log" 2>&1; then
  ok "lintian"
else
  cat "$work/lintian.log" >&2
  bad "lintian reported errors or warnings"
fi

# ---- The systemd user unit ----
# Verified as the user manager would load it, with the program at its unpacked place. verify
# exits 0 after unknown keys and unparsable values (it only prints them), so any output fails.
mkdir -p "$work/run" && chmod 700 "$work/run"
unit=$work/run/quillet.service
sed "s|^ExecStart=/usr/bin/quillet\$|ExecStart=$work/root/usr/bin/quillet|" \
  "$work/root/usr/lib/systemd/user/quillet.service" >"$unit"
grep -q "^ExecStart=$work/root/usr/bin/quillet\$" "$unit" || bad "the unit does not start /usr/bin/quillet"
if XDG_RUNTIME_DIR=$work/run systemd-analyze --user verify --man=no "$unit" >"$work/verify.log" 2>&1 &&
  [ ! -s "$work/verify.log" ]; then
  ok "systemd-analyze verify"
else
  cat "$work/verify.log" >&2
  bad "systemd-analyze verify found problems in the unit"
fi

# ---- The autostart entry ----
entry=$work/root/etc/xdg/autostart/quillet.desktop
if desktop-file-validate "$entry" >"$work/desktop.log" 2>&1 && [ ! -s "$work/desktop.log" ]; then
  ok "desktop-file-validate"
else
  cat "$work/desktop.log" >&2
  bad "desktop-file-validate found problems in the autostart entry"
fi
for key in Exec TryExec; do
  target=$(sed -n "s/^$key=//p" "$entry")
  [ -x "$work/root$target" ] && ok "$key $target is in the package" || bad "$key $target is not in the package"
done

# ---- Stand-ins for the commands that the scripts run: each records its arguments ----
stubs=$work/stubs
mkdir -p "$stubs"
cat >"$stubs/quillet" <<'EOF'
#!/bin/sh
echo "quillet${*:+ $*}" >>"$STUB_LOG"
exit "${QUILLET_STATUS:-0}"
EOF
# systemctl --user is-enabled answers SYSTEMCTL_STATE; without one it fails as with no manager.
cat >"$stubs/systemctl" <<'EOF'
#!/bin/sh
echo "systemctl $*" >>"$STUB_LOG"
case "$*" in
  "--user is-enabled quillet.service")
    [ -n "${SYSTEMCTL_STATE:-}" ] || { echo "Failed to connect to bus" >&2; exit 1; }
    echo "$SYSTEMCTL_STATE"
    [ "$SYSTEMCTL_STATE" = enabled ] || exit 1 ;;
esac
EOF
chmod 755 "$stubs/quillet" "$stubs/systemctl"
# run_stubbed CALLS_WANTED COMMAND...: runs the command with the stand-ins first on PATH and
# compares the calls they record (their argument lists joined with "; ") with CALLS_WANTED.
run_stubbed() {
  local wanted=$1 status calls
  shift
  : >"$work/stub.log"
  status=0
  env PATH="$stubs:$PATH" STUB_LOG="$work/stub.log" "$@" >"$work/run.out" 2>"$work/run.err" || status=$?
  calls=$(paste -sd';' "$work/stub.log" | sed 's/;/; /g')
  if [ "$status" -ne 0 ]; then
    bad "${*//$work\//}: exit status $status: $(cat "$work/run.err")"
  else
    expect "${*//$work\//}" "$calls" "$wanted"
  fi
}

# ---- Maintainer scripts: the hosts-file entry is added on configure and removed on removal ----
run_stubbed "quillet --add_quillet_hosts" "$work/control/postinst" configure
run_stubbed "quillet --add_quillet_hosts" "$work/control/postinst" configure 2.4.8.60-1
run_stubbed "quillet --add_quillet_hosts" "$work/control/postinst" abort-remove
run_stubbed "" "$work/control/postinst" triggered /usr/share/icons
run_stubbed "quillet --rm_quillet_hosts" "$work/control/prerm" remove
run_stubbed "" "$work/control/prerm" upgrade 2.4.9.68-1
run_stubbed "" "$work/control/prerm" failed-upgrade 2.4.9.68-1
# A hosts file that cannot be changed leaves the package installed, with a warning.
run_stubbed "quillet --add_quillet_hosts" env QUILLET_STATUS=1 "$work/control/postinst" configure
grep -q "sudo quillet --add_quillet_hosts" "$work/run.err" && ok "postinst warns when the entry cannot be added" ||
  bad "postinst gave no warning: $(cat "$work/run.err")"

# ---- The start helper of the autostart entry ----
helper=$work/root/usr/libexec/quillet/quillet-autostart
start_calls="systemctl --user is-enabled quillet.service; systemctl --user import-environment"
start_calls+=" DISPLAY WAYLAND_DISPLAY XAUTHORITY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE;"
start_calls+=" systemctl --user start quillet.service"
run_stubbed "$start_calls" env SYSTEMCTL_STATE=enabled "$helper"
run_stubbed "systemctl --user is-enabled quillet.service; quillet" env SYSTEMCTL_STATE=disabled "$helper"
run_stubbed "systemctl --user is-enabled quillet.service" env SYSTEMCTL_STATE=masked "$helper"
run_stubbed "systemctl --user is-enabled quillet.service; quillet" "$helper"

# ---- The program runs from the throw-away root ----
libs=$work/root/usr/lib:$work/root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
status=0
LD_LIBRARY_PATH=$libs HOME=$work/home "$work/root/usr/bin/quillet" --help >"$work/help.out" 2>&1 || status=$?
expect "quillet --help exit status" "$status" 0
grep -q "^usage: quillet \[-h\]" "$work/help.out" && grep -q -- "--add_quillet_hosts" "$work/help.out" &&
  ok "quillet --help prints the usage" || bad "quillet --help printed: $(cat "$work/help.out")"
[ ! -e "$work/home" ] && ok "--help leaves HOME alone" || bad "--help created files in HOME"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all package checks passed"
