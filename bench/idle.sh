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
. "$root/bench/idle_measure.sh"
measure_idle "$pid" "$seconds" "idle"
