#!/usr/bin/env bash
# Fuzzes the command-line parser with libFuzzer for a while: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
# libFuzzer comes with clang, which the ordinary build does not need.
if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null \
     | grep -q "install ok installed"; then
  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y clang libclang-rt-14-dev
fi
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DORVANE_FUZZ=ON -DORVANE_SANITIZER=asan \
  -DORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz --target next_option_fuzz
mkdir -p build/fuzz/corpus
"$(find build/fuzz -name next_option_fuzz -type f -perm -u+x | head -1)" \
  -max_total_time="$seconds" -max_len=256 build/fuzz/corpus
