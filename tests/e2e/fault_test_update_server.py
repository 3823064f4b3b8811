"""Fault: the update server absent, answering past the time limit, answering garbage, closing
mid-body. Every HTTP call of the probe ends (its reply arrives) with the service's result
filled: a failed call carries the client's code and the HTTP status it saw, a call that
succeeded on a garbage answer carries the body as it came (base64 when it is not UTF-8)."""
import base64
import os
import socket
import unittest

from orvane_env import SERVER, UpdateServerCase

TIME_LIMIT_MS = 1000
COULD_NOT_CONNECT, TIMED_OUT, PARTIAL_FILE = 7, 28, 18


def closed_port():
    """A loopback port nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(os.access(SERVER, os.X_OK), "orvane-devupdate not built")
class UpdateServerFaultTest(UpdateServerCase):
    CLIENT = "fault_http"

    @classmethod
    def prepare_server(cls, server):
        os.makedirs(os.path.join(server.root, "files"), exist_ok=True)
        with open(os.path.join(server.root, "files", "f.bin"), "wb") as f:
            f.write(b"z" * 65536)

    def calls(self, port, case):
        """(op, arguments) for every HTTP operation against `port`; fresh local paths."""
        url = "http://127.0.0.1:%d/files/f.bin" % port
        local = os.path.join(self.tree.root, "dl-" + case)
        return [
            ("http_get", {"url": url}),
            ("http_post", {"url": url, "body": "{}"}),
            ("download", {"url": url, "path": local + "-a"}),
            ("download_if_changed", {"url": url, "path": local + "-b"}),
        ]

    def call(self, op, args):
        reply = self.agent.request(self.CLIENT, op, timeout=60, timeout_ms=TIME_LIMIT_MS,
                                   **args)
        self.assertIsNotNone(reply, "no reply to %s %r: the call hung" % (op, args))
        return reply

    def test_failing_calls_end_with_the_result_filled(self):
        cases = [
            # (case, faults or None for an absent server, curl code, HTTP status)
            ("absent", None, COULD_NOT_CONNECT, 0),
            ("slow", {"delay_ms": 5 * TIME_LIMIT_MS}, TIMED_OUT, 0),
            ("mid_body", {"close_mid_body": True}, PARTIAL_FILE, 200),
        ]
        for case, faults, curl_code, http_code in cases:
            self.set_faults(clear=True)
            if faults:
                self.set_faults(**faults)
            port = closed_port() if faults is None else self.server.port
            for op, args in self.calls(port, case):
                with self.subTest(case=case, op=op):
                    reply = self.call(op, args)
                    self.assertIs(reply["ok"], False, reply)
                    self.assertEqual((reply["curl_code"], reply["http_code"]),
                                     (curl_code, http_code), reply)
                    self.assertFalse(os.path.exists(args.get("path", "/nonexistent")) and
                                     os.path.getsize(args["path"]) == 65536,
                                     "a failed download left a complete file")
        self.set_faults(clear=True)
        self.assertTrue(self.request("echo")["ok"])

    def test_garbage_answers_come_back_as_they_came(self):
        self.set_faults(clear=True)
        self.set_faults(garbage=True)
        for op, args in self.calls(self.server.port, "garbage"):
            with self.subTest(op=op):
                reply = self.call(op, args)
                self.assertIs(reply["ok"], True, reply)
                if op.startswith("http_"):
                    body = base64.b64decode(reply["body_base64"])
                    self.assertRaises(UnicodeDecodeError, body.decode, "utf-8")
        # The redirect lookup cannot use a garbage answer: it fails and says so.
        reply = self.call("redirect", {"main": "zazo.dll"})
        self.assertIs(reply["ok"], False, reply)
        self.set_faults(clear=True)


if __name__ == "__main__":
    unittest.main()
