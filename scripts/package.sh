#!/usr/bin/env bash
# Builds the Debian packages from the release preset into build/packages/:
#   orvane_<version>_<arch>.deb       the agent root under /opt/orvane
#   orvane-dev_<version>_<arch>.deb   the plugin SDK and the development peers
# Only the shipped targets are built, not the release tree's tests and benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" \
  --target Orvane orvane-tool probe orvane-devagent orvane-devupdate
rm -rf build/packages
cpack --config build/release/CPackConfig.cmake -B build/packages >/dev/null
rm -rf build/packages/_CPack_Packages
ls -l build/packages/*.deb
echo "=== make package took $(( $(date +%s) - start )) s"
