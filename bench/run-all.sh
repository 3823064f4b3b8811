#!/usr/bin/env bash
# Every figure bench/README.md lists, in one command: builds the release preset, runs each
# benchmark and writes docs/PERFORMANCE.md, one table with a row per figure beside its baseline
# from the same run (bench/collect_figures.py does the running and the writing).
#
#   bench/run-all.sh [--quick] [--make-test-log FILE] [--skip-build] [--output FILE]
#                    [--only NAME[,NAME...]]
#
#   --quick          shorter runs and smaller sizes, to check this script (the table says so);
#                    the default is the full run (several minutes, plus the build)
#   --make-test-log  a log of `make test` whose line "=== make test took N s" gives that
#                    figure; without it the row says "not measured in this run"
#   --skip-build     use build/release as it is
#   --output         where the table goes (default docs/PERFORMANCE.md)
#   --only           run only the named benchmarks (idle, rss, startup, ipc_send,
#                    ipc_service_send, timers, file_md5, download_md5, dump_body, crash,
#                    monitor, make_test), to check one
#
# A benchmark that fails gets "failed: <reason>" in its rows; the other rows are still written
# and the script exits non-zero at the end. Needs what scripts/install-deps.sh installs
# (Google Benchmark, libuv, nginx, openssl, curl, xxd, python3).
set -euo pipefail
cd "$(dirname "$0")/.."

command_line="bench/run-all.sh${*:+ $*}"
collector_args=()
build=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --quick) collector_args+=(--quick) ;;
    --skip-build) build=0 ;;
    --make-test-log | --output | --only)
      [[ $# -ge 2 ]] || { echo "$1 needs a value" >&2; exit 2; }
      collector_args+=("$1" "$2")
      shift
      ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if [[ $build == 1 ]]; then
  echo "=== building the release preset (benchmarks included)"
  cmake --preset release -DORVANE_BUILD_BENCH=ON
  cmake --build --preset release -j2
fi

echo "=== running the benchmarks"
exec python3 bench/collect_figures.py --build-dir build/release --command "$command_line" \
  "${collector_args[@]}"
