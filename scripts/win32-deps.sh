#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows build (Snappy, libzip, libcurl with
# Schannel) from Debian's source packages, as static i686-w64-mingw32 libraries, into a cache
# outside the clone:
#
#   ${ORVANE_DEPS_CACHE:-$HOME/.cache/orvane}/win32/<name>-<debian version>/{include,lib}
#
# cmake/OrvaneWin32Deps.cmake finds them there (cache variable ORVANE_WIN32_DEPS_ROOT). A
# library whose folder is complete (its stamp file exists) is not built again.
#
# The sources come from `apt-get source` through a private apt configuration under the cache
# that never changes the system's (scripts/lib/debian-source.sh, shared with
# scripts/native-deps.sh); --refresh fetches the package lists again.
#
# Called by scripts/install-deps.sh --win32 after the cross compiler is installed; runs on
# its own too:  bash scripts/win32-deps.sh [--refresh]
set -euo pipefail

REFRESH=0
for arg in "$@"; do
  case "$arg" in
    --refresh) REFRESH=1 ;;
    *) echo "usage: $0 [--refresh]" >&2; exit 2 ;;
  esac
done

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
TOOLCHAIN="$ROOT/cmake/toolchains/mingw-w64-i686.cmake"
TRIPLE=i686-w64-mingw32
SYSROOT="/usr/$TRIPLE"
CACHE="${ORVANE_DEPS_CACHE:-$HOME/.cache/orvane}/win32"
APT_DIR="$CACHE/apt"
JOBS="${ORVANE_WIN32_DEPS_JOBS:-2}"
# Debian source package names.
SOURCES=(snappy libzip curl)

DEPS_LABEL=win32-deps
# shellcheck source=scripts/lib/debian-source.sh
source "$ROOT/scripts/lib/debian-source.sh"

# ---- what must be installed already
for tool in "$TRIPLE-gcc-posix" "$TRIPLE-g++-posix" "$TRIPLE-gcc-ar-posix" cmake make apt-get; do
  command -v "$tool" >/dev/null 2>&1 ||
    die "$tool is missing (scripts/install-deps.sh --win32 installs the Windows tools)"
done
[ -f "$SYSROOT/lib/libz.a" ] || die "$SYSROOT/lib/libz.a is missing (libz-mingw-w64-dev)"
deps_need_dpkg_dev

deps_resolve_versions "${SOURCES[@]}"

# ---- one library
cmake_cross() {
  local src="$1" build="$2" prefix="$3"
  shift 3
  deps_cmake_static "$src" "$build" "$prefix" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" "$@"
}

build_snappy() {
  local src="$1" work="$2" prefix="$3"
  # One job: Debian's snappy builds libsnappy.a from two targets that race when run together.
  JOBS=1 cmake_cross "$src" "$work/build" "$prefix" \
    -DSNAPPY_BUILD_TESTS=OFF -DSNAPPY_BUILD_BENCHMARKS=OFF -DSNAPPY_INSTALL=ON
}

build_libzip() {
  local src="$1" work="$2" prefix="$3"
  # zlib only; the encryption of zip entries uses Windows' own crypto (BCrypt).
  cmake_cross "$src" "$work/build" "$prefix" \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_WINDOWS_CRYPTO=ON -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF -DZLIB_USE_STATIC_LIBS=ON
}

build_curl() {
  local src="$1" work="$2" prefix="$3"
  mkdir -p "$work/build"
  # Only the sysroot's pkg-config files (zlib): the build machine's would describe Linux
  # libraries.
  (
    cd "$work/build"
    export PKG_CONFIG_LIBDIR="$SYSROOT/lib/pkgconfig" PKG_CONFIG_PATH=""
    "$src/configure" --host="$TRIPLE" --prefix="$prefix" \
      CC="$TRIPLE-gcc-posix" AR="$TRIPLE-gcc-ar-posix" RANLIB="$TRIPLE-gcc-ranlib-posix" \
      --disable-shared --enable-static --with-schannel --without-openssl --without-gnutls \
      --without-mbedtls --without-wolfssl --without-bearssl --without-rustls \
      --with-zlib --without-brotli --without-zstd --without-libpsl --without-libidn2 \
      --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-quiche \
      --without-libssh2 --without-libssh --without-wolfssh --without-librtmp \
      --without-libgsasl --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
      --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smtp \
      --disable-gopher --disable-mqtt --disable-smb --disable-ftp --disable-file \
      --disable-manual --disable-dependency-tracking >"$work/configure.log" 2>&1
  ) || {
    tail -n 40 "$work/configure.log" >&2
    die "configuring curl failed (log: $work/configure.log)"
  }
  deps_install_curl "$work" USE_SCHANNEL Schannel
}

deps_build_cached snappy libsnappy.a build_snappy "$TRIPLE"
deps_build_cached libzip libzip.a build_libzip "$TRIPLE"
deps_build_cached curl libcurl.a build_curl "$TRIPLE"
