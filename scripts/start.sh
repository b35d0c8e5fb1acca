#!/usr/bin/env bash
# Installs what is needed, builds, and starts the service in the background for this user.
# Its logs are in ~/BrovalQuillet/logs; stop it with: kill $(cat ~/BrovalQuillet/quillet.pid)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$build"
if [ "${1:-}" = "--foreground" ]; then
  exec "$build/quillet" "${@:2}"
fi
mkdir -p "$HOME/BrovalQuillet"
nohup "$build/quillet" "$@" >/dev/null 2>&1 &
echo $! > "$HOME/BrovalQuillet/quillet.pid"
for _ in $(seq 50); do
  if curl -fsk https://127.0.0.1:9404/quillet/version >/dev/null 2>&1 ||
     curl -fs http://127.0.0.1:9404/quillet/version >/dev/null 2>&1; then
    echo "Quillet is running (pid $(cat "$HOME/BrovalQuillet/quillet.pid")) on 127.0.0.1:9404"
    exit 0
  fi
  sleep 0.1
done
echo "Quillet did not start; see $HOME/BrovalQuillet/logs/error.log" >&2
exit 1
