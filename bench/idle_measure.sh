# Sourced by the idle benchmarks. measure_idle PID SECONDS LABEL: the process's CPU use (every
# thread's schedstat, finer than the 10 ms ticks of stat) and its highest resident memory over
# SECONDS, with its threads by name. SMAPS_OUT, when set, receives its memory map at the end.
measure_idle() {
  local pid=$1 seconds=$2 label=$3 c0 c1 t0 t1 rss max_rss=0
  cpu() { cat /proc/"$pid"/task/*/schedstat | awk '{s += $1} END {printf "%d", s}'; }
  c0=$(cpu); t0=$(date +%s.%N)
  for _ in $(seq "$seconds"); do
    sleep 1
    rss=$(awk '/VmRSS/{print $2}' "/proc/$pid/status")
    [ "$rss" -gt "$max_rss" ] && max_rss=$rss
  done
  c1=$(cpu); t1=$(date +%s.%N)
  [ -z "${SMAPS_OUT:-}" ] || cp "/proc/$pid/smaps" "$SMAPS_OUT"
  echo "threads: $(ls /proc/"$pid"/task | while read -r t; do cat "/proc/$pid/task/$t/comm"; done | sort | uniq -c | tr -s ' ' | tr '\n' ',')"
  awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v rss="$max_rss" -v label="$label" 'BEGIN {
    cpu = (c1 - c0) / 1e9; wall = t1 - t0;
    printf "%s: CPU %.3f s over %.1f s = %.4f%% of one core; highest resident memory %.1f MiB\n", label, cpu, wall, 100 * cpu / wall, rss / 1024 }'
}
