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
# The sources come from `apt-get source` with a private apt configuration under the cache:
# the machine's own apt sources (one-line *.list and deb822 *.sources files) turned into
# deb-src entries. The system's apt files, lists and caches are never changed. The private
# package lists are fetched once; --refresh fetches them again (to pick up a newer Debian
# revision, which then builds into a folder of its own).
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

die() { echo "win32-deps: $*" >&2; exit 1; }
say() { echo "win32-deps: $*"; }

# Runs "$@" and prints how long it took, under the label $1.
timed() {
  local label="$1" start
  shift
  start=$(date +%s)
  "$@"
  say "$label took $(( $(date +%s) - start )) s"
}

# ---- what must be installed already
for tool in "$TRIPLE-gcc-posix" "$TRIPLE-g++-posix" "$TRIPLE-gcc-ar-posix" cmake make apt-get; do
  command -v "$tool" >/dev/null 2>&1 ||
    die "$tool is missing (scripts/install-deps.sh --win32 installs the Windows tools)"
done
[ -f "$SYSROOT/lib/libz.a" ] || die "$SYSROOT/lib/libz.a is missing (libz-mingw-w64-dev)"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if ! command -v dpkg-source >/dev/null 2>&1; then
  say "installing dpkg-dev (unpacks the source packages)"
  $SUDO apt-get install -y --no-install-recommends dpkg-dev ||
    die "dpkg-dev could not be installed"
fi

# ---- the private apt configuration
APT_OPTS=(
  -o "Dir::Etc::SourceList=$APT_DIR/sources.list"
  -o "Dir::Etc::SourceParts=$APT_DIR/sources.list.d"
  -o "Dir::State::Lists=$APT_DIR/lists"
  -o "Dir::Cache=$APT_DIR/cache"
  -o "Dir::Cache::pkgcache="
  -o "Dir::Cache::srcpkgcache="
  -o "Debug::NoLocking=1"
)
# As root apt downloads as its sandbox user, who cannot write below root's home.
if [ "$(id -u)" -eq 0 ]; then APT_OPTS+=(-o "APT::Sandbox::User=root"); fi

# deb-src entries for every deb entry of the machine's sources.
write_source_lists() {
  rm -rf "$APT_DIR/sources.list.d"
  mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
  : >"$APT_DIR/sources.list"
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    # "deb [options] uri suite components" -> "deb-src ..."; comments and deb-src lines dropped.
    sed -n -E 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$file" >>"$APT_DIR/sources.list"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    # Each stanza whose Types hold "deb" is kept with Types: deb-src; disabled stanzas and
    # source-only ones are dropped. Comment lines are left out.
    awk '
      function flush() {
        if (n > 0 && has_deb && !disabled) {
          for (i = 1; i <= n; i++) print lines[i]
          print ""
        }
        n = 0; has_deb = 0; disabled = 0
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      {
        line = $0
        if (tolower(line) ~ /^types:/) {
          if ((" " substr(line, 7) " ") ~ /[[:space:]]deb[[:space:]]/) has_deb = 1
          line = "Types: deb-src"
        } else if (tolower(line) ~ /^enabled:[[:space:]]*no/) {
          disabled = 1
        }
        lines[++n] = line
      }
      END { flush() }
    ' "$file" >"$APT_DIR/sources.list.d/$(basename "$file")"
  done
  if [ ! -s "$APT_DIR/sources.list" ] &&
      ! grep -qs '^Types: deb-src' "$APT_DIR"/sources.list.d/*.sources; then
    die "no deb entries in /etc/apt/sources.list or /etc/apt/sources.list.d/ to derive deb-src from"
  fi
}

apt_update() {
  write_source_lists
  # A third-party repository without sources makes apt-get update complain; what counts is
  # that Debian's source packages are found afterwards (checked below).
  if ! apt-get "${APT_OPTS[@]}" update; then
    say "apt-get update reported errors; going on with the lists it could fetch"
  fi
}

# The newest version of source package $1 in the private lists; empty when unknown.
source_version() {
  apt-cache "${APT_OPTS[@]}" showsrc "$1" 2>/dev/null |
    awk -v p="$1" '/^Package:/ { ok = ($2 == p) } ok && /^Version:/ { print $2 }' |
    while read -r v; do
      if [ -z "${best:-}" ] || dpkg --compare-versions "$v" gt "$best"; then best="$v"; fi
      echo "$best"
    done | tail -n 1
}

lists_present() {
  compgen -G "$APT_DIR/lists/*Sources*" >/dev/null 2>&1
}

mkdir -p "$CACHE"
if [ "$REFRESH" = 1 ] || ! lists_present; then
  timed "apt-get update (private deb-src lists)" apt_update
  REFRESH=1
fi
declare -A VERSION
for name in "${SOURCES[@]}"; do
  VERSION[$name]="$(source_version "$name" || true)"
  # Lists kept from an earlier run may predate a change of the machine's sources: one fresh
  # update before giving up.
  if [ -z "${VERSION[$name]}" ] && [ "$REFRESH" = 0 ]; then
    timed "apt-get update (private deb-src lists)" apt_update
    REFRESH=1
    VERSION[$name]="$(source_version "$name" || true)"
  fi
  [ -n "${VERSION[$name]}" ] ||
    die "no source package $name in the deb-src lists derived from /etc/apt (in $APT_DIR)"
done

# ---- one library
# Source folder of the unpacked package $1 (fetched into $2).
fetch_source() {
  local name="$1" dir="$2"
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && apt-get "${APT_OPTS[@]}" source "$name=${VERSION[$name]}" >apt-source.log 2>&1) || {
    cat "$dir/apt-source.log" >&2
    die "apt-get source $name=${VERSION[$name]} failed"
  }
}

unpacked_dir() {
  find "$1" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

cmake_cross() {
  local src="$1" build="$2" prefix="$3"
  shift 3
  cmake -S "$src" -B "$build" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$build.configure.log" 2>&1 || {
    tail -n 40 "$build.configure.log" >&2
    die "configuring $(basename "$src") failed (log: $build.configure.log)"
  }
  cmake --build "$build" -j "$JOBS" >"$build.build.log" 2>&1 || {
    tail -n 40 "$build.build.log" >&2
    die "building $(basename "$src") failed (log: $build.build.log)"
  }
  cmake --install "$build" >/dev/null
}

build_snappy() {
  local src="$1" work="$2" prefix="$3"
  cmake_cross "$src" "$work/build" "$prefix" \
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
  (
    cd "$work/build"
    make -C lib -j "$JOBS" >"$work/build.log" 2>&1 &&
      make -C lib install >>"$work/build.log" 2>&1 &&
      make -C include install >>"$work/build.log" 2>&1 &&
      make install-pkgconfigDATA >>"$work/build.log" 2>&1
  ) || {
    tail -n 40 "$work/build.log" >&2
    die "building curl failed (log: $work/build.log)"
  }
  grep -q 'define USE_SCHANNEL 1' "$work/build/lib/curl_config.h" ||
    die "curl was configured without Schannel (log: $work/configure.log)"
}

# The stamp names the library's archive; the folder is complete when it and the archive exist.
declare -A ARCHIVE=([snappy]=libsnappy.a [libzip]=libzip.a [curl]=libcurl.a)

for name in "${SOURCES[@]}"; do
  dest="$CACHE/$name-${VERSION[$name]}"
  if [ -f "$dest/.complete" ] && [ -f "$dest/lib/${ARCHIVE[$name]}" ]; then
    say "$name ${VERSION[$name]} present in $dest"
    continue
  fi
  say "building $name ${VERSION[$name]} into $dest"
  work="$(mktemp -d "$CACHE/.work-$name.XXXXXX")"
  staging="$work/install"
  timed "$name: apt-get source" fetch_source "$name" "$work/src"
  src="$(unpacked_dir "$work/src")"
  [ -n "$src" ] || die "apt-get source $name left no unpacked folder (dpkg-dev missing?)"
  timed "$name: cross build" "build_$name" "$src" "$work" "$staging"
  [ -f "$staging/lib/${ARCHIVE[$name]}" ] || die "$name installed no lib/${ARCHIVE[$name]}"
  # Moved into place as a whole, so an interrupted run never leaves a folder that looks
  # complete.
  echo "$name ${VERSION[$name]} $TRIPLE" >"$staging/.complete"
  rm -rf "$dest"
  mv "$staging" "$dest"
  rm -rf "$work"
  say "$name ${VERSION[$name]} ready"
done
