#!/usr/bin/env bash
# The whole service idle with every task running and 10 files being edited: CPU use and resident
# memory over a minute. The files are opened for real through the local API (domain record
# downloaded from the page's origin, sign-in through "oauth", downloads from a fake file server on
# https://localhost), in a private network and a private D-Bus session with its own keyring.
# Usage: bench/idle_editing.sh [BUILD_DIR] [SECONDS]     (root)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-bench}" 2>/dev/null && pwd || echo "${1:-$root/build-bench}")
seconds=${2:-60}
if [ -z "${QUILLET_OWN_NET:-}" ]; then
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
  QUILLET_OWN_NET=1 BENCH_WORK=$work unshare -n dbus-run-session \
    --config-file="$work/keyring/session.conf" -- "$0" "$build" "$seconds"
  exit
fi
ip link set lo up
work=$BENCH_WORK
export XDG_DATA_HOME=$work/keyring/data XDG_RUNTIME_DIR=$work/keyring/run
printf '\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || true

pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null' EXIT
mkdir -p "$work/store/docs" "$work/home/BrovalQuillet" "$work/bin"
for i in $(seq 10); do printf 'file %d\n' "$i" >"$work/store/docs/file$i.txt"; done
printf '{"url": "localhost", "accessUrl": "", "expiration": %d}\n' $(( $(date +%s) + 86400 )) \
  >"$work/subject.json"
"$build/tools/sign_domain/quillet-sign" -o "$work/record.json" "$build/dev-pki/domain-key.pem" \
  "$work/subject.json"
"$build/tools/fake_server/fake-file-server" --port 443 --store "$work/store" \
  --cert "$build/test-pki/server-chain.pem" --key "$build/test-pki/server-key.pem" \
  --signature "1=$work/record.json" --user-token bench=tok-bench >/dev/null 2>&1 &
pids+=($!)
# The desktop's opener: nothing holds the copies open.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
printf '[global]\nserver = 127.0.0.1:9\n' >"$work/home/BrovalQuillet/config.txt"
# BENCH_SERVICE_ENV: extra VAR=VALUE words for the service (env execs it: the pid stays).
HOME=$work/home PATH=$work/bin:$PATH SSL_CERT_FILE=$build/test-pki/ca.pem env ${BENCH_SERVICE_ENV:-} "$build/quillet" \
  --log-level 30 >/dev/null 2>&1 &
pid=$!
pids+=($pid)
api=https://127.0.0.1:9404/quillet
c() { curl -sS --cacert "$build/dev-pki/ca.pem" -H 'Origin: https://localhost' "$@"; }
for _ in $(seq 100); do c "$api/version" >/dev/null 2>&1 && break; sleep 0.1; done
edit() {
  c -H 'Content-Type: application/json' -d "{\"cfs_url\": \"https://localhost\", \"fs_path\": \"/docs/file$1.txt\", \"user\": \"bench\", \"type\": \"CFS\"}" "$api/edit"
}
device=$(edit 1 | sed -n 's/.*"device_id": "\([^"]*\)".*/\1/p')
[ -n "$device" ] || { echo "no device id from the first edit" >&2; exit 1; }
c -o /dev/null "$api/oauth?access_token=tok-bench&device_id=$device&redirect_url=/"
for i in $(seq 10); do
  edit "$i" | grep -q '"success"' || { echo "edit $i failed" >&2; exit 1; }
done
echo "10 files being edited: $(ls "$work/home/BrovalQuillet/temp" | wc -l) edit folders"
sleep 5
. "$root/bench/idle_measure.sh"
measure_idle "$pid" "$seconds" "idle with 10 files being edited"
