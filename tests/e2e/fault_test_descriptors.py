"""Fault: a plugin opens descriptors until the system refuses more. The resource monitor still
samples, ends the process with kill code 5 and gets the kill report out, although the process
had no descriptor left for its /proc reads or the report's connection. Also with a hard limit
that leaves no room above the watched count: the rule watches what the limit allows."""
import os
import re
import resource
import subprocess
import unittest

from orvane_env import (EXIT_RESOURCE_KILL, SERVER, Agent, Server, Tree, command, next_report,
                        read, report_env, start_connected, wait_connected, wait_for)

SOFT_LIMIT = 512  # the process's descriptor limit, inherited from this test


@unittest.skipUnless(os.access(SERVER, os.X_OK), "orvane-devupdate not built")
class DescriptorExhaustionTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.close)
        self.tree = Tree()
        self.addCleanup(self.tree.close)
        self.agent = Agent(self.tree)
        self.addCleanup(self.agent.close)

    def test_kill_report_goes_out_with_every_descriptor_taken(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(SOFT_LIMIT, hard), hard))
        try:
            env = report_env(self.server.port)
            env["ORVANE_MONITOR_INTERVAL_MS"] = "200"
            process, _ = start_connected(self.tree, self.agent, "fd_exhaust", env=env)
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.assertTrue(self.agent.request("fd_exhaust", "set_limits", fd=100)["ok"])
        reply = self.agent.request("fd_exhaust", "open_fds", count=100000)
        self.assertIsNotNone(reply)
        self.assertEqual(reply.get("error"), "the system refused more open files", reply)
        report = next_report(self.server, timeout=30)
        self.assertIsNotNone(report, "no kill report")
        self.assertEqual((report["type"], report["kill_reason"]), ("killself", 5), report)
        value = int(re.fullmatch(r"fd_max: (\d+)", report["kill_info"]).group(1))
        self.assertGreater(value, reply["total"] - 10)
        self.assertTrue(wait_for(lambda: process.poll() is not None, timeout=30))

    def test_a_hard_limit_at_the_watched_count_still_ends_a_leak(self):
        # Hard limit 1024, the host's default count 1024: the limit cannot be raised to the
        # count plus its headroom, so the count could never be passed.
        env = report_env(self.server.port)
        env["ORVANE_MONITOR_INTERVAL_MS"] = "200"
        env["ORVANE_IPC_RECONNECT_MS"] = "200"
        err_path = os.path.join(self.tree.root, "hard_limit.err")
        with open(err_path, "wb") as err:
            process = subprocess.Popen(
                command(self.tree.exe, "-t", "probe", "-c", "fd_hard"), cwd=self.tree.root,
                stdout=subprocess.DEVNULL, stderr=err, env=self.tree.env(env),
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024)))
        self.tree.processes.append(process)
        wait_connected(self.agent, "fd_hard")
        reply = self.agent.request("fd_hard", "open_fds", count=1100)
        self.assertIsNotNone(reply)
        report = next_report(self.server, timeout=30)
        self.assertIsNotNone(report, "no kill report")
        self.assertEqual((report["type"], report["kill_reason"]), ("killself", 5), report)
        self.assertEqual(process.wait(timeout=30), EXIT_RESOURCE_KILL)
        log = read(self.tree.log_file("probe"))
        self.assertEqual(log.count(
            "descriptor limit 1024 is below 1024 + 64: the descriptor rule watches 960"), 1)
        match = re.search(r"kill self OnMaxFd: (\d+) limit 960$", log, re.MULTILINE)
        self.assertIsNotNone(match, log[-2000:])
        self.assertGreater(int(match.group(1)), 960)


if __name__ == "__main__":
    unittest.main()
