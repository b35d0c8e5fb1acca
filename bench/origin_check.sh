#!/usr/bin/env bash
# "/quillet/version" over TLS with keep-alive at 4 connections, with and without an "Origin"
# header of a page whose signed domain record the service verified (downloaded once from the
# origin's own host, a fake file server on port 443 of a private network).
# Usage: bench/origin_check.sh [BUILD_DIR]     (root: runs in its own network namespace)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
if [ -z "${QUILLET_OWN_NET:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLET_BUILD_BENCH=ON \
    -DQUILLET_BUILD_TESTS=OFF >/dev/null
  exec env QUILLET_OWN_NET=1 unshare -n "$0" "$@"
fi
[ -n "${QUILLET_OWN_NET:-}" ] || { echo "needs root for a private network (port 443)" >&2; exit 1; }
ip link set lo up
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
pki=$work/pki
"$root/scripts/make-pki.sh" "$pki" localhost >/dev/null
expiration=$(( $(date +%s) + 86400 ))
printf '{"url": "localhost", "accessUrl": "", "expiration": %d}\n' "$expiration" > "$work/subject.json"
"$build/tools/sign_domain/quillet-sign" -o "$work/record.json" "$build/dev-pki/domain-key.pem" \
  "$work/subject.json"
"$build/tools/fake_server/fake-file-server" --port 443 --cert "$pki/server-chain.pem" \
  --key "$pki/server-key.pem" --signature "1=$work/record.json" >/dev/null &
pids+=($!)

mkdir -p "$work/home"
HOME=$work/home SSL_CERT_FILE=$pki/ca.pem "$build/quillet" --log-level 30 &
pids+=($!)
for _ in $(seq 100); do curl -sk https://127.0.0.1:9404/quillet/version >/dev/null && break; sleep 0.05; done
granted=$(curl -sk -D - -o /dev/null -H 'Origin: https://localhost' https://127.0.0.1:9404/quillet/version |
  tr -d '\r' | sed -n 's/^Access-Control-Allow-Origin: //Ip')
[ "$granted" = "https://localhost" ] || { echo "origin not granted" >&2; exit 1; }

for header in "" "Origin: https://localhost"; do
  echo "wrk: 4 connections, keep-alive, TLS, 3 runs of 10 s, ${header:-no Origin header}"
  for run in 1 2 3; do
    if [ -n "$header" ]; then
      wrk -t2 -c4 -d10s --latency -H "$header" https://127.0.0.1:9404/quillet/version
    else
      wrk -t2 -c4 -d10s --latency https://127.0.0.1:9404/quillet/version
    fi | grep -E 'Requests/sec|99%'
  done
done
