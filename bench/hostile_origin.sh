#!/usr/bin/env bash
# A hostile page against the trusted one: the hostile origin's host (127.0.0.2) answers the
# domain-record request with its headers and then one byte every half second. While 500
# concurrent requests to "/quillet/version" carry the hostile Origin, a client measures the
# latency of "/quillet/status" from the trusted page (https://localhost, whose signed record the
# fake file server on port 443 serves) and prints p50/p99. Then, with a second dripping origin
# (127.0.0.3) being downloaded, the service gets SIGTERM and the time it takes to exit is printed.
# Usage: bench/hostile_origin.sh [BUILD_DIR]     (root: runs in its own network namespace)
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

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
pki=$work/pki
QUILLET_PKI_BITS=2048 "$root/scripts/make-pki.sh" "$pki" localhost >/dev/null
# The dripping hosts' certificate, from the same CA, for their addresses.
openssl req -new -newkey rsa:2048 -nodes -keyout "$pki/drip-key.pem" -out "$work/drip.csr" \
  -subj "/CN=127.0.0.2" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.2,IP:127.0.0.3\nextendedKeyUsage=serverAuth\n' > "$work/drip.cnf"
openssl x509 -req -in "$work/drip.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca-key.pem" \
  -CAcreateserial -out "$pki/drip.pem" -days 2 -extfile "$work/drip.cnf" 2>/dev/null

expiration=$(( $(date +%s) + 86400 ))
printf '{"url": "localhost", "accessUrl": "", "expiration": %d}\n' "$expiration" > "$work/subject.json"
"$build/tools/sign_domain/quillet-sign" -o "$work/record.json" "$build/dev-pki/domain-key.pem" \
  "$work/subject.json"
"$build/tools/fake_server/fake-file-server" --port 443 --cert "$pki/server-chain.pem" \
  --key "$pki/server-key.pem" --signature "1=$work/record.json" >/dev/null &
pids+=($!)

# The dripping hosts: headers at once, then one body byte every half second until the client
# goes away.
cat > "$work/drip.py" <<'EOF'
import socket, ssl, sys, threading, time
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
def serve(conn):
    try:
        conn = ctx.wrap_socket(conn, server_side=True)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 65536\r\n\r\n")
        while True:
            conn.sendall(b" ")
            time.sleep(0.5)
    except Exception:
        pass
    finally:
        conn.close()
def listen(addr):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 443))
    s.listen(512)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
for a in sys.argv[3:]:
    threading.Thread(target=listen, args=(a,), daemon=True).start()
while True:
    time.sleep(3600)
EOF
python3 "$work/drip.py" "$pki/drip.pem" "$pki/drip-key.pem" 127.0.0.2 127.0.0.3 &
pids+=($!)

mkdir -p "$work/home"
HOME=$work/home SSL_CERT_FILE=$pki/ca.pem "$build/quillet" --log-level 30 &
service=$!
pids+=($service)
for _ in $(seq 100); do curl -sk https://127.0.0.1:9404/quillet/version >/dev/null && break; sleep 0.05; done
granted=$(curl -sk -D - -o /dev/null -H 'Origin: https://localhost' https://127.0.0.1:9404/quillet/version |
  tr -d '\r' | sed -n 's/^Access-Control-Allow-Origin: //Ip')
[ "$granted" = "https://localhost" ] || { echo "origin not granted" >&2; exit 1; }

# 500 hostile clients, each sending one request after another for the whole measurement, and the
# trusted page's client, timing each status request on a connection of its own. The two run in
# processes of their own, so that the hostile threads do not delay the timed client.
cat > "$work/load.py" <<'EOF'
import http.client, json, ssl, sys, threading, time
seconds = float(sys.argv[1])
mode = sys.argv[2]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
end = time.monotonic() + seconds
hostile_done = [0]
lock = threading.Lock()
def hostile():
    while time.monotonic() < end:
        try:
            c = http.client.HTTPSConnection("127.0.0.1", 9404, context=ctx, timeout=60)
            c.request("GET", "/quillet/version", headers={"Origin": "https://127.0.0.2"})
            c.getresponse().read()
            c.close()
            with lock:
                hostile_done[0] += 1
        except Exception:
            time.sleep(0.05)
if mode == "hostile":
    threads = [threading.Thread(target=hostile, daemon=True) for _ in range(500)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    print(f"hostile /quillet/version: {hostile_done[0]} answered")
    sys.exit(0)
time.sleep(0.5)  # the hostile download is under way
latencies, refused = [], 0
body = json.dumps({"tokens": []})
while time.monotonic() < end:
    start = time.monotonic()
    try:
        c = http.client.HTTPSConnection("127.0.0.1", 9404, context=ctx, timeout=60)
        c.request("POST", "/quillet/status", body=body,
                  headers={"Origin": "https://localhost", "Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        allowed = r.getheader("Access-Control-Allow-Origin") == "https://localhost"
        c.close()
        if r.status != 200 or not allowed:
            refused += 1
    except Exception:
        refused += 1
    latencies.append(time.monotonic() - start)
latencies.sort()
def pct(p):
    return latencies[min(len(latencies) - 1, int(p / 100 * len(latencies)))] * 1000
print(f"trusted /quillet/status: {len(latencies)} requests, p50 {pct(50):.1f} ms, "
      f"p99 {pct(99):.1f} ms, max {latencies[-1] * 1000:.1f} ms, "
      f"{refused} refused or without Access-Control-Allow-Origin")
EOF
echo "500 hostile clients (Origin https://127.0.0.2, dripping record) for 20 s"
python3 "$work/load.py" 20 hostile &
hostile=$!
python3 "$work/load.py" 19.5 trusted
wait "$hostile"

# SIGTERM while another dripping origin's record is being downloaded.
curl -sk -o /dev/null -m 30 -H 'Origin: https://127.0.0.3' https://127.0.0.1:9404/quillet/version &
pids+=($!)
sleep 1
start=$(date +%s.%N)
kill -TERM "$service"
wait "$service" || true
stop=$(date +%s.%N)
awk -v a="$start" -v b="$stop" 'BEGIN { printf "SIGTERM to exit: %.2f s\n", b - a }'
