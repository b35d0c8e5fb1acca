#!/usr/bin/env bash
# Starts a stand-in file server with a few sample files and its own signed domain record on
# https://localhost (port 443), and the service with a HOME of its own, both in the foreground until
# Ctrl-C. Prints the page's address and how to open it in a browser. Needs a development build
# (./scripts/build.sh <folder>, default build/) and the right to listen on port 443 (root). It
# says "running" only once its own service answers on port 9404; when another copy of the service
# holds that port, it ends with the service's word on how to stop that copy. It ends too when its
# service or its file server stops.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-${BUILD_DIR:-$root/build}}" && pwd)
run=${DEMO_DIR:-$(mktemp -d /tmp/quillet-demo.XXXXXX)}
user=${DEMO_USER:-demo}

for t in quillet tools/fake_server/fake-file-server tools/sign_domain/quillet-sign; do
  if [ ! -x "$build/$t" ]; then
    echo "demo: $build/$t is missing; build it: cmake --build $build" >&2
    exit 1
  fi
done
key=$build/dev-pki/domain-key.pem
if [ ! -f "$key" ]; then
  echo "demo: $key is missing: the build verifies domain records with a provided key" >&2
  exit 1
fi
revision=$(sed -n 's/^QUILLET_DOMAIN_KEY_REVISION:STRING=//p' "$build/CMakeCache.txt")
hostname=$(sed -n 's/^QUILLET_LOCAL_HOSTNAME:STRING=//p' "$build/CMakeCache.txt")

# Sample files: a text file and a document.
mkdir -p "$run/store/docs" "$run/home/BrovalQuillet"
printf 'Plan\n====\n\n1. Edit this file.\n2. Save it.\n3. Close the editor.\n' \
  >"$run/store/docs/plan.txt"
printf '{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Helvetica;}}\n\\f0\\fs24 A short report.\\par\n}\n' \
  >"$run/store/docs/report.rtf"

# The origin's signed domain record, valid for 30 days.
printf '{"url": "localhost", "accessUrl": "", "expiration": %s}\n' \
  "$(($(date +%s) + 30 * 86400))" >"$run/subject.json"
"$build/tools/sign_domain/quillet-sign" -o "$run/signature.json" "$key" "$run/subject.json"

# The service: HTTPS on 9404 with its development certificate; it trusts the file server's test
# CA; no update server.
printf '[global]\nserver = 127.0.0.1:9\n' >"$run/home/BrovalQuillet/config.txt"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

"$build/tools/fake_server/fake-file-server" --port 443 --store "$run/store" \
  --cert "$build/test-pki/server-chain.pem" --key "$build/test-pki/server-key.pem" \
  --signature "$revision=$run/signature.json" --demo-user "$user" \
  --port-file "$run/port" >"$run/fake-server.log" 2>&1 &
server=$!
pids+=("$server")
HOME=$run/home SSL_CERT_FILE=$build/test-pki/ca.pem "$build/quillet" >"$run/quillet.out" 2>&1 &
service=$!
pids+=("$service")

# answers: the service answers /quillet/version as itself, and it is this demo's service that
# listens on the port (another copy may hold it: this one then ends, saying so).
answers() {
  curl -sS --max-time 5 --cacert "$build/dev-pki/ca.pem" -o /dev/null -D - \
    https://127.0.0.1:9404/quillet/version 2>/dev/null | tr -d '\r' |
    grep -qi '^server: BrovalQuillet/' || return 1
  local holder
  holder=$(ss -Hltnp 'sport = :9404' 2>/dev/null | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1)
  [ -z "$holder" ] || [ "$holder" = "$service" ]
}

deadline=$((SECONDS + ${DEMO_TIMEOUT:-30}))
until [ -f "$run/port" ] && answers; do
  if ! kill -0 "$server" 2>/dev/null; then
    echo "demo: the file server did not start (port 443 needs root):" >&2
    cat "$run/fake-server.log" >&2
    exit 1
  fi
  if ! kill -0 "$service" 2>/dev/null; then
    cat "$run/quillet.out" >&2
    echo "demo: the service did not start; see $run/home/BrovalQuillet/logs/error.log" >&2
    exit 1
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    cat "$run/quillet.out" >&2
    echo "demo: the service or the file server did not answer within ${DEMO_TIMEOUT:-30} s; see" \
      "$run/fake-server.log and $run/home/BrovalQuillet/logs/error.log" >&2
    exit 1
  fi
  sleep 0.2
done
# What the service said on its way (mistakes in config.txt).
cat "$run/quillet.out" >&2

cat <<EOF
The demo is running (files in $run/store, the service's folder $run/home/BrovalQuillet;
service pid $service, file server pid $server).

Open  https://localhost/?user=$user  in a browser on this machine. It needs:
  - $hostname mapped to 127.0.0.1:  sudo $build/quillet --add_quillet_hosts
  - both test CAs trusted by the browser:
      $build/dev-pki/ca.pem    (the service's certificate)
      $build/test-pki/ca.pem   (the file server's certificate)
    e.g. for Chromium:  certutil -d sql:\$HOME/.pki/nssdb -A -t C,, -n quillet-dev -i $build/dev-pki/ca.pem
                        certutil -d sql:\$HOME/.pki/nssdb -A -t C,, -n quillet-test -i $build/test-pki/ca.pem
Click "Edit": the first time the page signs in and comes back, then the file opens in its
application; save and close it, and the page shows each step.
Press Ctrl-C to stop.
EOF
# Until Ctrl-C, or until one of the two ends by itself: the demo is then over.
while kill -0 "$service" 2>/dev/null && kill -0 "$server" 2>/dev/null; do
  sleep 1 &
  wait $! || true
done
if ! kill -0 "$service" 2>/dev/null; then
  echo "demo: the service has stopped; see $run/home/BrovalQuillet/logs/error.log" >&2
else
  echo "demo: the file server has stopped; see $run/fake-server.log" >&2
fi
exit 1
