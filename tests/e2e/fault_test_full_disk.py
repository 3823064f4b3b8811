"""Fault: a full disk under the log, the dump directory and the dump-upload counters. Each
directory is a small tmpfs filled to the last block, so the test needs root (it skips with a
reason otherwise). The process keeps working and says why once; a crash is still reported."""
import os
import signal
import subprocess
import time
import unittest

from orvane_env import (SANITIZER, SERVER, Agent, Server, Tree, next_report, read, report_env,
                        start_connected, wait_for)


def mount_full_tmpfs(path, keep=None):
    """Mounts a 64 KiB tmpfs on `path`, writes the files of `keep` (name: bytes) and fills the
    rest; False when mounting is not allowed."""
    os.makedirs(path, exist_ok=True)
    if os.geteuid() != 0:
        return False
    # mode=0755: a tmpfs root is 1777 by default, which Orvane refuses for a directory it
    # writes into (docs/operating.md).
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", path],
                      capture_output=True).returncode != 0:
        return False
    for name, content in (keep or {}).items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(content)
    try:
        with open(os.path.join(path, "filler"), "wb") as f:
            while True:
                f.write(b"x" * 4096)
                f.flush()
    except OSError:
        pass
    return True


class FullDiskCase(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()
        self.mounts = []
        self.addCleanup(self.cleanup)

    def cleanup(self):
        for p in self.tree.processes:
            if p.poll() is None:
                p.kill()
                p.wait()
        for path in self.mounts:
            subprocess.run(["umount", path], capture_output=True)
        self.tree.close()

    def full(self, relative, keep=None):
        path = os.path.join(self.tree.bin, relative)
        if not mount_full_tmpfs(path, keep):
            self.skipTest("needs root to mount a small tmpfs")
        self.mounts.append(path)
        return path


class FullLogDiskTest(FullDiskCase):
    def test_log_on_a_full_disk_keeps_the_process_serving_and_says_why_once(self):
        data = self.full("data")
        agent = Agent(self.tree)
        self.addCleanup(agent.close)
        process, _ = start_connected(self.tree, agent, "full_log")
        for i in range(30):
            self.assertIsNotNone(agent.request("full_log", "echo", n=i), "no reply %d" % i)
        self.assertIsNone(process.poll())
        err = self.tree.stderr_text(process)
        self.assertEqual(err.count("log: cannot write"), 1, err)
        self.assertIn("No space left on device", err)

        # Room again: the log says so once, and new lines reach the file.
        os.remove(os.path.join(data, "filler"))
        self.assertIsNotNone(agent.request("full_log", "echo", id_text="after"))
        self.assertTrue(wait_for(lambda: "' works again" in self.tree.stderr_text(process)))
        before = read(self.tree.log_file("probe")).count("recvmsg: probe")
        self.assertIsNotNone(agent.request("full_log", "echo"))
        self.assertTrue(wait_for(
            lambda: read(self.tree.log_file("probe")).count("recvmsg: probe") > before))
        err = self.tree.stderr_text(process)
        self.assertEqual((err.count("log: cannot write"), err.count("' works again")), (1, 1), err)


@unittest.skipIf(SANITIZER, "the sanitizer runtime owns fatal signals in this build")
@unittest.skipUnless(os.access(SERVER, os.X_OK), "orvane-devupdate not built")
class FullDumpDiskTest(FullDiskCase):
    def crash(self):
        server = Server()
        self.addCleanup(server.close)
        env = report_env(server.port)
        env["ORVANE_PROBE_CRASH_AT_LOAD"] = "segv"
        process = self.tree.start(["-t", "probe", "-c", "full_dump"], env=env)
        self.assertEqual(process.wait(timeout=120), -signal.SIGSEGV)
        reports = []
        while True:
            report = next_report(server, timeout=5)
            if report is None:
                return reports
            reports.append(report)

    def test_full_dump_directory_still_reports_the_crash_and_leaves_nothing(self):
        dumps = self.full("bp_dump")
        reports = self.crash()
        self.assertEqual([r["type"] for r in reports], ["clientcrash"], reports)
        self.assertEqual(os.listdir(dumps), ["filler"], "a cut-short dump stayed behind")
        log = read(self.tree.log_file("probe"))
        self.assertEqual(log.count("No dump file: the crashed process could not write one"), 1,
                         log)
        self.assertNotIn("ReadFile Fail", log)

    def test_full_counter_directory_still_uploads_and_says_why(self):
        # Today's counter exists (a new day's first upload would clear the directory first).
        today = time.localtime()
        self.full("sdate", {"probe_%d%d%d" % (today.tm_year, today.tm_mon, today.tm_mday): b"3"})
        reports = self.crash()
        self.assertEqual(sorted(r.get("type", r.get("file_type")) for r in reports),
                         ["clientcrash", "log"], reports)
        log = read(self.tree.log_file("probe"))
        self.assertEqual(log.count("dump upload counter"), 1, log)
        self.assertIn("uploads are not counted", log)


if __name__ == "__main__":
    unittest.main()
