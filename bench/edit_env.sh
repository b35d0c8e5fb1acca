# Sourced by the editing benchmarks: the whole service with files opened for real through the
# local API (domain record downloaded from the page's origin, sign-in through "oauth", downloads
# from a fake file server on https://localhost), in a private network and a private D-Bus session
# with its own keyring. The caller sets `root`, `build` and `files` (how many files the server
# holds: /docs/file1.txt ...), then calls edit_env_enter "$@" (which runs the calling script again
# inside the private network, as root) and edit_env_start OPENER, where OPENER is the text of the
# desktop's opener script ("xdg-open") that the service runs for every edit. Afterwards: `work`,
# `pid` (the service), `c` (curl with the page's Origin), `api`, `edit N` (edits file N).

edit_env_enter() {
  [ -n "${QUILLET_OWN_NET:-}" ] && return 0
  [ "$(id -u)" -eq 0 ] || { echo "needs root (port 443 in a private network)" >&2; exit 1; }
  [ -x "$build/quillet" ] || "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release \
    -DQUILLET_BUILD_BENCH=ON -DQUILLET_BUILD_TESTS=OFF >/dev/null
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/keyring/run" "$work/keyring/data"
  chmod 700 "$work/keyring/run"
  cat >"$work/keyring/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work/keyring/run</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  local status=0
  QUILLET_OWN_NET=1 BENCH_WORK=$work unshare -n dbus-run-session \
    --config-file="$work/keyring/session.conf" -- "$0" "$@" || status=$?
  exit "$status"
}

edit_env_start() {
  local opener=$1
  ip link set lo up
  work=$BENCH_WORK
  export XDG_DATA_HOME=$work/keyring/data XDG_RUNTIME_DIR=$work/keyring/run
  printf '\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || true

  pids=()
  trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null' EXIT
  mkdir -p "$work/store/docs" "$work/home/BrovalQuillet" "$work/bin"
  for i in $(seq "$files"); do printf 'file %d\n' "$i" >"$work/store/docs/file$i.txt"; done
  printf '{"url": "localhost", "accessUrl": "", "expiration": %d}\n' $(( $(date +%s) + 86400 )) \
    >"$work/subject.json"
  "$build/tools/sign_domain/quillet-sign" -o "$work/record.json" "$build/dev-pki/domain-key.pem" \
    "$work/subject.json"
  "$build/tools/fake_server/fake-file-server" --port 443 --store "$work/store" \
    --cert "$build/test-pki/server-chain.pem" --key "$build/test-pki/server-key.pem" \
    --signature "1=$work/record.json" --user-token bench=tok-bench >/dev/null 2>&1 &
  pids+=($!)
  printf '%s\n' "$opener" >"$work/bin/xdg-open"
  chmod +x "$work/bin/xdg-open"
  printf '[global]\nserver = 127.0.0.1:9\n' >"$work/home/BrovalQuillet/config.txt"
  # BENCH_SERVICE_ENV: extra VAR=VALUE words for the service (env execs it: the pid stays).
  HOME=$work/home PATH=$work/bin:$PATH SSL_CERT_FILE=$build/test-pki/ca.pem env ${BENCH_SERVICE_ENV:-} "$build/quillet" \
    --log-level 30 >/dev/null 2>&1 &
  pid=$!
  pids+=($pid)
  api=https://127.0.0.1:9404/quillet
  for _ in $(seq 100); do c "$api/version" >/dev/null 2>&1 && break; sleep 0.1; done
  # The first edit asks for a token: sign in once.
  local device
  device=$(edit 1 | sed -n 's/.*"device_id": "\([^"]*\)".*/\1/p')
  [ -n "$device" ] || { echo "no device id from the first edit" >&2; exit 1; }
  c -o /dev/null "$api/oauth?access_token=tok-bench&device_id=$device&redirect_url=/"
}

c() { curl -sS --cacert "$build/dev-pki/ca.pem" -H 'Origin: https://localhost' "$@"; }
edit() {
  c -H 'Content-Type: application/json' -d "{\"cfs_url\": \"https://localhost\", \"fs_path\": \"/docs/file$1.txt\", \"user\": \"bench\", \"type\": \"CFS\"}" "$api/edit"
}
