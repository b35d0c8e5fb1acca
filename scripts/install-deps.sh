#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the service needs.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build ccache pkg-config git openssl ca-certificates
  libcpp-httplib-dev libssl-dev libbotan-2-dev libcurl4-openssl-dev libsqlite3-dev
  libpcre2-dev libsecret-1-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  gnome-keyring dbus dbus-bin libsecret-tools media-types xdg-utils procps curl
  clang-14 libfuzzer-14-dev libclang-rt-14-dev iproute2 util-linux vim
  chromium libnss3-tools g++-mingw-w64-x86-64-posix wine64
  lintian icoutils desktop-file-utils systemd
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
