#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
# Runs `apt-get update` once, and only when something has to be installed.
#
#   scripts/install-deps.sh           # everything `make test` and `make fuzz` use
#   scripts/install-deps.sh --demo    # only what `make demo` uses: the dev build and Python
#   scripts/install-deps.sh --win32   # everything, the Windows tools even with ORVANE_WIN32=0
#
# Then fetches the npm package `minidump` (pinned below by version and by the integrity hash
# in scripts/minidump/package-lock.json) into a cache outside the clone, keyed by version:
# its Breakpad sources (deps/breakpad, deps/third_party/lss) are built into the
# breakpad_client library, and its prebuilt linux-x64 tools (dump_syms, minidump_stackwalk,
# minidump_dump) read our dumps in the tests. Its install scripts are never run.
#
# Always (--demo too) builds libcurl, libzip and Snappy from Debian's source packages into
# the same cache, static and with only what the program uses (scripts/native-deps.sh; a few
# minutes once, seconds when cached), which needs dpkg-dev to unpack the sources.
# The cache lives in ${ORVANE_DEPS_CACHE:-$HOME/.cache/orvane}; CMake looks in the same place
# (cmake/OrvaneDepsCache.cmake, cache variable ORVANE_BREAKPAD_ROOT).
#
# Except with --demo it also installs the checkers (clang for the lock annotations and
# libFuzzer, clang-format, clang-tidy), nginx for the HTTP tests, ccache, and the Windows
# cross build's tools (unless ORVANE_WIN32=0 is in the environment; --win32 forces them):
# the mingw-w64 i686 compiler (posix threads), its zlib, and Wine with its 32-bit part
# (after `dpkg --add-architecture i386`) to run the Windows tests, then cross-builds Snappy,
# libzip and libcurl from Debian's sources into the cache (scripts/win32-deps.sh). See
# docs/windows.md.
set -euo pipefail

WIN32_DEPS="${ORVANE_WIN32:-1}"
DEMO_ONLY=0
case "${1:-} $#" in
  " 0") ;;
  "--win32 1") WIN32_DEPS=1 ;;
  "--demo 1") DEMO_ONLY=1; WIN32_DEPS=0 ;;
  *) echo "usage: $0 [--demo | --win32]" >&2; exit 2 ;;
esac

MINIDUMP_VERSION=0.26.0
DEPS_CACHE="${ORVANE_DEPS_CACHE:-$HOME/.cache/orvane}"
MINIDUMP_ROOT="$DEPS_CACHE/minidump-$MINIDUMP_VERSION"

# The dev build (its tests and benchmarks are part of it) and the demo. libcurl, libzip,
# Snappy and libunwind are not among them: scripts/native-deps.sh builds them from source
# (dpkg-dev).
PACKAGES=(
  build-essential cmake ninja-build pkg-config python3 dpkg-dev
  rapidjson-dev libspdlog-dev libfmt-dev libssl-dev zlib1g-dev
  libuv1-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# The rest of `make test` and `make fuzz`: the nginx servers of the HTTP tests, the clang
# preset and the linters, libFuzzer's runtime, ccache, which makes a rebuild of sources
# compiled before cost seconds, and the headless browser of the console test (Chromium, its
# driver, and Selenium for Debian's python3).
TEST_PACKAGES=(
  nginx clang clang-format clang-tidy libclang-rt-14-dev ccache
  chromium chromium-driver python3-selenium
)
if [ "$DEMO_ONLY" = 0 ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
fi

# The Windows cross build: compiler and zlib for i686-w64-mingw32, Wine (wine32 is the i386
# package that runs 32-bit programs).
WIN32_PACKAGES=(
  g++-mingw-w64-i686-posix mingw-w64-i686-dev libz-mingw-w64-dev wine wine32:i386
)
if [ "$WIN32_DEPS" = 1 ]; then
  PACKAGES+=("${WIN32_PACKAGES[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm may come with a nodejs that is not Debian's; the Debian packages only when it is absent.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#PACKAGES[@]} packages present"
else
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "deps: installing ${missing[*]}"
  # wine32:i386 needs the i386 architecture known to dpkg before the package lists are read.
  if [[ " ${missing[*]} " == *":i386 "* ]] &&
      ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The Linux build's static libraries, built once per Debian version (seconds when cached).
bash "$(dirname "$0")/native-deps.sh"

# The Windows build's libraries, cross-built once per Debian version (seconds when cached).
if [ "$WIN32_DEPS" = 1 ]; then
  bash "$(dirname "$0")/win32-deps.sh"
fi

# The package is complete when its manifest names the pinned version and the parts we use exist.
minidump_complete() {
  local pkg="$1/node_modules/minidump"
  grep -q "\"version\": \"$MINIDUMP_VERSION\"" "$pkg/package.json" 2>/dev/null &&
    [ -f "$pkg/deps/breakpad/src/client/linux/handler/exception_handler.cc" ] &&
    [ -f "$pkg/deps/third_party/lss/linux_syscall_support.h" ] &&
    [ -x "$pkg/bin/linux-x64/minidump_stackwalk" ]
}

if minidump_complete "$MINIDUMP_ROOT"; then
  echo "deps: minidump $MINIDUMP_VERSION present in $MINIDUMP_ROOT"
  exit 0
fi
echo "deps: installing npm package minidump@$MINIDUMP_VERSION into $MINIDUMP_ROOT"
mkdir -p "$DEPS_CACHE"
# Installed beside the final place and moved in at the end, so an interrupted run never
# leaves a half-filled cache that looks complete.
staging="$(mktemp -d "$DEPS_CACHE/.minidump-$MINIDUMP_VERSION.XXXXXX")"
trap 'rm -rf "$staging"' EXIT
# npm ci installs exactly what the checked-in lock file names and fails when the tarball's
# hash differs from the integrity recorded there.
cp "$(dirname "$0")/minidump/package.json" "$(dirname "$0")/minidump/package-lock.json" "$staging/"
npm ci --prefix "$staging" --ignore-scripts --no-audit --no-fund
# The tools' execute bits are set by a publish script; do not depend on it.
chmod +x "$staging"/node_modules/minidump/bin/linux-x64/*
if ! minidump_complete "$staging"; then
  echo "deps: minidump@$MINIDUMP_VERSION lacks Breakpad sources or linux-x64 tools" >&2
  exit 1
fi
chmod 755 "$staging"
rm -rf "$MINIDUMP_ROOT"
mv "$staging" "$MINIDUMP_ROOT"
trap - EXIT
echo "deps: minidump $MINIDUMP_VERSION ready"
