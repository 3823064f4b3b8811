#!/usr/bin/env bash
# Fuzzes one target with libFuzzer for a while: scripts/fuzz.sh [seconds] [target]
# Targets: next_option (the command-line parser, the default), report_unseal (the update
# server's report unsealing; starts from the seeds in tests/fuzz/corpus/report_unseal),
# redirect_answer (the HTTP service's redirect lookup fed arbitrary server answers; starts from
# the seeds in tests/fuzz/corpus/redirect_answer).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
target="${2:-next_option}"
case "$target" in
  next_option | report_unseal | redirect_answer) ;;
  *) echo "fuzz: unknown target \"$target\" (next_option, report_unseal, redirect_answer)" >&2
     exit 2 ;;
esac
# libFuzzer comes with clang, which the ordinary build does not need.
if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null \
     | grep -q "install ok installed"; then
  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y clang libclang-rt-14-dev
fi
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DORVANE_FUZZ=ON -DORVANE_SANITIZER=asan \
  -DORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz --target "${target}_fuzz"
corpus="build/fuzz/corpus/$target"
mkdir -p "$corpus"
seeds=()
if [[ -d tests/fuzz/corpus/$target ]]; then seeds=("tests/fuzz/corpus/$target"); fi
"$(find build/fuzz -name "${target}_fuzz" -type f -perm -u+x | head -1)" \
  -max_total_time="$seconds" -max_len=4096 "$corpus" "${seeds[@]}"
