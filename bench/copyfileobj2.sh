#!/usr/bin/env bash
# copyfileobj2.sh [BUILD_DIR] [RUNS] [SIZE_MB]: builds the copy-with-digest benchmark (configuring
# BUILD_DIR with benchmarks on when needed) and runs it: copyfileobj2 of a SIZE_MB file (256 by
# default) against cp followed by sha224sum of the copy, median of RUNS runs (5 by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-bench}
runs=${2:-5}
size=${3:-256}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLET_BUILD_BENCH=ON
elif ! grep -q '^QUILLET_BUILD_BENCH:BOOL=ON' "$dir/CMakeCache.txt"; then
  cmake "$dir" -DQUILLET_BUILD_BENCH=ON
fi
cmake --build "$dir" --target bench_copyfileobj2 -j "${JOBS:-2}"
"$dir/bench/bench_copyfileobj2" --runs "$runs" --size-mb "$size"
