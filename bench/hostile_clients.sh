#!/usr/bin/env bash
# The service under careless and hostile clients: resident memory after a 300 MB form post and
# after eight requests of a million headers each, the wait of a new request while 200 connections
# idle and 8 clients trickle header lines, and the time from SIGTERM to exit with those clients
# still connected.
# Usage: bench/hostile_clients.sh [BUILD_DIR]
# Runs in a private network namespace when it can (root), so port 9404 is its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
if [ -z "${QUILLET_OWN_NET:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  exec env QUILLET_OWN_NET=1 unshare -n "$0" "$@"
fi
[ -n "${QUILLET_OWN_NET:-}" ] && ip link set lo up
[ -x "$build/quillet" ] || "$root/scripts/build.sh" "$build"
home=$(mktemp -d)
HOME=$home "$build/quillet" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 100); do curl -sk https://127.0.0.1:9404/quillet/version >/dev/null && break; sleep 0.1; done
rss() { awk '/VmRSS/{r=$2} /VmHWM/{h=$2} END {printf "resident %.1f MiB, peak %.1f MiB", r/1024, h/1024}' /proc/$pid/status; }
echo "idle:                        $(rss)"
head -c 300000000 /dev/zero | curl -sk -o /dev/null -w 'answer %{http_code} after %{time_total} s; ' \
  -H 'Content-Type: text/plain' -H 'Expect:' --data-binary @- https://127.0.0.1:9404/quillet/version
echo "300 MB form post: $(rss)"
python3 - "$pid" <<'PY' &
import socket, ssl, sys, threading, time
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
def tls():
    return ctx.wrap_socket(socket.create_connection(("127.0.0.1", 9404)))
def rss():
    for line in open(f"/proc/{sys.argv[1]}/status"):
        if line.startswith("VmHWM"): return int(line.split()[1]) / 1024
for k in range(8):
    s = tls()
    s.sendall(b"GET /quillet/version HTTP/1.1\r\nHost: x\r\n")
    try:
        for _ in range(100): s.sendall(b"X-A: 1\r\n" * 10000)
    except OSError:
        pass
    status = s.recv(100).split(b"\r\n")[0].decode()
    s.close()
print(f"8 x a million headers:       last answer '{status}', peak {rss():.1f} MiB")
idle = [socket.create_connection(("127.0.0.1", 9404)) for _ in range(200)]
slow = [tls() for _ in range(8)]
for s in slow: s.sendall(b"GET /quillet/version HTTP/1.1\r\n")
stop = False
def trickle():
    n = 0
    while not stop:
        for s in slow:
            try: s.sendall(b"X-%d: 1\r\n" % n)
            except OSError: pass
        n += 1; time.sleep(0.5)
threading.Thread(target=trickle, daemon=True).start()
waits = []
for _ in range(20):
    t = time.time(); s = tls()
    s.sendall(b"GET /quillet/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    s.recv(100); s.close(); waits.append((time.time() - t) * 1000)
waits.sort()
print(f"200 idle + 8 trickling:      new request (TLS handshake included) median {waits[10]:.1f} ms, max {waits[-1]:.1f} ms")
# Leave them connected for the shut-down below.
sys.stdout.flush()
open("/dev/shm/quillet-bench-ready", "w").close()
time.sleep(30)
PY
py=$!
for _ in $(seq 300); do [ -e /dev/shm/quillet-bench-ready ] && break; sleep 0.1; done
rm -f /dev/shm/quillet-bench-ready
t0=$(date +%s.%N)
kill -TERM $pid
wait $pid || true
t1=$(date +%s.%N)
kill $py 2>/dev/null || true
awk -v a="$t0" -v b="$t1" 'BEGIN {printf "SIGTERM to exit with those clients connected: %.2f s\n", b - a}'
