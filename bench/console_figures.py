#!/usr/bin/env python3
"""Console figures of orvane-devupdate: the time from the probe's crash to its symbolized
stack on the console page (median of several runs), the page's weight, and the server's
resident memory with 1,000 reports held.

    python3 bench/console_figures.py [RUNS]        (build/dev by default; ORVANE_BUILD_DIR)

Each run starts Orvane with the probe connected to orvane-devagent and reporting to one
orvane-devupdate started with --symbols (a store made with dump_syms from the run's Orvane and
probe), sends the probe's "crash" request (a segmentation fault on a thread of the probe's own,
taken as happening when the request is sent) and times the moment the page shows
probe_crash_segv in the crashing thread's symbolized stack. The page is Chromium's, headless
(Debian's chromium-driver and python3-selenium, which serve /usr/bin/python3: run this file
with that interpreter); without them the time is taken when the console's JSON first holds the
frame, and the output says so. The weight is the bytes of the page, its style sheet and its
script. The memory is VmRSS of a fresh server before and after 1,000 error-log reports of
about 600 bytes each. The last line of the output is one JSON object with the figures, for
bench/collect_figures.py."""

import json
import os
import statistics
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from orvane_env import Agent, Server, Tree, report_env, start_connected  # noqa: E402
import test_crash  # noqa: E402
from test_crash import symbol_store  # noqa: E402
from crash_to_report import resident_kib  # noqa: E402
from test_devupdate import envelope  # noqa: E402

try:
    import test_console  # noqa: E402  (the browser helpers; selenium when importable)
    BROWSER = test_console.missing_browser() is None
except ImportError:
    BROWSER = False

HELD = 1000
# Breakpad's tools: ORVANE_MINIDUMP_TOOLS_DIR, else the cache scripts/install-deps.sh fills.
TOOLS = test_crash.TOOLS or os.path.join(
    os.environ.get("ORVANE_DEPS_CACHE") or os.path.expanduser("~/.cache/orvane"),
    "minidump-0.26.0", "node_modules", "minidump", "bin", "linux-x64")
test_crash.TOOLS = TOOLS  # what symbol_store runs
# Recorded by the page itself: the first moment the crashing frame is in its document.
WATCH_SCRIPT = """
window.frameShownAt = null;
const seen = () => [...document.querySelectorAll(
    ".report[data-kind='clientcrash'] .stack table.frames td.function")]
    .some(cell => cell.textContent === 'probe_crash_segv');
new MutationObserver(() => {
  if (window.frameShownAt === null && seen()) window.frameShownAt = Date.now();
}).observe(document.body, {childList: true, subtree: true});
"""


def get(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=30) as answer:
        return answer.read()


def json_shows_frame(port):
    reports = json.loads(get(port, "/_console/api/reports"))["reports"]
    by_id = {r["id"]: r for r in reports}
    for crash in (r for r in reports if r["kind"] == "clientcrash"):
        stack = (by_id.get(crash["linked"]) or {}).get("stack") or {}
        for thread in stack.get("threads", []):
            if thread["crashed"] and any(f["function"] == "probe_crash_segv"
                                         for f in thread["frames"]):
                return True
    return False


def one_run(index, driver):
    tree = Tree()
    store = symbol_store([tree.exe, os.path.join(tree.root, "plugin", "probe", "probe.so")])
    server = Server("--symbols", store, "--stackwalk", os.path.join(TOOLS, "minidump_stackwalk"))
    agent = Agent(tree)
    try:
        if driver:
            driver.get("http://127.0.0.1:%d/" % server.port)
            driver.execute_script(WATCH_SCRIPT)
        client = "console_bench_%d" % index
        process, _ = start_connected(tree, agent, client, env=report_env(server.port))
        start = time.time()
        agent.send(client, {"type": "probe", "data": {"op": "crash", "how": "segv",
                                                      "thread": "own", "id": 1}})
        deadline = time.monotonic() + 120
        shown = None
        while shown is None and time.monotonic() < deadline:
            if driver:
                at = driver.execute_script("return window.frameShownAt")
                shown = at / 1000.0 if at else None
            elif json_shows_frame(server.port):
                shown = time.time()
            time.sleep(0.005)
        if shown is None:
            raise RuntimeError("the crash's symbolized frame did not appear")
        process.wait(timeout=60)
        return (shown - start) * 1000
    finally:
        agent.close()
        server.close()
        tree.close()


def page_weight():
    server = Server()
    try:
        parts = {path: len(get(server.port, path))
                 for path in ("/", "/_console/console.css", "/_console/console.js")}
        return parts, len(get(server.port, "/_console/api/reports"))
    finally:
        server.close()


def memory_with_reports():
    server = Server()
    try:
        before = resident_kib(server.proc.pid)
        inner = {"type": "err_log", "app_name": "bench", "app_version": "10_10",
                 "plugin_version": "2.1", "identity_ip": "10.1.2.3",
                 "uuid": "0123456789abcdef0123456789abcdef",
                 "logdata": "rule file corrupt: " + "x" * 300,
                 "extra_info": {"mem_enough": 1, "mem_info": "nPhyTotal: 16318464, nPhyAva: "
                                "9871236, nVirTotal: 2147483647, nVirAva:2147483647 , nPageAva:"
                                " 11968384, nValidCommit: 5034112"}}
        body = envelope(json.dumps(inner))
        for _ in range(HELD):
            status, _, _ = server.request("POST", "/update", body)
            if status != 200:
                raise RuntimeError("a report was refused: %d" % status)
        after = resident_kib(server.proc.pid)
        json_bytes = len(get(server.port, "/_console/api/reports"))
        return before, after, len(json.dumps(inner)), json_bytes
    finally:
        server.close()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    driver = test_console.start_browser() if BROWSER else None
    try:
        times = [one_run(i, driver) for i in range(runs)]
    finally:
        if driver:
            driver.quit()
    parts, empty_json = page_weight()
    before, after, report_bytes, json_bytes = memory_with_reports()
    basis = "page (headless Chromium)" if driver else "console JSON (no browser found)"
    print("runs: %d, measured on the %s" % (runs, basis))
    print("fault -> symbolized frame on the console: median %.1f ms (min %.1f, max %.1f)" %
          (statistics.median(times), min(times), max(times)))
    print("page weight: %d bytes (%s); the JSON of an empty server %d bytes" %
          (sum(parts.values()), ", ".join("%s %d" % p for p in parts.items()), empty_json))
    print("resident memory: %d KiB empty, %d KiB with %d reports of %d bytes held "
          "(their JSON %d bytes)" % (before, after, HELD, report_bytes, json_bytes))
    print(json.dumps({
        "runs": runs, "basis": "browser" if driver else "json",
        "shown_ms": [round(t, 1) for t in times],
        "shown_median_ms": round(statistics.median(times), 1),
        "page_bytes": sum(parts.values()), "page_parts": parts,
        "rss_empty_kib": before, "rss_held_kib": after, "held": HELD,
        "report_bytes": report_bytes, "reports_json_bytes": json_bytes,
    }))


if __name__ == "__main__":
    main()
