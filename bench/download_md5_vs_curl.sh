#!/usr/bin/env bash
# A digest-checked download through the HTTP service against curl and md5sum, both fetching
# one file of random bytes from the same local nginx (loopback, page cache warm).
#
#   bench/download_md5_vs_curl.sh [BUILD_DIR] [MiB]     # defaults: build/release, 256
#
# Orvane: download_md5_bench calls DownloadIfChanged twice, first with the local file missing
# (downloaded, no digest fetched), then with it present (the .md5 is fetched and the local
# file's MD5 checked: no second download). The tools: `curl -s -o FILE URL && md5sum FILE`,
# compared against the .md5 text. Each side runs 3 times into a fresh local file; the best
# wall time of each is compared. The ratio curl/Orvane is printed twice: with the fixed 150 ms
# pause that follows the digest in the service, and without it; the last line of the output is
# one JSON object with the figures, for bench/collect_figures.py. The service's MD5 check is
# throttled to a share of one core (CAlgorithmUtil::kHashCoreShare, one half): it pauses so
# that its reading and hashing take at most that share of the time, so it takes about
# 1/share times as long as unthrottled. The tools get the same throttle by the same rule:
# md5sum's time divided by the share (the peer "at the same share"); the ratio against the
# unthrottled tools is printed beside it.
#
# Needs nginx (/usr/sbin/nginx), curl, md5sum and download_md5_bench built in BUILD_DIR:
#   cmake --preset release && cmake --build --preset release --target download_md5_bench
set -euo pipefail

build_dir=${1:-build/release}
mib=${2:-256}
bench="$build_dir/bin/download_md5_bench"
nginx=/usr/sbin/nginx
if [[ ! -x "$bench" ]]; then
  echo "error: $bench not found; build it with:" >&2
  echo "  cmake --preset release && cmake --build --preset release --target download_md5_bench" >&2
  exit 2
fi
for tool in curl md5sum python3; do
  command -v "$tool" >/dev/null || { echo "error: $tool not on PATH" >&2; exit 2; }
done
[[ -x $nginx ]] || { echo "error: $nginx not installed" >&2; exit 2; }

work=$(mktemp -d)
nginx_pid=
cleanup() {
  if [[ -n $nginx_pid ]]; then kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/docroot" "$work/nginx" "$work/local"

echo "writing $mib MiB of random bytes ..."
head -c $((mib << 20)) /dev/urandom >"$work/docroot/payload.bin"
md5sum "$work/docroot/payload.bin" | cut -d' ' -f1 >"$work/docroot/payload.bin.md5"
digest=$(cat "$work/docroot/payload.bin.md5")

# nginx as the unit tests run it: foreground, one process, its own prefix and temporary
# directories, on a port the system just handed out.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
n=$work/nginx
cat >"$n/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $n/nginx.pid;
error_log $n/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $n/client_body;
  proxy_temp_path $n/proxy;
  fastcgi_temp_path $n/fastcgi;
  uwsgi_temp_path $n/uwsgi;
  scgi_temp_path $n/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/docroot;
  }
}
CONF
"$nginx" -p "$n/" -c "$n/nginx.conf" -e "$n/error.log" &
nginx_pid=$!
for _ in $(seq 1 300); do
  curl -s -o /dev/null "http://127.0.0.1:$port/payload.bin.md5" && break
  sleep 0.01
done
url="http://127.0.0.1:$port/payload.bin"
curl -s -o /dev/null "$url"  # warms the page cache on the server's side

best_curl="" best_md5sum=""
for _ in 1 2 3; do
  rm -f "$work/local/curl.bin"
  start=$(date +%s%N)
  curl -s -o "$work/local/curl.bin" "$url"
  hashing=$(date +%s%N)
  local_digest=$(md5sum "$work/local/curl.bin" | cut -d' ' -f1)
  hashed=$(date +%s%N)
  [[ $local_digest == "$(curl -s "$url.md5")" ]] || { echo "error: curl's copy differs" >&2; exit 1; }
  end=$(date +%s%N)
  ms=$(( (end - start) / 1000000 ))
  if [[ -z "$best_curl" || $ms -lt $best_curl ]]; then
    best_curl=$ms
    best_md5sum=$(( (hashed - hashing) / 1000000 ))
  fi
done
rm -f "$work/local/curl.bin"

best_total="" best_line=""
for _ in 1 2 3; do
  out=$("$bench" "$url" "$work/local/orvane.bin")
  total=$(awk '$1 == "total_ms" { print $2 }' <<<"$out")
  if [[ -z "$best_total" ]] || python3 -c "import sys; sys.exit(0 if $total < $best_total else 1)"; then
    best_total=$total
    best_line=$out
  fi
done
[[ $(md5sum "$work/local/orvane.bin" | cut -d' ' -f1) == "$digest" ]] \
  || { echo "error: Orvane's copy differs" >&2; exit 1; }

value() { awk -v k="$1" '$1 == k { print $2 }' <<<"$best_line"; }
echo "file                              $mib MiB, digest $digest"
echo "curl -o + md5sum + compare        ${best_curl} ms"
echo "Orvane download (DownloadIfChanged, file missing)   $(value download_ms) ms"
echo "Orvane digest check (DownloadIfChanged, file there) $(value digest_check_ms) ms (pause $(value pause_ms) ms)"
echo "Orvane both calls                 $(value total_ms) ms"
echo "Orvane both calls without pause   $(value total_without_pause_ms) ms"
share=$(value hash_share)
# The tools under the same throttle: md5sum's part takes 1/share times as long.
peer_same_share=$(python3 -c "print(round($best_curl + $best_md5sum / $share - $best_md5sum))")
echo "md5sum's part of the tools        ${best_md5sum} ms"
echo "tools with md5sum at share $share      ${peer_same_share} ms"
python3 -c "print('ratio Orvane/tools at the same share %.3f' % ($(value total_ms) / $peer_same_share))"
python3 -c "print('ratio Orvane/unthrottled tools       %.3f' % ($(value total_ms) / $best_curl))"
python3 -c "print('ratio without the fixed pause       %.3f' % ($(value total_without_pause_ms) / $peer_same_share))"
printf '{"mib": %d, "curl_ms": %d, "md5sum_ms": %d, "hash_share": %s, "peer_same_share_ms": %d, "download_ms": %s, "digest_check_ms": %s, "pause_ms": %s, "total_ms": %s, "total_without_pause_ms": %s}\n' \
  "$mib" "$best_curl" "$best_md5sum" "$share" "$peer_same_share" "$(value download_ms)" \
  "$(value digest_check_ms)" "$(value pause_ms)" "$(value total_ms)" "$(value total_without_pause_ms)"
