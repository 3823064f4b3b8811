#!/usr/bin/env python3
"""Start-up figures of the built Orvane against a floor measured in the same run.

Usage: bench/startup_latency.py build/release [RUNS] [CPU_RUNS]   (defaults 9 and 60)

  - time from process start to the probe plugin's InitCorvexModule log line, median of RUNS
    (log timestamps have millisecond resolution);
  - CPU time (user + system, from the child's rusage) and wall time of the usage-text run
    (Orvane without arguments), median of CPU_RUNS, against the floor: bin/dlopen_floor, which
    only dlopens the probe plugin and exits, run as often, alternating with Orvane;
  - the shared libraries the loader maps for each (ldd).

The last line of the output is one JSON object with the samples and their medians, for
bench/collect_figures.py.
"""
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
cpu_runs = int(sys.argv[3]) if len(sys.argv) > 3 else 60
orvane = os.path.join(build, "bin", "Orvane")
probe = os.path.join(build, "plugin", "probe", "probe.so")
floor = os.path.join(build, "bin", "dlopen_floor")
for f in (orvane, probe, floor):
    if not os.path.exists(f):
        sys.exit("missing %s (build the release preset with its benchmarks)" % f)


def start_to_init():
    root = tempfile.mkdtemp()
    try:
        os.makedirs(root + "/bin")
        os.makedirs(root + "/plugin/probe")
        shutil.copy2(orvane, root + "/bin")
        shutil.copy2(probe, root + "/plugin/probe")
        os.makedirs(root + "/run", mode=0o700)
        os.makedirs(root + "/ipc", mode=0o700)
        env = dict(os.environ, ORVANE_RUN_DIR=root + "/run", ORVANE_IPC_DIR=root + "/ipc")
        t0 = time.time()
        p = subprocess.Popen([root + "/bin/Orvane", "-t", "probe", "-c", "x"], env=env,
                             stderr=subprocess.DEVNULL)
        log = root + "/bin/data/probe/log/Orvane.log"
        line = None
        while time.time() - t0 < 10:
            try:
                for candidate in open(log):
                    if "probe: init" in candidate:
                        line = candidate
            except OSError:
                pass
            if line:
                break
            time.sleep(0.01)
        p.terminate()
        p.wait()
    finally:
        shutil.rmtree(root)
    if line is None:
        sys.exit("no \"probe: init\" line in %s within 10 s" % log)
    ts = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f").timestamp()
    return (ts - t0) * 1000


def timed_run(argv, expected_status=0):
    """(CPU ms, wall ms) of one run of argv, its output discarded."""
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                       (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = (time.perf_counter() - t0) * 1000
    if os.waitstatus_to_exitcode(status) != expected_status:
        sys.exit("%s exited with status %d" % (" ".join(argv), os.waitstatus_to_exitcode(status)))
    return (usage.ru_utime + usage.ru_stime) * 1000, wall


def libraries(path):
    out = subprocess.run(["ldd", path], check=True, capture_output=True, text=True).stdout
    return sorted({os.path.basename(line.split()[0]) for line in out.splitlines()
                   if line.split() and ".so" in line.split()[0]})


samples = [start_to_init() for _ in range(runs)]
median = statistics.median(samples)
print("start -> InitCorvexModule (ms):", ["%.1f" % s for s in samples], "median %.1f" % median)

usage_runs, floor_runs = [], []
for _ in range(cpu_runs):
    # The usage text ends the run with status 2, as every command-line error does.
    usage_runs.append(timed_run([orvane], expected_status=2))
    floor_runs.append(timed_run([floor, probe]))


def medians(pairs):
    return (statistics.median(c for c, _ in pairs), statistics.median(w for _, w in pairs))


usage_cpu, usage_wall = medians(usage_runs)
floor_cpu, floor_wall = medians(floor_runs)
print("usage-text run: CPU %.2f ms, wall %.2f ms (median of %d)" % (usage_cpu, usage_wall, cpu_runs))
print("floor (dlopen of the probe): CPU %.2f ms, wall %.2f ms" % (floor_cpu, floor_wall))
# What each run loads: Orvane's own dependencies (the usage text loads no plugin); the floor's
# and the probe's together.
orvane_libs = libraries(orvane)
floor_libs = sorted(set(libraries(floor)) | set(libraries(probe)) | {"probe.so"})
print("libraries loaded: Orvane %d (%s); the floor %d (%s)" %
      (len(orvane_libs), " ".join(orvane_libs), len(floor_libs), " ".join(floor_libs)))
print(json.dumps({
    "runs": runs, "samples_ms": [round(s, 1) for s in samples], "median_ms": round(median, 1),
    "cpu_runs": cpu_runs,
    "usage_cpu_ms": round(usage_cpu, 2), "usage_wall_ms": round(usage_wall, 2),
    "floor_cpu_ms": round(floor_cpu, 2), "floor_wall_ms": round(floor_wall, 2),
    "orvane_libraries": orvane_libs, "floor_libraries": floor_libs,
}))
