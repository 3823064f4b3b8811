# Sourced by the figure scripts: starts orvane-devagent and Orvane -t probe in a temporary tree
# (private socket and runtime directories) and waits until the probe has registered, which
# happens after the connect at Orvane's first reconnect tick (10 s after start).
#
#   source "$(dirname "$0")/connected_orvane.sh"
#   start_connected_orvane BUILD_DIR CLIENT_NAME
#   # now: $tree, $agent_pid, $orvane_pid; fd 3 writes the agent's command lines; the agent's
#   # output is in $tree/agent.out. Both processes stop and the tree goes at exit.

agent_pid=
orvane_pid=
tree=

connected_orvane_cleanup() {
  [[ -n $orvane_pid ]] && kill "$orvane_pid" 2>/dev/null && wait "$orvane_pid" 2>/dev/null
  exec 3>&- 2>/dev/null || true
  [[ -n $agent_pid ]] && wait "$agent_pid" 2>/dev/null
  [[ -n $tree ]] && rm -rf "$tree"
}

start_connected_orvane() {
  local build=$1 client=$2 f
  for f in "$build/bin/Orvane" "$build/bin/orvane-devagent" "$build/plugin/probe/probe.so"; do
    [[ -e $f ]] || { echo "missing $f (build Orvane, probe and orvane-devagent)" >&2; exit 1; }
  done
  tree=$(mktemp -d "/tmp/orvane-$client-XXXXXX")
  mkdir -p "$tree/bin" "$tree/plugin/probe" "$tree/run"
  chmod 700 "$tree/run"
  cp "$build/bin/Orvane" "$tree/bin/"
  cp "$build/plugin/probe/probe.so" "$tree/plugin/probe/"
  # Written back before the start: pages of a freshly written file are dirty in the page cache
  # and would count as the process's private dirty memory while mapped.
  sync "$tree/bin/Orvane" "$tree/plugin/probe/probe.so"
  export ORVANE_IPC_DIR=$tree/ipc ORVANE_RUN_DIR=$tree/run
  trap connected_orvane_cleanup EXIT

  mkfifo "$tree/agent-in"
  "$build/bin/orvane-devagent" <"$tree/agent-in" >"$tree/agent.out" 2>"$tree/agent.err" &
  agent_pid=$!
  exec 3>"$tree/agent-in"   # keeps the agent's standard input open until cleanup

  "$tree/bin/Orvane" -t probe -c "$client" >/dev/null 2>&1 &
  orvane_pid=$!

  echo "waiting for the connect (Orvane's first reconnect tick is 10 s after start) ..."
  for _ in $(seq 1 300); do
    grep -q '"type_list":\["probe"\]' "$tree/agent.out" 2>/dev/null && break
    kill -0 "$orvane_pid" 2>/dev/null || { echo "Orvane ended" >&2; exit 1; }
    sleep 0.1
  done
  grep -q '"type_list":\["probe"\]' "$tree/agent.out" || { echo "no registration" >&2; exit 1; }
  sleep 1   # let the connect's own work settle
}
