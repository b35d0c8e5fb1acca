#!/bin/sh
# Builds and runs the edit-tracking benchmark in its own build folder.
#   bench/edit_tracking.sh [BUILD_DIR] [idle seconds]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-bench}
[ -f "$dir/build.ninja" ] || cmake -S "$root" -B "$dir" -G Ninja -DQUILLET_BUILD_BENCH=ON \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j 2 --target bench_edit_tracking
exec "$dir/bench/bench_edit_tracking" "$dir/test-pki" "${2:-60}"
