"""orvane-devupdate driven over HTTP (http.client) and its stdin/stdout: reports sealed with
orvane-tool, dump uploads, files and their .md5 digests, the redirect lookup and the faults."""

import base64
import collections
import email.utils
import hashlib
import http.client
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import zlib

from orvane_env import KEY, PATIENCE, SERVER, Server, linux_built

# Linux programs: the Windows build's tests run this same server natively.
TOOL = linux_built("bin", "orvane-tool")


def seal_hex(key, text):
    """The sealed bytes of `text` as the host puts them in an envelope: hexadecimal."""
    sealed = subprocess.run([TOOL, "seal", key], input=text.encode(), capture_output=True,
                            check=True, timeout=PATIENCE).stdout
    return base64.b64decode(sealed.strip()).hex()


def envelope(inner_text, key=KEY):
    return json.dumps({"version": 1, "data": seal_hex(key, inner_text)})


class DevUpdateCase(unittest.TestCase):
    FLAGS = ()

    def setUp(self):
        for binary in (SERVER, TOOL):
            if not os.access(binary, os.X_OK):
                self.skipTest(binary + " not built")
        self.server = Server(*self.FLAGS)
        self.addCleanup(self.server.close)

    def write(self, relative, content):
        path = os.path.join(self.server.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        return path


class ReportTest(DevUpdateCase):
    def test_sealed_report_is_printed_with_members_in_order(self):
        inner = ('{"type":"err_log","app_name":"Orvane","app_version":"10_10","uuid":"u-1",'
                 '"logdata":"rule file corrupt","extra_info":{"z":1,"a":[true,null]}}')
        status, body = self.server.post("/update", envelope(inner))
        self.assertEqual((status, json.loads(body)), (200, {"code": 0}))
        event = self.server.next_event()
        self.assertEqual(event["event"], "report")
        expected = json.loads(inner, object_pairs_hook=collections.OrderedDict)
        self.assertEqual(list(event["report"].items()), list(expected.items()))
        self.assertEqual(list(event["report"]["extra_info"]), ["z", "a"])

    def test_bad_reports_are_refused_with_a_reason(self):
        sealed_object = seal_hex(KEY, '{"type":"err_log"}')
        cases = [
            # (name, body, words the reason must contain)
            ("not json", "{version:1}", "envelope is not JSON"),
            ("trailing bytes", '{"version":1,"data":"00"} x', "envelope is not JSON"),
            ("envelope array", "[1]", "not a JSON object"),
            ("no version", json.dumps({"data": sealed_object}), "no \"version\""),
            ("version 2", json.dumps({"version": 2, "data": sealed_object}), "\"version\""),
            ("no data", '{"version":1}', "no \"data\""),
            ("data number", '{"version":1,"data":12}', "not a string"),
            ("data empty", '{"version":1,"data":""}', "not hexadecimal"),
            ("odd hex", json.dumps({"version": 1, "data": sealed_object[:-1]}),
             "not hexadecimal"),
            ("non-hex digit", json.dumps({"version": 1, "data": "zz" + sealed_object[2:]}),
             "not hexadecimal"),
            ("cut seal", json.dumps({"version": 1, "data": sealed_object[:-2]}),
             "does not unseal"),
            ("changed byte", json.dumps({"version": 1, "data": (
                "0" if sealed_object[30] != "0" else "1").join(
                    [sealed_object[:30], sealed_object[31:]])}), "does not unseal"),
            ("wrong key", envelope('{"type":"err_log"}', key=KEY + " other"), "does not unseal"),
            ("inner not json", envelope("type=err_log"), "inner text is not JSON"),
            ("inner array", envelope('["err_log"]'), "inner text is not a JSON object"),
            ("inner string", envelope('"err_log"'), "inner text is not a JSON object"),
        ]
        for name, body, words in cases:
            with self.subTest(name):
                status, answer = self.server.post("/update", body)
                self.assertEqual(status, 400)
                self.assertEqual(json.loads(answer)["code"], -1)
                event = self.server.next_event()
                self.assertEqual(event["event"], "bad_report")
                self.assertIn(words, event["reason"])
        # The server goes on accepting good reports.
        self.assertEqual(self.server.post("/update", envelope('{"type":"err_log"}'))[0], 200)
        self.assertEqual(self.server.next_event()["event"], "report")

    def dump_inner(self, logfile, content):
        logdata = base64.b64encode(zlib.compress(content)).decode()
        inner = collections.OrderedDict([
            ("app_name", "Orvane"), ("client_ip", "10.0.0.1"), ("cur_version", "10_10"),
            ("type", "log"), ("file_type", "dump"), ("logfile", logfile), ("base64", 1),
            ("vm_id", ""), ("uuid", "u-2"), ("compress", "zlib"), ("logdata", logdata)])
        return inner, logdata

    def test_dump_upload_is_stored_and_not_echoed(self):
        content = os.urandom(300000) + b"\0" * 300000
        inner, logdata = self.dump_inner("Orvane_20240305.dmp", content)
        status, _ = self.server.post("/update", envelope(json.dumps(inner)))
        self.assertEqual(status, 200)
        event = self.server.next_event()
        self.assertEqual(event["event"], "report")
        self.assertEqual(event["bytes"], len(content))
        self.assertEqual(event["report"]["logdata"], len(logdata))
        self.assertEqual(list(event["report"]), list(inner))
        self.assertEqual(event["stored"],
                         os.path.join(os.path.realpath(self.server.root), "dumps",
                                      "Orvane_20240305.dmp"))
        with open(event["stored"], "rb") as f:
            self.assertEqual(f.read(), content)
        # The same name again keeps the first dump.
        self.server.post("/update", envelope(json.dumps(inner)))
        self.assertEqual(self.server.next_event()["stored"], event["stored"] + ".1")

    def test_hostile_dump_names_stay_in_the_dumps_directory(self):
        dumps = os.path.join(os.path.realpath(self.server.root), "dumps")
        cases = [("../../escape.dmp", ".._.._escape.dmp"), ("/etc/passwd", "_etc_passwd"),
                 ("..", "dump"), ("", "dump"), ("a\\b:c d.dmp", "a_b_c_d.dmp")]
        for logfile, stored_name in cases:
            with self.subTest(logfile):
                inner, _ = self.dump_inner(logfile, b"dump of " + logfile.encode())
                self.assertEqual(self.server.post("/update", envelope(json.dumps(inner)))[0], 200)
                stored = self.server.next_event()["stored"]
                self.assertEqual(os.path.dirname(stored), dumps)
                self.assertTrue(os.path.basename(stored).startswith(stored_name), stored)
        self.assertFalse(os.path.exists(os.path.join(self.server.root, "..", "escape.dmp")))

    def test_bad_dump_uploads_are_refused(self):
        good, _ = self.dump_inner("x.dmp", b"content")
        cases = [("logdata missing", {"logdata": None}, "without a string"),
                 ("logdata not base64", {"logdata": "%%%%"}, "not Base64"),
                 ("not zlib", {"logdata": base64.b64encode(b"plain bytes").decode()},
                  "does not inflate"),
                 ("other compression", {"compress": "snappy"}, "not \"zlib\"")]
        for name, change, words in cases:
            with self.subTest(name):
                inner = collections.OrderedDict(good)
                for key, value in change.items():
                    if value is None:
                        del inner[key]
                    else:
                        inner[key] = value
                self.assertEqual(self.server.post("/update", envelope(json.dumps(inner)))[0], 400)
                event = self.server.next_event()
                self.assertEqual(event["event"], "bad_report")
                self.assertIn(words, event["reason"])
        self.assertFalse(os.path.exists(os.path.join(self.server.root, "dumps", "x.dmp")))


class BodyLimitTest(DevUpdateCase):
    FLAGS = ("--max-body", "1024")

    def test_body_over_the_limit_is_refused_unread(self):
        cases = [("one byte over", 1025, 413), ("far over", 200000, 413)]
        for name, size, expected in cases:
            with self.subTest(name):
                status, _ = self.server.post("/update", b"x" * size)
                self.assertEqual(status, expected)
                event = self.server.next_event()
                self.assertEqual(event, {"event": "bad_report", "reason": "body over 1024 bytes"})
        # At the limit the body is read (and refused for what it is).
        self.assertEqual(self.server.post("/update", b"x" * 1024)[0], 400)
        self.assertIn("not JSON", self.server.next_event()["reason"])


class FilesTest(DevUpdateCase):
    def test_file_and_its_computed_md5(self):
        content = os.urandom(70000)
        self.write("download/Quellon/Rera/win32/plugin/probe.so", content)
        status, _, body = self.server.request("GET", "/download/Quellon/Rera/win32/plugin/probe.so")
        self.assertEqual((status, body), (200, content))
        status, _, digest = self.server.request(
            "GET", "/download/Quellon/Rera/win32/plugin/probe.so.md5")
        self.assertEqual((status, digest.decode()), (200, hashlib.md5(content).hexdigest()))
        self.assertFalse(os.path.exists(os.path.join(
            self.server.root, "download/Quellon/Rera/win32/plugin/probe.so.md5")))

    def test_existing_md5_file_wins(self):
        self.write("a.bin", b"abc")
        self.write("a.bin.md5", b"0123456789abcdef0123456789abcdef\n")
        status, _, digest = self.server.request("GET", "/a.bin.md5")
        self.assertEqual((status, digest), (200, b"0123456789abcdef0123456789abcdef\n"))

    def test_if_modified_since(self):
        path = self.write("rules.bin", b"rules")
        mtime = int(os.stat(path).st_mtime)
        cases = [("same date", mtime, 304), ("later date", mtime + 3600, 304),
                 ("earlier date", mtime - 1, 200)]
        for target in ("/rules.bin", "/rules.bin.md5"):
            for name, when, expected in cases:
                with self.subTest(target=target, case=name):
                    header = email.utils.formatdate(when, usegmt=True)
                    status, _, body = self.server.request(
                        "GET", target, headers={"If-Modified-Since": header})
                    self.assertEqual(status, expected)
                    self.assertEqual(body == b"", expected == 304)
        status, response, _ = self.server.request("GET", "/rules.bin")
        self.assertEqual(email.utils.parsedate_to_datetime(
            response.getheader("Last-Modified")).timestamp(), mtime)
        # An unreadable date is ignored.
        status, _, body = self.server.request("GET", "/rules.bin",
                                              headers={"If-Modified-Since": "yesterday"})
        self.assertEqual((status, body), (200, b"rules"))

    def test_paths_cannot_leave_the_root(self):
        outside = tempfile.mkdtemp(prefix="odu-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        with open(os.path.join(outside, "secret.txt"), "wb") as f:
            f.write(b"SECRET")
        # The root's parent holds a file too, reachable by ".." if that were allowed.
        shutil.copy(os.path.join(outside, "secret.txt"),
                    os.path.join(os.path.dirname(self.server.root), "odu-secret.txt"))
        self.addCleanup(os.remove, os.path.join(os.path.dirname(self.server.root),
                                                "odu-secret.txt"))
        os.symlink(os.path.join(outside, "secret.txt"), os.path.join(self.server.root, "link"))
        os.symlink(outside, os.path.join(self.server.root, "dirlink"))
        self.write("inside/ok.txt", b"ok")
        os.symlink("ok.txt", os.path.join(self.server.root, "inside", "alias"))
        cases = [
            ("parent", "/../odu-secret.txt", 403),
            ("parent below", "/inside/../../odu-secret.txt", 403),
            ("encoded parent", "/%2e%2e/odu-secret.txt", 403),
            ("dot", "/./inside/ok.txt", 403),
            ("absolute", "//etc/passwd", 403),
            ("backslash", "/inside\\ok.txt", 403),
            ("symlink out", "/link", 403),
            ("symlink out md5", "/link.md5", 403),
            ("directory symlink out", "/dirlink/secret.txt", 403),
            ("missing", "/inside/nothing.txt", 404),
            ("directory", "/inside", 404),
            ("symlink inside", "/inside/alias", 200),
        ]
        for name, path, expected in cases:
            with self.subTest(name):
                status, _, body = self.server.request("GET", path)
                self.assertEqual(status, expected)
                self.assertNotIn(b"SECRET", body)
                if expected == 200:
                    self.assertEqual(body, b"ok")


class RedirectTest(DevUpdateCase):
    PLUGIN = "download/Quellon/Rera/win32/plugin/"
    SUPPORT = "download/Quellon/Rera/win32/third_party/"

    def lookup(self, paths):
        status, body = self.server.post("/file_policy/zazo_files",
                                        json.dumps({"uuid": "u-3", "filePaths": paths}))
        return status, json.loads(body), self.server.next_event()

    def test_answers_the_files_present(self):
        files = {self.PLUGIN + "zazo.so": b"main", self.PLUGIN + "scan.so": b"plugin",
                 self.SUPPORT + "libz.so": b"support"}
        for path, content in files.items():
            self.write(path, content)
        cases = [
            ("all present", list(files), list(files)),
            ("one missing", [self.PLUGIN + "zazo.so", self.PLUGIN + "gone.so",
                             self.SUPPORT + "libz.so"],
             [self.PLUGIN + "zazo.so", self.SUPPORT + "libz.so"]),
            ("escape left out", ["../" + self.PLUGIN + "zazo.so", self.PLUGIN + "scan.so"],
             [self.PLUGIN + "scan.so"]),
            ("none present", [self.PLUGIN + "gone.so"], []),
        ]
        for name, requested, answered in cases:
            with self.subTest(name):
                status, answer, event = self.lookup(requested)
                self.assertEqual(status, 200)
                self.assertEqual(answer["code"], 1)
                self.assertEqual(answer["data"], [
                    {"redirectPath": "/" + p, "md5": hashlib.md5(files[p]).hexdigest()}
                    for p in answered])
                self.assertEqual(event["event"], "redirect")
                self.assertEqual(event["request"]["filePaths"], requested)
                self.assertEqual(event["found"], len(answered))
        # Each redirect path serves the file it names.
        status, _, body = self.server.request("GET", "/" + self.PLUGIN + "zazo.so")
        self.assertEqual((status, body), (200, b"main"))

    def test_bad_lookups(self):
        cases = [("not json", "uuid=1"), ("array", "[]"), ("no filePaths", '{"uuid":"u"}'),
                 ("filePaths not array", '{"uuid":"u","filePaths":"a"}')]
        for name, body in cases:
            with self.subTest(name):
                status, answer = self.server.post("/file_policy/zazo_files", body)
                self.assertEqual((status, json.loads(answer)["code"]), (400, 0))
                self.assertEqual(self.server.next_event()["event"], "bad_redirect")


class FaultTest(DevUpdateCase):
    def setUp(self):
        super().setUp()
        self.write("file.txt", b"the file")

    def test_delay_then_ordinary_answer(self):
        self.assertEqual(self.server.set_faults(delay_ms=400)["delay_ms"], 400)
        started = time.monotonic()
        status, _, body = self.server.request("GET", "/file.txt")
        # The server sleeps before it answers: the answer cannot come sooner.
        self.assertGreaterEqual(time.monotonic() - started, 0.4)
        self.assertEqual((status, body), (200, b"the file"))

    def test_fixed_status(self):
        self.server.set_faults(status=503)
        for method, path, body in [("GET", "/file.txt", None),
                                   ("POST", "/update", envelope('{"type":"err_log"}')),
                                   ("POST", "/file_policy/zazo_files", '{"filePaths":[]}')]:
            with self.subTest(path):
                status, _, _ = self.server.request(method, path, body)
                self.assertEqual(status, 503)
                event = self.server.next_event()
                self.assertEqual((event["event"], event["path"], event["status"]),
                                 ("faulted", path, 503))

    def test_garbage_body(self):
        self.server.set_faults(garbage=True)
        status, _, body = self.server.request("POST", "/update", envelope('{"type":"x"}'))
        self.assertEqual(status, 200)
        with self.assertRaises(ValueError):
            json.loads(body)
        self.assertEqual(self.server.next_event()["event"], "faulted")

    def test_close_mid_body(self):
        self.server.set_faults(close_mid_body=True)
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=PATIENCE)
        self.addCleanup(connection.close)
        connection.request("GET", "/file.txt")
        response = connection.getresponse()
        declared = int(response.getheader("Content-Length"))
        with self.assertRaises(http.client.IncompleteRead) as raised:
            response.read()
        self.assertLess(len(raised.exception.partial), declared)

    def test_clear_and_bad_fault_commands(self):
        self.server.set_faults(status=500, garbage=True, delay_ms=1)
        self.assertEqual(self.server.set_faults(clear=True),
                         {"delay_ms": 0, "status": 0, "garbage": False, "close_mid_body": False})
        self.assertEqual(self.server.request("GET", "/file.txt")[0], 200)
        cases = [{"status": 99}, {"status": "503"}, {"delay_ms": -1}, {"garbage": 1},
                 {"unknown": True}]
        for fault in cases:
            with self.subTest(fault):
                self.server.command(cmd="fault", **fault)
                self.assertEqual(self.server.next_event()["event"], "error")
        # A refused command changed nothing.
        self.assertEqual(self.server.request("GET", "/file.txt")[0], 200)

    def test_flags_set_faults_from_the_start(self):
        server = Server("--fault-status", "502")
        self.addCleanup(server.close)
        self.assertEqual(server.request("GET", "/anything")[0], 502)


class LifecycleTest(unittest.TestCase):
    def test_ends_on_eof_and_on_sigterm(self):
        if not os.access(SERVER, os.X_OK):
            self.skipTest(SERVER + " not built")
        for how in ("eof", "sigterm"):
            with self.subTest(how):
                server = Server()
                self.addCleanup(server.close)
                if how == "eof":
                    server.proc.stdin.close()
                else:
                    server.proc.terminate()
                self.assertEqual(server.next_event(), {"event": "stopped"})
                self.assertEqual(server.proc.wait(PATIENCE), 0)


if __name__ == "__main__":
    unittest.main()
