"""Reports and HTTP requests from a running Orvane to orvane-devupdate: the probe's error-log
and kill reports unsealed with their members in order, the start's own failure reports (texts
that are not UTF-8 arrive as UTF-8), the spool that keeps a report while the server is away
and delivers it exactly once at the next start (a report the server refuses is dropped, a link
in the spool is never followed), and the probe's HTTP operations against the server, its
faults included."""

import os
import queue
import unittest

from orvane_env import (KEY, SERVER, Agent, Server, Tree, UpdateServerCase, next_report, read,
                        report_env, start_connected, wait_for)

ERROR_LOG_MEMBERS = ["type", "app_name", "app_version", "plugin_version", "identity_ip", "uuid",
                     "logdata", "extra_info"]
KILL_MEMBERS = ["client_name", "client_ip", "client_version", "plugin_version", "kill_reason",
                "kill_info", "type", "trace_back", "extra_info", "uuid"]


def no_more_reports(server, seconds):
    """True when no event arrives within `seconds`."""
    try:
        event = server.events.get(timeout=seconds)
    except queue.Empty:
        return True
    return event is None


class ProbeReportTest(UpdateServerCase):
    """The probe asks the report service; the development update server unseals."""

    CLIENT = "e2e_reports"

    def test_error_log_report_arrives_unsealed_with_members_in_order(self):
        reply = self.request("report_error", logdata="rule file corrupt", with_mem_info=True,
                             extra_json='{"file":"rules.bin","n":[1,2]}')
        self.assertTrue(reply["ok"], reply)
        report = next_report(self.server)
        self.assertEqual(list(report), ERROR_LOG_MEMBERS)
        self.assertEqual(report["type"], "err_log")
        self.assertEqual(report["app_name"], "probe")  # the run mode names the reports
        self.assertEqual(report["app_version"], "10_10")
        self.assertEqual(report["logdata"], "rule file corrupt")
        self.assertEqual(list(report["extra_info"]), ["file", "n", "mem_enough", "mem_info"])
        self.assertEqual(report["extra_info"]["n"], [1, 2])
        self.assertIn(report["extra_info"]["mem_enough"], (0, 1))
        self.assertTrue(report["extra_info"]["mem_info"].startswith("nPhyTotal: "))

    def test_kill_report_carries_the_provider_text(self):
        self.assertTrue(self.request("set_extra_info", text="plugin state 7")["ok"])
        reply = self.request("report_kill", kill_info="cpu 97%", kill_reason=1,
                             trace_back="frame 0")
        self.assertTrue(reply["ok"], reply)
        report = next_report(self.server)
        self.assertEqual(list(report), KILL_MEMBERS)
        self.assertEqual((report["type"], report["kill_reason"], report["kill_info"],
                          report["trace_back"], report["extra_info"], report["client_name"]),
                         ("killself", 1, "cpu 97%", "frame 0", "plugin state 7", "probe"))


class ProbeHttpTest(UpdateServerCase):
    """The probe's HTTP operations, through the HTTP service and the agent-common client."""

    CLIENT = "e2e_http"

    def setUp(self):
        super().setUp()
        self.set_faults(clear=True)

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.server.port, path)

    def put(self, relative, content):
        path = os.path.join(self.server.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)

    def test_get_download_and_records(self):
        self.put("files/a.txt", b"alpha")
        reply = self.request("http_get", url=self.url("files/a.txt"))
        self.assertEqual((reply["ok"], reply.get("body")), (True, "alpha"), reply)

        local = os.path.join(self.tree.root, "a.copy")
        reply = self.request("download_if_changed", url=self.url("files/a.txt"), path=local)
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(read(local), "alpha")

        records = self.request("download_records")
        self.assertTrue(records["ok"], records)
        self.assertIn(self.url("files/a.txt"), records["records"])
        self.assertEqual(records["records"][self.url("files/a.txt")]["http_code"], 200)

    def test_redirect_lookup_and_redirect_download(self):
        base = "download/Quellon/Rera/win32"
        self.put(base + "/plugin/zazo.dll", b"main module")
        self.put(base + "/third_party/lib.dll", b"support library")
        reply = self.request("redirect", main="zazo.dll", support=["lib.dll"])
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["main"]["redirectPath"], "/" + base + "/plugin/zazo.dll")
        self.assertEqual(len(reply["main"]["md5"]), 32)

        local = os.path.join(self.tree.root, "zazo.dll")
        reply = self.request("download_redirect", path=local, info=reply["support"][0])
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(read(local), "support library")

        missing = self.request("redirect", main="zazo.dll", plugins=["absent.dll"])
        self.assertFalse(missing["ok"], missing)  # incomplete answer

    def test_faults_end_within_the_time_limit_and_fill_the_result(self):
        self.put("files/b.txt", b"x" * 4096)
        cases = [
            # (faults, expected curl_code): 28 time-out, 18 partial file
            ({"delay_ms": 5000}, 28),
            ({"close_mid_body": True}, 18),
        ]
        for faults, curl_code in cases:
            with self.subTest(faults=faults):
                self.set_faults(clear=True)
                self.set_faults(**faults)
                reply = self.request("http_get", url=self.url("files/b.txt"), timeout_ms=1000)
                self.assertFalse(reply["ok"], reply)
                self.assertEqual(reply["curl_code"], curl_code, reply)
        self.set_faults(clear=True)
        self.set_faults(status=503)
        reply = self.request("http_get", url=self.url("files/b.txt"), flag_b=True)
        self.assertEqual((reply["ok"], reply["http_code"]), (False, 503), reply)


class StartReportTest(unittest.TestCase):
    """Failures of the start are reported to the update server, in the order they happen."""

    def setUp(self):
        if not os.access(SERVER, os.X_OK):
            self.skipTest(SERVER + " not built")
        self.server = Server()
        self.addCleanup(self.server.close)
        self.tree = Tree()
        self.addCleanup(self.tree.close)

    def test_version_mismatch_and_missing_plugin_are_reported(self):
        with open(os.path.join(self.tree.bin, "cur_version"), "w") as f:
            f.write("10_9\n")
        process = self.tree.start(["-t", "nothere", "-c", "e2e_start"],
                                  env=report_env(self.server.port))
        version = next_report(self.server)
        self.assertEqual(version["logdata"], "cur_version (10_9) not match Agent APP_VERSION (10_10)")
        self.assertNotIn("mem_info", version["extra_info"])  # sent without memory figures
        plugin = next_report(self.server)
        self.assertEqual(plugin["logdata"], "Load plugin failed, logic name: nothere")
        self.assertEqual(plugin["app_name"], "nothere")
        self.assertIn("mem_enough", plugin["extra_info"])
        self.assertEqual(process.wait(timeout=60), 1)  # after the 5 s pause
        self.assertFalse(os.path.exists(os.path.join(self.tree.bin, "cur_version")))

    def test_a_stray_byte_in_the_version_file_arrives_as_utf8(self):
        # A server reads reports as UTF-8 JSON: the byte that is not UTF-8 becomes U+FFFD.
        with open(os.path.join(self.tree.bin, "cur_version"), "wb") as f:
            f.write(b"10_9\xe9\n")
        process = self.tree.start(["-t", "nothere", "-c", "e2e_start"],
                                  env=report_env(self.server.port))
        version = next_report(self.server)
        self.assertIsNotNone(version)
        self.assertEqual(version["logdata"],
                         "cur_version (10_9\ufffd) not match Agent APP_VERSION (10_10)")
        self.assertEqual(process.wait(timeout=60), 1)


class SpoolTest(unittest.TestCase):
    """A report the server could not take waits in the spool for the next start."""

    CLIENT = "e2e_spool"

    def setUp(self):
        if not os.access(SERVER, os.X_OK):
            self.skipTest(SERVER + " not built")
        self.tree = Tree()
        self.addCleanup(self.tree.close)
        self.agent = Agent(self.tree)
        self.addCleanup(self.agent.close)
        self.spool = os.path.join(self.tree.bin, "data", "report_spool")

    def spooled(self):
        try:
            return sorted(n for n in os.listdir(self.spool) if n.endswith(".report"))
        except OSError:
            return []

    def away_port(self):
        """A port nothing listens on: a server that was started and stopped again."""
        away = Server()
        port = away.port
        away.close()
        return port

    def spool_one(self, port, key, logdata):
        """Runs the probe once while the server is away and takes the one report it spooled
        out of the spool: its bytes."""
        env = {"ORVANE_UPDATE_URL": "http://127.0.0.1:%d" % port, "ORVANE_REPORT_KEY": key}
        process, _ = start_connected(self.tree, self.agent, self.CLIENT, env=env)
        reply = self.agent.request(self.CLIENT, "report_error", logdata=logdata)
        self.assertIsNotNone(reply)
        self.assertFalse(reply["ok"], reply)
        process.terminate()
        process.wait(timeout=30)
        names = self.spooled()
        self.assertEqual(len(names), 1, read(self.tree.log_file("probe")))
        path = os.path.join(self.spool, names[0])
        with open(path, "rb") as f:
            body = f.read()
        os.remove(path)
        return body

    def put_spooled(self, sequence, body):
        with open(os.path.join(self.spool, "%010d.report" % sequence), "wb") as f:
            f.write(body)

    def test_a_refused_spooled_report_is_dropped_and_the_next_one_delivered(self):
        port = self.away_port()
        refused = self.spool_one(port, "a key the server does not use", "sealed under a wrong key")
        valid = self.spool_one(port, KEY, "sealed under the server's key")
        server = Server("--port", str(port))
        self.addCleanup(server.close)
        env = report_env(port)
        for name, order in (("refused first", (refused, valid)), ("valid first", (valid, refused))):
            with self.subTest(name):
                for sequence, body in enumerate(order, 1):
                    self.put_spooled(sequence, body)
                process, _ = start_connected(self.tree, self.agent, self.CLIENT, env=env)
                kinds = []
                report = None
                while len(kinds) < 2:
                    event = server.events.get(timeout=30)
                    self.assertIsNotNone(event)
                    kinds.append(event["event"])
                    if event["event"] == "report":
                        report = event["report"]
                self.assertEqual(sorted(kinds), ["bad_report", "report"])
                self.assertEqual(report["logdata"], "sealed under the server's key")
                self.assertTrue(wait_for(lambda: not self.spooled()), self.spooled())
                self.assertTrue(no_more_reports(server, 2))  # the refused one is not re-posted
                process.terminate()
                process.wait(timeout=30)
                self.assertIn("was refused by the server (http_code: 400), removed",
                              read(self.tree.log_file("probe")))

    @unittest.skipIf(os.name == "nt", "symbolic links need privileges on Windows")
    def test_a_link_in_the_spool_is_removed_and_its_target_never_posted(self):
        port = self.away_port()
        body = self.spool_one(port, KEY, "behind a link")
        # A file the process can read, sealed and shaped as a report: only the link check
        # keeps it from being posted.
        target = os.path.join(self.tree.root, "outside.report")
        with open(target, "wb") as f:
            f.write(body)
        link = os.path.join(self.spool, "0000000001.report")
        os.symlink(target, link)
        server = Server("--port", str(port))
        self.addCleanup(server.close)
        process, _ = start_connected(self.tree, self.agent, self.CLIENT, env=report_env(port))
        self.assertTrue(wait_for(lambda: not os.path.lexists(link)))
        self.assertTrue(no_more_reports(server, 3))
        process.terminate()
        process.wait(timeout=30)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), body)
        self.assertIn(link + " is not a regular file, removed", read(self.tree.log_file("probe")))

    def test_report_made_while_the_server_is_away_is_delivered_once_at_the_next_start(self):
        # A port nothing listens on: a server that was started and stopped again.
        away = Server()
        port = away.port
        away.close()

        env = report_env(port)
        first, _ = start_connected(self.tree, self.agent, self.CLIENT, env=env)
        reply = self.agent.request(self.CLIENT, "report_error", logdata="made while away")
        self.assertIsNotNone(reply)
        self.assertFalse(reply["ok"], reply)
        self.assertEqual(len(self.spooled()), 1, read(self.tree.log_file("probe")))
        first.terminate()
        first.wait(timeout=30)

        server = Server("--port", str(port))
        self.addCleanup(server.close)
        second, _ = start_connected(self.tree, self.agent, self.CLIENT, env=env)
        report = next_report(server)
        self.assertEqual(report["logdata"], "made while away")
        self.assertTrue(wait_for(lambda: not self.spooled()), self.spooled())
        second.terminate()
        second.wait(timeout=30)

        # A third start finds nothing left to deliver.
        third, _ = start_connected(self.tree, self.agent, self.CLIENT, env=env)
        self.assertTrue(no_more_reports(server, 3))
        third.terminate()
        third.wait(timeout=30)


if __name__ == "__main__":
    unittest.main()
