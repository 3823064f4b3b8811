#!/usr/bin/env python3
"""Soak: a connected Orvane with the probe under steady traffic for MINUTES, sampled each minute.

    python3 bench/soak.py MINUTES [--build build/release] [--sample-seconds 60]

Traffic, all the time: echo requests and their replies (messages both ways, 4 KiB each),
timers started and killed, an error-log report to orvane-devupdate every second, and a download
(with its MD5 check) every two seconds. Every sample reads the process's resident memory,
descriptors and threads from /proc. The run fails (exit status 1) when any of the three trends
upward: after the first sample (start-up and the first connect), the later half of the samples
must not sit above the earlier half (resident memory with a 2 MiB allowance for allocator
noise; descriptors and threads exactly), and the last sample must not be the run's maximum of
a series that kept rising. It also fails when a request goes unanswered or the process ends.
"""
import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import orvane_env  # noqa: E402


def proc_figures(pid):
    """(resident KiB, descriptors, threads) of `pid`."""
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    threads = len(os.listdir("/proc/%d/task" % pid))
    return rss, fds, threads


def trend_problems(samples):
    """Why the samples trend upward; empty when they do not. Samples are (rss, fds, threads)."""
    steady = samples[1:]  # the first sample holds the start-up
    if len(steady) < 2:
        return []
    problems = []
    half = len(steady) // 2
    for index, name, allowance in ((0, "resident KiB", 2048), (1, "descriptors", 0),
                                   (2, "threads", 0)):
        series = [s[index] for s in steady]
        early, late = series[:half] or series[:1], series[half:]
        rising = all(b >= a for a, b in zip(series, series[1:])) and series[-1] > series[0]
        if min(late) > max(early) + allowance:
            problems.append("%s: the later half (min %d) sits above the earlier half (max %d)"
                            % (name, min(late), max(early)))
        elif rising and series[-1] > series[0] + allowance:
            problems.append("%s rose at every sample: %s" % (name, series))
    return problems


class Traffic:
    """Drives the probe from one thread; counts what it did and what went wrong."""

    def __init__(self, agent, client, server, file_name):
        self.agent, self.client, self.server = agent, client, server
        self.url = "http://127.0.0.1:%d/%s" % (server.port, file_name)
        self.counts = {"echo": 0, "timers": 0, "reports": 0, "downloads": 0}
        self.failures = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def request(self, op, **args):
        reply = self.agent.request(self.client, op, timeout=30, **args)
        if reply is None:
            self.failures.append("no reply to %s" % op)
        elif not reply.get("ok"):
            self.failures.append("%s failed: %s" % (op, reply.get("error", reply)))
        return reply

    def echo_burst(self, payload, count):
        """Sends `count` echo requests at once, then takes their replies."""
        ids = []
        for _ in range(count):
            request_id = self.agent.next_id
            self.agent.next_id += 1
            ids.append(request_id)
            self.agent.send(self.client, {"type": "probe", "data": {
                "op": "echo", "id": request_id, "text": payload}})
        for request_id in ids:
            reply = self.agent.expect(
                lambda e, i=request_id: orvane_env.is_data(e, "probe_reply") and
                e["msg"].get("data", {}).get("id") == i, timeout=30)
            if reply is None:
                self.failures.append("no reply to echo %d" % request_id)
                return
            self.counts["echo"] += 1

    def run(self):
        payload = "s" * 4096
        next_report = next_download = time.monotonic()
        download_path = os.path.join(self.server.root, "..", "soak-download.bin")
        while not self.stop.is_set() and len(self.failures) < 10:
            self.echo_burst(payload, 10)
            started = self.request("timer_start", interval_ms=50)
            if started and started.get("ok"):
                if self.request("timer_kill", timer_id=started["timer_id"]):
                    self.counts["timers"] += 1
            now = time.monotonic()
            if now >= next_report:
                next_report = now + 1.0
                if self.request("report_error", logdata="soak report"):
                    self.counts["reports"] += 1
            if now >= next_download:
                next_download = now + 2.0
                if self.request("download", url=self.url, path=download_path):
                    self.counts["downloads"] += 1
            # Drop what the probe sent beside the replies (timer events, none expected).
            self.agent.pending.clear()
            time.sleep(0.02)

    def drain_server(self):
        """Takes the server's events so its queue does not grow with the run."""
        while not self.server.events.empty():
            self.server.events.get_nowait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("minutes", type=float)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"))
    parser.add_argument("--sample-seconds", type=float, default=60.0)
    options = parser.parse_args()

    orvane_env.BUILD_DIR = os.path.abspath(options.build)
    orvane_env.LINUX_BUILD_DIR = orvane_env.BUILD_DIR
    import test_devupdate  # noqa: E402  (after BUILD_DIR: it names the server binary)
    test_devupdate.SERVER = orvane_env.built("bin", "orvane-devupdate")
    for program in ("Orvane", "orvane-devagent", "orvane-devupdate"):
        if not os.access(orvane_env.built("bin", program), os.X_OK):
            sys.exit("soak: %s is not built in %s" % (program, orvane_env.BUILD_DIR))

    server = test_devupdate.Server()
    file_name = "soak.bin"
    with open(os.path.join(server.root, file_name), "wb") as f:
        f.write(os.urandom(256 * 1024))
    tree = orvane_env.Tree()
    agent = orvane_env.Agent(tree)
    client = "soak"
    env = {"ORVANE_UPDATE_URL": "http://127.0.0.1:%d" % server.port,
           "ORVANE_REPORT_KEY": test_devupdate.KEY}
    status = 1
    try:
        process, _ = orvane_env.start_connected(tree, agent, client, env=env)
        traffic = Traffic(agent, client, server, file_name)
        traffic.thread.start()
        samples = []
        began = time.monotonic()
        end = began + options.minutes * 60
        print("%8s %12s %6s %8s   %s" % ("minute", "rss KiB", "fds", "threads", "traffic"))
        while True:
            if process.poll() is not None:
                traffic.failures.append("Orvane ended with status %s" % process.returncode)
                break
            figures = proc_figures(process.pid)
            samples.append(figures)
            traffic.drain_server()
            print("%8.1f %12d %6d %8d   %s" % ((time.monotonic() - began) / 60, *figures,
                                               traffic.counts), flush=True)
            if time.monotonic() >= end or traffic.failures:
                break
            time.sleep(min(options.sample_seconds, max(0.0, end - time.monotonic())))
        traffic.stop.set()
        traffic.thread.join(timeout=60)
        problems = traffic.failures + trend_problems(samples)
        if any(n == 0 for n in traffic.counts.values()):
            problems.append("some traffic never happened: %s" % traffic.counts)
        if problems:
            print("soak FAILED:\n  " + "\n  ".join(problems))
        else:
            print("soak passed: %d samples over %.1f min, %s" %
                  (len(samples), (time.monotonic() - began) / 60, traffic.counts))
            status = 0
    finally:
        agent.close()
        tree.close()
        server.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
