#!/usr/bin/env bash
# Request bodies under a flood: 500 TLS connections each post a 1 MiB body to /quillet/status at
# once. Prints the resident memory before, the peak (VmHWM) and what stays resident afterwards
# (VmRSS), how the flood was answered, and the time of /quillet/version requests made meanwhile.
# Usage: bench/body_flood.sh [BUILD_DIR] (default build-bench, a Release build)
# Runs in a private network namespace when it can (root), so port 9404 is its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
if [ -z "${QUILLET_OWN_NET:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  exec env QUILLET_OWN_NET=1 unshare -n "$0" "$@"
fi
[ -n "${QUILLET_OWN_NET:-}" ] && ip link set lo up
if [ ! -x "$build/quillet" ]; then
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j 2 --target quillet
fi
home=$(mktemp -d)
HOME=$home "$build/quillet" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 100); do curl -sk https://127.0.0.1:9404/quillet/version >/dev/null && break; sleep 0.1; done
python3 - "$pid" <<'PY'
import collections, socket, ssl, sys, threading, time
pid = sys.argv[1]
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE

def mem():
    out = {}
    for line in open(f"/proc/{pid}/status"):
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"): out[key] = int(value.split()[0]) / 1024
    return out

def exchange(request):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", 9404), timeout=120))
    try:
        s.sendall(request)
        answer = s.recv(100)
        return answer.split(b" ")[1].decode() if answer.startswith(b"HTTP/1.1 ") else "closed"
    except OSError:
        return "error"
    finally:
        s.close()

print(f"idle:        resident {mem()['VmRSS']:.1f} MiB")
pad = b'{"tokens": [], "pad": "' + b"p" * ((1 << 20) - 25) + b'"}'
assert len(pad) == 1 << 20
post = (b"POST /quillet/status HTTP/1.1\r\nHost: 127.0.0.1:9404\r\nContent-Type: application/json\r\n"
        b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(pad)) + pad
version = b"GET /quillet/version HTTP/1.1\r\nHost: 127.0.0.1:9404\r\nConnection: close\r\n\r\n"

answers = collections.Counter()
lock = threading.Lock()
def flood():
    status = exchange(post)
    with lock: answers[status] += 1
flooders = [threading.Thread(target=flood) for _ in range(500)]
t0 = time.time()
for t in flooders: t.start()
waits = []
while any(t.is_alive() for t in flooders):
    t = time.time()
    status = exchange(version)
    waits.append(((time.time() - t) * 1000, status))
    time.sleep(0.05)
for t in flooders: t.join()
took = time.time() - t0
time.sleep(2)  # the last answers' bodies are given back
m = mem()
print(f"flood:       500 x 1 MiB posts in {took:.1f} s, answers {dict(answers)}")
print(f"memory:      peak (VmHWM) {m['VmHWM']:.1f} MiB, after the flood (VmRSS) {m['VmRSS']:.1f} MiB")
if waits:
    times = sorted(w for w, _ in waits)
    print(f"version meanwhile: {len(waits)} requests, median {times[len(times) // 2]:.0f} ms, "
          f"max {times[-1]:.0f} ms, answers {dict(collections.Counter(s for _, s in waits))}")
PY
