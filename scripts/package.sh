#!/usr/bin/env bash
# Builds the Debian packages from the release preset into build/packages/:
#   orvane_<version>_<arch>.deb       the agent root under /opt/orvane
#   orvane-dev_<version>_<arch>.deb   the plugin SDK and the development peers
#   orvane-symbols_<version>_<arch>.tar.gz
#                                     Breakpad symbol files (dump_syms) of Orvane, its tools and
#                                     the shipped plugins, in the store layout
#                                     <module>/<id>/<module>.sym that minidump_stackwalk and
#                                     `orvane-devupdate --symbols DIR` read
# Only the shipped targets are built, not the release tree's tests and benchmarks.
#
#   scripts/package.sh --win32   the Windows zip archives instead, from the win32-release preset:
#     orvane-<version>-win32.zip      the agent root (bin/Orvane.exe, plugin/<name>/<name>.dll, ...)
#     orvane-dev-<version>-win32.zip  the plugin SDK and devtools/orvane-devagent.exe
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
if [[ ${1:-} == --win32 ]]; then
  cmake --preset win32-release >/dev/null
  cmake --build --preset win32-release -j "$(nproc)" \
    --target Orvane orvane-tool probe orvane-devagent
  rm -rf build/packages-win32
  cpack --config build/win32-release/CPackConfig.cmake -B build/packages-win32 >/dev/null
  rm -rf build/packages-win32/_CPack_Packages
  ls -l build/packages-win32/*.zip
  echo "=== make package (win32) took $(( $(date +%s) - start )) s"
  exit 0
fi
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" \
  --target Orvane orvane-tool probe orvane-devagent orvane-devupdate
rm -rf build/packages
cpack --config build/release/CPackConfig.cmake -B build/packages >/dev/null
rm -rf build/packages/_CPack_Packages

# The symbols, from the release tree's unstripped binaries (the packages hold stripped copies
# with the same build ids).
tools="${ORVANE_MINIDUMP_TOOLS_DIR:-${ORVANE_DEPS_CACHE:-$HOME/.cache/orvane}/minidump-0.26.0/node_modules/minidump/bin/linux-x64}"
if [ ! -x "$tools/dump_syms" ]; then
  echo "package: $tools/dump_syms missing; run scripts/install-deps.sh" >&2
  exit 1
fi
deb="$(basename build/packages/orvane_*.deb .deb)"  # orvane_<version>_<arch>
store="$(mktemp -d "${TMPDIR:-/tmp}/orvane-symbols.XXXXXX")"
trap 'rm -rf "$store"' EXIT
# The plugins are those the packages ship (plugin/<name>/<name>.so).
plugins=$(for p in build/packages/*.deb; do dpkg-deb -c "$p"; done |
  grep -o 'plugin/[^/]*/[^/]*\.so$' | sort -u || true)
for binary in build/release/bin/Orvane build/release/bin/orvane-tool \
    build/release/bin/orvane-devagent build/release/bin/orvane-devupdate \
    ${plugins//plugin\//build/release/plugin/}; do
  "$tools/dump_syms" "$binary" >"$store/module.sym" 2>/dev/null
  # First line: MODULE <os> <arch> <id> <name>
  read -r keyword _ _ id name <"$store/module.sym"
  if [ "$keyword" != MODULE ]; then
    echo "package: no symbols from $binary" >&2
    exit 1
  fi
  mkdir -p "$store/symbols/$name/$id"
  mv "$store/module.sym" "$store/symbols/$name/$id/$name.sym"
done
tar -C "$store" -czf "build/packages/orvane-symbols_${deb#orvane_}.tar.gz" symbols
ls -l build/packages/*.deb build/packages/*.tar.gz
echo "=== make package took $(( $(date +%s) - start )) s"
