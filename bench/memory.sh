#!/usr/bin/env bash
# Idle resident memory of two builds of the service, measured alternately in the same run: the
# service alone (bench/idle.sh) and with 10 files being edited (bench/idle_editing.sh), each
# figure as min / median / max over the rounds, with the load average. The anchor is usually the
# build before a change: a worktree of the earlier commit built the same way.
# Usage: bench/memory.sh ANCHOR_BUILD [BUILD_DIR] [ROUNDS] [SECONDS]     (root, port 9404 free)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
anchor=$(cd "${1:?anchor build folder}" && pwd)
build=${2:-$root/build-bench}
rounds=${3:-3}
seconds=${4:-60}
[ -x "$build/quillet" ] || "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLET_BUILD_BENCH=ON -DQUILLET_BUILD_TESTS=OFF >/dev/null
build=$(cd "$build" && pwd)
. "$root/bench/nginx_anchor.sh"  # min_median_max
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mib() { sed -n 's/.*highest resident memory \([0-9.]*\) MiB.*/\1/p' | tail -1; }
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  order="anchor now"; [ $((round % 2)) -eq 0 ] && order="now anchor"
  for who in $order; do
    dir=$build; [ "$who" = anchor ] && dir=$anchor
    "$root/bench/idle.sh" "$dir" "$seconds" 2>/dev/null | mib >>"$work/$who.idle"
    "$root/bench/idle_editing.sh" "$dir" "$seconds" 2>/dev/null | mib >>"$work/$who.editing"
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "figure (MiB, min / median / max over $rounds rounds of ${seconds} s)    now          anchor"
for figure in idle editing; do
  label="idle, no files"; [ $figure = editing ] && label="idle, 10 files being edited"
  printf '%-58s %-12s %s\n' "$label" "$(min_median_max <"$work/now.$figure" | tr ' ' /)" \
    "$(min_median_max <"$work/anchor.$figure" | tr ' ' /)"
done
