"""The start frame of the built Orvane: paths, pid file, single instance, banner, signals."""
import os
import re
import signal
import time
import unittest

from orvane_env import Tree, read, wait_for


class StartFrameTest(unittest.TestCase):
    def setUp(self):
        self.tree = Tree(probe_aliases=("zazo_e2e", "sig_e2e", "link_e2e"))
        self.global_dir = os.path.join(self.tree.root, "global")

    def tearDown(self):
        self.tree.close()

    def start_probe(self, *extra, mode="probe"):
        return self.tree.start(["-t", mode, "-c", "e2e_client", "-g", self.global_dir] +
                               list(extra))

    def test_banner_lines_open_the_log(self):
        # Started from another directory: relative defaults still resolve in the tree.
        p = self.tree.start(["stray", "-t", "probe", "-c", "e2e_client"], cwd="/")
        log = self.tree.log_file("probe")
        text = wait_for(lambda: "cmdline:" in read(log) and read(log))
        self.assertIsNone(p.poll())
        lines = text.splitlines()
        self.assertRegex(lines[0], r"Start Orvane : 10_10, [A-Z][a-z]{2} [ \d]\d \d{4} "
                                   r"\d\d:\d\d:\d\d====================$")
        self.assertIn("====================Start Orvane : 10_10, ", lines[0])
        self.assertTrue(lines[1].endswith(
            "cmdline:%s -t probe -c e2e_client stray " % self.tree.exe), lines[1])

    def test_relative_defaults_and_mode_directories(self):
        # Without -t the mode is "orvane": its directories are created under the tree.
        p = self.tree.start(["-c", "e2e_client"], cwd="/")
        log = self.tree.log_file("orvane")
        self.assertTrue(wait_for(lambda: "cmdline:" in read(log)), "log at " + log)
        # The default plugin "orvane" does not exist: the start ends after the load failure.
        self.assertTrue(wait_for(lambda: p.poll() is not None, timeout=20))
        text = read(log)
        self.assertIn("Load plugin failed, logic name: orvane", text)

    def test_pid_file_and_second_instance(self):
        first = self.start_probe("-i", mode="zazo_e2e")
        pid_file = os.path.join(self.global_dir, "zazo_e2e.pid")
        self.assertTrue(wait_for(lambda: read(pid_file)), "pid file " + pid_file)
        self.assertEqual(read(pid_file), str(first.pid))

        began = time.monotonic()
        second = self.start_probe("-i", mode="zazo_e2e")
        second.wait(timeout=20)
        elapsed = time.monotonic() - began
        err = second.stderr.read().decode(errors="replace")
        self.assertIn("Init Fail.", err)
        # Eight attempts 100 ms apart: report the figure rather than assert a tight bound.
        print("\nsecond instance ended after %.2f s" % elapsed)
        self.assertGreaterEqual(elapsed, 0.7)
        self.assertEqual(read(pid_file), str(first.pid), "the first pid file stays")
        self.assertIsNone(first.poll())

        # Without -i the same mode starts.
        third = self.start_probe(mode="zazo_e2e")
        time.sleep(1.0)
        self.assertIsNone(third.poll())

    def test_sigterm_ends_the_process_and_releases_the_lock(self):
        first = self.start_probe("-i", mode="sig_e2e")
        pid_file = os.path.join(self.global_dir, "sig_e2e.pid")
        self.assertTrue(wait_for(lambda: read(pid_file)))
        first.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait(timeout=10), 0)
        again = self.start_probe("-i", mode="sig_e2e")
        self.assertTrue(wait_for(lambda: read(pid_file) == str(again.pid)))

    def test_symlinked_lock_file_is_not_followed(self):
        victim = os.path.join(self.tree.root, "victim")
        with open(victim, "w") as f:
            f.write("untouched")
        os.symlink(victim, os.path.join(self.tree.run_dir, "ins_Orvane_link_e2e.lock"))
        p = self.start_probe("-i", mode="link_e2e")
        log = self.tree.log_file("link_e2e")
        self.assertTrue(wait_for(lambda: "cmdline:" in read(log)))
        self.assertIsNone(p.poll())
        self.assertEqual(read(victim), "untouched")
        err_text = ""
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=10)
        err_text = p.stderr.read().decode(errors="replace")
        self.assertRegex(err_text, re.compile("single-instance lock unavailable"))


if __name__ == "__main__":
    unittest.main()
