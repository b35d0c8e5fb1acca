#!/usr/bin/env bash
# Service figures against nginx as the anchor, measured alternately in the same run: start-up to
# listening, idle memory, /quillet/version over TLS with keep-alive at 4 and 64 connections
# (requests per second, p99, server CPU and context switches per request) and resumed TLS
# connections per second. nginx serves the same JSON with the same certificate, one worker.
# Each figure is given as min / median / max over the rounds, with the load average.
# Usage: bench/service.sh [BUILD_DIR] [ROUNDS] [SECONDS_PER_RUN]
#        (root: runs in its own network namespace, so that port 9404 is its own)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
rounds=${2:-5}
secs=${3:-5}
if [ -z "${QUILLET_OWN_NET:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null
  "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLET_BUILD_BENCH=ON \
    -DQUILLET_BUILD_TESTS=OFF >/dev/null
  exec env QUILLET_OWN_NET=1 unshare -n "$0" "$@"
fi
[ -n "${QUILLET_OWN_NET:-}" ] || { echo "needs root for a private network" >&2; exit 1; }
ip link set lo up
build=$(cd "$build" && pwd)
. "$root/bench/nginx_anchor.sh"

work=$(mktemp -d)
pid=""
trap 'nginx_anchor_stop; [ -z "$pid" ] || kill $pid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
start_service() {
  mkdir -p "$work/home"
  HOME=$work/home "$build/quillet" --log-level 30 &
  pid=$!
  for _ in $(seq 100); do curl -sk https://127.0.0.1:9404/quillet/version >/dev/null && break; sleep 0.05; done
}
# nginx sends the service's own answer.
start_service
body=$(curl -sk https://127.0.0.1:9404/quillet/version)
kill "$pid"; wait "$pid" || true; pid=""
chain=$build/dev-pki/server-chain.pem key=$build/dev-pki/server-key.pem
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

nginx_anchor_conf "$work/ng-start" 9416 "$chain" "$key" "$body"
"$build/bench/bench_startup" "$build/quillet" $((2 * rounds + 1)) 3 \
  9416 nginx -p "$work/ng-start" -c "$work/ng-start/nginx.conf"

start_service
nginx_anchor_start "$work/ng" 9405 "$chain" "$key" "$body"
curl -sk https://127.0.0.1:9405/quillet/version | grep -q success || { echo "nginx does not answer" >&2; exit 1; }

# One wrk run: "REQ_PER_S P99_MS CPU_US_PER_REQ SWITCHES_PER_REQ".
wrk_run() {
  local port=$1 conns=$2 before after out
  shift 2
  before=$(cpu_and_switches "$@")
  out=$(wrk -t2 -c"$conns" -d"${secs}s" --latency "https://127.0.0.1:$port/quillet/version")
  after=$(cpu_and_switches "$@")
  awk -v b="$before" -v a="$after" '
    function ms(t) { if (t ~ /us$/) return t / 1000; if (t ~ /ms$/) return t + 0; if (t ~ /s$/) return t * 1000; return t }
    /requests in/ { n = $1 } /Requests\/sec/ { rps = $2 } /^ +99%/ { p99 = ms($2) }
    END { split(b, x, " "); split(a, y, " ");
          printf "%.0f %.2f %.1f %.2f\n", rps, p99, (y[1] - x[1]) / 1000 / n, (y[2] - x[2]) / n }' <<<"$out"
}
# Resumed TLS connections per second, one client for `secs` seconds, each connection asking for
# the version (the client only keeps a TLS 1.3 session once it has read something).
resumed() {
  local t0 t1 out
  t0=$(date +%s.%N)
  out=$(openssl s_time -connect "127.0.0.1:$1" -reuse -www /quillet/version -time "$secs" 2>/dev/null |
        grep 'connections in' | tail -1)
  t1=$(date +%s.%N)
  awk -v t0="$t0" -v t1="$t1" '{ printf "%.0f\n", $1 / (t1 - t0) }' <<<"$out"
}

for round in $(seq "$rounds"); do
  order="quillet nginx"; [ $((round % 2)) -eq 0 ] && order="nginx quillet"
  for who in $order; do
    if [ "$who" = quillet ]; then port=9404 procs=$pid; else port=9405 procs=$nginx_pids; fi
    for conns in 4 64; do
      # shellcheck disable=SC2086
      wrk_run "$port" "$conns" $procs >>"$work/$who.c$conns"
    done
    resumed "$port" >>"$work/$who.resumed"
  done
done
echo "resident memory of the service after the load: $(awk '/VmRSS/ {print $2 / 1024 " MiB"}' /proc/$pid/status)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "figure (min / median / max over $rounds rounds of ${secs} s)        quillet              nginx"
row() {
  local label=$1 file=$2 col=$3 q n
  q=$(cut -d' ' -f"$col" "$work/quillet.$file" | min_median_max | tr ' ' /)
  n=$(cut -d' ' -f"$col" "$work/nginx.$file" | min_median_max | tr ' ' /)
  printf '%-52s %-20s %s\n' "$label" "$q" "$n"
}
for conns in 4 64; do
  row "/quillet/version, $conns connections: requests/s" c$conns 1
  row "/quillet/version, $conns connections: p99 (ms)" c$conns 2
  row "server CPU per request at $conns connections (us)" c$conns 3
  row "context switches per request at $conns connections" c$conns 4
done
row "resumed TLS connections per second" resumed 1
for conns in 4 64; do
  paste -d' ' <(cut -d' ' -f1 "$work/quillet.c$conns") <(cut -d' ' -f1 "$work/nginx.c$conns") |
    awk '{print $1 / $2}' | min_median_max |
    awk -v c="$conns" '{printf "throughput against nginx at %s connections, by round: %s / %s / %s\n", c, $1, $2, $3}'
done
