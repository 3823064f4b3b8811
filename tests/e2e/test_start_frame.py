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
        # The lock is held beside the pid file instead, so the guard still works.
        second = self.start_probe("-i", mode="link_e2e")
        self.assertEqual(second.wait(timeout=20), 1)
        self.assertIn("Init Fail.", self.tree.stderr_text(second))
        self.assertIn("single-instance lock held only where it is safe (cannot open ",
                      self.tree.stderr_text(p))

    def squatted_run_dirs(self):
        """Runtime directories another user or a careless set-up could leave: name -> path."""
        base = os.path.join(self.tree.root, "squat")
        os.makedirs(base)
        dirs = {}
        open_dir = os.path.join(base, "open")
        os.makedirs(open_dir)
        os.chmod(open_dir, 0o777)
        dirs["writable by others"] = open_dir
        a_file = os.path.join(base, "file")
        with open(a_file, "w") as f:
            f.write("x")
        dirs["not a directory"] = a_file
        link = os.path.join(base, "link")
        os.symlink(self.tree.run_dir, link)
        dirs["symlink"] = link
        if os.geteuid() == 0:
            foreign = os.path.join(base, "foreign")
            os.makedirs(foreign, mode=0o700)
            os.chown(foreign, 4321, 4321)
            dirs["another user's"] = foreign
        dirs["absent, parent missing"] = os.path.join(base, "missing", "run")
        return dirs

    def test_unsafe_runtime_directory_cannot_switch_the_guard_off(self):
        for n, (what, run_dir) in enumerate(sorted(self.squatted_run_dirs().items())):
            # Both instances on the unsafe directory, and a first one on the safe directory
            # with a second one on the unsafe directory: either way the second is refused.
            for first_env in ({"ORVANE_RUN_DIR": run_dir}, None):
                mode = "squat%d%s" % (n, "a" if first_env else "b")
                with self.subTest(what=what, first_on_unsafe=bool(first_env)):
                    first = self.start_probe("-i", mode=mode) if first_env is None else \
                        self.tree.start(["-t", mode, "-c", "e2e_client", "-g", self.global_dir,
                                         "-i"], env=first_env)
                    pid_file = os.path.join(self.global_dir, mode + ".pid")
                    self.assertTrue(wait_for(lambda: read(pid_file) == str(first.pid)))
                    self.assertTrue(os.path.isfile(
                        os.path.join(self.global_dir, "ins_Orvane_%s.lock" % mode)))
                    second = self.tree.start(["-t", mode, "-c", "e2e_client", "-g",
                                              self.global_dir, "-i"],
                                             env={"ORVANE_RUN_DIR": run_dir})
                    self.assertEqual(second.wait(timeout=20), 1)
                    err = self.tree.stderr_text(second)
                    self.assertIn("Init Fail.", err)
                    self.assertIsNone(first.poll())
                    if first_env:
                        self.assertIn("single-instance lock held only where it is safe (",
                                      self.tree.stderr_text(first))
                    # The mode has no plugin: the stop comes during the failed start's pause,
                    # and the process ends as the failed start it is.
                    first.send_signal(signal.SIGTERM)
                    self.assertEqual(first.wait(timeout=10), 1)

    def test_no_safe_place_runs_unguarded_and_says_why(self):
        a_file = os.path.join(self.tree.root, "not_a_dir")
        with open(a_file, "w") as f:
            f.write("x")
        os.makedirs(self.global_dir)
        os.chmod(self.global_dir, 0o777)
        p = self.tree.start(["-t", "probe", "-c", "e2e_client", "-g", self.global_dir, "-i"],
                            env={"ORVANE_RUN_DIR": a_file})
        self.assertTrue(wait_for(lambda: "cmdline:" in read(self.tree.log_file("probe"))))
        self.assertIsNone(p.poll())
        err = self.tree.stderr_text(p)
        self.assertIn("single-instance lock unavailable (%s is not a directory; directory %s is "
                      "writable by group or others (mode 0777)); running without lock and pid "
                      "file" % (a_file, self.global_dir), err)
        self.assertFalse(os.path.exists(os.path.join(self.global_dir, "probe.pid")))

if __name__ == "__main__":
    unittest.main()
