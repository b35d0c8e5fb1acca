#!/bin/sh
# Builds and runs the domain-record check benchmark in its own build folder: checks per second of
# a valid stored record, first (database read and signature verification) and repeated (kept in
# memory), through validate() and through the check alone.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-bench}
[ -f "$dir/build.ninja" ] || cmake -S "$root" -B "$dir" -G Ninja -DQUILLET_BUILD_BENCH=ON \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
grep -q '^QUILLET_BUILD_BENCH:BOOL=ON' "$dir/CMakeCache.txt" || cmake "$dir" -DQUILLET_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j "${JOBS:-2}" --target bench_domain_signature
exec "$dir/bench/bench_domain_signature" --benchmark_counters_tabular=true
