#!/usr/bin/env bash
# Resident memory of a connected Orvane before and after one large message from the agent:
# does the memory the message took go back to the system?
#
#   bench/large_message_rss.sh [BUILD_DIR] [BYTES]     # defaults: build/dev, 16 MiB - 64
#
# Starts orvane-devagent and Orvane -t probe in a temporary tree (private socket and runtime
# directories), waits for the connect at Orvane's first reconnect tick (10 s after start),
# then sends one envelope of BYTES bytes, {"type":"rss_probe","data":{"pad":"xx..."}}, which
# no handler takes, followed by a probe echo; once the echo's reply is back the large message
# has been dispatched. Prints VmRSS before, VmHWM (the peak) and VmRSS 1 s after, from
# /proc/<pid>/status. Stops both processes and removes the tree. The last line of the output is
# one JSON object with the same figures, for bench/collect_figures.py.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/dev}" && pwd)
bytes=${2:-$((16 * 1024 * 1024 - 64))}

source "$here/bench/connected_orvane.sh"
start_connected_orvane "$build" large_rss

status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$orvane_pid/status"; }

before=$(status_kib VmRSS)
python3 - "$bytes" >&3 <<'EOF'
import json, sys
size = int(sys.argv[1])
head, tail = '{"type":"rss_probe","data":{"pad":"', '"}}'
message = head + "x" * (size - len(head) - len(tail)) + tail
print(json.dumps({"cmd": "send", "client": "large_rss", "raw": message}))
print(json.dumps({"cmd": "send", "client": "large_rss",
                  "msg": {"type": "probe", "data": {"op": "echo", "id": "after-large"}}}))
EOF
for _ in $(seq 1 600); do
  grep -q '"id":"after-large"' "$tree/agent.out" && break
  kill -0 "$orvane_pid" 2>/dev/null || { echo "Orvane ended" >&2; exit 1; }
  sleep 0.1
done
grep -q '"id":"after-large"' "$tree/agent.out" || { echo "no reply after the message" >&2; exit 1; }
sleep 1
after=$(status_kib VmRSS)
peak=$(status_kib VmHWM)

echo "Orvane (pid $orvane_pid, build $build), one message of $bytes bytes:"
echo "  VmRSS before: $((before / 1024)) MiB ($before kB)"
echo "  VmHWM (peak): $((peak / 1024)) MiB ($peak kB)"
echo "  VmRSS after:  $((after / 1024)) MiB ($after kB)"
printf '{"bytes": %d, "rss_before_kib": %d, "hwm_kib": %d, "rss_after_kib": %d}\n' \
  "$bytes" "$before" "$peak" "$after"
