#!/usr/bin/env bash
# Cross-builds the libraries of the Windows program from Debian's source packages with MinGW-w64:
# OpenSSL 3, curl (over that OpenSSL), Botan 2 (only the modules the program uses), SQLite, PCRE2
# and fmt, static, into one prefix; zlib comes from libz-mingw-w64-dev. Nothing but the libraries
# and their headers is built (no programs, tests or documentation).
#
#   scripts/windows-deps.sh            prints the prefix, building it first when it is missing
#
# The prefix is named after the source versions, the toolchain's version and this script's own
# text, under $QUILLET_WINDOWS_DEPS (default ~/.cache/quillet-windows-deps), so a machine pays the
# build once and a change of any of them builds a new one. A prefix is complete only once its
# ".complete" mark is written: an interrupted build is started again from scratch.
# JOBS sets the parallel jobs (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=${QUILLET_WINDOWS_DEPS:-$HOME/.cache/quillet-windows-deps}
jobs=${JOBS:-$(nproc)}
host=x86_64-w64-mingw32
packages=(openssl curl botan sqlite3 pcre2 fmtlib)

say() { echo "windows-deps: $*" >&2; }
# shellcheck source=scripts/debian-source.sh
. "$root/scripts/debian-source.sh"

# ---- Source packages: deb-src entries for the suites the machine installs from ----
debian_sources_ready "${packages[0]}" || exit 1

# The version apt would fetch for each package.
declare -A version
for p in "${packages[@]}"; do
  version[$p]=$(debian_source_version "$p") || exit 1
done
zlib_version=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev 2>/dev/null || true)
[ -n "$zlib_version" ] || { say "libz-mingw-w64-dev is not installed (scripts/install-deps.sh)"; exit 1; }
toolchain="gcc $(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix), runtime $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)"
key_text=$(
  for p in "${packages[@]}"; do echo "$p ${version[$p]}"; done
  echo "zlib $zlib_version"
  echo "toolchain $toolchain"
  cat "$0"
)
key=$(echo "$key_text" | sha256sum | cut -c1-12)
prefix=$base/$key
debian_reuse_or_lock "$prefix" "$base"
# Prefixes that an interrupted build left unfinished.
for d in "$base"/*/; do
  [ -e "$d/versions.txt" ] || [ -e "$d/.complete" ] || [ "${d%/}" = "$base/sources" ] || rm -rf "$d"
done

say "building $prefix (${packages[*]} with MinGW-w64 $toolchain, $jobs jobs)"
start=$SECONDS
# Downloaded source packages are kept beside the prefixes; unpacking and building happen in a
# scratch folder that goes at the end.
sources=$base/sources
mkdir -p "$sources"
for p in "${packages[@]}"; do
  [ -f "$sources/${p}_${version[$p]}.dsc" ] ||
    (cd "$sources" && apt-get source --download-only -qq -o APT::Sandbox::User=root "$p" >/dev/null)
done
rm -rf "$prefix"
work=$(mktemp -d "$base/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
unpack() { # unpack PACKAGE: the patched source tree of the package, in $work/PACKAGE
  dpkg-source --no-check -x "$sources/${1}_${version[$1]}.dsc" "$work/$1" >/dev/null
}
# Every tool of the build is the cross one, and pkg-config sees only the prefix's own files.
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
export CCACHE_DISABLE=1
mkdir -p "$prefix/include" "$prefix/lib"
zlib_dir=/usr/$host
toolchain_file=$root/cmake/mingw-w64.cmake

build_openssl() {
  unpack openssl
  cd "$work/openssl"
  # Static libraries only, without the TLS versions, ciphers and hashes nothing here speaks.
  ./Configure mingw64 --prefix="$prefix" --libdir=lib \
    no-shared no-module no-dso no-engine no-legacy no-tests no-ui-console no-comp \
    no-ssl3 no-dtls no-srp no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-md4 no-seed no-camellia \
    no-aria no-sm2 no-sm3 no-sm4 no-whirlpool no-gost no-cmp no-scrypt no-siphash
  make -j "$jobs" build_libs
  make install_dev
}

build_curl() {
  unpack curl
  cd "$work/curl"
  # The last two patches of the series turn the tree into the GnuTLS and NSS flavours.
  patch -R -p1 -s <debian/patches/99_nss.patch
  patch -R -p1 -s <debian/patches/90_gnutls.patch
  # HTTP and HTTPS over the prefix's OpenSSL with gzip; Windows threads for the resolver. The
  # trust store is the system's, chosen at run time, so no bundle path is built in.
  ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking --with-openssl="$prefix" --with-zlib="$zlib_dir" \
    --without-brotli --without-zstd --without-libidn2 --without-libpsl --without-nghttp2 \
    --without-librtmp --without-libssh2 --without-libssh --without-libgsasl \
    --without-ca-bundle --without-ca-path --disable-pthreads \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-manual --disable-ntlm --disable-ntlm-wb \
    --disable-sspi --disable-tls-srp --disable-unix-sockets --disable-docs
  make -C lib -j "$jobs"
  make -C lib install
  make -C include install
}

build_botan() {
  unpack botan
  cd "$work/botan"
  # The modules the program calls (AEAD, HKDF, the hashes, ECDSA with deterministic nonces,
  # key loading, the codecs, the system's RNG); configure.py adds what they depend on.
  python3 ./configure.py --os=mingw --cpu=x86_64 --cc=gcc --cc-bin="$CXX" --ar-command="$AR" \
    --minimized-build \
    --enable-modules=chacha20poly1305,hkdf,hmac,sha2_32,sha2_64,md5,ecdsa,emsa1,rfc6979,pubkey,pem,base64,hex,system_rng \
    --disable-shared-library --build-targets=static --without-documentation \
    --no-install-python-module --prefix="$prefix"
  make -j "$jobs"
  make install
}

build_sqlite3() {
  unpack sqlite3
  # The single-file form of the library is generated with the build machine's compiler, then
  # compiled with the cross one.
  mkdir -p "$work/sqlite3-gen"
  cd "$work/sqlite3-gen"
  CC=gcc AR=ar RANLIB=ranlib ../sqlite3/configure --disable-tcl --disable-readline
  make -j "$jobs" sqlite3.c
  "$CC" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION=1 -c sqlite3.c -o sqlite3.o
  "$AR" crs "$prefix/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h ../sqlite3/src/sqlite3ext.h "$prefix/include/"
}

build_pcre2() {
  unpack pcre2
  # The 8-bit library with Unicode properties, no JIT, no programs.
  cmake -S "$work/pcre2" -B "$work/pcre2-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF \
    -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_SUPPORT_JIT=OFF -DPCRE2_BUILD_PCRE2GREP=OFF \
    -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBZ=OFF \
    -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF
  cmake --build "$work/pcre2-build" -j "$jobs"
  cmake --install "$work/pcre2-build"
}

build_fmtlib() {
  unpack fmtlib
  cmake -S "$work/fmtlib" -B "$work/fmtlib-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
  cmake --build "$work/fmtlib-build" -j "$jobs"
  cmake --install "$work/fmtlib-build"
}

# step NAME...: builds each library in turn, its output in a log that is shown when it fails.
step() {
  for name in "$@"; do
    local t=$SECONDS
    # errexit holds inside the subshell only where its status is not tested at once.
    set +e
    (set -e; "build_$name") >"$work/$name.log" 2>&1
    local rc=$?
    set -e
    if [ $rc -ne 0 ]; then
      say "building $name failed; the end of its log:"
      tail -n 60 "$work/$name.log" >&2
      return 1
    fi
    say "$name built ($((SECONDS - t)) s)"
  done
}
# curl needs OpenSSL; the others need nothing of each other.
step openssl curl &
a=$!
step botan sqlite3 pcre2 fmtlib &
b=$!
ok=1
wait $a || ok=0
wait $b || ok=0
[ $ok -eq 1 ] || exit 1
# What the build leaves beside the libraries and headers is not needed by anything.
rm -rf "$prefix/bin" "$prefix/share" "$prefix/lib/cmake" "$prefix/lib/"*.la
echo "$key_text" >"$prefix/versions.txt"
touch "$prefix/.complete"
say "built $prefix in $((SECONDS - start)) s"
echo "$prefix"
