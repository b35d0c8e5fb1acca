#!/usr/bin/env bash
# Builds the libcurl that the service links: from Debian's source package of curl (with Debian's
# patches), HTTP and HTTPS only, over the system's OpenSSL and zlib, with the threaded resolver
# and proxy support, static, and with Debian's CA bundle and folder as its defaults. The other
# protocols and the libraries they bring (LDAP, SSH, RTMP, Kerberos, HTTP/2, IDN, PSL, brotli,
# zstd) are left out.
#
#   scripts/lean-curl.sh      prints the prefix, building it first when it is missing
#
# The prefix is named after the source version and this script's own text, under
# $QUILLET_CURL_CACHE (default ~/.cache/quillet-curl), so a machine pays the build (about two
# minutes on two cores) once per curl version; an interrupted build starts again. JOBS sets the
# parallel jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=${QUILLET_CURL_CACHE:-$HOME/.cache/quillet-curl}
jobs=${JOBS:-$(nproc)}
say() { echo "lean-curl: $*" >&2; }
. "$root/scripts/debian-source.sh"

debian_sources_ready curl
version=$(debian_source_version curl)
key=$( (echo "$version"; cat "$0") | sha256sum | cut -c1-12)
prefix=$base/curl-$version-$key
debian_reuse_or_lock "$prefix" "$base"
say "building libcurl $version into $prefix"
rm -rf "$prefix"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq "curl=$version" >/dev/null 2>&1) ||
  { say "apt-get source curl=$version failed"; exit 1; }
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -1)
cd "$src"
./configure --prefix="$prefix" --disable-shared --enable-static --with-pic \
  --disable-dependency-tracking --with-openssl --with-zlib --enable-threaded-resolver \
  --enable-proxy --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs \
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
  --disable-gopher --disable-mqtt --disable-manual --disable-docs --disable-ntlm-wb \
  --without-brotli --without-zstd --without-libidn2 --without-libpsl --without-nghttp2 \
  --without-librtmp --without-libssh2 --without-libssh --without-gssapi --without-libgsasl \
  >"$work/configure.log" 2>&1 || { tail -30 "$work/configure.log" >&2; exit 1; }
make -s -j"$jobs" -C lib >"$work/make.log" 2>&1 || { tail -30 "$work/make.log" >&2; exit 1; }
make -s -C lib install >/dev/null
make -s -C include install >/dev/null
install -D -m 644 libcurl.pc "$prefix/lib/pkgconfig/libcurl.pc"
touch "$prefix/.complete"
echo "$prefix"
