"""What a local user cannot steer: files are created with the program's own modes whatever the
umask, a link planted under the log's name is not written through, a data or log directory
another user could change refuses the start, and a set-uid copy of the program refuses to
start at all."""
import os
import re
import shutil
import signal
import stat
import unittest

from orvane_env import SANITIZER, Tree, read, wait_for

NOBODY = 65534


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class FileTrustTest(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()
        self.global_dir = os.path.join(self.tree.root, "global")
        self.log_dir = os.path.dirname(self.tree.log_file("probe"))

    def tearDown(self):
        self.tree.close()

    def start_probe(self, *extra, env=None):
        return self.tree.start(["-t", "probe", "-c", "e2e_client", "-g", self.global_dir] +
                               list(extra), env=env)

    def test_a_link_under_the_log_name_is_not_written_through(self):
        victim = os.path.join(self.tree.root, "victim")
        with open(victim, "w") as f:
            f.write("untouched")
        os.makedirs(self.log_dir)
        log = self.tree.log_file("probe")
        os.symlink(victim, log)
        p = self.start_probe()
        err = wait_for(lambda: "cmdline:" in self.tree.stderr_text(p) and
                       self.tree.stderr_text(p))
        self.assertIsNone(p.poll(), err)
        self.assertIn("cannot open log file '%s': %s is a symbolic link; logging to standard "
                      "error" % (log, log), err)
        self.assertEqual(read(victim), "untouched")
        self.assertTrue(os.path.islink(log))

    def test_files_keep_their_modes_under_an_open_umask(self):
        saved = os.umask(0)
        try:
            p = self.start_probe("-i")
        finally:
            os.umask(saved)
        log = self.tree.log_file("probe")
        pid_file = os.path.join(self.global_dir, "probe.pid")
        self.assertTrue(wait_for(lambda: "cmdline:" in read(log) and read(pid_file)))
        self.assertIsNone(p.poll())
        for path in (log, pid_file):
            self.assertEqual(mode_of(path), 0o644, path)
        for path in (self.log_dir, os.path.dirname(self.log_dir), self.global_dir):
            self.assertEqual(mode_of(path) & 0o022, 0, path)

    @unittest.skipIf(SANITIZER, "the sanitizer runtime owns fatal signals in this build")
    def test_crash_files_keep_their_modes_under_an_open_umask(self):
        saved = os.umask(0)
        try:
            p = self.start_probe(env={"ORVANE_PROBE_CRASH_AT_LOAD": "segv"})
        finally:
            os.umask(saved)
        self.assertEqual(p.wait(timeout=60), -signal.SIGSEGV)
        sdate = os.path.join(self.tree.bin, "sdate")
        counters = os.listdir(sdate)
        self.assertEqual(len(counters), 1, counters)
        self.assertEqual(mode_of(os.path.join(sdate, counters[0])), 0o644)
        for path in (sdate, os.path.join(self.tree.bin, "bp_dump")):
            self.assertEqual(mode_of(path) & 0o022, 0, path)

    @unittest.skipIf(SANITIZER, "the sanitizer runtime owns fatal signals in this build")
    def test_crash_directories_others_could_change_are_not_used(self):
        # bp_dump open to all: the dump is deleted unread; sdate open to all: no upload slot is
        # counted and the dump is deleted unsent. Either way a clear line says which directory.
        cases = {
            "bp_dump": "crash dump directory refused: directory %s is writable by group or "
                       "others (mode 0777); the dump is deleted, not uploaded",
            "sdate": "dump upload counters refused: directory %s is writable by group or "
                     "others (mode 0777); no dump is uploaded",
        }
        for name, line in sorted(cases.items()):
            with self.subTest(directory=name):
                tree = Tree()
                try:
                    unsafe = os.path.join(tree.bin, name)
                    os.makedirs(unsafe)
                    os.chmod(unsafe, 0o777)
                    p = tree.start(["-t", "probe", "-c", "e2e_client"],
                                   env={"ORVANE_PROBE_CRASH_AT_LOAD": "segv"})
                    self.assertEqual(p.wait(timeout=60), -signal.SIGSEGV)
                    log = read(tree.log_file("probe"))
                    self.assertIn(line % unsafe, log)
                    if name == "bp_dump":
                        self.assertNotIn("Dump file generated.", log)
                    dumps = os.path.join(tree.bin, "bp_dump")
                    self.assertEqual([n for n in os.listdir(dumps) if n.endswith(".dmp")], [])
                    if name == "sdate":
                        self.assertEqual(os.listdir(unsafe), [])
                finally:
                    tree.close()

    def unsafe_data_dirs(self):
        """Data, mode and log directories another local user could change: name -> (path,
        how it is made unsafe)."""
        data = os.path.join(self.tree.bin, "data")
        mode_dir = os.path.join(data, "probe")
        cases = {
            "group-writable data directory": (data, lambda p: os.chmod(p, 0o775)),
            "world-writable log directory": (self.log_dir, lambda p: os.chmod(p, 0o757)),
        }
        if os.geteuid() == 0:
            cases["mode directory of another user"] = (
                mode_dir, lambda p: os.chown(p, NOBODY, NOBODY))
        return cases

    def test_data_and_log_directories_others_could_change_refuse_the_start(self):
        for what, (path, make_unsafe) in sorted(self.unsafe_data_dirs().items()):
            with self.subTest(what=what):
                shutil.rmtree(os.path.join(self.tree.bin, "data"), ignore_errors=True)
                os.makedirs(self.log_dir)
                make_unsafe(path)
                p = self.start_probe()
                self.assertEqual(p.wait(timeout=20), 1)
                err = self.tree.stderr_text(p)
                self.assertIn("Unsafe directory refused: directory %s " % path, err)
                self.assertIn("Init Fail.", err)
                self.assertFalse(os.path.exists(self.tree.log_file("probe")))

    @unittest.skipUnless(os.geteuid() == 0, "only root can make a set-uid copy of another user")
    def test_a_set_uid_copy_refuses_to_start(self):
        if os.statvfs(self.tree.bin).f_flag & os.ST_NOSUID:
            self.skipTest("the tree's file system ignores set-uid bits")
        os.chmod(self.tree.root, 0o755)  # the copy's owner must reach its own file
        os.chown(self.tree.exe, NOBODY, NOBODY)
        os.chmod(self.tree.exe, 0o4755)
        p = self.start_probe()
        self.assertEqual(p.wait(timeout=20), 1)
        # A sanitizer build's runtime cannot inspect a process of another effective user at
        # exit and says so in lines of its own ("==<pid>==..."); they are not Orvane's output.
        err = "".join(line for line in self.tree.stderr_text(p).splitlines(True)
                      if not re.match(r"==\d+==", line))
        self.assertEqual(err,
                         "Orvane refuses to start: the real and effective user ids differ "
                         "(uid 0, euid %d) (a set-uid or set-gid install)\n" % NOBODY)
        self.assertFalse(os.path.exists(os.path.join(self.tree.bin, "data")))


if __name__ == "__main__":
    unittest.main()
