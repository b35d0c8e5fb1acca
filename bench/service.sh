#!/usr/bin/env bash
# Service figures: start-up time, idle memory, and /quillet/version over TLS with keep-alive.
# Usage: bench/service.sh [BUILD_DIR]     (needs port 9404 free)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
command -v wrk >/dev/null || { sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo; $sudo apt-get install -y -qq wrk >/dev/null; }
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLET_BUILD_BENCH=ON -DQUILLET_BUILD_TESTS=OFF
"$build/bench/bench_startup" "$build/quillet" 11 3

home=$(mktemp -d)
HOME=$home "$build/quillet" --log-level 30 &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 100); do curl -sk https://127.0.0.1:9404/quillet/version >/dev/null && break; sleep 0.05; done
echo "wrk: 4 connections, keep-alive, TLS, 3 runs of 10 s"
for run in 1 2 3; do
  wrk -t2 -c4 -d10s --latency https://127.0.0.1:9404/quillet/version | grep -E 'Requests/sec|99%'
done
echo "resident memory after load: $(grep VmRSS /proc/$pid/status)"
