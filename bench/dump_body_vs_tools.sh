#!/usr/bin/env bash
# The upload body of a 10 MB dump: BuildDumpUploadBody against the same steps through
# command-line tools on the same bytes:
#   gzip -c -6 | base64 -w0 | openssl enc -aes-256-ctr -K .. -iv .. | xxd -p | tr -d '\n'
# The service seals with AES-256-GCM; `openssl enc` has no GCM mode, so CTR (GCM's own
# keystream, without the tag) stands in for it. The tools skip the JSON the service wraps
# around the data twice. Both run 3 times; the best wall time of each is compared, and the
# service's peak extra resident memory (as a multiple of the dump) is printed from its best
# run. The last line of the output is one JSON object with the figures, for
# bench/collect_figures.py.
#
#   bench/dump_body_vs_tools.sh [BUILD_DIR]     # default: build/release
#
# Needs dump_body_bench built in BUILD_DIR:
#   cmake --preset release && cmake --build --preset release --target dump_body_bench
set -euo pipefail

build_dir=${1:-build/release}
bench="$build_dir/bin/dump_body_bench"
if [[ ! -x "$bench" ]]; then
  echo "error: $bench not found; build it with:" >&2
  echo "  cmake --preset release && cmake --build --preset release --target dump_body_bench" >&2
  exit 2
fi
for tool in gzip base64 openssl xxd python3; do
  command -v "$tool" >/dev/null || { echo "error: $tool not on PATH" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dump="$work/bench.dmp"

best_ours="" best_out=""
for round in 1 2 3; do
  if [[ $round == 1 ]]; then out=$("$bench" --write-dump "$dump"); else out=$("$bench"); fi
  ms=$(awk '$1 == "wall_ms" { print $2 }' <<<"$out")
  if [[ -z "$best_ours" ]] || python3 -c "import sys; sys.exit(0 if $ms < $best_ours else 1)"; then
    best_ours=$ms
    best_out=$out
  fi
done
cat "$dump" >/dev/null  # page cache warm for the tools

key=$(openssl rand -hex 32)
iv=$(openssl rand -hex 16)
best_tools=""
for _ in 1 2 3; do
  start=$(date +%s%N)
  gzip -c -6 "$dump" | base64 -w0 | openssl enc -aes-256-ctr -K "$key" -iv "$iv" \
    | xxd -p | tr -d '\n' >"$work/body.hex"
  end=$(date +%s%N)
  ms=$(( (end - start) / 1000000 ))
  if [[ -z "$best_tools" || $ms -lt $best_tools ]]; then best_tools=$ms; fi
done

value() { awk -v k="$1" '$1 == k { print $2 }' <<<"$best_out"; }
echo "dump                               $(value dump_bytes) bytes"
echo "BuildDumpUploadBody                $(value wall_ms) ms, body $(value body_bytes) bytes"
echo "  peak extra resident memory       $(value peak_extra_bytes) bytes = $(value peak_extra_multiple) x dump (high-water mark reset: $(value hwm_reset))"
tools_body=$(stat -c %s "$work/body.hex")
echo "gzip|base64|openssl ctr|xxd|tr     ${best_tools} ms, body $tools_body bytes"
python3 -c "print('ratio tools/Orvane (time)          %.3f' % ($best_tools / $(value wall_ms)))"
printf '{"dump_bytes": %s, "body_bytes": %s, "ours_ms": %s, "tools_ms": %d, "tools_body_bytes": %d, "peak_extra_bytes": %s, "peak_extra_multiple": %s, "hwm_reset": %s}\n' \
  "$(value dump_bytes)" "$(value body_bytes)" "$(value wall_ms)" "$best_tools" "$tools_body" \
  "$(value peak_extra_bytes)" "$(value peak_extra_multiple)" "$(value hwm_reset)"
