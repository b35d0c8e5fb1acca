#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite, in four stages:
#   normal  the ordinary build ($BUILD_DIR, default build/) and the whole suite
#   asan    AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer build
#           ($BUILD_DIR-asan) and the whole suite; the first report fails its test
#   fuzz    clang-14 libFuzzer build ($BUILD_DIR-fuzz) and every fuzz/<name>.cpp target run for
#           $FUZZ_SECONDS (default 10) from a copy of its seed corpus fuzz/corpus/<name>/
#   windows MinGW-w64 cross build of the libraries (once per machine, scripts/windows-deps.sh),
#           of quillet.exe, its installer and the Windows tests ($BUILD_DIR-windows); under wine
#           the tests of the Windows-only logic, then quillet.exe end to end against the fake file
#           server of $BUILD_DIR, installed and uninstalled (scripts/windows-check.sh)
#
#   scripts/test.sh [--stages=normal,asan,fuzz,windows] [ctest arguments...]
#   scripts/test.sh --tsan [ctest arguments...]
#
# --tsan runs only the ThreadSanitizer build ($BUILD_DIR-tsan) and the whole suite under it, with
# tests/tsan.supp; its reports go to $BUILD_DIR-tsan/tsan-reports/ and the run fails on any.
# Other arguments go to every ctest run (e.g. -L db, -R Name).
#
# Tests that need a Secret Service get a private D-Bus session with its own gnome-keyring. The bus
# listens on a socket file rather than an abstract socket, so that tests run in a private network
# namespace (the end-to-end tests, see tests/support/own-network.sh) reach it too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

stages=normal,asan,fuzz,windows
ctest_args=()
for a in "$@"; do
  case $a in
    --tsan) stages=tsan ;;
    --stages=*) stages=${a#--stages=} ;;
    *) ctest_args+=("$a") ;;
  esac
done
for s in ${stages//,/ }; do
  case $s in normal | asan | fuzz | windows | tsan) ;; *) echo "unknown stage: $s" >&2; exit 2 ;; esac
done
has_stage() { [[ ",$stages," == *",$1,"* ]]; }

"$root/scripts/install-deps.sh"
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-10}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Temporary files of the builds and tests live under $work, so that whatever a killed or failed
# test leaves behind goes with it. The folder is open to every user as /tmp is, since some tests
# drop to an ordinary user.
mkdir -p "$work/tmp"
chmod 711 "$work" && chmod 1777 "$work/tmp"
export TMPDIR=$work/tmp

stage_start=0
begin() {
  stage_start=$SECONDS
  echo "==== $1"
}
finish() { echo "==== $1: $2 ($((SECONDS - stage_start)) s)"; }

# run_suite BUILD_DIR [VAR=VALUE...]: the whole suite of one build folder, with these variables, in
# its own D-Bus session and keyring.
run_suite() {
  local dir=$1 keyring
  shift
  keyring=$(mktemp -d "$work/keyring.XXXXXX")
  mkdir -p "$keyring/data" "$keyring/run"
  chmod 700 "$keyring/run"
  cat >"$keyring/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$keyring/run</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  env "$@" QUILLET_KEYRING_HOME="$keyring" \
    dbus-run-session --config-file="$keyring/session.conf" -- bash -c '
      export XDG_DATA_HOME="$QUILLET_KEYRING_HOME/data" XDG_RUNTIME_DIR="$QUILLET_KEYRING_HOME/run"
      printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
      gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || true
      ctest --test-dir "$0" --output-on-failure -j "$1" "${@:2}"
    ' "$dir" "$jobs" ${ctest_args[@]+"${ctest_args[@]}"}
}

# Sanitizer settings of the test runs: stop at the first report with a failure status. The end-to-
# end helper adds a log_path of its own for the service processes it starts.
asan_env=(
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
)

failed=()

if has_stage normal; then
  begin "normal build and suite"
  "$root/scripts/build.sh" "$build"
  if run_suite "$build"; then finish normal passed; else finish normal FAILED; failed+=(normal); fi
fi

if has_stage asan; then
  begin "AddressSanitizer and UndefinedBehaviorSanitizer build and suite"
  "$root/scripts/build.sh" "$build-asan" -DQUILLET_SANITIZE=address,undefined
  rm -rf "$build-asan/sanitizer-reports"
  if run_suite "$build-asan" "${asan_env[@]}"; then
    finish asan passed
  else
    finish asan FAILED
    failed+=(asan)
  fi
fi

if has_stage fuzz; then
  begin "fuzz targets, ${fuzz_seconds} s each"
  "$root/scripts/build.sh" "$build-fuzz" -DQUILLET_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14
  names=()
  for src in "$root"/fuzz/*.cpp; do
    [ -e "$src" ] && names+=("$(basename "$src" .cpp)")
  done
  # fuzz_one NAME: runs one target from a copy of its seed corpus; its output goes to a log that is
  # printed only when the target fails.
  fuzz_one() {
    local name=$1 dir="$work/fuzz-$1"
    mkdir -p "$dir/corpus" "$dir/artifacts"
    if [ -d "$root/fuzz/corpus/$name" ]; then
      cp -r "$root/fuzz/corpus/$name/." "$dir/corpus/"
    else
      echo "fuzz_$name: no seed corpus in fuzz/corpus/$name/" >&2
    fi
    if (cd "$dir" && "$build-fuzz/fuzz/fuzz_$name" -max_total_time="$fuzz_seconds" -timeout=10 \
          -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
          "$dir/corpus" >"$dir/log" 2>&1); then
      touch "$dir/passed"
      echo "fuzz_$name: passed, $(grep -o 'Done [0-9]* runs' "$dir/log" | tail -1 | cut -d' ' -f2) runs"
    else
      echo "fuzz_$name: FAILED" >&2
      tail -n 80 "$dir/log" >&2
      return 1
    fi
  }
  for name in ${names[@]+"${names[@]}"}; do
    # As many targets at once as there are build jobs.
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    fuzz_one "$name" &
  done
  wait
  fuzz_failed=0
  [ ${#names[@]} -gt 0 ] || { echo "no fuzz targets under fuzz/" >&2; fuzz_failed=1; }
  for name in ${names[@]+"${names[@]}"}; do
    [ -e "$work/fuzz-$name/passed" ] || fuzz_failed=1
  done
  if [ $fuzz_failed -eq 0 ]; then finish fuzz passed; else finish fuzz FAILED; failed+=(fuzz); fi
fi

if has_stage windows; then
  begin "Windows cross build and the Windows-only tests under wine"
  if QUILLET_LINUX_BUILD=$build "$root/scripts/windows-check.sh" "$build-windows"; then
    finish windows passed
  else
    finish windows FAILED
    failed+=(windows)
  fi
fi

if has_stage tsan; then
  begin "ThreadSanitizer build and suite"
  "$root/scripts/build.sh" "$build-tsan" -DQUILLET_SANITIZE=thread
  # Every report is kept (not only the first), in one file per process: the test programs' in
  # tsan-reports/, the service processes' (started by the end-to-end tests) in sanitizer-reports/.
  reports=$build-tsan/tsan-reports
  rm -rf "$reports" "$build-tsan/sanitizer-reports" && mkdir -p "$reports"
  ok=1
  run_suite "$build-tsan" \
    TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:halt_on_error=0:second_deadlock_stack=1:log_path=$reports/tsan" ||
    ok=0
  files=$(find "$reports" "$build-tsan/sanitizer-reports" -type f 2>/dev/null || true)
  if [ -n "$files" ]; then
    ok=0
    echo "ThreadSanitizer reports in $(echo "$files" | wc -l) files under $build-tsan:" >&2
    echo "$files" | xargs grep -h "^SUMMARY" | sort | uniq -c | sort -rn >&2
  fi
  if [ $ok -eq 1 ]; then finish tsan passed; else finish tsan FAILED; failed+=(tsan); fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED stages: ${failed[*]}" >&2
  exit 1
fi
echo "All stages passed: $stages"
