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
# /proc/<pid>/status. Stops both processes and removes the tree.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/dev}" && pwd)
bytes=${2:-$((16 * 1024 * 1024 - 64))}

for f in "$build/bin/Orvane" "$build/bin/orvane-devagent" "$build/plugin/probe/probe.so"; do
  [[ -e $f ]] || { echo "missing $f (build Orvane, probe and orvane-devagent)" >&2; exit 1; }
done

tree=$(mktemp -d /tmp/orvane-rss-XXXXXX)
mkdir -p "$tree/bin" "$tree/plugin/probe" "$tree/run"
chmod 700 "$tree/run"
cp "$build/bin/Orvane" "$tree/bin/"
cp "$build/plugin/probe/probe.so" "$tree/plugin/probe/"
export ORVANE_IPC_DIR=$tree/ipc ORVANE_RUN_DIR=$tree/run

agent_pid=
orvane_pid=
cleanup() {
  [[ -n $orvane_pid ]] && kill "$orvane_pid" 2>/dev/null && wait "$orvane_pid" 2>/dev/null
  exec 3>&- 2>/dev/null || true
  [[ -n $agent_pid ]] && wait "$agent_pid" 2>/dev/null
  rm -rf "$tree"
}
trap cleanup EXIT

mkfifo "$tree/agent-in"
"$build/bin/orvane-devagent" <"$tree/agent-in" >"$tree/agent.out" 2>"$tree/agent.err" &
agent_pid=$!
exec 3>"$tree/agent-in"   # keeps the agent's standard input open until cleanup

"$tree/bin/Orvane" -t probe -c large_rss >/dev/null 2>&1 &
orvane_pid=$!

echo "waiting for the connect (Orvane's first reconnect tick is 10 s after start) ..."
for _ in $(seq 1 300); do
  grep -q '"type_list":\["probe"\]' "$tree/agent.out" 2>/dev/null && break
  kill -0 "$orvane_pid" 2>/dev/null || { echo "Orvane ended" >&2; exit 1; }
  sleep 0.1
done
grep -q '"type_list":\["probe"\]' "$tree/agent.out" || { echo "no registration" >&2; exit 1; }
sleep 1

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
