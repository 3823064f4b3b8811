"""The start frame of the built Orvane: paths, pid file, single instance, banner, signals."""
import os
import re
import shutil
import signal
import time
import unittest

from orvane_env import Tree, built, read, wait_for


class StartFrameTest(unittest.TestCase):
    def setUp(self):
        self.tree = Tree(probe_aliases=("zazo_e2e", "sig_e2e", "link_e2e", "dirpid"))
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

    def test_default_mode_directories_and_missing_plugin(self):
        # Without -t the mode is "orvane": its directories are created under the tree, and its
        # plugin, which does not exist, ends the start after the load failure and its pause,
        # with a failure exit status.
        began = time.monotonic()
        p = self.tree.start(["-c", "e2e_client"], cwd="/")
        log = self.tree.log_file("orvane")
        self.assertTrue(wait_for(lambda: "cmdline:" in read(log)), "log at " + log)
        self.assertEqual(p.wait(timeout=30), 1)
        print("\nfailed plugin load ended the process after %.2f s" % (time.monotonic() - began))
        text = read(log)
        self.assertIn("Unknown plugin orvane", text)
        self.assertEqual(text.count("Load plugin failed, logic name: orvane"), 2, text)
        for name in ("data/orvane/log",):
            self.assertTrue(os.path.isdir(os.path.join(self.tree.bin, name)), name)

    def test_unwritable_directories_never_crash(self):
        # The data directory is a file: no log directory can be made, so the log goes to
        # standard error with a line saying why; the pid file path is a directory: the pid
        # write fails quietly. The process starts and serves either way.
        blocker = os.path.join(self.tree.root, "blocker")
        with open(blocker, "w") as f:
            f.write("x")
        os.makedirs(os.path.join(self.global_dir, "dirpid.pid"))
        p = self.tree.start(["-t", "dirpid", "-c", "e2e_client", "-g", self.global_dir,
                             "-d", blocker, "-i"])
        time.sleep(1.5)
        self.assertIsNone(p.poll())
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=10), 0)
        err = self.tree.stderr_text(p)
        self.assertIn("logging to standard error", err)
        self.assertIn("LoadModule : ", err)
        self.assertTrue(os.path.isdir(os.path.join(self.global_dir, "dirpid.pid")))

    def test_pid_file_and_second_instance(self):
        first = self.start_probe("-i", mode="zazo_e2e")
        pid_file = os.path.join(self.global_dir, "zazo_e2e.pid")
        self.assertTrue(wait_for(lambda: read(pid_file)), "pid file " + pid_file)
        self.assertEqual(read(pid_file), str(first.pid))

        began = time.monotonic()
        second = self.start_probe("-i", mode="zazo_e2e")
        second.wait(timeout=20)
        elapsed = time.monotonic() - began
        err = self.tree.stderr_text(second)
        self.assertIn("Init Fail.", err)
        self.assertEqual(second.returncode, 1)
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

    def test_run_mode_that_leaves_its_directories_is_refused(self):
        # The mode names the pid file and the per-mode directories; a value that is a path of
        # its own is refused before anything is created, with a failure exit status.
        def snapshot():
            found = set()
            for top, dirs, files in os.walk(self.tree.root):
                for name in dirs + files:
                    found.add(os.path.relpath(os.path.join(top, name), self.tree.root))
            return found

        for mode in ("../x", "a/b", "..", ".", "a\\b"):
            with self.subTest(mode=mode):
                before = snapshot()
                p = self.tree.start(["-t", mode, "-c", "e2e_client", "-i",
                                     "-d", os.path.join(self.tree.root, "d", "in"),
                                     "-p", os.path.join(self.tree.root, "p", "in"),
                                     "-g", os.path.join(self.tree.root, "g", "in")])
                self.assertEqual(p.wait(timeout=20), 1)
                err = self.tree.stderr_text(p)
                self.assertIn("Invalid run mode: %s\n" % mode, err)
                self.assertIn("Init Fail.", err)
                created = {path for path in snapshot() - before
                           if not re.match(r"orvane-\d+\.(out|err)$", path)}
                self.assertEqual(created, set())

    def test_python_runtime_beside_the_executable_is_loaded_and_kept(self):
        runtime = os.path.join(self.tree.bin, "libpython2.7.so.1.0")
        shutil.copy2(built("test_plugin", "fakepython", "fakepython.so"), runtime)
        marker = os.path.join(self.tree.root, "python-loaded")
        p = self.tree.start(["-t", "probe", "-c", "e2e_client"],
                            env={"ORVANE_FAKE_PYTHON_MARKER": marker})
        self.assertTrue(wait_for(lambda: read(marker) == "loaded"))
        self.assertTrue(wait_for(lambda: "cmdline:" in read(self.tree.log_file("probe"))))
        self.assertIn(runtime, read("/proc/%d/maps" % p.pid))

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
        err_text = self.tree.stderr_text(p)
        self.assertRegex(err_text, re.compile("single-instance lock unavailable"))


if __name__ == "__main__":
    unittest.main()
