#!/usr/bin/env bash
# Downloads the service cannot or should not keep, and one it should, through the local API's
# "edit" (see bench/edit_env.sh for the setting: the whole service, a private network, root):
#   (a) an endless chunked answer: bytes written and seconds until the edit answers;
#   (b) 2 MB of gzip that inflates to 2 GiB: bytes written and seconds;
#   (c) a healthy 200 MB download: seconds and MB/s, the median of RUNS.
# With BASE_BUILD_DIR (a Release build of an earlier version) the same runs are made with it too.
# The file server's answers for these files come from a small front on port 443 that passes every
# other request on to the fake file server; the endless answer ends after 6 GiB (past the 4 GiB default bound) so that a service
# without bounds still finishes.
# Usage: bench/big_download.sh [BUILD_DIR] [BASE_BUILD_DIR] [RUNS]     (root)
# BENCH_ONLY_C=1 runs (c) alone; BENCH_DEBUG=1 prints the end of each service log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-bench}" 2>/dev/null && pwd || echo "${1:-$root/build-bench}")
base=${2:-}
[ -n "$base" ] && base=$(cd "$base" && pwd)
runs=${3:-3}
files=1
. "$root/bench/edit_env.sh"
edit_env_enter "$build" "$base" "$runs"
command -v python3 >/dev/null || { echo "python3 is needed for the file-server front" >&2; exit 1; }

ip link set lo up
work=$BENCH_WORK
export XDG_DATA_HOME=$work/keyring/data XDG_RUNTIME_DIR=$work/keyring/run
printf '\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || true
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/store/docs" "$work/bin"
printf 'file 1\n' >"$work/store/docs/file1.txt"
head -c $((200 * 1024 * 1024)) /dev/urandom >"$work/big.txt"
printf '{"url": "localhost", "accessUrl": "", "expiration": %d}\n' $(( $(date +%s) + 86400 )) \
  >"$work/subject.json"
# The fake file server on 8443 with the domain record signed by the key of the service build $1
# (each build has development keys of its own); sets `fake`.
start_fake() {
  "$build/tools/sign_domain/quillet-sign" -o "$work/record.json" "$1/dev-pki/domain-key.pem" \
    "$work/subject.json"
  "$build/tools/fake_server/fake-file-server" --port 8443 --store "$work/store" \
    --cert "$build/test-pki/server-chain.pem" --key "$build/test-pki/server-key.pem" \
    --signature "1=$work/record.json" --user-token bench=tok-bench >/dev/null 2>&1 &
  fake=$!
  pids+=($fake)
  for _ in $(seq 100); do
    curl -sk -o /dev/null https://127.0.0.1:8443/ 2>/dev/null && break
    sleep 0.1
  done
}

# The front: /docs/endless.txt, /docs/bomb.txt and /docs/big.txt itself, the rest passed on.
cat >"$work/front.py" <<'PY'
import http.client, http.server, os, ssl, sys, zlib
cert, key, big, stats = sys.argv[1:5]
PREFIX = "/api/v1/fs-content/docs/"

def bomb():
    # gzip of 2 GiB of zeros, made 1 MiB at a time.
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    out = [c.compress(zeros) for _ in range(2048)]
    out.append(c.flush())
    return b"".join(out)

BOMB = bomb()

class Front(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def note(self, n):
        with open(stats, "w") as f: f.write(str(n))
    def do_GET(self):
        name = self.path[len(PREFIX):] if self.path.startswith(PREFIX) else None
        if name == "endless.txt":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            block = os.urandom(1 << 16)
            chunk = b"%x\r\n" % len(block) + block + b"\r\n"
            sent = 0
            try:
                while sent < 6 << 30:
                    self.wfile.write(chunk)
                    sent += len(block)
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass
            self.note(sent)
            self.close_connection = True
        elif name == "bomb.txt":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(BOMB)))
            self.end_headers()
            try:
                self.wfile.write(BOMB)
            except OSError:
                pass
            self.close_connection = True
        elif name == "big.txt":
            size = os.path.getsize(big)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            with open(big, "rb") as f:
                while True:
                    b = f.read(1 << 20)
                    if not b: break
                    self.wfile.write(b)
        else:
            self.forward()
    def do_POST(self): self.forward()
    def forward(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0) or 0))
        up = http.client.HTTPSConnection("127.0.0.1", 8443,
                                         context=ssl._create_unverified_context())
        headers = {k: v for k, v in self.headers.items() if k.lower() != "connection"}
        up.request(self.command, self.path, body=body, headers=headers)
        r = up.getresponse()
        data = r.read()
        self.send_response(r.status)
        for k, v in r.getheaders():
            if k.lower() not in ("transfer-encoding", "content-length", "connection"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

srv = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Front)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("ready", len(BOMB), flush=True)
srv.serve_forever()
PY
python3 "$work/front.py" "$build/test-pki/server-chain.pem" "$build/test-pki/server-key.pem" \
  "$work/big.txt" "$work/endless-sent" >"$work/front.out" 2>&1 &
pids+=($!)
for _ in $(seq 600); do grep -q ready "$work/front.out" 2>/dev/null && break; sleep 0.1; done

printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
api=https://127.0.0.1:9404/quillet
c() { curl -sS --cacert "$svc/dev-pki/ca.pem" -H 'Origin: https://localhost' "$@"; }
edit_file() {
  c -m 600 -H 'Content-Type: application/json' -d "{\"cfs_url\": \"https://localhost\", \"fs_path\": \"/docs/$1\", \"user\": \"bench\", \"type\": \"CFS\"}" "$api/edit"
}

# Starts the service of build $1 with a fresh home; sets `pid` and `home`.
start_service() {
  home=$work/home-$RANDOM
  mkdir -p "$home/BrovalQuillet"
  printf '[global]\nserver = 127.0.0.1:9\n' >"$home/BrovalQuillet/config.txt"
  HOME=$home PATH=$work/bin:$PATH SSL_CERT_FILE=$build/test-pki/ca.pem "$1/quillet" \
    --log-level 30 >/dev/null 2>&1 &
  pid=$!
  pids+=($pid)
  for _ in $(seq 100); do c "$api/version" >/dev/null 2>&1 && break; sleep 0.1; done
  local device
  device=$(edit_file file1.txt | sed -n 's/.*"device_id": "\([^"]*\)".*/\1/p')
  [ -n "$device" ] || { echo "no device id from the first edit" >&2; exit 1; }
  c -o /dev/null "$api/oauth?access_token=tok-bench&device_id=$device&redirect_url=/"
}
stop_service() {
  [ -n "${BENCH_DEBUG:-}" ] && tail -30 "$home/BrovalQuillet/logs/error.log" >&2
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$home"
}

# Edits $1 and prints "seconds largest-file-bytes answer-status": the largest file seen in the
# edit folders while the edit ran (sampled every 20 ms).
timed_edit() {
  local peak=$work/peak
  echo 0 >"$peak"
  ( set +e
    while :; do
      s=$(find "$home/BrovalQuillet/temp" -type f -printf '%s\n' 2>/dev/null | sort -n | tail -1)
      [ -n "$s" ] && [ "$s" -gt "$(cat "$peak")" ] && echo "$s" >"$peak"
      sleep 0.02
    done ) &
  local sampler=$!
  local t0 t1 answer
  t0=$(date +%s.%N)
  answer=$(edit_file "$1" || true)
  t1=$(date +%s.%N)
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  local status=failure
  case $answer in *'"success"'*) status=success ;; *) echo "   edit of $1 answered: $answer" >&2 ;; esac
  echo "$(echo "$t1 - $t0" | bc) $(cat "$peak") $status"
}

run_build() {
  local label=$1 dir=$2
  svc=$dir
  echo "== $label ($dir)"
  start_fake "$dir"
  if [ -z "${BENCH_ONLY_C:-}" ]; then
  start_service "$dir"
  rm -f "$work/endless-sent"
  read -r secs peak status < <(timed_edit endless.txt)
  sleep 0.5  # the front notes what it sent once the connection is gone
  printf '(a) endless chunked: %s, largest file %s bytes, %.1f s, server sent %s bytes\n' \
    "$status" "$peak" "$secs" "$(cat "$work/endless-sent" 2>/dev/null || echo '?')"
  stop_service
  start_service "$dir"
  read -r secs peak status < <(timed_edit bomb.txt)
  printf '(b) gzip bomb (%s bytes on the wire): %s, largest file %s bytes, %.1f s\n' \
    "$(awk '/ready/ {print $2}' "$work/front.out")" \
    "$status" "$peak" "$secs"
  stop_service
  fi
  local times=()
  for _ in $(seq "$runs"); do
    start_service "$dir"
    read -r secs peak status < <(timed_edit big.txt)
    [ "$status" = success ] || echo "   200 MB download failed" >&2
    times+=("$secs")
    stop_service
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
  printf '(c) 200 MB: runs %s s; median %.2f s, %.0f MB/s\n' "${times[*]}" "$median" \
    "$(echo "200 / $median" | bc -l)"
  kill "$fake" 2>/dev/null || true
  wait "$fake" 2>/dev/null || true
}

run_build "this build" "$build"
[ -n "$base" ] && run_build "base build" "$base"
exit 0
