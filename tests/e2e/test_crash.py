"""The crash path end to end: every kind of fault on every kind of thread sends one
"clientcrash" report (the documented exception code, a backtrace naming the faulting
function) and one dump upload that the minidump tools read back with the faulting function
named from symbol files; the process ends by its signal and leaves no dump behind. Also:
a fault while another thread keeps the heap or the log busy, and the day's dump quota. And
the crash path under its own failures: a fault inside the reporter, an executable removed
before the crash (both reported by the next start), a crash with no descriptors left; and the
crashed process's facts (pid, provider text, current plugin version) in the report."""

import glob
import os
import queue
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from orvane_env import (SANITIZER, SERVER, Agent, Server, Tree, is_reg, next_report, read,
                        report_env, wait_for)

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


def pending_records(tree):
    return sorted(glob.glob(os.path.join(tree.bin, "bp_dump", "crash_*")))


def dumps_left(tree):
    return sorted(glob.glob(os.path.join(tree.bin, "bp_dump", "*.dmp")))


def low_descriptor_limit():
    """Soft and hard limit of open descriptors at 256: Orvane cannot raise it again."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))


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
            try:
                event = self.server.events.get(timeout=max(1, deadline - time.monotonic()))
            except queue.Empty:
                break
            report = event["report"]
            if report.get("type") == "clientcrash":
                crashes.append(report)
            elif report.get("file_type") == "dump":
                dumps.append(event)
        return crashes, dumps

    def check_cases(self, tree, started):
        crashes, dumps = self.collect(len(started))
        if len(crashes) != len(started) or len(dumps) != len(started):
            self.fail("%d crash reports and %d dumps for %d crashes; reported: %s\n%s" % (
                len(crashes), len(dumps), len(started),
                sorted(c.get("client_name") for c in crashes), self.describe(tree, started)))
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

    @staticmethod
    def describe(tree, started):
        """What each crashed process left: its status, the pending records and its log's end."""
        lines = ["pending: %s" % pending_records(tree), "dumps left: %s" % dumps_left(tree)]
        for name, (_, _, _, process) in started.items():
            lines.append("%s: status %s, log ends:\n%s" % (
                name, process.poll(), read(tree.log_file(name))[-1500:]))
        return "\n".join(lines)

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

    def connect(self, tree, agent, name, env=None, preexec_fn=None):
        """Starts Orvane -t NAME -c NAME and waits until it is connected."""
        env = dict(report_env(self.server.port), **(env or {}))
        process = tree.start(["-t", name, "-c", name], env=env, preexec_fn=preexec_fn)
        done = agent.expect(lambda e: e.get("client") == name and is_reg(e) and
                            e["body"].get("client_list") == ["protocol_ipc_client"])
        self.assertIsNotNone(done, "%s did not connect: %s" %
                             (name, read(tree.log_file(name))[-2000:]))
        return process

    def reports_by_type(self, seconds):
        """Every report that arrives within `seconds`, as (crash reports, dump upload events)."""
        crashes, dumps = [], []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                event = self.server.events.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                break
            report = event["report"]
            if report.get("type") == "clientcrash":
                crashes.append(report)
            elif report.get("file_type") == "dump":
                dumps.append(event)
        return crashes, dumps

    def check_reported_by_next_start(self, tree, crashed):
        """A crash left pending by `crashed` (ended) is reported by the next start of another
        mode, and nothing is left in bp_dump afterwards."""
        self.assertEqual(len(pending_records(tree)), 1, os.listdir(os.path.join(tree.bin,
                                                                                "bp_dump")))
        self.assertEqual(len(dumps_left(tree)), 1)
        env = report_env(self.server.port)
        later = tree.start(["-t", "probe", "-c", "later"], env=env)
        crashes, dumps = self.collect(1)
        self.assertEqual([c["crash_pid"] for c in crashes], [crashed.pid], crashes)
        self.assertEqual(crashes[0]["client_name"], "probe_r")
        self.assertTrue(crashes[0]["crash_info"].startswith("exception code: c0000005"))
        self.assertIn("[probe_crash_segv]", crashes[0]["backtrace_info"])
        self.assertEqual(len(dumps), 1)
        self.assertTrue(wait_for(lambda: not os.listdir(os.path.join(tree.bin, "bp_dump"))),
                        os.listdir(os.path.join(tree.bin, "bp_dump")))
        self.assertIn("left pending by its reporter", read(tree.log_file("probe")))
        later.send_signal(signal.SIGTERM)
        later.wait(timeout=30)

    def test_fault_inside_the_reporter_is_reported_by_the_next_start(self):
        tree = Tree(probe_aliases=["probe_r"])
        try:
            env = report_env(self.server.port)
            env["ORVANE_PROBE_CRASH_AT_LOAD"] = "segv"
            env["ORVANE_CRASH_REPORTER_TEST_FAULT"] = "segv"
            crashed = tree.start(["-t", "probe_r", "-c", "probe_r"], env=env)
            self.assertEqual(crashed.wait(timeout=60), -signal.SIGSEGV)
            # The faulting reporter started no reporter of its own: no report (under the
            # default name or any other) and no second dump.
            crashes, dumps = self.reports_by_type(3)
            self.assertEqual((crashes, dumps), ([], []))
            self.check_reported_by_next_start(tree, crashed)
        finally:
            tree.close()

    def test_executable_removed_before_the_crash_is_reported_by_the_next_start(self):
        tree = Tree(probe_aliases=["probe_r"])
        agent = Agent(tree)
        try:
            crashed = self.connect(tree, agent, "probe_r")
            os.rename(tree.exe, tree.exe + ".moved")
            agent.send("probe_r", {"type": "probe", "data": {"op": "crash", "how": "segv",
                                                             "id": 1}})
            # Ends by its own signal, not by SIGPIPE from the reporter's pipe.
            self.assertEqual(crashed.wait(timeout=60), -signal.SIGSEGV)
            self.assertEqual(self.reports_by_type(2), ([], []))
            os.rename(tree.exe + ".moved", tree.exe)
            self.check_reported_by_next_start(tree, crashed)
        finally:
            agent.close()
            tree.close()

    def test_no_descriptors_left_the_crashed_process_facts_and_a_provider_that_hangs(self):
        tree = Tree(probe_aliases=["c_fds", "c_facts", "c_hang"])
        agent = Agent(tree)
        try:
            starved = self.connect(tree, agent, "c_fds", preexec_fn=low_descriptor_limit)
            facts = self.connect(tree, agent, "c_facts")
            hung = self.connect(tree, agent, "c_hang")
            # A provider that never answers holds the crash path up for its bound only.
            self.assertTrue(agent.request("c_hang", "set_extra_info", text="never",
                                          never_answers=True)["ok"])
            # What the plugin sets after its load is what the crash report carries.
            self.assertTrue(agent.request("c_facts", "set_extra_info", text="extra 42")["ok"])
            self.assertTrue(agent.request("c_facts", "set_plugin_version",
                                          version="7.7.7")["ok"])
            agent.send("c_fds", {"type": "probe", "data": {"op": "crash", "how": "segv",
                                                           "exhaust_descriptors": True,
                                                           "id": 1}})
            agent.send("c_facts", {"type": "probe", "data": {"op": "crash", "how": "segv",
                                                             "id": 2}})
            agent.send("c_hang", {"type": "probe", "data": {"op": "crash", "how": "segv",
                                                            "id": 3}})
            crashes, dumps = self.collect(3)
            self.assertEqual(starved.wait(timeout=30), -signal.SIGSEGV)
            self.assertEqual(facts.wait(timeout=30), -signal.SIGSEGV)
            # Ended by its fault's signal, not by the one that cut the provider short.
            self.assertEqual(hung.wait(timeout=30), -signal.SIGSEGV)
            by_name = {c["client_name"]: c for c in crashes}
            self.assertEqual(sorted(by_name), ["c_facts", "c_fds", "c_hang"], crashes)
            self.assertEqual(len(dumps), 3)
            self.assertEqual((by_name["c_hang"]["crash_pid"], by_name["c_hang"]["extra_info"]),
                             (hung.pid, ""))
            self.assertEqual(by_name["c_fds"]["crash_pid"], starved.pid)
            report = by_name["c_facts"]
            self.assertEqual((report["crash_pid"], report["extra_info"],
                              report["plugin_version"]), (facts.pid, "extra 42", "7.7.7"))
            self.assertEqual(os.listdir(os.path.join(tree.bin, "bp_dump")), [])
        finally:
            agent.close()
            tree.close()


if __name__ == "__main__":
    unittest.main()
