"""Orvane with the probe plugin against orvane-devagent: connect and registration, requests
and replies, the shapes of what the probe asks the IPC service to send, bad messages, and a
dropped connection with the registrations replayed on the next reconnect tick.

Each class starts one Orvane; its first connect comes at the first reconnect tick, 10 s after
start.
"""
import math
import time
import unittest

from orvane_env import ConnectedProbeCase, is_data, is_reg, read, wait_for


class ConnectedProbe(ConnectedProbeCase):
    CLIENT = "e2e_ipc"

    def expect_reg(self):
        event = self.agent.expect(lambda e: is_reg(e) and e["client"] == self.CLIENT, timeout=10)
        self.assertIsNotNone(event, "no registration request reached the agent")
        return event["body"]

    def log(self):
        return read(self.tree.log_file("probe"))

    def assert_alive(self):
        self.assertIsNone(self.process.poll(), "Orvane ended; log:\n" + self.log())


class RequestsTest(ConnectedProbe):
    def test_hello_then_registration_then_protocol_client_unregistration(self):
        self.assertEqual([(e["event"], e.get("body")) for e in self.connect_events], [
            ("hello", None),
            ("reg", {"is_black": False, "is_reg": True, "client_list": [],
                     "type_list": ["probe"]}),
            ("reg", {"is_black": False, "is_reg": False,
                     "client_list": ["protocol_ipc_client"], "type_list": []}),
        ])
        # Connected on the first reconnect tick; a connected process makes no more attempts.
        self.assertEqual(self.log().count("try connect morvik..."), 1, self.log())

    def test_echo_round_trip(self):
        payload = {"text": "h\u00e9llo \u2713", "nested": {"list": [1, 2.5, None, True]}}
        self.agent.send(self.CLIENT, {"type": "probe",
                                      "data": dict(payload, op="echo", id="echo-1")})
        reply = self.agent.expect(lambda e: is_data(e, "probe_reply"), timeout=10)
        self.assertIsNotNone(reply)
        self.assertEqual(reply["msg"], {"type": "probe_reply", "data": {
            "id": "echo-1", "op": "echo", "ok": True,
            "data": dict(payload, op="echo", id="echo-1")}})

    def test_registration_ops_reach_the_agent_as_requests(self):
        cases = [
            # (op, arguments, request body the agent sees)
            ("reg", {"types": ["t1", "t2"], "clients": ["c1"], "is_black": True, "qps": 5},
             {"is_black": True, "is_reg": True, "client_list": ["c1"],
              "type_list": ["t1", "t2"], "qps": 5}),
            ("reg", {"types": ["t3"], "qps": 0},
             {"is_black": False, "is_reg": True, "client_list": [], "type_list": ["t3"],
              "qps": 0}),
            ("reg", {"clients": ["c2"], "qps": -3},
             {"is_black": False, "is_reg": True, "client_list": ["c2"], "type_list": []}),
            ("unreg", {"types": ["t1", "t2"], "clients": ["c1"], "is_black": True},
             {"is_black": True, "is_reg": False, "client_list": ["c1"],
              "type_list": ["t1", "t2"]}),
            ("unreg", {"types": ["t3"], "clients": ["c2"]},
             {"is_black": False, "is_reg": False, "client_list": ["c2"],
              "type_list": ["t3"]}),
        ]
        for op, args, body in cases:
            with self.subTest(op=op, args=args):
                reply = self.request(op, **args)
                self.assertEqual((reply["ok"], reply.get("result")), (True, True), reply)
                self.assertEqual(self.expect_reg(), body)

    def test_send_ex_envelope(self):
        reply = self.request("send_ex", type="probe_ex", data='{"a":[1]}',
                             extra={"zeta": "z", "alpha": "a"}, raw_msg=True)
        self.assertEqual((reply["ok"], reply.get("result")), (True, True), reply)
        sent = self.agent.expect(lambda e: is_data(e, "probe_ex"), timeout=10)
        self.assertIsNotNone(sent)
        # The agent prints members in the order received: the extras follow type, data (a
        # string, not parsed) and raw_msg, in ascending order of their names.
        self.assertEqual(list(sent["msg"].items()), [
            ("type", "probe_ex"), ("data", '{"a":[1]}'), ("raw_msg", True),
            ("alpha", "a"), ("zeta", "z")])

    def test_bad_requests_are_answered_with_errors(self):
        cases = [
            # (op, arguments, words the error must contain)
            ("no_such_op", {}, "unknown op"),
            ("reg", {}, "nothing to register"),
            ("reg", {"types": ["ok", ""]}, "non-empty strings"),
            ("reg", {"types": "probe"}, "not an array"),
            ("reg", {"types": ["x"], "qps": "5"}, "not an integer"),
            ("reg", {"types": ["x"], "qps": 2 ** 31}, "out of range"),
            ("reg", {"types": ["x"], "is_black": 1}, "not a boolean"),
            ("unreg", {"clients": [7]}, "non-empty strings"),
            ("send_ex", {"data": "{}"}, 'missing "type"'),
            ("send_ex", {"type": "t", "data": {"a": 1}}, "not a string"),
            ("send_ex", {"type": "t", "extra": {"n": 1}}, "strings only"),
            ("send_ex", {"type": "t", "raw_msg": "yes"}, "not a boolean"),
        ]
        for op, args, words in cases:
            with self.subTest(op=op, args=args):
                reply = self.request(op, **args)
                self.assertIs(reply["ok"], False, reply)
                self.assertEqual(reply["op"], op)
                self.assertIn(words, reply["error"])
        # The dispatcher passes only objects, and strings that parse (to anything).
        for data, words in [("[1,2]", "not an object"), ({"id": 3}, 'missing "op"')]:
            with self.subTest(data=data):
                self.agent.send(self.CLIENT, {"type": "probe", "data": data})
                reply = self.agent.expect(lambda e: is_data(e, "probe_reply"), timeout=10)
                self.assertIsNotNone(reply)
                self.assertIs(reply["msg"]["data"]["ok"], False)
                self.assertIn(words, reply["msg"]["data"]["error"])
        # None of them reached the IPC service (an empty name would have ended the process).
        self.assertFalse([e for e in self.agent.drain(0.3) if is_reg(e)])
        self.assert_alive()

    def test_malformed_messages_are_logged_and_the_process_keeps_working(self):
        cases = [
            # (raw text from the agent, the dispatcher's log line for it, or None: no line)
            ("not json", "CIpcMsgHandlerMgr ipc message format error. msg:not json"),
            ('{"data":{"op":"echo"}}',
             "CIpcMsgHandlerMgr field 'type' not found. msg:{\"data\":{\"op\":\"echo\"}}"),
            ('{"type":"probe","data":42}',
             "CIpcMsgHandlerMgr field 'data' error. msg:{\"type\":\"probe\",\"data\":42}"),
            ('{"type":"probe"}', "CIpcMsgHandlerMgr field 'data' error. msg:{\"type\":\"probe\"}"),
            # A data string that is not JSON is dropped without a line.
            ('{"type":"probe","data":"{not json"}', None),
        ]
        for raw, _ in cases:
            self.agent.send_raw(self.CLIENT, raw)
        # A data string holding JSON reaches the probe as that object.
        self.agent.send_raw(self.CLIENT,
                            '{"type":"probe","data":"{\\"op\\":\\"echo\\",\\"id\\":\\"late\\"}"}')
        reply = self.agent.expect(lambda e: is_data(e, "probe_reply"), timeout=10)
        self.assertIsNotNone(reply, "no echo after the malformed messages")
        self.assertEqual(reply["msg"]["data"]["id"], "late",
                         "the probe answered a message that should have been dropped")
        log = self.log()
        for raw, line in cases:
            if line:
                with self.subTest(raw=raw):
                    self.assertIn(line, log)
        self.assert_alive()


class BoundaryTest(ConnectedProbe):
    def test_deep_message_is_dropped_and_numbers_come_back_exact(self):
        # Nested far beyond the limit of 512 levels: dropped with one bounded line, and the
        # dispatcher (which used to overflow its stack here) goes on.
        deep = '{"type":"probe","data":' + "[" * 100000 + "]" * 100000 + "}"
        self.agent.send_raw(self.CLIENT, deep)
        # Numbers a double parse of lesser precision, or an integer through a double, would
        # change.
        self.agent.send_raw(self.CLIENT, '{"type":"probe","data":{"op":"echo",'
                            '"id":0.30000000000000004,"n":9007199254740993,"e":1e-7,'
                            '"w":123456789012345678901234567890}}')
        reply = self.agent.expect(lambda e: is_data(e, "probe_reply"), timeout=10)
        self.assertIsNotNone(reply, "no echo after the deep message")
        self.assert_alive()
        data = reply["msg"]["data"]
        self.assertEqual(data["id"], 0.30000000000000004)
        echoed = data["data"]
        self.assertEqual((echoed["id"], echoed["n"], echoed["e"], echoed["w"]),
                         (0.30000000000000004, 9007199254740993, 1e-7,
                          123456789012345678901234567890.0))
        self.assertTrue(wait_for(lambda: "(nested too deep)" in self.log(), timeout=5))
        line = next(l for l in self.log().splitlines() if "(nested too deep)" in l)
        self.assertIn("CIpcMsgHandlerMgr ipc message format error. msg:", line)
        self.assertIn("... (%d bytes)" % len(deep), line)
        self.assertLess(len(line), 1024)

    def test_numbers_arrive_exactly_or_not_at_all(self):
        # Beyond a double: refused and logged, the process goes on.
        self.agent.send_raw(self.CLIENT, '{"type":"probe","data":{"op":"echo","id":"big",'
                            '"a":6e308}}')
        # Too small for a double: zeros of their sign; the largest double as it is.
        self.agent.send_raw(self.CLIENT, '{"type":"probe","data":{"op":"echo","id":"small",'
                            '"a":1e-324,"b":-342.578E-327,"c":0e400,'
                            '"d":983289166537865920E-342,"e":1.7976931348623157e308}}')
        reply = self.agent.expect(lambda e: is_data(e, "probe_reply"), timeout=10)
        self.assertIsNotNone(reply, "no echo of the small numbers")
        self.assert_alive()
        echoed = reply["msg"]["data"]["data"]
        self.assertEqual(echoed["id"], "small", "the number beyond a double got through")
        for key, sign in (("a", 1.0), ("b", -1.0), ("c", 1.0), ("d", 1.0)):
            self.assertEqual(echoed[key], 0.0, key)
            self.assertEqual(math.copysign(1.0, echoed[key]), sign, key)
        self.assertEqual(echoed["e"], 1.7976931348623157e308)
        self.assertTrue(wait_for(lambda: "(number out of range)" in self.log(), timeout=5),
                        self.log())


class DisconnectTest(ConnectedProbe):
    CLIENT = "e2e_drop"

    def test_drop_is_announced_and_registrations_come_back_grouped_by_qps(self):
        for args in [{"types": ["drop_a", "drop_b"], "qps": 7},
                     {"clients": ["drop_c"], "qps": 3},
                     {"types": ["drop_black"], "is_black": True, "qps": 7}]:
            self.assertTrue(self.request("reg", **args)["result"], args)
            self.expect_reg()

        dropped_at = time.monotonic()
        self.agent.drop(self.CLIENT)
        self.assertIsNotNone(self.agent.expect(
            lambda e: e.get("event") == "disconnect" and e.get("client") == self.CLIENT,
            timeout=10))
        self.assertTrue(wait_for(lambda: "probe: IPC_DISCONNECT" in self.log(), timeout=10),
                        self.log())

        hello = self.agent.expect(
            lambda e: e.get("event") == "hello" and e.get("client") == self.CLIENT)
        self.assertIsNotNone(hello, "no reconnect; log:\n" + self.log())
        print("\nreconnected %.1f s after the drop" % (time.monotonic() - dropped_at))
        bodies = [self.expect_reg() for _ in range(5)]
        self.assertEqual(bodies, [
            {"is_black": True, "is_reg": True, "client_list": [], "type_list": ["drop_black"],
             "qps": 7},
            {"is_black": False, "is_reg": True, "client_list": [], "type_list": ["probe"]},
            {"is_black": False, "is_reg": True, "client_list": ["drop_c"], "type_list": [],
             "qps": 3},
            {"is_black": False, "is_reg": True, "client_list": [],
             "type_list": ["drop_a", "drop_b"], "qps": 7},
            {"is_black": False, "is_reg": False, "client_list": ["protocol_ipc_client"],
             "type_list": []},
        ])
        # The probe's handler is still in place after the reconnect.
        self.assertTrue(self.request("echo")["ok"])
        self.assert_alive()


if __name__ == "__main__":
    unittest.main()
