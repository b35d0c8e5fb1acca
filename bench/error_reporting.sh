#!/bin/sh
# Builds and runs the error-reporting benchmark in its own build folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-bench}
[ -f "$dir/build.ninja" ] || cmake -S "$root" -B "$dir" -G Ninja -DQUILLET_BUILD_BENCH=ON \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j 2 --target bench_error_reporting
exec "$dir/bench/bench_error_reporting" "${2:-10000}"
