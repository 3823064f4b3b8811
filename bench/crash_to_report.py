#!/usr/bin/env python3
"""Crash path figures: the time from the fault to the crash report at orvane-devupdate and to
the dump upload (median of several runs), and the dump's size against the resident memory of
the process that crashed.

    python3 bench/crash_to_report.py [RUNS]        (build/dev by default; ORVANE_BUILD_DIR)

Each run starts Orvane with the probe connected to orvane-devagent, reads the process's
resident memory, sends the probe's "crash" request (a segmentation fault on the dispatcher
thread, taken as happening when the request is sent; the dispatch itself takes well under a
millisecond) and times the two arrivals at the update server. The last line of the output is
one JSON object with the figures, for bench/collect_figures.py."""

import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from orvane_env import Agent, Tree, start_connected  # noqa: E402
from test_devupdate import Server  # noqa: E402
from test_reports import report_env  # noqa: E402


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def one_run(server, index):
    tree = Tree()
    agent = Agent(tree)
    try:
        client = "crash_bench_%d" % index
        process, _ = start_connected(tree, agent, client, env=report_env(server.port))
        rss = resident_kib(process.pid)
        start = time.monotonic()
        agent.send(client, {"type": "probe", "data": {"op": "crash", "how": "segv", "id": 1}})
        report_at = upload_at = None
        size = 0
        while report_at is None or upload_at is None:
            event = server.events.get(timeout=60)
            report = event["report"]
            if report.get("type") == "clientcrash":
                report_at = time.monotonic() - start
            elif report.get("file_type") == "dump":
                upload_at = time.monotonic() - start
                size = event["bytes"]
        process.wait(timeout=60)
        return report_at, upload_at, size, rss
    finally:
        agent.close()
        tree.close()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    server = Server()
    try:
        results = [one_run(server, i) for i in range(runs)]
    finally:
        server.close()
    reports = [r[0] * 1000 for r in results]
    uploads = [r[1] * 1000 for r in results]
    print("runs: %d" % runs)
    print("fault -> crash report at the server: median %.1f ms (min %.1f, max %.1f)" %
          (statistics.median(reports), min(reports), max(reports)))
    print("fault -> dump upload at the server:  median %.1f ms (min %.1f, max %.1f)" %
          (statistics.median(uploads), min(uploads), max(uploads)))
    for report_at, upload_at, size, rss in results:
        print("dump %d KiB, resident memory before the fault %d KiB (ratio %.3f)" %
              (size // 1024, rss, size / 1024.0 / rss if rss else 0))
    print(json.dumps({
        "runs": runs,
        "report_ms": [round(r, 1) for r in reports],
        "upload_ms": [round(u, 1) for u in uploads],
        "report_median_ms": round(statistics.median(reports), 1),
        "upload_median_ms": round(statistics.median(uploads), 1),
        "dump_kib": [r[2] // 1024 for r in results],
        "rss_kib": [r[3] for r in results],
    }))


if __name__ == "__main__":
    main()
