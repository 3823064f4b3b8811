#!/usr/bin/env bash
# Lints the tree (clang-format, clang-tidy), builds the dev, asan and tsan presets and runs the
# whole suite under each through CTest, then builds the clang preset (lock annotations checked
# by -Wthread-safety) and runs the unit tests under it. Slow end-to-end tests (label "slow")
# run under dev only. Before the presets it builds the Debian packages once (scripts/package.sh,
# about a minute from scratch on two cores, seconds when the release tree is current), which
# tests/e2e/test_package.py installs and removes under every preset. Exits non-zero on any
# failure.
#
# Last comes the win32 preset: the 32-bit Windows cross build, its unit tests and end-to-end
# tests under Wine (docs/windows.md), which use the dev preset's orvane-devupdate.
# ORVANE_WIN32=0 leaves it out.
set -uo pipefail
cd "$(dirname "$0")/.."
presets=(${ORVANE_TEST_PRESETS:-dev asan tsan clang})
if [ "${ORVANE_WIN32:-1}" != 0 ]; then presets+=(win32); fi
failed=()
start=$(date +%s)
echo "=== lint"
if ! scripts/lint.sh; then failed+=("lint"); fi
echo "=== packages"
if ! scripts/package.sh; then failed+=("package"); fi
for p in "${presets[@]}"; do
  echo "=== preset $p: build"
  if ! scripts/build.sh "$p"; then failed+=("$p:build"); continue; fi
  echo "=== preset $p: test"
  if ! ctest --preset "$p"; then failed+=("$p:test"); fi
done
echo "=== make test took $(( $(date +%s) - start )) s"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all presets passed: ${presets[*]}"
