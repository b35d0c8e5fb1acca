#!/usr/bin/env bash
# http_transfer.sh [BUILD_DIR] [RUNS] [SIZE_MB]: builds the transfer benchmark and the fake file
# server (configuring BUILD_DIR with benchmarks on when needed) and runs it: get_file and
# post_file of a SIZE_MB file (256 by default) against curl on the same TLS server on 127.0.0.1,
# median of RUNS runs (5 by default), with the growth of our resident memory per transfer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-bench}
runs=${2:-5}
size=${3:-256}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DQUILLET_BUILD_BENCH=ON
elif ! grep -q '^QUILLET_BUILD_BENCH:BOOL=ON' "$dir/CMakeCache.txt"; then
  cmake "$dir" -DQUILLET_BUILD_BENCH=ON
fi
cmake --build "$dir" --target bench_http_transfer fake-file-server -j "${JOBS:-2}"
command -v curl >/dev/null || { echo "curl is needed for the comparison" >&2; exit 1; }
"$dir/bench/bench_http_transfer" --runs "$runs" --size-mb "$size" \
  --server-bin "$dir/tools/fake_server/fake-file-server" --pki "$dir/test-pki"
