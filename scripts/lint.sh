#!/usr/bin/env bash
# Fails on any clang-format difference and on any finding of the clang-tidy checks listed in
# .clang-tidy, over every C++ file of the tree that the dev build compiles.
#
#   scripts/lint.sh            # both
#   scripts/lint.sh format     # clang-format only
#   scripts/lint.sh tidy       # clang-tidy only (configures build/dev if needed)
set -uo pipefail
cd "$(dirname "$0")/.."
what="${1:-all}"
failed=0

if [[ $what == all || $what == format ]]; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
  if ! clang-format --dry-run --Werror "${files[@]}"; then
    echo "lint: clang-format differences above (fix with: clang-format -i <file>)"
    failed=1
  else
    echo "lint: clang-format clean (${#files[@]} files)"
  fi
fi

if [[ $what == all || $what == tidy ]]; then
  if [[ ! -f build/dev/compile_commands.json ]]; then cmake --preset dev >/dev/null; fi
  # Sources of our own folders only; headers are checked through them (HeaderFilterRegex).
  if ! run-clang-tidy -p build/dev -quiet -j "$(nproc)" \
      "$PWD/(src|platform|tools|plugins)/" >/tmp/orvane-tidy.$$ 2>&1; then
    grep -E 'warning:|error:' /tmp/orvane-tidy.$$ | sed 's/\x1b\[[0-9;]*m//g' | sort -u
    echo "lint: clang-tidy findings above"
    failed=1
  else
    echo "lint: clang-tidy clean"
  fi
  rm -f /tmp/orvane-tidy.$$
fi
exit $failed
