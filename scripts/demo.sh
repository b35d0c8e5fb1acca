#!/usr/bin/env bash
# Starts a stand-in file server with a few sample files and its own signed domain record on
# https://localhost (port 443), and the service with a HOME of its own, both in the foreground until
# Ctrl-C. Prints the page's address and how to open it in a browser. Needs a development build
# (./scripts/build.sh <folder>, default build/) and the right to listen on port 443 (root).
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
pids+=($!)
HOME=$run/home SSL_CERT_FILE=$build/test-pki/ca.pem "$build/quillet" >"$run/quillet.out" 2>&1 &
pids+=($!)

for _ in $(seq 50); do
  [ -f "$run/port" ] && curl -fsS --cacert "$build/dev-pki/ca.pem" \
    https://127.0.0.1:9404/quillet/version >/dev/null 2>&1 && break
  sleep 0.2
done
if [ ! -f "$run/port" ]; then
  echo "demo: the file server did not start (port 443 needs root):" >&2
  cat "$run/fake-server.log" >&2
  exit 1
fi
if ! curl -fsS --cacert "$build/dev-pki/ca.pem" https://127.0.0.1:9404/quillet/version \
  >/dev/null 2>&1; then
  echo "demo: the service did not start; see $run/home/BrovalQuillet/logs/error.log" >&2
  exit 1
fi

cat <<EOF
The demo is running (files in $run/store, the service's folder $run/home/BrovalQuillet).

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
wait
