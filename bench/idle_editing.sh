#!/usr/bin/env bash
# The whole service idle with every task running and 10 files being edited: CPU use and resident
# memory over a minute (see bench/edit_env.sh for the setting).
# Usage: bench/idle_editing.sh [BUILD_DIR] [SECONDS]     (root)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-bench}" 2>/dev/null && pwd || echo "${1:-$root/build-bench}")
seconds=${2:-60}
files=10
. "$root/bench/edit_env.sh"
edit_env_enter "$build" "$seconds"
# The desktop's opener: nothing holds the copies open.
edit_env_start '#!/bin/sh
exit 0'
for i in $(seq 10); do
  edit "$i" | grep -q '"success"' || { echo "edit $i failed" >&2; exit 1; }
done
echo "10 files being edited: $(ls "$work/home/BrovalQuillet/temp" | wc -l) edit folders"
sleep 5
. "$root/bench/idle_measure.sh"
measure_idle "$pid" "$seconds" "idle with 10 files being edited"
