"""The service bring-up of the built Orvane, seen from outside: the order in which the services
are registered (through the probe's "services" operation), the IPC client name that a run mode
without -c gets or lacks, and the version file check, with the log lines and the reports that
reach orvane-devupdate."""
import os
import re
import shutil
import signal
import unittest

from orvane_env import (SERVER, Agent, Server, Tree, built, next_report, read, report_env,
                        wait_for)

# The exit status of a failed start (orvane::kFailedStartExitCode).
FAILED_START = 1

# The registry names of include/orvane/service.h, in the order the start registers them.
REGISTRATION_ORDER = [
    "path_service", "config_service", "log_service", "common_service", "http_service",
    "exception_report_service", "res_monitor_service", "commonutil_service", "timer_service",
    "ipc_service", "plugin_mgr_service",
]


def log_lines(path, text):
    """The lines of the log at `path` that contain `text`."""
    return [line for line in read(path).splitlines() if text in line]


def level_of(line):
    """The level name of a log line ("error", "warning", ...)."""
    match = re.search(r"^\S+ \S+ \[(\w+)\] \[tid ", line)
    return match.group(1) if match else None


class AgentCase(unittest.TestCase):
    """A tree with the probe under the given aliases and an orvane-devagent for each test."""

    ALIASES = ()

    def setUp(self):
        self.tree = Tree(probe_aliases=self.ALIASES)
        self.addCleanup(self.tree.close)
        self.agent = Agent(self.tree)
        self.addCleanup(self.agent.close)

    def wait_hello(self, client):
        hello = self.agent.expect(lambda e: e.get("event") == "hello" and
                                  e.get("client") == client)
        self.assertIsNotNone(hello, "no connect as %s" % client)
        return hello


class RegistrationOrderTest(AgentCase):
    def test_services_are_registered_in_start_order(self):
        # The zazo module is taken from beside the executable when no zazo_version names a
        # newer one in its plugin directory.
        shutil.copy2(built("plugin", "probe", "probe.so"), os.path.join(self.tree.bin, "zazo.so"))
        process = self.tree.start(["-t", "zazo", "-c", "e2e_order"])
        self.wait_hello("e2e_order")
        reply = self.agent.request("e2e_order", "services")
        self.assertIsNotNone(reply, read(self.tree.log_file("zazo")))
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["services"], REGISTRATION_ORDER)
        self.assertEqual(self.agent.request("e2e_order", "info")["logical_name"], "zazo")
        self.assertIsNone(process.poll())


class BuiltInClientNameTest(AgentCase):
    ALIASES = ("detect",)

    def test_detect_without_c_connects_as_its_built_in_name(self):
        process = self.tree.start(["-t", "detect"])
        self.wait_hello("NimbraDetct")
        reply = self.agent.request("NimbraDetct", "config", key="c")
        self.assertIsNotNone(reply)
        self.assertEqual((reply["ok"], reply["value"]), (True, None), reply)
        self.assertEqual(self.agent.request("NimbraDetct", "info")["logical_name"], "detect")
        self.assertIsNone(process.poll())


class StartWithUpdateServerCase(unittest.TestCase):
    def setUp(self):
        if not os.access(SERVER, os.X_OK):
            self.skipTest(SERVER + " not built")
        self.server = Server()
        self.addCleanup(self.server.close)
        self.tree = Tree()
        self.addCleanup(self.tree.close)

    def stop(self, process):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
        return process.wait(timeout=30)


class MissingClientNameTest(StartWithUpdateServerCase):
    def test_zazo_without_c_fails_the_start_with_a_report(self):
        process = self.tree.start(["-t", "zazo"], env=report_env(self.server.port))
        report = next_report(self.server)
        self.assertIsNotNone(report, "no report")
        self.assertEqual(report["type"], "err_log")
        self.assertEqual(report["logdata"], "Channel name is absent, plugin: zazo")
        self.assertEqual(report["app_name"], "zazo")
        self.assertNotIn("mem_info", report["extra_info"])  # sent without memory figures
        self.assertNotEqual(process.wait(timeout=60), 0)

        log = self.tree.log_file("zazo")
        absent = log_lines(log, "Channel name is absent, plugin: zazo")
        self.assertEqual(len(absent), 1, read(log))
        self.assertEqual(level_of(absent[0]), "error", absent[0])
        # "Init Fail." follows, after the logger had its file.
        self.assertEqual([level_of(line) for line in log_lines(log, "Init Fail.")], ["error"])
        self.assertEqual(log_lines(log, "Ipc srv register failed."), [])
        self.assertEqual(log_lines(log, "Load plugin failed"), [], "no plugin load tried")


class OverlongClientNameTest(StartWithUpdateServerCase):
    def test_a_client_name_over_1024_characters_fails_the_ipc_start_with_a_report(self):
        process = self.tree.start(["-t", "probe", "-c", "n" * 1025],
                                  env=report_env(self.server.port))
        report = next_report(self.server)
        self.assertIsNotNone(report, "no report")
        self.assertEqual(report["logdata"], "Ipc srv register failed.")
        self.assertEqual(report["type"], "err_log")
        self.assertIn("mem_info", report["extra_info"])  # sent with memory figures
        self.assertEqual(process.wait(timeout=60), FAILED_START)

        log = self.tree.log_file("probe")
        lines = [line for line in read(log).splitlines()
                 if "Ipc srv register failed." in line or "Init Fail." in line]
        self.assertEqual([(level_of(line), line.endswith("Init Fail.")) for line in lines],
                         [("error", False), ("error", True)], read(log))
        self.assertEqual(log_lines(log, "Load plugin failed"), [], "no plugin load tried")


class VersionFileTest(StartWithUpdateServerCase):
    MESSAGE = "cur_version (10_9) not match Agent APP_VERSION (10_10)"

    def test_matching_file_passes_silently_and_other_is_reported_and_deleted(self):
        # (file content, report expected, file kept). The start goes on either way: the plugin
        # load that follows the check is tried (there is no plugin "nothere") and reported.
        cases = [(" 10_10 \n", False, True), ("10_10", False, True), ("10_9", True, False),
                 ("10_9\n", True, False)]
        for content, reported, kept in cases:
            with self.subTest(content=content):
                path = os.path.join(self.tree.bin, "cur_version")
                with open(path, "w") as f:
                    f.write(content)
                log = self.tree.log_file("nothere")
                if os.path.exists(log):
                    os.remove(log)
                process = self.tree.start(["-t", "nothere", "-c", "e2e_version"],
                                          env=report_env(self.server.port))
                first = next_report(self.server)
                self.assertIsNotNone(first)
                if reported:
                    self.assertEqual(first["logdata"], self.MESSAGE)
                    self.assertNotIn("mem_info", first["extra_info"])
                    first = next_report(self.server)
                    self.assertIsNotNone(first)
                self.assertEqual(first["logdata"], "Load plugin failed, logic name: nothere")
                self.assertTrue(wait_for(lambda: log_lines(log, "Load plugin failed")))
                self.stop(process)

                mismatch = log_lines(log, "not match Agent APP_VERSION")
                if reported:
                    self.assertEqual(len(mismatch), 1, read(log))
                    self.assertTrue(mismatch[0].endswith(self.MESSAGE), mismatch[0])
                    self.assertEqual(level_of(mismatch[0]), "warning", mismatch[0])
                else:
                    self.assertEqual(mismatch, [])
                self.assertEqual(os.path.exists(path), kept)


if __name__ == "__main__":
    unittest.main()
