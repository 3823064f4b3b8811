#!/usr/bin/env bash
# Builds the third-party libraries the Linux program links statically (libcurl, libzip,
# Snappy, libunwind) from Debian's source packages into a cache outside the clone:
#
#   ${ORVANE_DEPS_CACHE:-$HOME/.cache/orvane}/native/<name>-<debian version>/{include,lib}
#
# Each is made for this program only, so that starting it loads and relocates no library for
# a feature it never uses:
#   libcurl  HTTP and HTTPS, TLS on the system's OpenSSL (which the program links anyway),
#            zlib; no other protocol, no HTTP/2, IDN, PSL, brotli, zstd, SSH, RTMP, LDAP,
#            Kerberos or SASL
#   libzip   zlib, and OpenSSL for encrypted entries; no bzip2, lzma or zstd
#   Snappy   as is, position-independent
#   libunwind the local unwinder only, position-independent; no compressed debug sections
#            (liblzma), no remote unwinding (ptrace, core files)
# Debian's shared libcurl alone pulls in some thirty libraries (GnuTLS, Kerberos, LDAP...).
#
# cmake/OrvaneNativeDeps.cmake finds them there (cache variable ORVANE_NATIVE_DEPS_ROOT). A
# library whose folder is complete (its stamp file exists) is not built again; a first build
# takes a few minutes and the script prints how long each step took.
#
# The sources come from `apt-get source` through a private apt configuration under the cache
# that never changes the system's (scripts/lib/debian-source.sh, shared with
# scripts/win32-deps.sh); --refresh fetches the package lists again.
#
# Called by scripts/install-deps.sh after the compilers and the -dev packages are installed;
# runs on its own too:  bash scripts/native-deps.sh [--refresh]
set -euo pipefail

REFRESH=0
for arg in "$@"; do
  case "$arg" in
    --refresh) REFRESH=1 ;;
    *) echo "usage: $0 [--refresh]" >&2; exit 2 ;;
  esac
done

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CACHE="${ORVANE_DEPS_CACHE:-$HOME/.cache/orvane}/native"
APT_DIR="$CACHE/apt"
JOBS="${ORVANE_NATIVE_DEPS_JOBS:-2}"
# Debian source package names.
SOURCES=(snappy libzip curl libunwind)
# The stamp's tag: a cache folder is only reused by the same compiler target.
TAG="$(gcc -dumpmachine 2>/dev/null || echo unknown)"

DEPS_LABEL=native-deps
# shellcheck source=scripts/lib/debian-source.sh
source "$ROOT/scripts/lib/debian-source.sh"

# ---- what must be installed already
for tool in gcc g++ cmake make apt-get pkg-config; do
  command -v "$tool" >/dev/null 2>&1 ||
    die "$tool is missing (scripts/install-deps.sh installs the build tools)"
done
for pc in openssl zlib; do
  pkg-config --exists "$pc" || die "$pc.pc is missing (libssl-dev, zlib1g-dev)"
done
deps_need_dpkg_dev

deps_resolve_versions "${SOURCES[@]}"

# ---- one library
# Position-independent: the static libraries end up in the program and in shared objects.
cmake_native() {
  local src="$1" build="$2" prefix="$3"
  shift 3
  deps_cmake_static "$src" "$build" "$prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=ON "$@"
}

build_snappy() {
  local src="$1" work="$2" prefix="$3"
  # One job: Debian's snappy builds libsnappy.a from two targets that race when run together.
  JOBS=1 cmake_native "$src" "$work/build" "$prefix" \
    -DSNAPPY_BUILD_TESTS=OFF -DSNAPPY_BUILD_BENCHMARKS=OFF -DSNAPPY_INSTALL=ON
}

build_libzip() {
  local src="$1" work="$2" prefix="$3"
  cmake_native "$src" "$work/build" "$prefix" \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_OPENSSL=ON \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF
}

# Configures an autoconf package ($1) in $3/build for a static, position-independent
# install into $4, with the package's own options after those; $2 names it in errors.
configure_native() {
  local name="$1" src="$2" work="$3" prefix="$4"
  shift 4
  mkdir -p "$work/build"
  (
    cd "$work/build"
    "$src/configure" --prefix="$prefix" --libdir="$prefix/lib" CFLAGS="-O2 -g -fPIC" \
      --disable-shared --enable-static --with-pic --disable-dependency-tracking "$@" \
      >"$work/configure.log" 2>&1
  ) || {
    tail -n 40 "$work/configure.log" >&2
    die "configuring $name failed (log: $work/configure.log)"
  }
}

build_curl() {
  local src="$1" work="$2" prefix="$3"
  # The CA locations are Debian's (ca-certificates), fixed here rather than guessed from the
  # build machine.
  configure_native curl "$src" "$work" "$prefix" --enable-symbol-hiding \
    --with-openssl --without-gnutls --without-mbedtls --without-wolfssl --without-bearssl \
    --without-rustls --with-zlib --without-brotli --without-zstd --without-libpsl \
    --without-libidn2 --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-quiche \
    --without-libssh2 --without-libssh --without-wolfssh --without-librtmp \
    --without-libgsasl --without-gssapi --disable-ldap --disable-ldaps --disable-rtsp \
    --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
    --disable-smtp --disable-gopher --disable-mqtt --disable-smb --disable-ftp \
    --disable-file --disable-ntlm-wb --disable-manual --disable-docs \
    --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs
  deps_install_curl "$work" USE_OPENSSL OpenSSL
}

build_libunwind() {
  local src="$1" work="$2" prefix="$3"
  configure_native libunwind "$src" "$work" "$prefix" --disable-minidebuginfo \
    --disable-zlibdebuginfo --disable-coredump --disable-ptrace --disable-setjmp \
    --disable-documentation --disable-tests
  (cd "$work/build" && make -j"$JOBS" && make install) >"$work/make.log" 2>&1 || {
    tail -n 40 "$work/make.log" >&2
    die "building libunwind failed (log: $work/make.log)"
  }
  # Its unwind.h is a second copy of the C++ unwinder's interface; the compiler's own must be
  # the one every file sees.
  rm -f "$prefix/include/unwind.h"
}

deps_build_cached snappy libsnappy.a build_snappy "$TAG"
deps_build_cached libzip libzip.a build_libzip "$TAG"
deps_build_cached curl libcurl.a build_curl "$TAG"
deps_build_cached libunwind libunwind.a build_libunwind "$TAG"
