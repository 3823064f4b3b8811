#!/usr/bin/env bash
# Lints the tree (clang-format, clang-tidy), builds the dev, asan and tsan presets and runs the
# whole suite under each through CTest, then builds the clang preset (lock annotations checked
# by -Wthread-safety) and runs the unit tests under it. Slow end-to-end tests (label "slow")
# and fault tests (label "fault") run under dev only. Before the presets it builds the Debian
# packages once (scripts/package.sh, about a minute from scratch on two cores, seconds when the
# release tree is current), which tests/e2e/test_package.py installs and removes under every
# preset. Exits non-zero on any failure.
#
# Last comes the win32 preset: the 32-bit Windows cross build, its unit tests and end-to-end
# tests under Wine (docs/windows.md), which use the dev preset's orvane-devupdate.
# ORVANE_WIN32=0 leaves it out.
#
# Every preset compiles through ccache when it is installed (cmake/OrvaneCcache.cmake), so on a
# machine that built the same sources before the builds take seconds and the suites most of
# the time. Each preset's suite runs two tests at a time (CMakePresets.json), alone.
# ORVANE_TEST_OVERLAP=1 runs a sanitizer or clang preset's suite while the next preset builds,
# the build at the lowest CPU priority (nice 19) and the suite's output printed when it ends;
# it saves most of a build per preset on a machine with a cold cache, but on a busy two-core
# machine the heavy IPC unit test (16 MiB messages under a sanitizer) missed its wait bound
# in both overlapped runs, so it is not the default. The dev suite, which holds the fault and
# slow tests, and the last preset's suite always run alone.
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
# The preset whose suite runs in the background, its ctest process and its log.
running=""
running_pid=""
running_log=""
finish_running() {
  if [ -z "$running" ]; then return; fi
  local status=0
  wait "$running_pid" || status=$?
  echo "=== preset $running: test (output)"
  cat "$running_log"
  if [ "$status" -ne 0 ]; then failed+=("$running:test"); fi
  running=""
}
mkdir -p build/test-logs
for p in "${presets[@]}"; do
  echo "=== preset $p: build"
  build_status=0
  if [ -n "$running" ]; then
    nice -n 19 scripts/build.sh "$p" || build_status=$?
  else
    scripts/build.sh "$p" || build_status=$?
  fi
  # One suite at a time: the previous one ends before this one starts.
  finish_running
  if [ "$build_status" -ne 0 ]; then failed+=("$p:build"); continue; fi
  if [ "$p" = dev ] || [ "$p" = "${presets[-1]}" ] || [ "${ORVANE_TEST_OVERLAP:-0}" != 1 ]; then
    echo "=== preset $p: test"
    if ! ctest --preset "$p"; then failed+=("$p:test"); fi
  else
    echo "=== preset $p: test (runs while the next preset builds)"
    running="$p"
    running_log="build/test-logs/$p.log"
    ctest --preset "$p" >"$running_log" 2>&1 &
    running_pid=$!
  fi
done
finish_running
echo "=== make test took $(( $(date +%s) - start )) s"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all presets passed: ${presets[*]}"
