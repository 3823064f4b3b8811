"""Fault: the agent drops the connection 100 times in a row while a probe thread sends a
numbered stream. Every message the sender was told went out arrives, once and intact; every
other one was reported as failed; each reconnect replays the registrations; the process
lives on. The agent's drop is the careful one (the client's writes are stopped first and the
buffered frames delivered), so a frame lost after a successful write is the host's fault."""
import unittest

from orvane_env import Agent, Tree, is_data, is_reg, start_connected, wait_for

CLIENT = "fault_drops"
DROPS = 100
STREAM_TYPE = "drop_stream"
RECONNECT_MS = 100


def expand(ranges):
    return {seq for first, last in ranges for seq in range(first, last + 1)}


def is_replay_end(event):
    return is_reg(event) and event["body"].get("client_list") == ["protocol_ipc_client"]


class AgentDropsTest(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()
        self.addCleanup(self.tree.close)
        self.agent = Agent(self.tree)
        self.addCleanup(self.agent.close)

    def next_event(self):
        event = self.agent.expect(lambda e: True, timeout=30)
        self.assertIsNotNone(event, "the agent went quiet")
        return event

    def test_every_sent_message_arrives_across_100_drops(self):
        process, first = start_connected(self.tree, self.agent, CLIENT,
                                         env={"ORVANE_IPC_RECONNECT_MS": str(RECONNECT_MS)})
        replay = [e["body"] for e in first if is_reg(e)]
        reply = self.agent.request(CLIENT, "send_stream", count=1000000, interval_ms=1, burst=10,
                                   type=STREAM_TYPE)
        self.assertTrue(reply and reply["ok"], reply)

        received = []    # seq of every stream message, in arrival order
        connections = []  # the registration bodies of every reconnect, in order
        disconnects = 0
        regs = None
        self.agent.drop(CLIENT)
        while len(connections) < DROPS:
            event = self.next_event()
            kind = event.get("event")
            if kind == "hello":
                self.assertEqual(event["client"], CLIENT)
                regs = []
            elif kind == "disconnect":
                disconnects += 1
            elif is_reg(event):
                self.assertIsNotNone(regs, "registration before a hello: %r" % event)
                regs.append(event["body"])
                if is_replay_end(event):
                    connections.append(regs)
                    regs = None
                    if len(connections) < DROPS:
                        self.agent.drop(CLIENT)
            elif is_data(event, STREAM_TYPE):
                received.append(event["msg"])

        stop = self.agent.request(CLIENT, "send_stream_stop")
        self.assertTrue(stop and stop["was_running"], "the stream ended before the drops did")
        result = wait_for(lambda: (lambda r: r if r and r["done"] else None)(
            self.agent.request(CLIENT, "send_stream_result")), timeout=30, interval=0.1)
        self.assertTrue(result, "the stream did not stop")
        # Every stream message came before the final reply: take the rest of them.
        for event in self.agent.drain(0):
            if is_data(event, STREAM_TYPE):
                received.append(event["msg"])
            disconnects += event.get("event") == "disconnect"

        for msg in received:
            self.assertEqual(set(msg), {"type", "data"}, msg)
            self.assertEqual(set(msg["data"]), {"seq"}, msg)
        seqs = [msg["data"]["seq"] for msg in received]
        ok, failed = expand(result["ok_ranges"]), expand(result["failed_ranges"])
        everything = set(range(1, result["sent"] + 1))
        print("drops %d, sent %d, ok %d, failed %d in %d runs, received %d" %
              (disconnects, result["sent"], len(ok), len(failed), len(result["failed_ranges"]),
               len(seqs)))
        self.assertEqual(disconnects, DROPS)
        self.assertEqual(len(seqs), len(set(seqs)), "a message arrived twice")
        self.assertEqual(ok | failed, everything)
        self.assertFalse(ok & failed)
        self.assertEqual(sorted(ok - set(seqs))[:20], [], "sent, not received")
        self.assertEqual(sorted(set(seqs) - ok)[:20], [], "received, reported as failed")
        self.assertEqual(seqs, sorted(seqs), "messages out of order")
        self.assertTrue(failed, "no send fell into a gap between connections")
        for index, regs in enumerate(connections):
            self.assertEqual(regs, replay, "reconnect %d" % (index + 1))
        self.assertIsNone(process.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
