"""The host's common, timer and common-utility services as the probe plugin sees them, driven
over IPC through orvane-devagent. One Orvane serves the whole file."""
import base64
import hashlib
import ipaddress
import os
import socket
import unittest

from orvane_env import ConnectedProbeCase, is_data

CLIENT = "e2e_services"
UUID = "5A3C9E1F-0B2D-4C6E-8F7A-1B2C3D4E5F60"


def is_local_address(text):
    """True when a socket can be bound to the IPv4 address, i.e. the host owns it."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind((text, 0))
        except OSError:
            return False
    return True


class ProbeServicesTest(ConnectedProbeCase):
    CLIENT = CLIENT
    ENV = {"ORVANE_CORVEX_UUID": UUID}

    def test_info_then_set_plugin_version(self):
        info = self.request("info")
        self.assertTrue(info["ok"], info)
        self.assertEqual(info["uuid"], UUID)
        self.assertEqual(os.path.realpath(info["agent_root"]), os.path.realpath(self.tree.root))
        self.assertEqual(info["logical_name"], "probe")

        identity = info["identity_ip"]
        ipaddress.IPv4Address(identity)
        self.assertTrue(identity == "127.0.0.1" or is_local_address(identity), identity)
        client = info["client_ip"]
        if client:
            self.assertTrue(is_local_address(client), client)
            self.assertTrue(client.startswith(("10.", "192.168.", "172.")), client)

        self.assertEqual(self.request("set_plugin_version", version="3.1.4-e2e")["result"], True)
        self.assertEqual(self.request("info")["plugin_version"], "3.1.4-e2e")
        self.assertIn('missing "version"', self.request("set_plugin_version")["error"])

    def test_timer_fires_counts_and_stops_after_kill(self):
        started = self.request("timer_start", interval_ms=200)
        self.assertTrue(started["ok"], started)
        timer_id = started["timer_id"]
        self.assertGreaterEqual(timer_id, 100)

        def firing(e):
            return is_data(e, "probe_event") and e["msg"]["data"].get("timer_id") == timer_id

        events = [self.agent.expect(firing, timeout=10) for _ in range(3)]
        self.assertNotIn(None, events)
        self.assertEqual([e["msg"]["data"] for e in events],
                         [{"event": "timer", "timer_id": timer_id, "n": n} for n in (1, 2, 3)])

        killed = self.request("timer_kill", timer_id=timer_id)
        self.assertEqual((killed["ok"], killed["result"]), (True, True), killed)
        # A firing that began before the kill was sent before the kill's reply. Five more
        # intervals must pass without one.
        self.assertEqual([e for e in self.agent.drain(1.0) if firing(e)], [])
        self.assertIs(self.request("timer_kill", timer_id=timer_id)["result"], False)

    def test_timer_arguments_are_checked_before_the_service_sees_them(self):
        # The timer service ends the process on an interval outside 1..86,399,999 ms.
        cases = [(0, "out of range"), (-5, "out of range"), (86_400_000, "out of range"),
                 (1.5, "not an integer"), ("200", "not an integer"), (None, "not an integer")]
        for interval, words in cases:
            with self.subTest(interval=interval):
                reply = self.request("timer_start", interval_ms=interval)
                self.assertIs(reply["ok"], False, reply)
                self.assertIn(words, reply["error"])
        self.assertIn('missing "interval_ms"', self.request("timer_start")["error"])
        self.assertIn('missing "timer_id"', self.request("timer_kill")["error"])
        # The longest interval is accepted; the timer is killed at once.
        longest = self.request("timer_start", interval_ms=86_399_999)
        self.assertTrue(longest["ok"], longest)
        self.assertIs(self.request("timer_kill", timer_id=longest["timer_id"])["result"], True)
        self.assertIsNone(self.process.poll())

    def test_util_matches_python(self):
        for text in ["", "abc", "h\u00e9llo w\u00f6rld \u2713", "nul\u0000inside",
                     "0123456789abcdef" * 640]:
            with self.subTest(text=text[:20], length=len(text)):
                reply = self.request("util", text=text)
                data = text.encode("utf-8")
                self.assertEqual(reply, {
                    "id": reply["id"], "op": "util", "ok": True,
                    "hex": data.hex(),
                    "base64": base64.b64encode(data).decode(),
                    "md5": hashlib.md5(data).hexdigest(),
                    "sha1": hashlib.sha1(data).hexdigest(),
                    "sha256": hashlib.sha256(data).hexdigest(),
                    "snappy_size": reply.get("snappy_size"),
                    "hex_round_trip": True, "base64_round_trip": True,
                    "snappy_round_trip": True,
                })
                self.assertGreater(reply["snappy_size"], 0)
                if len(data) > 1000:  # repetitive: really compressed, not stored
                    self.assertLess(reply["snappy_size"], len(data) // 4)
        self.assertIn("not a string", self.request("util", text=7)["error"])


if __name__ == "__main__":
    unittest.main()
