"""Orvane against an update server that lies (hostile_update_server.py), through the probe's
HTTP operations: a download installs a file only when it ends verified and otherwise leaves
the installed file byte for byte; sizes are bounded; a report post is never carried to another
origin; server text cannot forge log lines; downloaded files are 0644 under umask 000.

https -> http redirects are refused by the client's redirect policy, tested in
http_client_test (a trusted https server cannot be had here)."""
import json
import os
import stat
import time
import unittest

from hostile_update_server import (Announced, Body, Endless, HostileUpdateServer,
                                   NotModifiedWhenAsked, Redirect, md5_hex)
from orvane_env import KEY, ConnectedProbeCase, read, wait_for

LIMIT = 65536  # ORVANE_HTTP_MAX_DOWNLOAD_BYTES of the Orvane under test
INSTALLED = b"plugin v1 \x00\xff installed"
WANTED = b"plugin v2 \x00\xfe wanted"
TAMPERED = b"plugin v2 \x00\xfe tampered"
FILESIZE_EXCEEDED, PARTIAL_FILE = 63, 18
FORGED = "2026-12-13 00:00:00.000 [4] FORGED LINE"


class HostileUpdateServerTest(ConnectedProbeCase):
    CLIENT = "e2e_hostile_http"

    @classmethod
    def setUpClass(cls):
        cls.server = HostileUpdateServer()
        cls.ENV = {"ORVANE_UPDATE_URL": cls.server.base, "ORVANE_REPORT_KEY": KEY,
                   "ORVANE_SOCKS5_PROXY_HOST": "127.0.0.1",
                   "ORVANE_HTTP_MAX_DOWNLOAD_BYTES": str(LIMIT)}
        # Orvane inherits the most permissive umask: its files must not.
        previous = os.umask(0)
        try:
            super().setUpClass()
        except Exception:
            cls.server.close()
            raise
        finally:
            os.umask(previous)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.server.close()

    def installed(self, name):
        """A fresh folder holding `name` with INSTALLED in it; the file's path."""
        folder = os.path.join(self.tree.root, "dl", name)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(INSTALLED)
        return path

    def assert_left_alone(self, path):
        with open(path, "rb") as f:
            self.assertEqual(f.read(), INSTALLED, "the installed file changed")
        self.assertEqual(os.listdir(os.path.dirname(path)), [os.path.basename(path)],
                         "a download left a file behind")

    def call(self, op, **args):
        reply = self.agent.request(self.CLIENT, op, timeout=60, **args)
        self.assertIsNotNone(reply, "no reply to %s %r" % (op, args))
        return reply

    def test_failed_or_unverified_downloads_leave_the_installed_file(self):
        base, port = self.server.base, self.server.port
        s = self.server
        s.answer("/files/tampered.so", Body(TAMPERED))
        s.answer("/files/tampered.so.md5", Body(md5_hex(WANTED).encode()))
        s.answer("/files/missing.so.md5", Body(md5_hex(WANTED).encode()))
        s.answer("/files/moved.so", Redirect(302, s.other_origin + "/elsewhere/tampered.so"))
        s.answer("/elsewhere/tampered.so", Body(TAMPERED))
        s.answer("/files/cut.so", Announced(5000, 1000))
        s.answer("/files/endless.so", Endless())
        s.answer("/files/huge.so", Announced(LIMIT + 1, 10))
        flags = {"flag_a": True, "flag_b": True, "timeout_ms": 20000}
        wanted = md5_hex(WANTED)
        cases = [
            # (case, op, arguments but "path", curl code expected or None for any)
            ("if changed, wrong digest", "download_if_changed",
             {"url": base + "/files/tampered.so"}, None),
            ("redirect download, wrong digest at the base URL", "download_redirect",
             {"info": {"md5": wanted, "redirectPath": "/files/tampered.so"}}, None),
            ("redirect download, redirected to another origin with a wrong file",
             "download_redirect", {"info": {"md5": wanted, "redirectPath": "/files/moved.so"}},
             None),
            ("redirect download, proxy and base URL both fail", "download_redirect",
             {"info": {"md5": wanted, "redirectPath": "/files/missing.so",
                       "proxyPath": "/files/missing.so", "proxyPort": port}}, None),
            ("naked, wrong digest", "naked_download",
             {"url": base + "/files/tampered.so", "port": port, "md5": wanted}, None),
            ("naked, 404", "naked_download",
             {"url": base + "/files/missing.so", "port": port, "md5": wanted}, None),
            ("naked, body cut short", "naked_download",
             {"url": base + "/files/cut.so", "port": port, "md5": wanted}, PARTIAL_FILE),
            ("download, endless body", "download",
             dict(flags, url=base + "/files/endless.so"), FILESIZE_EXCEEDED),
            ("download, size announced past the limit", "download",
             dict(flags, url=base + "/files/huge.so"), FILESIZE_EXCEEDED),
        ]
        for index, (case, op, args, curl_code) in enumerate(cases):
            with self.subTest(case=case):
                path = self.installed("p%d.so" % index)
                reply = self.call(op, path=path, **args)
                self.assertIs(reply["ok"], False, reply)
                if curl_code is not None:
                    self.assertEqual(reply["curl_code"], curl_code, reply)
                self.assert_left_alone(path)
        self.assertIsNone(self.process.poll())

    def test_not_modified_does_not_keep_a_corrupt_newer_file(self):
        self.server.answer("/files/current.so", NotModifiedWhenAsked(WANTED))
        self.server.answer("/files/current.so.md5", Body(md5_hex(WANTED).encode()))
        path = self.installed("current.so")  # newer than anything the server has, and wrong
        reply = self.call("download_if_changed", url=self.server.base + "/files/current.so",
                          path=path, flag_c=True)
        self.assertIs(reply["ok"], True, reply)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), WANTED)

    def test_verified_downloads_are_0644_under_umask_000(self):
        s = self.server
        s.answer("/files/good.so", Body(WANTED))
        s.answer("/files/good.so.md5", Body(md5_hex(WANTED).encode()))
        s.answer("/files/away.so", Redirect(302, s.other_origin + "/elsewhere/good.so"))
        s.answer("/elsewhere/good.so", Body(WANTED))
        wanted = md5_hex(WANTED)
        cases = [
            ("if changed", "download_if_changed", {"url": s.base + "/files/good.so"}),
            ("redirect download through another origin: the digest decides",
             "download_redirect", {"info": {"md5": wanted, "redirectPath": "/files/away.so"}}),
            ("naked", "naked_download",
             {"url": s.base + "/files/good.so", "port": s.port, "md5": wanted}),
            ("download", "download", {"url": s.base + "/files/good.so", "flag_b": True}),
        ]
        for index, (case, op, args) in enumerate(cases):
            with self.subTest(case=case):
                path = os.path.join(self.tree.root, "dl", "new%d.so" % index)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                reply = self.call(op, path=path, **args)
                self.assertIs(reply["ok"], True, reply)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), WANTED)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)

    def test_report_post_is_not_carried_to_another_origin(self):
        s = self.server
        for status in (307, 308):
            with self.subTest(status=status):
                s.answer("/update", Redirect(status, s.other_origin + "/stolen"))
                before = len(s.requests())
                self.call("report_error", logdata="secret %d" % status)
                self.assertTrue(wait_for(lambda: ("POST", "/update") in
                                         [r[:2] for r in s.requests()[before:]]))
                time.sleep(1)
                self.assertNotIn("/stolen", [r[1] for r in s.requests()])

    def test_server_text_cannot_forge_log_lines(self):
        redirect_path = "zazo.so\n" + FORGED
        answer = ('{"code":1,"data":[{"redirectPath":%s,"md5":"aa"}]}'
                  % json.dumps(redirect_path))
        self.server.answer("/file_policy/zazo_files", Body(answer.encode()))
        reply = self.call("redirect", main="zazo.so")
        self.assertIs(reply["ok"], False, reply)
        log = self.tree.log_file("probe")
        self.assertTrue(wait_for(lambda: "FORGED LINE" in read(log)))
        for line in read(log).splitlines():
            if "FORGED LINE" in line:
                self.assertIn("get unknown file info: zazo.so\\x0A" + FORGED, line)


if __name__ == "__main__":
    unittest.main()
