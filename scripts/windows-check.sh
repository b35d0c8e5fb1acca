#!/usr/bin/env bash
# The Windows check: shared source files include no platform header; the libraries are
# cross-built (once per machine) and the program, its installer and the Windows test programs are
# built with MinGW-w64; under wine, in a private network namespace, the tests of the Windows-only
# logic run, then the program itself end to end (tests/windows/e2e.sh).
#   scripts/windows-check.sh [BUILD_DIR] [--compile-only]     (BUILD_DIR default: build-windows/)
# The end-to-end run needs the Linux build's fake file server and signing tool: from
# $QUILLET_LINUX_BUILD (default build/), built there when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-windows
run_tests=1
under_wine=0
for a in "$@"; do
  case $a in
    --compile-only) run_tests=0 ;;
    --under-wine) under_wine=1 ;; # step 3 alone, already in its own network namespace
    *) build=$(realpath -m "$a") ;;
  esac
done
linux_build=$(realpath -m "${QUILLET_LINUX_BUILD:-$root/build}")
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(dirname "$wine")/wineserver

if [ "$under_wine" -eq 1 ]; then
  # 3a. The Windows-only logic, for real, in a prefix of its own.
  prefix=$build/wine-prefix
  export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -d "$prefix" ]; then
    "$wine" wineboot --init >/dev/null 2>&1 || true
    # No display here: wine's null display driver still gives real windows, messages and menus.
    "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    "$wineserver" -k 2>/dev/null || true
  fi
  rc=0
  "$wine" "$build/quillet-win-tests.exe" --gtest_color=no || rc=$?
  "$wineserver" -k 2>/dev/null || true
  unset WINEPREFIX
  # 3b. The program end to end, in a prefix made for the run.
  start=$SECONDS
  if "$root/tests/windows/e2e.sh" "$build" "$linux_build"; then
    echo "windows-check: end-to-end run under wine passed ($((SECONDS - start)) s)"
  else
    echo "windows-check: end-to-end run under wine FAILED" >&2
    rc=1
  fi
  exit $rc
fi

# 1. Platform headers belong in the back-end files (*_win, *_mac, *_linux, *_posix) only.
bad=$(cd "$root" && find src -name '*.cpp' -o -name '*.hpp' | grep -v -E '_(win|mac|linux|posix)\.(cpp|hpp|mm)$' |
  xargs grep -n -E '^\s*#\s*include\s*<(unistd|fcntl|strings|pwd|grp|dirent|dlfcn|pthread|signal|poll|netdb|spawn|malloc|execinfo|link|elf|libproc|io|windows|winsock2|ws2tcpip|wincred|winnls|shellapi|shlobj|knownfolders|objbase|glib|libsecret/secret)\.h>|^\s*#\s*include\s*<(sys|netinet|arpa|gnu|gio|mach)/' || true)
if [ -n "$bad" ]; then
  echo "platform headers in shared files (move the calls into a back-end file):" >&2
  echo "$bad" >&2
  exit 1
fi

# 2. The libraries, cross-built once per machine (scripts/windows-deps.sh), then the program, every
#    Windows translation unit and the test programs, linked against them. Without debug
#    information: with it the folder takes a gigabyte of disk.
jobs=${JOBS:-$(nproc)}
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
deps=$("$root/scripts/windows-deps.sh")
if [ ! -f "$build/build.ninja" ] ||
    ! grep -qx "QUILLET_WINDOWS_DEPS:PATH=$deps" "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DQUILLET_WINDOWS_DEPS="$deps" >/dev/null
fi
cmake --build "$build" -j "$jobs"
[ "$run_tests" -eq 1 ] || exit 0

# 3. Under wine, in a network namespace of its own (ports 443 and 9404 are the run's own): the
#    end-to-end run needs the Linux build's fake file server and signing tool.
if [ ! -f "$linux_build/build.ninja" ]; then
  cmake -S "$root" -B "$linux_build" -G Ninja >/dev/null
fi
cmake --build "$linux_build" -j "$jobs" --target fake-file-server quillet-sign
exec "$root/tests/support/own-network.sh" "$0" "$build" --under-wine
