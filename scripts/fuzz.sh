#!/usr/bin/env bash
# Fuzzes with libFuzzer: scripts/fuzz.sh [seconds] [target|all]   (make fuzz FUZZ_SECONDS=60)
#
# Runs each target for the given time (default 600 s), one after another, every target when
# none is named. Each starts from its seeds in tests/fuzz/corpus/<target> and the inputs
# earlier runs kept in build/fuzz/corpus/<target>. An input that crashes, hangs or runs out
# of memory is left in build/fuzz/crashes/<target>/ (emptied when that target starts), the
# whole output in build/fuzz/logs/<target>.log. Prints per target the executions, libFuzzer's
# final coverage (cov: edges, ft: features) and whether it failed; exits non-zero when any did.
#
# Targets (tests/fuzz/README.md says what each checks):
#   next_option      the command-line parser
#   report_unseal    the update server's report unsealing
#   redirect_answer  the HTTP service's redirect lookup fed arbitrary server answers
#   ipc_envelope     the agent's messages through the IPC service and its dispatcher
#   ipc_frame        the IPC transport's frame decoding, the stream cut into arbitrary reads
#   uuid_file        the host UUID files (the common service's ui_ud, the library's text)
#   check_command    check mode's command files
#   domain_config    the domain configuration file
#   json_number      the numbers of a peer's JSON against strtod, the reference conversion
set -euo pipefail
cd "$(dirname "$0")/.."
all_targets=(next_option report_unseal redirect_answer ipc_envelope ipc_frame uuid_file
             check_command domain_config json_number)
seconds="${1:-600}"
target="${2:-all}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: the time must be a whole number of seconds, not \"$seconds\"" >&2
  exit 2
fi
if [[ "$target" == all ]]; then
  targets=("${all_targets[@]}")
elif [[ " ${all_targets[*]} " == *" $target "* ]]; then
  targets=("$target")
else
  echo "fuzz: unknown target \"$target\" (all, ${all_targets[*]})" >&2
  exit 2
fi

# libFuzzer comes with clang's runtime (libclang-rt-14-dev), which scripts/install-deps.sh
# installs with the rest of `make test`'s packages.
if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null \
     | grep -q "install ok installed"; then
  bash scripts/install-deps.sh
fi
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DORVANE_FUZZ=ON -DORVANE_SANITIZER=asan \
  -DORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz -j2 --target "${targets[@]/%/_fuzz}"

summary=()
failed=0
for name in "${targets[@]}"; do
  corpus="build/fuzz/corpus/$name"
  crashes="build/fuzz/crashes/$name"
  log="build/fuzz/logs/$name.log"
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  find "$crashes" -mindepth 1 -delete
  seeds=()
  if [[ -d tests/fuzz/corpus/$name ]]; then seeds=("tests/fuzz/corpus/$name"); fi
  echo "fuzz: $name for $seconds s (log $log)"
  status=0
  # -timeout: one input running this long is a hang; -rss_limit_mb: growth without bound.
  "build/fuzz/bin/${name}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=30 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  coverage=$(grep -E '^#[0-9]+' "$log" | grep -o 'cov: [0-9]* ft: [0-9]*' | tail -1)
  found=$(find "$crashes" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
            -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  if [[ $status -ne 0 || $found -ne 0 ]]; then
    failed=1
    result="FAILED (exit $status, $found input(s) in $crashes/)"
    grep -E 'ERROR|SUMMARY' "$log" | head -5 || true
  else
    result="no crash"
  fi
  summary+=("$(printf '%-16s %12s executions   %-22s %s' "$name" "${executions:-?}" \
    "${coverage:-cov: ? ft: ?}" "$result")")
done

echo
echo "fuzz: $seconds s per target"
printf '%s\n' "${summary[@]}"
exit "$failed"
