"""Orvane with no agent for its whole run: a connect attempt on every 10 s reconnect tick, and
the end of the process on the 31st tick (about 310 s after start). Slow by design: it runs the
real period."""
import time
import unittest

from orvane_env import Tree, read, wait_for


class AgentAbsentTest(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()

    def tearDown(self):
        self.tree.close()

    def test_thirty_attempts_then_the_process_ends(self):
        began = time.monotonic()
        process = self.tree.start(["-t", "probe", "-c", "e2e_absent"])
        log_file = self.tree.log_file("probe")
        self.assertTrue(wait_for(lambda: "try connect morvik..." in read(log_file), timeout=30),
                        read(log_file))
        self.assertIsNone(process.poll(), "ended after the first tick")

        self.assertTrue(wait_for(lambda: process.poll() is not None, timeout=420, interval=1),
                        "still running; log:\n" + read(log_file))
        elapsed = time.monotonic() - began
        print("\nOrvane ended %.1f s after start, status %s" % (elapsed, process.returncode))

        log = read(log_file)
        # 30 ticks with a connect attempt; the 31st logs its try and then the end.
        self.assertEqual(log.count("try connect morvik..."), 31, log)
        self.assertEqual(log.count("Connect Morvik ipc server return state is"), 30, log)
        self.assertTrue(log.rstrip().endswith("try connec maxcnt:exit"), log[-2000:])


if __name__ == "__main__":
    unittest.main()
