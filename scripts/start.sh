#!/usr/bin/env bash
# Installs what is needed, builds, and starts the service in the background for this user.
# Its logs are in ~/BrovalQuillet/logs; stop it with: kill $(cat ~/BrovalQuillet/quillet.pid)
# (the pid file goes when the service ends).
#
#   scripts/start.sh [--foreground] [quillet options...]
#
# QUILLET_PROGRAM=<path> starts that program, already built, instead: nothing is installed or
# built. QUILLET_START_TIMEOUT (seconds, default 30) bounds the wait for the service to answer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=9404
folder=$HOME/BrovalQuillet
pid_file=$folder/quillet.pid

if [ -n "${QUILLET_PROGRAM:-}" ]; then
  program=$QUILLET_PROGRAM
else
  "$root/scripts/install-deps.sh"
  build=${BUILD_DIR:-$root/build}
  "$root/scripts/build.sh" "$build"
  program=$build/quillet
fi
if [ "${1:-}" = "--foreground" ]; then
  # The service itself refuses to start next to another copy, and says how to stop that one.
  exec "$program" "${@:2}"
fi

# is_quillet PID: the process is alive and runs the service program.
is_quillet() {
  local name
  kill -0 "$1" 2>/dev/null || return 1
  name=$(cat "/proc/$1/comm" 2>/dev/null || ps -p "$1" -o comm= 2>/dev/null || true)
  [[ $name == quillet* ]]
}

# answers: something answers /quillet/version on the port as this service.
answers() {
  local scheme
  for scheme in https http; do
    if curl -sk --max-time 5 -o /dev/null -D - "$scheme://127.0.0.1:$port/quillet/version" \
        2>/dev/null | tr -d '\r' | grep -qi '^server: BrovalQuillet/'; then
      return 0
    fi
  done
  return 1
}

# listener: the pid of the process listening on the port, when this user may see it.
listener() {
  ss -Hltnp "sport = :$port" 2>/dev/null | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1
}

if [ -f "$pid_file" ]; then
  old=$(cat "$pid_file" 2>/dev/null || true)
  if [[ $old =~ ^[0-9]+$ ]] && is_quillet "$old"; then
    echo "Quillet is already running (pid $old); stop it with: kill $old" >&2
    exit 1
  fi
  # Left by a service that ended without its starter (the machine stopped, or it was killed).
  rm -f "$pid_file"
fi

mkdir -p "$folder"
chmod 700 "$folder"
out=$(mktemp "${TMPDIR:-/tmp}/quillet-start.XXXXXX")
trap 'rm -f "$out"' EXIT

# The service runs in a session of its own (a closed terminal does not stop it), under a small
# keeper that removes the pid file when the service ends, unless a newer start has written its
# own since.
OUT=$out PID_FILE=$pid_file setsid bash -c '
  "$@" </dev/null >"$OUT" 2>&1 &
  pid=$!
  printf "%s\n" "$pid" >"$PID_FILE.new" && mv -f "$PID_FILE.new" "$PID_FILE"
  wait "$pid" || true
  if [ "$(cat "$PID_FILE" 2>/dev/null)" = "$pid" ]; then rm -f "$PID_FILE"; fi
' quillet-keeper "$program" "$@" </dev/null >/dev/null 2>&1 &
keeper=$!

# The service is up once it answers as this service and is the one listening on the port; it
# has failed once it has ended. What it said on its way (a taken port, mistakes in config.txt) is
# shown either way.
pid=
deadline=$((SECONDS + ${QUILLET_START_TIMEOUT:-30}))
while [ "$SECONDS" -lt "$deadline" ]; do
  if [ -z "$pid" ] && [ -f "$pid_file" ]; then pid=$(cat "$pid_file" 2>/dev/null || true); fi
  if [ -n "$pid" ]; then
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$keeper" 2>/dev/null || true
      cat "$out" >&2
      echo "Quillet did not start; see $folder/logs/error.log" >&2
      exit 1
    fi
    if answers; then
      holder=$(listener)
      if [ -z "$holder" ] || [ "$holder" = "$pid" ]; then
        cat "$out" >&2
        echo "Quillet is running (pid $pid) on 127.0.0.1:$port; stop it with: kill $pid"
        exit 0
      fi
    fi
  elif ! kill -0 "$keeper" 2>/dev/null; then
    cat "$out" >&2
    echo "Quillet did not start; see $folder/logs/error.log" >&2
    exit 1
  fi
  sleep 0.1
done
cat "$out" >&2
echo "Quillet did not answer within ${QUILLET_START_TIMEOUT:-30} s (pid ${pid:-unknown}); see" \
  "$folder/logs/error.log" >&2
exit 1
