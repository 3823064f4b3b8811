#!/usr/bin/env bash
# File MD5 throughput: GetFileMD5BySlice_s (default 1 MiB slices, no pauses) against
# `openssl dgst -md5` on the same file of random bytes (1 GiB unless MiB says otherwise), page
# cache warm for both. Each side runs 3 times; the best wall time of each is compared. The
# last line of the output is one JSON object with the figures, for bench/collect_figures.py.
#
#   bench/file_md5_vs_openssl.sh [BUILD_DIR] [MiB]     # defaults: build/release, 1024
#
# Needs file_md5_bench built in BUILD_DIR:
#   cmake --preset release && cmake --build build/release --target file_md5_bench
set -euo pipefail

build_dir=${1:-build/release}
mib=${2:-1024}
bench="$build_dir/bin/file_md5_bench"
if [[ ! -x "$bench" ]]; then
  echo "error: $bench not found; build it with:" >&2
  echo "  cmake --preset release && cmake --build build/release --target file_md5_bench" >&2
  exit 2
fi
command -v openssl >/dev/null || { echo "error: openssl not on PATH" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/random.bin"
echo "writing $mib MiB of random bytes to $file ..."
head -c $((mib << 20)) /dev/urandom > "$file"
cat "$file" > /dev/null  # warm the page cache so both sides read from memory

best_openssl=""
openssl_digest=""
for _ in 1 2 3; do
  start=$(date +%s%N)
  openssl_digest=$(openssl dgst -md5 -r "$file" | cut -d' ' -f1)
  end=$(date +%s%N)
  ms=$(( (end - start) / 1000000 ))
  if [[ -z "$best_openssl" || $ms -lt $best_openssl ]]; then best_openssl=$ms; fi
done

json=$(ORVANE_MD5_BENCH_FILE="$file" "$bench" --benchmark_filter='^BM_GivenFileMd5' \
       --benchmark_format=json 2>/dev/null)
read -r best_ours our_digest < <(python3 -c '
import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
best = min(runs, key=lambda b: b["real_time"])
print(int(round(best["real_time"])), best.get("label", ""))' <<<"$json")

if [[ "$our_digest" != "$openssl_digest" ]]; then
  echo "error: digests differ: ours $our_digest, openssl $openssl_digest" >&2
  exit 1
fi
echo "digest                      $our_digest (both agree)"
echo "openssl dgst -md5           ${best_openssl} ms  ($(( mib * 1000 / best_openssl )) MiB/s)"
echo "GetFileMD5BySlice_s         ${best_ours} ms  ($(( mib * 1000 / best_ours )) MiB/s)"
python3 -c "print('ratio ours/openssl (time)  %.3f' % ($best_ours / $best_openssl))"
printf '{"mib": %d, "ours_ms": %d, "openssl_ms": %d, "digest": "%s"}\n' \
  "$mib" "$best_ours" "$best_openssl" "$our_digest"
