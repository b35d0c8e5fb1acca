#!/usr/bin/env bash
# Quick holds, as users make them: an application opens the copy, holds it HOLD seconds, appends a
# line and closes it. Measures how soon the file is locked on the server after the application
# opened it (first part, LATENCY_RUNS edits), then runs CYCLES whole edit/save/close cycles one
# after the other and checks that every save reached the server and no copy stayed behind, with the
# service's resident memory, descriptors and threads before and after (see bench/edit_env.sh for
# the setting).
# Usage: bench/quick_holds.sh [BUILD_DIR] [CYCLES] [HOLD] [LATENCY_RUNS]     (root)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-bench}" 2>/dev/null && pwd || echo "${1:-$root/build-bench}")
cycles=${2:-200}
hold=${3:-1}
latency_runs=${4:-20}
files=$((cycles + latency_runs + 1))
. "$root/bench/edit_env.sh"
edit_env_enter "$build" "$cycles" "$hold" "$latency_runs"
# The application: opens the copy for appending, notes the moment, holds it, saves, closes.
edit_env_start "#!/bin/sh
( exec 3>>\"\$1\"; date +%s.%N >$BENCH_WORK/opened/\$(basename \"\$1\");
  sleep $hold; printf 'saved by the application\n' >&3 ) >/dev/null 2>&1 &
exit 0"
mkdir -p "$work/opened"
sample() {
  printf '%s KiB resident, %s descriptors, %s threads' "$(awk '/VmRSS/{print $2}' /proc/"$pid"/status)" \
    "$(ls /proc/"$pid"/fd | wc -l)" "$(ls /proc/"$pid"/task | wc -l)"
}
status_of() {  # token -> its page status, or "gone"
  local s
  s=$(c -H 'Content-Type: application/json' -d "{\"tokens\": [$1]}" "$api/status" |
    sed -n 's/.*"status": "\([a-z+_]*\)", "modified".*/\1/p')
  echo "${s:-gone}"
}
token_of() { sed -n 's/.*"token": \([0-9]*\).*/\1/p'; }

echo "part 1: time from the application's open to the lock on the server ($latency_runs edits, hold $hold s)"
lat=()
for i in $(seq 2 $((latency_runs + 1))); do
  t=$(edit "$i" | token_of)
  [ -n "$t" ] || { echo "edit $i failed" >&2; exit 1; }
  while :; do
    s=$(status_of "$t")
    case $s in locked|locked+uploaded) locked_at=$(date +%s.%N); break ;; unlocked*|pending_delete|gone) locked_at=; break ;; esac
    sleep 0.02
  done
  opened=$(cat "$work/opened/file$i.txt" 2>/dev/null || echo)
  if [ -n "$locked_at" ] && [ -n "$opened" ]; then
    lat+=("$(awk -v a="$opened" -v b="$locked_at" 'BEGIN { printf "%.3f", b - a }')")
  else
    lat+=("missed")
  fi
  until [ "$(status_of "$t")" = gone ]; do sleep 0.2; done
done
printf '%s\n' "${lat[@]}" | sort -n | awk '/missed/ {m++; next} {v[n++] = $1} END {
  printf "  locked after the open: median %.3f s, max %.3f s over %d edits; never seen locked: %d\n", v[int(n/2)], v[n-1], n, m }'

echo "part 2: $cycles edit/save/close cycles one after the other (hold $hold s)"
echo "  before: $(sample)"
start=$(date +%s)
first=$((latency_runs + 2))
tokens=()
for i in $(seq "$first" $((first + cycles - 1))); do
  t=$(edit "$i" | token_of)
  [ -n "$t" ] || { echo "edit $i failed" >&2; exit 1; }
  tokens+=("$t")
  # The next cycle starts once the application has let go and the save is on the server.
  until case $(status_of "$t") in unlocked+uploaded|pending_delete|gone) true ;; *) false ;; esac; do
    sleep 0.1
  done
done
echo "  $cycles cycles in $(( $(date +%s) - start )) s"
# The page keeps polling: each copy goes ten quiet seconds after its application let go.
for t in "${tokens[@]}"; do
  until [ "$(status_of "$t")" = gone ]; do sleep 0.2; done
done
echo "  every copy removed $(( $(date +%s) - start )) s after the first edit"
missing=0
for i in $(seq "$first" $((first + cycles - 1))); do
  grep -q 'saved by the application' "$work/store/docs/file$i.txt" || missing=$((missing + 1))
done
echo "  saves missing on the server: $missing of $cycles"
echo "  copies left behind: $(find "$work/home/BrovalQuillet/temp" -mindepth 1 -maxdepth 1 | wc -l)"
echo "  after: $(sample)"
