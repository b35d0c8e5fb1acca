#!/usr/bin/env bash
# CPU use and resident memory of the idle service over a minute.
# Usage: bench/idle.sh [BUILD_DIR] [SECONDS]     (needs port 9404 free)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
seconds=${2:-60}
[ -x "$build/quillet" ] || "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLET_BUILD_BENCH=ON -DQUILLET_BUILD_TESTS=OFF
home=$(mktemp -d)
HOME=$home "$build/quillet" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$home"' EXIT
sleep 5
# CPU time in nanoseconds of every thread (schedstat is finer than the 10 ms ticks of stat).
cpu() { cat /proc/$pid/task/*/schedstat | awk '{s += $1} END {printf "%d", s}'; }
c0=$(cpu); t0=$(date +%s.%N)
max_rss=0
for _ in $(seq "$seconds"); do
  sleep 1
  rss=$(awk '/VmRSS/{print $2}' "/proc/$pid/status")
  [ "$rss" -gt "$max_rss" ] && max_rss=$rss
done
c1=$(cpu); t1=$(date +%s.%N)
echo "threads: $(ls /proc/$pid/task | while read t; do cat /proc/$pid/task/$t/comm; done | sort | uniq -c | tr -s ' ' | tr '\n' ',')"
awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v rss="$max_rss" 'BEGIN {
  cpu = (c1 - c0) / 1e9; wall = t1 - t0;
  printf "idle CPU: %.3f s over %.1f s = %.4f%% of one core; highest resident memory %.1f MiB\n", cpu, wall, 100 * cpu / wall, rss / 1024 }'
