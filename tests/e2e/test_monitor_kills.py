"""The resource monitor ends Orvane past a limit: memory (code 2), descriptors (code 5), a thread
that stops beating (code 3, with its stack), CPU held over the limit for the window (code 1);
a CPU burst shorter than the window only warns. Each kill report reaches orvane-devupdate with
the measured value, the kill line in the log names the value and the limit, and the process
ends.

Five hosts start at once, each in a tree of its own with its own agent, sampling every 200 ms
(ORVANE_MONITOR_INTERVAL_MS), so the whole class costs one connect (about 10 s) plus the
findings."""

import os
import queue
import re
import time
import unittest

from orvane_env import SANITIZER, Agent, Tree, is_data, is_reg, read, wait_for
from test_devupdate import KEY, SERVER, Server

INTERVAL_MS = 200
# Sanitizer builds scale the memory limit by this factor (docs/monitor.md).
MEMORY_FACTOR = 8 if SANITIZER else 1
CLIENTS = ("mon_mem", "mon_fd", "mon_hang", "mon_cpu", "mon_burst")


def wait_connected(agent, client):
    """Waits for the connect of CLIENT to end with the protocol_ipc_client unregistration."""
    if agent.expect(lambda e: e.get("event") == "hello" and e.get("client") == client) is None:
        raise RuntimeError("%s did not connect" % client)
    while True:
        event = agent.expect(lambda e: e.get("client") == client, timeout=10)
        if event is None:
            raise RuntimeError("%s: the connect did not end" % client)
        if is_reg(event) and event["body"].get("client_list") == ["protocol_ipc_client"]:
            return


class MonitorKillTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.access(SERVER, os.X_OK):
            raise unittest.SkipTest(SERVER + " not built")
        cls.server = Server()
        cls.reports = []
        cls.hosts = {}
        env = {"ORVANE_UPDATE_URL": "http://127.0.0.1:%d" % cls.server.port,
               "ORVANE_REPORT_KEY": KEY, "ORVANE_MONITOR_INTERVAL_MS": str(INTERVAL_MS)}
        try:
            for client in CLIENTS:
                tree = Tree()
                agent = Agent(tree)
                process = tree.start(["-t", "probe", "-c", client], env=env)
                cls.hosts[client] = (tree, agent, process)
            for client, (tree, agent, _) in cls.hosts.items():
                wait_connected(agent, client)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for tree, agent, _ in cls.hosts.values():
            agent.close()
            tree.close()
        cls.server.close()

    def request(self, client, op, **args):
        reply = self.hosts[client][1].request(client, op, **args)
        self.assertIsNotNone(reply, "no reply to %s %r" % (op, args))
        self.assertTrue(reply["ok"], reply)
        return reply

    def kill_report(self, code, timeout=30):
        """The kill report with `code`; reports of other codes are kept for their tests."""
        deadline = time.monotonic() + timeout
        while True:
            for report in self.reports:
                if report.get("type") == "killself" and report.get("kill_reason") == code:
                    self.reports.remove(report)
                    return report
            try:
                event = self.server.events.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                self.fail("no kill report with code %d" % code)
            self.assertIsNotNone(event, "orvane-devupdate ended")
            if event.get("event") == "report":
                self.reports.append(event["report"])

    def assert_ended_with_line(self, client, pattern):
        """The process ends and its log holds one kill line matching `pattern`; the match."""
        tree, _, process = self.hosts[client]
        self.assertTrue(wait_for(lambda: process.poll() is not None, timeout=20),
                        "%s still runs" % client)
        match = re.search(pattern, read(tree.log_file("probe")), re.MULTILINE)
        self.assertIsNotNone(match, "no line %r in the log of %s" % (pattern, client))
        return match

    def test_memory_over_the_limit_ends_the_process(self):
        limit = 20 * MEMORY_FACTOR
        self.request("mon_mem", "set_limits", mem=20 * 1024)
        self.request("mon_mem", "alloc", mb=limit + 40)
        report = self.kill_report(2)
        value = int(re.fullmatch(r"mem is high \((\d+)\)", report["kill_info"]).group(1))
        self.assertGreater(value, limit)
        self.assertEqual(report["trace_back"], "")
        match = self.assert_ended_with_line(
            "mon_mem", r"kill self OnHighMemory: mem is high \((\d+)\) limit (\d+)$")
        self.assertEqual((int(match.group(1)), int(match.group(2))), (value, limit))

    def test_descriptors_over_the_limit_end_the_process(self):
        self.request("mon_fd", "set_limits", fd=100)
        reply = self.request("mon_fd", "open_fds", count=120)
        self.assertEqual(reply["opened"], 120)
        report = self.kill_report(5)
        value = int(re.fullmatch(r"fd_max: (\d+)", report["kill_info"]).group(1))
        self.assertGreater(value, 100)
        match = self.assert_ended_with_line("mon_fd", r"kill self OnMaxFd: (\d+) limit (\d+)$")
        self.assertEqual((int(match.group(1)), int(match.group(2))), (value, 100))

    def test_a_thread_that_stops_beating_ends_the_process_with_its_stack(self):
        thread_id = self.request("mon_hang", "heartbeat", name="probe_worker", value=1)["thread_id"]
        time.sleep(1.5)  # beating: no finding
        self.assertIsNone(self.hosts["mon_hang"][2].poll())
        self.request("mon_hang", "heartbeat_stop", thread_id=thread_id)
        report = self.kill_report(3)
        self.assertEqual(report["kill_info"], "probe_worker")
        self.assertIn("probe", report["trace_back"])  # frames of the probe's waiting thread
        self.assert_ended_with_line(
            "mon_hang", r"kill self OnTheadHang: probe_worker thread %d limit 1 s$" % thread_id)

    def test_cpu_over_the_limit_for_the_window_ends_the_process(self):
        self.request("mon_cpu", "set_limits", cpu=5)
        self.request("mon_cpu", "burn_cpu", ms=15000, threads=2)
        report = self.kill_report(1)
        match = re.fullmatch(r"cpu high, (.*):(\d+) cpu_max:(\d+)", report["kill_info"])
        self.assertIsNotNone(match, report["kill_info"])
        self.assertGreater(int(match.group(2)), 0)  # the busiest thread is named by its id
        self.assertGreater(int(match.group(3)), 5)
        self.assertNotEqual(report["trace_back"], "")
        line = self.assert_ended_with_line(
            "mon_cpu", r"kill self OnHighCpu, cpu high, .*:(\d+) cpu_max:(\d+) limit (\d+)$")
        self.assertEqual(line.group(2, 3), (match.group(3), "5"))

    def test_a_burst_shorter_than_the_window_only_warns(self):
        client = "mon_burst"
        agent = self.hosts[client][1]
        self.request(client, "set_limits", cpu=5)
        self.assertTrue(self.request(client, "set_warning_listener")["result"])
        self.request(client, "burn_cpu", ms=INTERVAL_MS * 2, threads=2)
        event = agent.expect(lambda e: is_data(e, "probe_event") and
                             e["msg"]["data"].get("event") == "res_warning")
        self.assertIsNotNone(event)
        self.assertEqual((event["msg"]["data"]["code"], event["msg"]["data"]["title"]),
                         (8, "High CPU Warning"))
        time.sleep(INTERVAL_MS * 10 / 1000.0)  # well past the window
        self.assertIsNone(self.hosts[client][2].poll())
        info = self.request(client, "monitor_info")
        self.assertGreaterEqual(info["warnings"], 1)
        self.assertGreater(info["mem"], 0)
        self.assertGreater(info["handles"], 2)
        self.assertIn("High CPU Warning: ", read(self.hosts[client][0].log_file("probe")))


if __name__ == "__main__":
    unittest.main()
