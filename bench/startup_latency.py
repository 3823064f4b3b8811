#!/usr/bin/env python3
"""Time from process start to the probe plugin's InitCorvexModule log line, median of 9 runs.

Usage: bench/startup_latency.py build/release [RUNS]   (log timestamps have millisecond
resolution)

The last line of the output is one JSON object with the samples and their median, for
bench/collect_figures.py.
"""
import os, shutil, subprocess, tempfile, time, statistics, datetime, json, sys
build = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
samples = []
for i in range(runs):
    root = tempfile.mkdtemp()
    os.makedirs(root + "/bin"); os.makedirs(root + "/plugin/probe")
    shutil.copy2(build + "/bin/Orvane", root + "/bin")
    shutil.copy2(build + "/plugin/probe/probe.so", root + "/plugin/probe")
    os.makedirs(root + "/run", mode=0o700); os.makedirs(root + "/ipc", mode=0o700)
    env = dict(os.environ, ORVANE_RUN_DIR=root + "/run", ORVANE_IPC_DIR=root + "/ipc")
    t0 = time.time()
    p = subprocess.Popen([root + "/bin/Orvane", "-t", "probe", "-c", "x"], env=env, stderr=subprocess.DEVNULL)
    log = root + "/bin/data/probe/log/Orvane.log"
    line = None
    while time.time() - t0 < 10:
        try:
            for l in open(log):
                if "probe: init" in l: line = l
        except OSError: pass
        if line: break
        time.sleep(0.01)
    p.terminate(); p.wait()
    shutil.rmtree(root)
    if line is None:
        sys.exit("no \"probe: init\" line in %s within 10 s (run %d)" % (log, i + 1))
    ts = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f").timestamp()
    samples.append((ts - t0) * 1000)
median = statistics.median(samples)
print("start -> InitCorvexModule (ms):", ["%.1f" % s for s in samples], "median %.1f" % median)
print(json.dumps({"runs": runs, "samples_ms": [round(s, 1) for s in samples],
                  "median_ms": round(median, 1)}))
