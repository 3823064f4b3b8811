"""orvane-devagent driven over its stdin/stdout, with a small client written from
docs/ipc-protocol.md alone (frames: 4-byte little-endian payload length, 1 kind byte)."""

import json
import os
import queue
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import unittest

BUILD_DIR = os.environ.get(
    "ORVANE_BUILD_DIR",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "dev"))
AGENT = os.path.join(BUILD_DIR, "bin", "orvane-devagent")
SERVER_NAME = "Corvex-<Guid(3F6B1C9E-2D47-4A85-B1E0-7C94D2A6E513)>"
HELLO, DATA, REG = 1, 2, 3
MAX_PAYLOAD = 16 * 1024 * 1024
PATIENCE = 20  # seconds; a guard against hangs, not a speed requirement


def socket_file_name(server_name):
    """The documented mapping from a server name to its socket file name."""
    safe = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-")
    escaped = "".join(chr(b) if b in safe else "%%%02X" % b for b in server_name.encode())
    if len(escaped) > 64:
        h = 0xcbf29ce484222325
        for b in server_name.encode():
            h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
        escaped = escaped[:40] + "~%016x" % h
    return escaped + ".sock"


def frame(kind, payload):
    return struct.pack("<IB", len(payload), kind) + payload


class Client:
    def __init__(self, path, name=None):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(PATIENCE)
        try:
            self.sock.connect(path)
        except OSError:
            self.sock.close()
            raise
        if name is not None:
            self.send(HELLO, name.encode())

    def send(self, kind, payload):
        self.sock.sendall(frame(kind, payload))

    def _read_exactly(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def read_frame(self):
        header = self._read_exactly(5)
        if header is None:
            return None
        size, kind = struct.unpack("<IB", header)
        return kind, self._read_exactly(size)

    def closed_by_peer(self):
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


class DevAgentTest(unittest.TestCase):
    def setUp(self):
        if not os.access(AGENT, os.X_OK):
            self.skipTest("orvane-devagent not built at " + AGENT)
        self.tmp = tempfile.TemporaryDirectory(prefix="oda-")
        self.dir = os.path.join(self.tmp.name, "ipc")  # missing: the agent creates it
        self.agent = subprocess.Popen([AGENT, "--dir", self.dir], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE)
        self.events = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        listening = self.next_event()
        self.assertEqual(listening["event"], "listening")
        self.path = listening["path"]
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        if self.agent.poll() is None:
            self.agent.stdin.close()
            self.agent.wait(PATIENCE)
        self.agent.stdout.close()
        self.tmp.cleanup()

    def _pump(self):
        for line in self.agent.stdout:
            self.events.put(json.loads(line))
        self.events.put(None)

    def next_event(self):
        return self.events.get(timeout=PATIENCE)

    def command(self, obj_or_text):
        text = obj_or_text if isinstance(obj_or_text, str) else json.dumps(obj_or_text)
        self.agent.stdin.write(text.encode() + b"\n")
        self.agent.stdin.flush()

    def connect(self, name):
        client = Client(self.path, name)
        self.clients.append(client)
        self.assertEqual(self.next_event(), {"event": "hello", "client": name})
        return client

    def test_listens_in_private_directory_under_documented_name(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.dir).st_mode), 0o700)
        self.assertEqual(self.path, os.path.join(self.dir, socket_file_name(SERVER_NAME)))
        self.assertTrue(stat.S_ISSOCK(os.stat(self.path).st_mode))

    def test_reports_every_frame_kind(self):
        client = self.connect("probe<1>")
        envelope = {"type": "probe", "data": {"op": "echo", "id": 1}}
        body = {"is_black": False, "is_reg": True, "client_list": [],
                "type_list": ["probe"], "qps": 5}
        client.send(DATA, json.dumps(envelope).encode())
        client.send(DATA, b"not json \xff")
        client.send(REG, json.dumps(body).encode())
        client.close()
        self.assertEqual(self.next_event(),
                         {"event": "data", "client": "probe<1>", "msg": envelope})
        self.assertEqual(self.next_event(),
                         {"event": "data", "client": "probe<1>", "raw": "not json \ufffd"})
        self.assertEqual(self.next_event(), {"event": "reg", "client": "probe<1>", "body": body})
        self.assertEqual(self.next_event(), {"event": "disconnect", "client": "probe<1>"})

    def test_frames_pass_the_hosts_input_checks(self):
        client = self.connect("checked")
        deep = b"[" * 100000 + b"]" * 100000
        cases = [
            # (payload, the event's members after "event" and "client")
            # Numbers are copied as written: the 30 digits stay an integer to Python.
            (b'{"n":9007199254740993,"x":123456789012345678901234567890,"e":1e-7}',
             {"msg": {"n": 9007199254740993, "x": 123456789012345678901234567890,
                      "e": 1e-7}}),
            (b"[" * 512 + b"]" * 512, {"msg": json.loads("[" * 512 + "]" * 512)}),
            (b"[" * 513 + b"]" * 513,
             {"raw": "[" * 513 + "]" * 513, "refused": "nested too deep"}),
            (deep, {"raw": deep.decode(), "refused": "nested too deep"}),
            (b'{"a":1}\x00garbage',
             {"raw": '{"a":1}\x00garbage', "refused": "bytes after the JSON value"}),
            (b'["\\udc00"]', {"raw": '["\\udc00"]', "refused": "invalid UTF-8 or lone surrogate"}),
            (b"[1" + b"0" * 400 + b"]",
             {"raw": "[1" + "0" * 400 + "]", "refused": "number out of range"}),
        ]
        for payload, _ in cases:
            client.send(DATA, payload)
        for payload, members in cases:
            with self.subTest(payload=payload[:40]):
                self.assertEqual(self.next_event(),
                                 dict({"event": "data", "client": "checked"}, **members))
        # A command line nested too deep is refused like any line that is not JSON.
        self.command('{"cmd":"send","client":"checked","msg":' + "[" * 600 + "]" * 600 + "}")
        event = self.next_event()
        self.assertEqual(event, {"event": "error", "error": "command is not JSON: nested too deep"})

    def test_send_reaches_only_the_named_client_and_drop_closes_it(self):
        first = self.connect("first")
        second = self.connect("second")
        msg = {"type": "probe", "data": {"op": "echo", "id": 7, "text": "h\u00e9"}}
        self.command({"cmd": "send", "client": "second", "msg": msg})
        self.assertEqual(second.read_frame(),
                         (DATA, json.dumps(msg, separators=(",", ":"),
                                           ensure_ascii=False).encode()))
        self.command({"cmd": "drop", "client": "second"})
        self.assertTrue(second.closed_by_peer())
        self.assertEqual(self.next_event(), {"event": "disconnect", "client": "second"})
        # The other client is untouched.
        self.command({"cmd": "send", "client": "first", "raw": "raw text"})
        self.assertEqual(first.read_frame(), (DATA, b"raw text"))

    def test_bad_command_lines_get_error_events(self):
        bad_lines = [
            "nonsense",
            "[1,2]",
            '{"cmd":5}',
            '{"cmd":"fly"}',
            '{"cmd":"send","msg":{}}',
            '{"cmd":"send","client":"nobody","msg":{}}',
            '{"cmd":"drop","client":"nobody"}',
            '{"cmd":"start"}',
        ]
        for line in bad_lines:
            with self.subTest(line=line):
                self.command(line)
                event = self.next_event()
                self.assertEqual(event["event"], "error")
                self.assertTrue(event["error"])
        self.connect("still-served")

    def test_protocol_violation_drops_only_that_client(self):
        good = self.connect("good")
        bad = self.connect("bad")
        bad.sock.sendall(struct.pack("<IB", MAX_PAYLOAD + 1, DATA))
        self.assertTrue(bad.closed_by_peer())
        self.assertEqual(self.next_event(), {"event": "disconnect", "client": "bad"})
        good.send(DATA, b'{"type":"t","data":{}}')
        self.assertEqual(self.next_event()["client"], "good")

    def test_stop_and_start_make_the_agent_go_away_and_come_back(self):
        client = self.connect("c")
        self.command({"cmd": "stop"})
        self.assertTrue(client.closed_by_peer())
        self.assertEqual(self.next_event(), {"event": "disconnect", "client": "c"})
        self.assertEqual(self.next_event(), {"event": "stopped"})
        with self.assertRaises(OSError):
            Client(self.path)
        self.command({"cmd": "start"})
        self.assertEqual(self.next_event()["event"], "listening")
        self.connect("c")

    def test_end_of_input_quits_and_removes_the_socket(self):
        self.connect("c")
        self.agent.stdin.close()
        self.assertEqual(self.agent.wait(PATIENCE), 0)
        self.assertEqual(self.next_event(), {"event": "disconnect", "client": "c"})
        self.assertFalse(os.path.exists(self.path))


if __name__ == "__main__":
    unittest.main()
