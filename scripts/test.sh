#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite.
# Tests that need a Secret Service get a private D-Bus session with its own gnome-keyring.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$build"

keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
export QUILLET_KEYRING_HOME=$keyring_home
exec dbus-run-session -- bash -c '
  export XDG_DATA_HOME="$QUILLET_KEYRING_HOME/data" XDG_RUNTIME_DIR="$QUILLET_KEYRING_HOME/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || true
  ctest --test-dir "'"$build"'" --output-on-failure -j "${JOBS:-2}" "$@"
' bash "$@"
