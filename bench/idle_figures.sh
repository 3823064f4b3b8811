#!/usr/bin/env bash
# Idle figures of a connected Orvane: CPU used over a quiet period, thread count and names,
# and how often its threads wake.
#
#   bench/idle_figures.sh [BUILD_DIR] [SECONDS]     # defaults: build/dev, 30
#
# Starts orvane-devagent and Orvane -t probe in a temporary tree (private socket and runtime
# directories), waits for the connect at Orvane's first reconnect tick (10 s after start) and
# for the probe's registration, then samples /proc/<pid> before and after SECONDS of silence:
#   - utime+stime from /proc/<pid>/stat (clock ticks, usually 10 ms each);
#   - time on CPU from /proc/<pid>/task/*/schedstat (nanoseconds, all threads);
#   - voluntary context switches from /proc/<pid>/task/*/status (wake-ups), in all and per
#     thread.
# The thread list is taken after the period. Then its memory from /proc/<pid>/smaps_rollup
# (resident, private dirty) and the shared libraries mapped (/proc/<pid>/maps), beside the
# same figures of the floor: bin/dlopen_floor holding only the probe plugin loaded.
# Stops the processes and removes the tree.
# The last line of the output is one JSON object with the same figures, for
# bench/collect_figures.py.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/dev}" && pwd)
seconds=${2:-30}

source "$here/bench/connected_orvane.sh"
start_connected_orvane "$build" idle_figures

ticks() {  # utime + stime of the process, in clock ticks
  local stat fields
  stat=$(<"/proc/$orvane_pid/stat")
  stat=${stat##*) }   # fields after the command name, which may hold spaces
  read -ra fields <<<"$stat"
  echo $(( fields[11] + fields[12] ))   # fields 14 and 15 of the whole line
}
cpu_ns() {  # time on CPU of every thread, in nanoseconds
  local total=0 run _
  for f in /proc/"$orvane_pid"/task/*/schedstat; do
    read -r run _ <"$f" && total=$(( total + run ))
  done
  echo "$total"
}
wakeups() {  # voluntary context switches of every thread
  awk '/^voluntary_ctxt_switches/ { s += $2 } END { print s + 0 }' \
    /proc/"$orvane_pid"/task/*/status
}

per_thread() {  # "tid name voluntary-switches" for every thread
  local dir
  for dir in /proc/"$orvane_pid"/task/*; do
    echo "${dir##*/} $(<"$dir/comm") $(awk '/^voluntary_ctxt_switches/ { print $2 }' "$dir/status")"
  done
}

hz=$(getconf CLK_TCK)
t0=$(ticks); n0=$(cpu_ns); w0=$(wakeups); p0=$(per_thread)
sleep "$seconds"
t1=$(ticks); n1=$(cpu_ns); w1=$(wakeups); p1=$(per_thread)

# Resident and private dirty KiB of process $1 (smaps_rollup sums every mapping).
memory_kib() {
  awk '/^Rss:/ { r = $2 } /^Private_Dirty:/ { d = $2 } END { print r + 0, d + 0 }' \
    "/proc/$1/smaps_rollup"
}
# Shared libraries mapped by process $1, one file name a line.
mapped_libraries() {
  awk '$6 ~ /\.so/ { n = split($6, p, "/"); print p[n] }' "/proc/$1/maps" | sort -u
}
read -r rss_kib dirty_kib < <(memory_kib "$orvane_pid")
libs=$(mapped_libraries "$orvane_pid")

coproc floor { exec "$build/bin/dlopen_floor" "$build/plugin/probe/probe.so" --wait; }
floor_pid=$floor_PID
read -r floor_ready <&"${floor[0]}"
[[ $floor_ready == loaded ]] || { echo "dlopen_floor did not load the probe" >&2; exit 1; }
read -r floor_rss_kib floor_dirty_kib < <(memory_kib "$floor_pid")
floor_libs=$(mapped_libraries "$floor_pid")
kill "$floor_pid"
wait "$floor_pid" 2>/dev/null || true

threads=$(awk '/^Threads:/ { print $2 }' "/proc/$orvane_pid/status")
names=$(cat /proc/"$orvane_pid"/task/*/comm | sort | uniq -c | awk '{ printf "%s%s", sep, $2 ($1 > 1 ? " x" $1 : ""); sep = ", " }')

dt=$(( t1 - t0 ))
dn=$(( n1 - n0 ))
dw=$(( w1 - w0 ))
echo "Orvane (pid $orvane_pid, build $build), connected and idle for $seconds s:"
awk -v dt="$dt" -v hz="$hz" -v s="$seconds" 'BEGIN {
  printf "  utime+stime: %d ticks = %.0f ms = %.3f%% of one core\n", dt, dt * 1000 / hz, dt * 100 / hz / s }'
awk -v dn="$dn" -v s="$seconds" 'BEGIN {
  printf "  on CPU (schedstat): %.1f ms = %.4f%% of one core\n", dn / 1e6, dn / 1e7 / s }'
awk -v dw="$dw" -v s="$seconds" 'BEGIN {
  printf "  voluntary context switches: %d = %.1f per second\n", dw, dw / s }'
echo "  threads: $threads ($names)"
echo "  resident memory: $rss_kib KiB, private dirty $dirty_kib KiB" \
  "(floor: $floor_rss_kib KiB, private dirty $floor_dirty_kib KiB)"
echo "  libraries mapped: $(wc -l <<<"$libs") ($(tr '\n' ' ' <<<"$libs"))" \
  "(floor: $(wc -l <<<"$floor_libs"))"
echo "  voluntary context switches per thread:"
awk -v s="$seconds" 'NR == FNR { before[$1] = $3; next }
  { printf "    %-16s %4d = %.2f per second\n", $2, $3 - before[$1], ($3 - before[$1]) / s }' \
  <(echo "$p0") <(echo "$p1")
per_thread_json=$(awk 'NR == FNR { before[$1] = $3; next }
  { printf "%s{\"name\": \"%s\", \"wakeups\": %d}", sep, $2, $3 - before[$1]; sep = ", " }' \
  <(echo "$p0") <(echo "$p1"))
json_list() { awk '{ printf "%s\"%s\"", sep, $0; sep = ", " }' <<<"$1"; }
awk -v dt="$dt" -v hz="$hz" -v dn="$dn" -v dw="$dw" -v s="$seconds" -v threads="$threads" \
    -v per="$per_thread_json" -v rss="$rss_kib" -v dirty="$dirty_kib" \
    -v frss="$floor_rss_kib" -v fdirty="$floor_dirty_kib" \
    -v libs="$(json_list "$libs")" -v flibs="$(json_list "$floor_libs")" 'BEGIN {
  printf "{\"seconds\": %d, \"cpu_ms\": %.0f, \"cpu_percent\": %.4f, \"schedstat_ms\": %.1f, ", s, dt * 1000 / hz, dt * 100 / hz / s, dn / 1e6
  printf "\"schedstat_percent\": %.5f, \"wakeups\": %d, \"wakeups_per_s\": %.2f, ", dn / 1e7 / s, dw, dw / s
  printf "\"threads\": %d, \"per_thread\": [%s], ", threads, per
  printf "\"rss_kib\": %d, \"private_dirty_kib\": %d, ", rss, dirty
  printf "\"floor_rss_kib\": %d, \"floor_private_dirty_kib\": %d, ", frss, fdirty
  printf "\"libraries\": [%s], \"floor_libraries\": [%s]}\n", libs, flibs }'
