"""Fault: plugin threads spin on every CPU while the agent sends a run of requests. Every reply
comes, in order, and the dispatcher keeps its pacing (five messages a pass, then a 100 ms
pause): the gaps between replies stay near the pause instead of growing with the load. The
bound is wide (ten pauses); the figures are printed for a look at the real values."""
import os
import time

from orvane_env import ConnectedProbeCase, is_data

REQUESTS = 50
PASS_PAUSE_MS = 100  # IpcMsgHandlerMgrOptions::kPassPauseMs
BURN_MS = 5000


class BusyPluginTest(ConnectedProbeCase):
    CLIENT = "fault_busy"
    ENV = {"ORVANE_IPC_RECONNECT_MS": "100"}

    def reply_gaps(self):
        """Sends REQUESTS echo requests at once; returns the reply ids in arrival order and
        the gaps between consecutive replies in ms."""
        first_id = self.agent.next_id
        self.agent.next_id += REQUESTS
        for n in range(REQUESTS):
            self.agent.send(self.CLIENT, {"type": "probe",
                                          "data": {"op": "echo", "id": first_id + n}})
        ids, times = [], []
        for _ in range(REQUESTS):
            reply = self.agent.expect(lambda e: is_data(e, "probe_reply"), timeout=30)
            self.assertIsNotNone(reply, "replies stopped after %d" % len(ids))
            times.append(time.monotonic())
            ids.append(reply["msg"]["data"]["id"] - first_id)
        return ids, [round((b - a) * 1000) for a, b in zip(times, times[1:])]

    def test_dispatch_keeps_its_pacing_while_plugin_threads_spin(self):
        # The monitor's CPU rule would end a process that burns for long: off for this test.
        self.assertTrue(self.request("set_limits", cpu=0)["ok"])
        _, quiet_gaps = self.reply_gaps()
        threads = min(os.cpu_count() or 2, 16)
        burn = self.request("burn_cpu", ms=BURN_MS, threads=threads)
        self.assertEqual(burn["started"], threads, burn)
        ids, gaps = self.reply_gaps()
        print("\nquiet: largest gap %d ms, total %d ms; %d threads spinning: largest gap %d ms, "
              "total %d ms" % (max(quiet_gaps), sum(quiet_gaps), threads, max(gaps), sum(gaps)))
        self.assertEqual(ids, list(range(REQUESTS)), "replies missing or out of order")
        self.assertLess(max(gaps), 10 * PASS_PAUSE_MS, gaps)
        self.assertIsNone(self.process.poll(), "the process ended")
