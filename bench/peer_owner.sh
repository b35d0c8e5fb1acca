#!/bin/sh
# Builds and runs the peer-owner lookup's benchmark in its own Release build folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-bench}
[ -f "$dir/build.ninja" ] || cmake -S "$root" -B "$dir" -G Ninja -DQUILLET_BUILD_BENCH=ON \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j 2 --target bench_peer_owner
exec "$dir/bench/bench_peer_owner"
