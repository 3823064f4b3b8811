#!/usr/bin/env bash
# Builds the Debian packages from the release preset into build/packages/:
#   orvane_<version>_<arch>.deb       the agent root under /opt/orvane
#   orvane-dev_<version>_<arch>.deb   the plugin SDK and the development peers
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
ls -l build/packages/*.deb
echo "=== make package took $(( $(date +%s) - start )) s"
