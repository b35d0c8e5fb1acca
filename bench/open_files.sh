#!/bin/sh
# Builds and runs the open-file listing benchmark in its own build folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-bench}
[ -f "$dir/build.ninja" ] || cmake -S "$root" -B "$dir" -G Ninja -DQUILLET_BUILD_BENCH=ON \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j 2 --target bench_open_files
exec "$dir/bench/bench_open_files" "${2:-500}" "${3:-15}"
