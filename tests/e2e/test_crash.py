"""The crash path end to end: every kind of fault on every kind of thread sends one
"clientcrash" report (the documented exception code, a backtrace naming the faulting
function) and one dump upload that the minidump tools read back with the faulting function
named from symbol files; the process ends by its signal and leaves no dump behind. Also:
a fault while another thread keeps the heap or the log busy, and the day's dump quota."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from orvane_env import SANITIZER, Agent, Tree, is_reg, read
from test_devupdate import SERVER, Server
from test_reports import next_report, report_env

TOOLS = os.environ.get("ORVANE_MINIDUMP_TOOLS_DIR", "")

# Fault kind -> (exception code, the probe's faulting function, the signal that ends Orvane).
KINDS = {
    "segv": ("c0000005", "probe_crash_segv", signal.SIGSEGV),
    "abort": ("c0000409", "probe_crash_abort", signal.SIGABRT),
    "fpe": ("c0000094", "probe_crash_fpe", signal.SIGFPE),
    "stack_overflow": ("c00000fd", "probe_crash_stack_overflow", signal.SIGSEGV),
}
THREADS = ["main", "timer", "dispatcher", "own"]
LINE = re.compile(r"^ Module:[^\[]*\[.*\] at \[0x[0-9A-F]{8,16}\] base \[0x[0-9A-F]{8,16}\]$")


def symbol_store(binaries):
    """Symbol files for `binaries` in the layout minidump_stackwalk reads."""
    store = tempfile.mkdtemp(prefix="orvane-syms-")
    for binary in binaries:
        text = subprocess.run([os.path.join(TOOLS, "dump_syms"), binary], capture_output=True,
                              text=True, check=True).stdout
        _, _, _, module_id, name = text.split("\n", 1)[0].split(" ", 4)
        directory = os.path.join(store, name, module_id)
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, name + ".sym"), "w") as f:
            f.write(text)
    return store


def crashed_thread_text(dump, store):
    """The crashing thread's frames as minidump_stackwalk prints them, and its whole output."""
    out = subprocess.run([os.path.join(TOOLS, "minidump_stackwalk"), dump, store],
                         capture_output=True, text=True, timeout=120).stdout
    match = re.search(r"Thread \d+ \(crashed\)\n(.*?)(?:\n\n|\Z)", out, re.S)
    return (match.group(1) if match else ""), out


@unittest.skipIf(SANITIZER, "the sanitizer runtime owns fatal signals in this build")
@unittest.skipUnless(os.access(SERVER, os.X_OK), "orvane-devupdate not built")
class CrashTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.access(os.path.join(TOOLS, "minidump_stackwalk"), os.X_OK):
            raise unittest.SkipTest("minidump tools not found (scripts/install-deps.sh)")
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        while not self.server.events.empty():
            self.server.events.get()

    def start_cases(self, tree, agent, cases, extra_env=None):
        """Starts one Orvane per (kind, thread, hold) case under its own logical name; faults
        on the main thread happen at load, the others on request once connected."""
        started = {}
        for kind, thread, hold in cases:
            name = "c_%s_%s_%s" % (kind, thread, hold or "none")
            env = report_env(self.server.port)
            env.update(extra_env or {})
            if thread == "main":
                env["ORVANE_PROBE_CRASH_AT_LOAD"] = kind
            started[name] = (kind, thread, hold, tree.start(["-t", name, "-c", name], env=env))
        for name, (kind, thread, hold, process) in started.items():
            if thread == "main":
                continue
            done = agent.expect(lambda e, n=name: e.get("client") == n and is_reg(e) and
                                e["body"].get("client_list") == ["protocol_ipc_client"])
            self.assertIsNotNone(done, "%s did not connect: %s" %
                                 (name, read(tree.log_file(name))[-2000:]))
            request = {"op": "crash", "how": kind, "thread": thread, "id": 1}
            if hold:
                request["hold"] = hold
            agent.send(name, {"type": "probe", "data": request})
        return started

    def collect(self, count):
        """`count` crash reports and `count` dump uploads, in any order."""
        crashes, dumps = [], []
        deadline = time.monotonic() + 120
        while len(crashes) + len(dumps) < 2 * count and time.monotonic() < deadline:
            event = self.server.events.get(timeout=max(1, deadline - time.monotonic()))
            report = event["report"]
            if report.get("type") == "clientcrash":
                crashes.append(report)
            elif report.get("file_type") == "dump":
                dumps.append(event)
        return crashes, dumps

    def check_cases(self, tree, started):
        crashes, dumps = self.collect(len(started))
        self.assertEqual(len(crashes), len(started), crashes)
        self.assertEqual(len(dumps), len(started))
        by_name = {c["client_name"]: c for c in crashes}
        for name, (kind, thread, hold, process) in started.items():
            code, function, sig = KINDS[kind]
            with self.subTest(case=name):
                self.assertEqual(process.wait(timeout=30), -sig)
                report = by_name[name]
                self.assertEqual(report["crash_info"], "exception code: %s, mem enough : 1" % code)
                lines = report["backtrace_info"].splitlines()
                self.assertLessEqual(len(lines), 9)
                self.assertTrue(all(LINE.match(line) for line in lines), lines)
                self.assertIn("[%s]" % function, report["backtrace_info"])
                # Oldest first, rotated files included (the log flood rotates the log).
                current = tree.log_file(name)
                log = "".join(read(current[:-len(".log")] + ".%d.log" % n)
                              for n in range(5, 0, -1)) + read(current)
                self.assertLess(log.index("client crash"), log.index("Dump file generated."))
        # Each process waited for its reporter, which deletes the dump before it ends.
        self.assertEqual(os.listdir(os.path.join(tree.bin, "bp_dump")), [])
        # The probe runs under each case's name: one symbol file per name.
        # The C library's unwind tables too, so the walk gets from abort() to its caller.
        system_libs = [lib for lib in ("/lib/x86_64-linux-gnu/libc.so.6",) if os.path.exists(lib)]
        store = symbol_store([tree.exe] + system_libs +
                             [os.path.join(tree.root, "plugin", name, name + ".so")
                              for name in started])
        try:
            named = []
            for event in dumps:
                self.assertRegex(os.path.basename(event["stored"]),
                                 r"^Orvane_\d{4}(_\d{1,2}){5}_10_10(_\d+)?\.dmp(\.\d+)?$")
                frames, out = crashed_thread_text(event["stored"], store)
                match = re.search(r"probe_crash_(%s)\b" % "|".join(KINDS), frames)
                self.assertIsNotNone(match, frames or out[-3000:])
                named.append(match.group(0))
            self.assertEqual(sorted(named),
                             sorted(KINDS[kind][1] for kind, _, _, _ in started.values()))
        finally:
            shutil.rmtree(store, ignore_errors=True)

    def run_cases(self, cases):
        tree = Tree(probe_aliases=["c_%s_%s_%s" % (k, t, h or "none") for k, t, h in cases])
        agent = Agent(tree)
        try:
            started = self.start_cases(tree, agent, cases)
            self.check_cases(tree, started)
        finally:
            agent.close()
            tree.close()

    def test_every_kind_of_fault_on_every_thread_is_reported_and_dumped(self):
        for thread in THREADS:
            with self.subTest(thread=thread):
                self.run_cases([(kind, thread, None) for kind in KINDS])

    def test_fault_while_the_heap_or_the_log_is_busy(self):
        self.run_cases([("segv", "dispatcher", "heap"), ("abort", "own", "logger")])

    def test_dump_past_the_days_quota_is_deleted_unsent(self):
        tree = Tree()
        try:
            # Today's counter at 24: the next dump is the 25th.
            today = time.localtime()
            os.makedirs(os.path.join(tree.bin, "sdate"), exist_ok=True)
            counter = os.path.join(tree.bin, "sdate", "probe_%d%d%d" % (
                today.tm_year, today.tm_mon, today.tm_mday))
            with open(counter, "w") as f:
                f.write("24")
            env = report_env(self.server.port)
            env["ORVANE_PROBE_CRASH_AT_LOAD"] = "segv"
            process = tree.start(["-t", "probe", "-c", "quota"], env=env)
            self.assertEqual(process.wait(timeout=60), -signal.SIGSEGV)
            report = next_report(self.server)
            self.assertEqual(report["type"], "clientcrash")
            self.assertTrue(self.server.events.empty() or next_report(self.server, 2) is None)
            self.assertEqual(os.listdir(os.path.join(tree.bin, "bp_dump")), [])
        finally:
            tree.close()


if __name__ == "__main__":
    unittest.main()
