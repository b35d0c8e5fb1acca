#!/bin/sh
# Builds and runs the local API benchmark (edit latency, status requests per second) in its own
# build folder.
#   bench/local_api.sh [BUILD_DIR] [edits]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-bench}
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }
[ -f "$dir/build.ninja" ] || cmake -S "$root" -B "$dir" -G Ninja -DQUILLET_BUILD_BENCH=ON \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j 2 --target bench_local_api
exec "$dir/bench/bench_local_api" "$dir" "${2:-200}"
