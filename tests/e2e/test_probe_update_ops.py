"""The probe's operations on the update-server services (exception reports, HTTP), driven over
IPC through orvane-devagent: their argument checks, and the "no <service>" answer when the
host has not registered the service. What the services themselves do is checked where they
are registered, against orvane-devupdate."""
import unittest

from orvane_env import ConnectedProbeCase

REPORT = "exception_report_service"
HTTP = "http_service"
URL = "http://127.0.0.1:9/nothing"  # never contacted by these tests: see below


class ProbeUpdateOpsTest(ConnectedProbeCase):
    CLIENT = "e2e_update_ops"

    def test_arguments_are_checked_before_the_service_is_asked(self):
        cases = [
            ("report_error", {}, 'missing "logdata"'),
            ("report_error", {"logdata": 1}, 'not a string: "logdata"'),
            ("report_error", {"logdata": "x", "with_mem_info": "yes"},
             'not a boolean: "with_mem_info"'),
            ("report_error", {"logdata": "x", "extra_json": {}}, 'not a string: "extra_json"'),
            ("report_kill", {"kill_reason": 1}, 'missing "kill_info"'),
            ("report_kill", {"kill_info": "cpu"}, 'missing "kill_reason"'),
            ("report_kill", {"kill_info": "cpu", "kill_reason": 1.5},
             'not an integer: "kill_reason"'),
            ("report_kill", {"kill_info": "cpu", "kill_reason": 2**31}, "out of range"),
            ("set_extra_info", {}, 'missing "text"'),
            ("http_get", {}, 'missing "url"'),
            ("http_get", {"url": URL, "timeout_ms": 0}, "out of range"),
            ("http_get", {"url": URL, "flag_a": 1}, 'not a boolean: "flag_a"'),
            ("http_post", {"url": URL}, 'missing "body"'),
            ("download", {"url": URL}, 'missing "path"'),
            ("download", {"url": URL, "path": "/tmp/x", "option": 256}, "out of range"),
            ("download_if_changed", {"path": "/tmp/x"}, 'missing "url"'),
            ("naked_download", {"url": URL, "path": "/tmp/x", "md5": ""}, 'missing "port"'),
            ("naked_download", {"url": URL, "path": "/tmp/x", "port": 80}, 'missing "md5"'),
            ("redirect", {}, 'missing "main"'),
            ("redirect", {"main": "zazo.so", "plugins": ["a", ""]}, "non-empty strings"),
            ("redirect", {"main": "zazo.so", "support": "a"}, 'not an array: "support"'),
            ("download_redirect", {"path": "/tmp/x"}, 'missing "info"'),
            ("download_redirect", {"path": "/tmp/x", "info": []}, 'not an object: "info"'),
            ("download_redirect", {"path": "/tmp/x", "info": {"proxyPort": "80"}},
             'not an integer: "proxyPort"'),
            ("download_redirect", {"path": "/tmp/x", "info": {}, "check_local": 1},
             'not a boolean: "check_local"'),
        ]
        for op, args, words in cases:
            with self.subTest(op=op, args=args):
                reply = self.request(op, **args)
                self.assertIs(reply["ok"], False, reply)
                self.assertIn(words, reply["error"])
                self.assertNotIn("http_code", reply)
        self.assertIsNone(self.process.poll())

    def assert_service_absent_everywhere(self, service, probe_op, calls):
        """`probe_op` asks the service without touching the network; when it finds the
        service missing, every call must answer the same way."""
        first = self.request(probe_op, **({"text": "t"} if probe_op == "set_extra_info" else {}))
        if first.get("error") != "no " + service:
            self.skipTest(service + " is registered in this build")
        for op, args in calls:
            with self.subTest(op=op):
                reply = self.request(op, **args)
                self.assertEqual((reply["ok"], reply["error"], reply["op"]),
                                 (False, "no " + service, op))
                self.assertNotIn("http_code", reply)

    def test_absent_report_service(self):
        self.assert_service_absent_everywhere(REPORT, "set_extra_info", [
            ("report_error", {"logdata": "x", "with_mem_info": True, "extra_json": "{}"}),
            ("report_kill", {"kill_info": "cpu 99", "kill_reason": 1, "trace_back": "t"}),
            ("set_extra_info", {"text": "build 42"}),
        ])

    def test_absent_http_service(self):
        self.assert_service_absent_everywhere(HTTP, "download_records", [
            ("http_get", {"url": URL}),
            ("http_post", {"url": URL, "body": "{}"}),
            ("download", {"url": URL, "path": "/nonexistent/x"}),
            ("download_if_changed", {"url": URL, "path": "/nonexistent/x"}),
            ("naked_download", {"url": URL, "path": "/nonexistent/x", "port": 9, "md5": "0"}),
            ("redirect", {"main": "zazo.so", "plugins": ["scan.so"], "support": ["libz.so"]}),
            ("download_redirect", {"path": "/nonexistent/x", "info": {"name": "zazo.so"}}),
            ("download_records", {}),
        ])


if __name__ == "__main__":
    unittest.main()
