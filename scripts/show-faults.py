#!/usr/bin/env python3
"""Shows every crash kind and every resource kill against orvane-devupdate: for each, one
Orvane with the probe faults or passes a limit, and the report (and dump upload) that reached
the update server is printed. Uses the dev build (ORVANE_BUILD_DIR to change it).

    python3 scripts/show-faults.py            # about a minute
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from orvane_env import Agent, Tree, start_connected  # noqa: E402
from test_devupdate import Server  # noqa: E402
from test_reports import next_report, report_env  # noqa: E402

CRASHES = ["segv", "abort", "fpe", "stack_overflow", "heap_corrupt"]
# Kill code -> the probe requests that pass the limit (the monitor samples every 200 ms here).
KILLS = [
    (2, "memory over its limit", [("set_limits", {"mem": 20 * 1024}),
                                  ("alloc", {"mb": 80})]),
    (5, "descriptors over their limit", [("set_limits", {"fd": 100}),
                                         ("open_fds", {"count": 120})]),
    (3, "a thread that stops beating", [("heartbeat", {"name": "probe_worker", "value": 1}),
                                        ("heartbeat_stop", {})]),
    (1, "CPU over its limit for the window", [("set_limits", {"cpu": 5}),
                                              ("burn_cpu", {"ms": 15000, "threads": 2})]),
]


def show_crash(server, how):
    tree = Tree()
    try:
        env = report_env(server.port)
        env["ORVANE_PROBE_CRASH_AT_LOAD"] = how
        process = tree.start(["-t", "probe", "-c", "faults"], env=env)
        status = process.wait(timeout=120)
        print("== crash %s: Orvane ended by signal %d" % (how, -status))
        for _ in range(2):
            report = next_report(server, 60)
            if report is None:
                print("   (nothing more arrived)")
                break
            if report.get("type") == "clientcrash":
                print("   clientcrash: %s" % report["crash_info"])
                print("   backtrace:\n" + "\n".join(
                    "     " + line for line in report["backtrace_info"].splitlines()[:4]))
            else:
                print("   dump upload: %s (%d Base64 characters)" %
                      (report["logfile"], report["logdata"]))
        print("   bp_dump afterwards: %r" % os.listdir(os.path.join(tree.bin, "bp_dump")))
    finally:
        tree.close()


def show_kill(server, code, what, steps):
    tree = Tree()
    agent = Agent(tree)
    try:
        env = report_env(server.port)
        env["ORVANE_MONITOR_INTERVAL_MS"] = "200"
        process, _ = start_connected(tree, agent, "faults", env=env)
        thread_id = None
        for op, args in steps:
            if op == "heartbeat_stop":
                args = {"thread_id": thread_id}
            reply = agent.request("faults", op, **args)
            if reply and "thread_id" in reply:
                thread_id = reply["thread_id"]
        report = next_report(server, 90)
        status = process.wait(timeout=60)
        print("== kill code %d, %s: Orvane ended with status %d" % (code, what, status))
        if report is None:
            print("   no report arrived")
            return
        print("   killself: kill_reason %s, kill_info %r" %
              (report["kill_reason"], report["kill_info"]))
        if report.get("trace_back"):
            print("   trace_back:\n" + "\n".join(
                "     " + line for line in report["trace_back"].splitlines()[:3]))
    finally:
        agent.close()
        tree.close()


def main():
    server = Server()
    try:
        for how in CRASHES:
            show_crash(server, how)
        for code, what, steps in KILLS:
            show_kill(server, code, what, steps)
    finally:
        server.close()


if __name__ == "__main__":
    main()
