"""The resource monitor ends Orvane past a limit: memory (code 2), descriptors (code 5), a thread
that stops beating (code 3, with its stack), CPU held over the limit for the window (code 1);
a CPU burst shorter than the window only warns, and a process stopped (SIGSTOP) for longer than
a heartbeat's value is not killed for it once resumed. Each kill report reaches orvane-devupdate
with the measured value, the kill line in the log names the value and the limit, and the
process ends with exit status 3.

Also here: a fault on a thread that blocks every signal is reported like any crash, and the
exit status of each way Orvane ends.

The kill tests start six hosts at once, each in a tree of its own with its own agent, sampling
every 200 ms (ORVANE_MONITOR_INTERVAL_MS), so that class costs one connect (about 10 s) plus the
findings."""

import os
import queue
import re
import signal
import time
import unittest

from orvane_env import (EXIT_FAILED_START, EXIT_IPC_GAVE_UP, EXIT_ORDERLY, EXIT_RESOURCE_KILL,
                        EXIT_USAGE, KEY, SANITIZER, SERVER, Agent, Server, Tree, is_data, read,
                        report_env, wait_connected, wait_for)

INTERVAL_MS = 200
# Sanitizer builds scale the memory limit by this factor (docs/monitor.md).
MEMORY_FACTOR = 8 if SANITIZER else 1
CLIENTS = ("mon_mem", "mon_fd", "mon_hang", "mon_cpu", "mon_burst", "mon_pause")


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
        """The process ends with the resource kill's status and its log holds one kill line
        matching `pattern`; the match."""
        tree, _, process = self.hosts[client]
        self.assertTrue(wait_for(lambda: process.poll() is not None, timeout=20),
                        "%s still runs" % client)
        self.assertEqual(process.returncode, EXIT_RESOURCE_KILL)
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

    def test_a_stopped_and_resumed_process_is_no_hang(self):
        # A debugger, a frozen cgroup or a paused VM stops every thread, the monitor's too.
        client = "mon_pause"
        process = self.hosts[client][2]
        thread_id = self.request(client, "heartbeat", name="probe_paused", value=1)["thread_id"]
        time.sleep(0.5)
        process.send_signal(signal.SIGSTOP)
        time.sleep(2.0)  # twice the heartbeat's value
        process.send_signal(signal.SIGCONT)
        time.sleep(1.5)  # several samples after the resume
        self.assertIsNone(process.poll(), read(self.hosts[client][0].log_file("probe"))[-2000:])
        self.assertNotIn("kill self", read(self.hosts[client][0].log_file("probe")))
        # The thread is still watched: silent now, it is found hung.
        self.request(client, "heartbeat_stop", thread_id=thread_id)
        self.assertEqual(self.kill_report(3)["kill_info"], "probe_paused")
        self.assert_ended_with_line(
            client, r"kill self OnTheadHang: probe_paused thread %d limit 1 s$" % thread_id)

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


@unittest.skipIf(SANITIZER, "the sanitizer runtime owns fatal signals in this build")
@unittest.skipUnless(os.access(SERVER, os.X_OK), "orvane-devupdate not built")
class MaskedFaultTest(unittest.TestCase):
    """A plugin thread that blocks every signal and then faults: the fault signals cannot be
    blocked in Orvane, so the crash is reported and dumped as any other, and the process ends
    by SIGSEGV."""

    HOWS = ("pthread_sigmask", "sigprocmask", "attr", "handler")

    def test_a_fault_on_a_thread_that_blocks_every_signal_is_reported(self):
        server = Server()
        self.addCleanup(server.close)
        names = ["mask_" + how for how in self.HOWS]
        tree = Tree(probe_aliases=names)
        self.addCleanup(tree.close)
        agent = Agent(tree)
        self.addCleanup(agent.close)
        env = report_env(server.port)
        env["ORVANE_IPC_RECONNECT_MS"] = "200"
        processes = {name: tree.start(["-t", name, "-c", name], env=env) for name in names}
        for name in names:
            wait_connected(agent, name)
        for how, name in zip(self.HOWS, names):
            reply = agent.request(name, "masked_fault", how=how)
            self.assertIsNotNone(reply, name)
            self.assertTrue(reply["ok"], reply)
        crashes, dumps = {}, 0
        deadline = time.monotonic() + 120
        while (len(crashes) < len(names) or dumps < len(names)) and \
                time.monotonic() < deadline:
            try:
                event = server.events.get(timeout=max(1, deadline - time.monotonic()))
            except queue.Empty:
                break
            report = event.get("report", {})
            if report.get("type") == "clientcrash":
                crashes[report["client_name"]] = report
            elif report.get("file_type") == "dump":
                dumps += 1
        for name in names:
            with self.subTest(case=name):
                self.assertEqual(processes[name].wait(timeout=60), -signal.SIGSEGV)
                self.assertIn(name, crashes, read(tree.log_file(name))[-2000:])
                self.assertEqual(crashes[name]["crash_info"],
                                 "exception code: c0000005, mem enough : 1")
                self.assertIn("[probe_masked_fault]", crashes[name]["backtrace_info"])
        self.assertEqual(dumps, len(names))


@unittest.skipUnless(os.access(SERVER, os.X_OK), "orvane-devupdate not built")
class ExitStatusTest(unittest.TestCase):
    """Each way Orvane ends has its own exit status, so a supervisor can tell them apart. Each
    case runs in a tree of its own (with an agent only where it needs one)."""

    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.close)
        self.trees = []

    def tree(self):
        tree = Tree()
        self.addCleanup(tree.close)
        self.trees.append(tree)
        return tree

    def start(self, tree, args, **extra):
        env = report_env(self.server.port)
        env["ORVANE_MONITOR_INTERVAL_MS"] = str(INTERVAL_MS)
        env["ORVANE_IPC_RECONNECT_MS"] = "200"
        env.update(extra)
        return tree.start(args, env=env)

    def connected(self, client):
        tree = self.tree()
        agent = Agent(tree)
        self.addCleanup(agent.close)
        process = self.start(tree, ["-t", "probe", "-c", client])
        wait_connected(agent, client)
        return agent, process

    def orderly_end(self):
        _, process = self.connected("exit_orderly")
        process.send_signal(signal.SIGTERM)
        return process

    def usage_error(self):
        return self.start(self.tree(), ["-x"])

    def no_arguments(self):
        return self.start(self.tree(), [])

    def resource_kill(self):
        agent, process = self.connected("exit_kill")
        self.assertTrue(agent.request("exit_kill", "set_limits", fd=100)["ok"])
        self.assertTrue(agent.request("exit_kill", "open_fds", count=120)["ok"])
        return process

    def resource_kill_stopped_in_its_pause(self):
        agent, process = self.connected("exit_kill_stopped")
        self.assertTrue(agent.request("exit_kill_stopped", "set_limits", fd=100)["ok"])
        self.assertTrue(agent.request("exit_kill_stopped", "open_fds", count=120)["ok"])
        log = self.trees[-1].log_file("probe")
        self.assertTrue(wait_for(lambda: "kill self OnMaxFd" in read(log), timeout=30))
        process.send_signal(signal.SIGTERM)  # during the 2 s pause after the report
        return process

    def ipc_gave_up(self):
        # No agent: the 30 reconnect attempts, 50 ms apart, all fail.
        return self.start(self.tree(), ["-t", "probe", "-c", "exit_ipc"],
                          ORVANE_IPC_RECONNECT_MS="50")

    def failed_start_stopped_in_its_pause(self):
        tree = self.tree()
        process = self.start(tree, ["-t", "no_such_plugin", "-c", "exit_failed"])
        log = tree.log_file("no_such_plugin")
        self.assertTrue(wait_for(lambda: os.path.exists(log) and
                                 "Load plugin failed" in read(log), timeout=30))
        process.send_signal(signal.SIGTERM)  # during the 5 s pause that follows
        return process

    def crash(self):
        return self.start(self.tree(), ["-t", "probe", "-c", "exit_crash"],
                          ORVANE_PROBE_CRASH_AT_LOAD="segv")

    def test_each_ending_has_its_own_status(self):
        cases = [("orderly end", self.orderly_end, EXIT_ORDERLY),
                 ("usage error", self.usage_error, EXIT_USAGE),
                 ("no arguments", self.no_arguments, EXIT_USAGE),
                 ("resource kill", self.resource_kill, EXIT_RESOURCE_KILL),
                 ("resource kill stopped by SIGTERM in its pause",
                  self.resource_kill_stopped_in_its_pause, EXIT_RESOURCE_KILL),
                 ("IPC gave up", self.ipc_gave_up, EXIT_IPC_GAVE_UP),
                 ("failed start stopped by SIGTERM in its pause",
                  self.failed_start_stopped_in_its_pause, EXIT_FAILED_START)]
        if not SANITIZER:
            cases.append(("crash", self.crash, -signal.SIGSEGV))
        for label, end, status in cases:
            with self.subTest(case=label):
                process = end()
                self.assertEqual(process.wait(timeout=60), status,
                                 Tree.stderr_text(process)[-2000:])


if __name__ == "__main__":
    unittest.main()
