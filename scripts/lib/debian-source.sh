#!/usr/bin/env bash
# Shared by scripts/win32-deps.sh and scripts/native-deps.sh: fetches Debian source packages
# with a private apt configuration and builds each one once into a cache folder.
#
# The sources come from `apt-get source` with a private apt configuration under $APT_DIR:
# the machine's own apt sources (one-line *.list and deb822 *.sources files) turned into
# deb-src entries. The system's apt files, lists and caches are never changed. The private
# package lists are fetched once; REFRESH=1 fetches them again (to pick up a newer Debian
# revision, which then builds into a folder of its own).
#
# The caller sets, before sourcing:
#   DEPS_LABEL  prefix of the messages ("win32-deps", "native-deps")
#   CACHE       folder the libraries are built into: $CACHE/<name>-<debian version>/
#   APT_DIR     folder of the private apt configuration and lists
#   REFRESH     1 to fetch the package lists again
# and then calls, in order:
#   deps_resolve_versions <source package>...    fills VERSION[<name>]
#   deps_build_cached <name> <archive> <build function> <tag>
# where the build function gets (source folder, work folder, install prefix) and must leave
# lib/<archive> under the prefix; <tag> goes into the stamp file.

die() { echo "$DEPS_LABEL: $*" >&2; exit 1; }
say() { echo "$DEPS_LABEL: $*"; }

# Runs "$@" and prints how long it took, under the label $1.
timed() {
  local label="$1" start
  shift
  start=$(date +%s)
  "$@"
  say "$label took $(( $(date +%s) - start )) s"
}

# dpkg-source unpacks what `apt-get source` downloads.
deps_need_dpkg_dev() {
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  if ! command -v dpkg-source >/dev/null 2>&1; then
    say "installing dpkg-dev (unpacks the source packages)"
    $sudo apt-get install -y --no-install-recommends dpkg-dev ||
      die "dpkg-dev could not be installed"
  fi
}

# Configures, builds and installs the CMake project in $1 as static libraries, in build folder
# $2 with prefix $3, the remaining arguments added to the configure step; $JOBS jobs. The logs
# stay beside the build folder and their end is shown when a step fails.
deps_cmake_static() {
  local src="$1" build="$2" prefix="$3"
  shift 3
  cmake -S "$src" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    "$@" >"$build.configure.log" 2>&1 || {
    tail -n 40 "$build.configure.log" >&2
    die "configuring $(basename "$src") failed (log: $build.configure.log)"
  }
  cmake --build "$build" -j "$JOBS" >"$build.build.log" 2>&1 || {
    tail -n 40 "$build.build.log" >&2
    die "building $(basename "$src") failed (log: $build.build.log)"
  }
  cmake --install "$build" >/dev/null
}

# Builds and installs libcurl's library, headers and pkg-config file from the source tree that
# curl's configure set up in $1/build (the tools and documentation are never built), then
# checks that curl_config.h defines $2 (the TLS backend, named $3 in the message).
deps_install_curl() {
  local work="$1" tls_define="$2" tls_name="$3"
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
  grep -q "define $tls_define 1" "$work/build/lib/curl_config.h" ||
    die "curl was configured without $tls_name (log: $work/configure.log)"
}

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

declare -A VERSION
deps_resolve_versions() {
  local name
  mkdir -p "$CACHE"
  if [ "$REFRESH" = 1 ] || ! lists_present; then
    timed "apt-get update (private deb-src lists)" apt_update
    REFRESH=1
  fi
  for name in "$@"; do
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
}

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

# Builds source package $1 into $CACHE/$1-<version> with function $3 unless that folder is
# complete: its stamp file and lib/$2 exist. Moved into place as a whole, so an interrupted
# run never leaves a folder that looks complete.
deps_build_cached() {
  local name="$1" archive="$2" build="$3" tag="$4"
  local dest="$CACHE/$name-${VERSION[$name]}" work staging src
  if [ -f "$dest/.complete" ] && [ -f "$dest/lib/$archive" ]; then
    say "$name ${VERSION[$name]} present in $dest"
    return 0
  fi
  say "building $name ${VERSION[$name]} into $dest"
  work="$(mktemp -d "$CACHE/.work-$name.XXXXXX")"
  staging="$work/install"
  timed "$name: apt-get source" fetch_source "$name" "$work/src"
  src="$(unpacked_dir "$work/src")"
  [ -n "$src" ] || die "apt-get source $name left no unpacked folder (dpkg-dev missing?)"
  timed "$name: build" "$build" "$src" "$work" "$staging"
  [ -f "$staging/lib/$archive" ] || die "$name installed no lib/$archive"
  echo "$name ${VERSION[$name]} $tag" >"$staging/.complete"
  rm -rf "$dest"
  mv "$staging" "$dest"
  rm -rf "$work"
  say "$name ${VERSION[$name]} ready"
}
