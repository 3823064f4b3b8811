"""The Windows build end to end under Wine: Orvane.exe, probe.dll and orvane-devagent.exe run
under Wine and talk over named pipes; orvane-devupdate runs natively (it is built for Linux
only) and is reached over loopback TCP, which Wine programs share with the host.

Covered: the usage text byte for byte, the start banner, a log file name that is a second hard
link refused, a second -i instance refused through
the named mutex, the plugin load, a check round ending the old worker and starting a command file with a byte
above 127 in the ANSI code page, the IPC hello, registration, echo and a dropped connection
with the registrations replayed, an error-log report arriving unsealed, a crash producing a
report (with the crashed process's id, provider text and current plugin version) and a
minidump that the dump tools read, a provider that never answers cutting the crash path short
by its bound only, a fault inside the crash reporter reported by the next start, the memory and
the handle-count kills, the exit statuses of the usage text, a resource kill and the IPC service
giving up, and paths beyond ASCII (an install tree and a -d directory, Wine's code page 1252).

Where Wine differs from Windows the test says so:
- The process id the host writes into its pid file is the Windows process id, which is not the
  Unix id of the wine process the test started.
- A process that ends with an exception code is seen by its Unix parent with the low 8 bits of
  that code as its exit status.
- Wine's GetProcessHandleCount answers 0; the monitor then counts the process's handles in the
  system's handle table.
"""
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from orvane_env import (EXIT_IPC_GAVE_UP, EXIT_RESOURCE_KILL, EXIT_USAGE, SERVER, WINDOWS, Agent,
                        ConnectedProbeCase, Server, Tree, UpdateServerCase, built, command,
                        is_data, is_reg, next_report, read, report_env, wait_for)

USAGE = (b"Orvane [-t [zazo|detect|check]] [-c ipc_name] [-d data_path] [-p plugin_path] "
         b"[-s script_path] [-i] [-g global_path] \n")
TOOLS = os.environ.get("ORVANE_MINIDUMP_TOOLS_DIR", "")
LINE = re.compile(r"^ Module:[^\[]*\[.*\] at \[0x[0-9A-F]{8,16}\] base \[0x[0-9A-F]{8,16}\]$")


def windows_only(cls):
    return unittest.skipUnless(WINDOWS, "the Windows build's test (ORVANE_TARGET=win32)")(cls)


@windows_only
class StartTest(unittest.TestCase):
    def setUp(self):
        self.tree = Tree(probe_aliases=("zazo_w",))
        self.global_dir = os.path.join(self.tree.root, "global")

    def tearDown(self):
        self.tree.close()

    def test_usage_text_byte_for_byte(self):
        done = subprocess.run(command(built("bin", "Orvane.exe")), capture_output=True,
                              timeout=60, env=self.tree.env())
        self.assertEqual(done.stdout, USAGE)
        self.assertEqual(done.returncode, EXIT_USAGE)
        # An unknown option: the parser's line on standard error, then the same usage text.
        done = subprocess.run(command(built("bin", "Orvane.exe"), "-x"), capture_output=True,
                              timeout=60, env=self.tree.env())
        self.assertEqual(done.stdout, USAGE)
        self.assertRegex(done.stderr, rb"^[^\r\n]*: [^\r\n]+\n$")
        self.assertEqual(done.returncode, EXIT_USAGE)

    def test_banner_opens_the_log_and_the_plugin_loads(self):
        p = self.tree.start(["-t", "probe", "-c", "w_banner"])
        log = self.tree.log_file("probe")
        text = wait_for(lambda: "probe: init, logical name probe" in read(log) and read(log),
                        timeout=60)
        self.assertTrue(text, "log:\n" + read(log))
        self.assertIsNone(p.poll())
        lines = text.splitlines()
        self.assertRegex(lines[0], r"====================Start Orvane : 10_10, "
                                   r"[A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d"
                                   r"====================$")
        self.assertIn("cmdline:", lines[1])
        self.assertIn(" -t probe -c w_banner ", lines[1])

    def test_a_hard_link_under_the_log_name_is_not_written_through(self):
        # The Windows side of the log's link refusal: a second name of another file (made on the
        # Linux side; Wine reports its link count) is refused, the lines go to standard error.
        victim = os.path.join(self.tree.root, "victim")
        with open(victim, "w") as f:
            f.write("untouched")
        log = self.tree.log_file("probe")
        os.makedirs(os.path.dirname(log))
        os.link(victim, log)
        p = self.tree.start(["-t", "probe", "-c", "w_link"])
        err = wait_for(lambda: "cmdline:" in self.tree.stderr_text(p) and
                       self.tree.stderr_text(p), timeout=60)
        self.assertIn("has another hard link; logging to standard error", err)
        self.assertIsNone(p.poll())
        self.assertEqual(read(victim), "untouched")

    def test_second_instance_is_refused_by_the_named_mutex(self):
        first = self.tree.start(["-t", "zazo_w", "-c", "w_inst", "-g", self.global_dir, "-i"])
        pid_file = os.path.join(self.global_dir, "zazo_w.pid")
        # Wine: the pid file holds the Windows process id, not first.pid.
        self.assertTrue(wait_for(lambda: re.fullmatch(r"[1-9]\d*", read(pid_file)),
                                 timeout=60), "pid file " + pid_file)
        held = read(pid_file)
        second = self.tree.start(["-t", "zazo_w", "-c", "w_inst", "-g", self.global_dir, "-i"])
        self.assertEqual(second.wait(timeout=60), 1)
        self.assertIn("Init Fail.", self.tree.stderr_text(second))
        self.assertEqual(read(pid_file), held, "the first pid file stays")
        self.assertIsNone(first.poll())


@windows_only
class CheckModeTest(unittest.TestCase):
    """-t check under Wine: the round ends the worker an earlier round left for its plugin (the
    runner reads that other process's command line) and starts the command file's process,
    whose arguments hold a byte above 127 in the ANSI code page."""

    def setUp(self):
        self.plugin = "chkw%d" % os.getpid()
        self.tree = Tree(probe_aliases=(self.plugin,))
        self.addCleanup(self.tree.close)
        self.agent = Agent(self.tree)
        self.addCleanup(self.agent.close)
        self.addCleanup(self.end_started_workers)

    def end_started_workers(self):
        """The workers the runner started are not this test's children: they are found by the
        tree's directory in their command line and ended, so that none outlives the test (and
        keeps the wineserver, and with it the test's output, open)."""
        marker = os.path.basename(self.tree.root).encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if marker in f.read():
                        os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass

    def test_a_round_ends_the_old_worker_and_starts_the_command_file(self):
        old = self.tree.start(["-t", self.plugin, "-c", "chk_old"])
        log = self.tree.log_file(self.plugin)
        self.assertTrue(wait_for(lambda: "probe: init" in read(log), timeout=60), read(log))
        cmd = os.path.join(self.tree.root, "plugin", self.plugin, "cmd")
        with open(cmd, "wb") as f:
            f.write(b"-t " + self.plugin.encode() + b" -c chk_new -o caf\xe9\r\n")
        runner = self.tree.start(["-t", "check"])
        self.assertEqual(runner.wait(timeout=120), 0, Tree.stderr_text(runner))
        output = Tree.stderr_text(runner)
        self.assertIn("check proc success", output)
        self.assertNotIn("check proc fail", output)
        self.assertTrue(wait_for(lambda: old.poll() is not None, timeout=30),
                        "the old worker still runs")
        hello = self.agent.expect(lambda e: e.get("event") == "hello" and
                                  e.get("client") == "chk_new", timeout=60)
        self.assertIsNotNone(hello, read(log))


@windows_only
class NonAsciiPathTest(unittest.TestCase):
    """Paths beyond ASCII under Wine's code page 1252: the install's own directory and a -d
    directory. Wine takes Unix file names as UTF-8 (LC_ALL=C.UTF-8) and gives Windows programs
    the ANSI code page 1252; the log, written in the program's narrow strings, shows which code
    page those are in."""

    ENV = {"LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"}

    def setUp(self):
        self.tree = Tree(prefix="orvane-e2e-Z\u00fcrich-")

    def tearDown(self):
        self.tree.close()

    def started(self, args, log):
        p = self.tree.start(args, env=self.ENV)
        text = wait_for(lambda: "probe: init, logical name probe" in read(log) and read(log),
                        timeout=60)
        self.assertTrue(text, "log %s:\n%s\nstderr:\n%s" % (log, read(log),
                                                            self.tree.stderr_text(p)))
        self.assertIsNone(p.poll())
        return p

    def cmdline(self, log):
        with open(log, "rb") as f:
            return [line for line in f.read().splitlines() if b"cmdline:" in line][0]

    def test_an_install_under_a_non_ascii_directory_logs_loads_its_plugin_and_keeps_its_pid(self):
        log = self.tree.log_file("probe")
        self.started(["-t", "probe", "-c", "w_nonascii", "-i"], log)
        pid_file = os.path.join(self.tree.root, "globalcfg", "Orvane", "probe.pid")
        self.assertTrue(wait_for(lambda: re.fullmatch(r"[1-9]\d*", read(pid_file)),
                                 timeout=60), "pid file " + pid_file)
        # The program's own path in the log, in code page 1252 (one byte 0xFC for the u-umlaut).
        self.assertIn("Z\u00fcrich-".encode("cp1252"), self.cmdline(log))
        self.assertNotIn("Z\u00fcrich-".encode("utf-8"), self.cmdline(log))

    def test_a_non_ascii_data_directory_holds_the_log(self):
        data = os.path.join(self.tree.root, "d\u00e4t\u00e4")
        log = os.path.join(data, "probe", "log", "Orvane.log")
        p = self.started(["-t", "probe", "-c", "w_nonascii_d", "-d", data], log)
        self.assertNotIn("logging to standard error", self.tree.stderr_text(p))
        self.assertIn("-d " + data, self.cmdline(log).decode("cp1252"))


@windows_only
class IpcTest(ConnectedProbeCase):
    CLIENT = "w_ipc"

    def expect_reg(self):
        event = self.agent.expect(lambda e: is_reg(e) and e["client"] == self.CLIENT, timeout=20)
        self.assertIsNotNone(event, "no registration request reached the agent")
        return event["body"]

    def log(self):
        return read(self.tree.log_file("probe"))

    def test_1_hello_registration_and_echo(self):
        self.assertEqual([(e["event"], e.get("body")) for e in self.connect_events], [
            ("hello", None),
            ("reg", {"is_black": False, "is_reg": True, "client_list": [],
                     "type_list": ["probe"]}),
            ("reg", {"is_black": False, "is_reg": False,
                     "client_list": ["protocol_ipc_client"], "type_list": []}),
        ])
        payload = {"text": "h\u00e9llo \u2713", "big": "x" * 200000, "list": [1, 2.5, None]}
        self.agent.send(self.CLIENT, {"type": "probe",
                                      "data": dict(payload, op="echo", id="echo-w")})
        reply = self.agent.expect(lambda e: is_data(e, "probe_reply"), timeout=30)
        self.assertIsNotNone(reply, "no echo; log:\n" + self.log())
        self.assertEqual(reply["msg"]["data"]["data"], dict(payload, op="echo", id="echo-w"))

    def test_2_drop_and_replay(self):
        self.assertTrue(self.request("reg", types=["w_a"], qps=4)["result"])
        self.expect_reg()
        self.agent.drop(self.CLIENT)
        self.assertIsNotNone(self.agent.expect(
            lambda e: e.get("event") == "disconnect" and e.get("client") == self.CLIENT,
            timeout=20))
        hello = self.agent.expect(
            lambda e: e.get("event") == "hello" and e.get("client") == self.CLIENT)
        self.assertIsNotNone(hello, "no reconnect; log:\n" + self.log())
        bodies = [self.expect_reg() for _ in range(3)]
        self.assertEqual(bodies, [
            {"is_black": False, "is_reg": True, "client_list": [], "type_list": ["probe"]},
            {"is_black": False, "is_reg": True, "client_list": [], "type_list": ["w_a"],
             "qps": 4},
            {"is_black": False, "is_reg": False, "client_list": ["protocol_ipc_client"],
             "type_list": []},
        ])
        self.assertTrue(self.request("echo")["ok"])


@windows_only
@unittest.skipUnless(os.access(SERVER, os.X_OK), "orvane-devupdate (Linux build) not built")
class ReportTest(UpdateServerCase):
    CLIENT = "w_report"

    def test_error_log_report_arrives_unsealed(self):
        reply = self.request("report_error", logdata="rule file corrupt")
        self.assertTrue(reply["ok"], reply)
        report = next_report(self.server, timeout=60)
        self.assertIsNotNone(report)
        self.assertEqual(report["type"], "err_log")
        self.assertEqual(report["app_name"], "probe")
        self.assertEqual(report["logdata"], "rule file corrupt")


@windows_only
@unittest.skipUnless(os.access(SERVER, os.X_OK), "orvane-devupdate (Linux build) not built")
class CrashAndKillTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def events(self, count, timeout=120):
        found = []
        deadline = time.monotonic() + timeout
        while len(found) < count and time.monotonic() < deadline:
            try:
                event = self.server.events.get(timeout=max(1, deadline - time.monotonic()))
            except Exception:  # queue.Empty
                break
            if event is None:
                break
            found.append(event)
        return found

    def connected(self, tree, agent, client, env, args=()):
        process = tree.start(["-t", "probe", "-c", client] + list(args), env=env)
        done = agent.expect(lambda e: e.get("client") == client and is_reg(e) and
                            e["body"].get("client_list") == ["protocol_ipc_client"], timeout=60)
        self.assertIsNotNone(done, "%s did not connect: %s" %
                             (client, read(tree.log_file("probe"))[-2000:]))
        return process

    def test_access_violation_is_reported_and_dumped(self):
        tree = Tree()
        agent = Agent(tree)
        try:
            global_dir = os.path.join(tree.root, "global")
            process = self.connected(tree, agent, "w_crash", report_env(self.server.port),
                                     ["-g", global_dir, "-i"])
            # Wine: the pid file holds the Windows process id the report must carry.
            pid_file = os.path.join(global_dir, "probe.pid")
            self.assertTrue(wait_for(lambda: re.fullmatch(r"[1-9]\d*", read(pid_file)),
                                     timeout=60), "pid file " + pid_file)
            crashed_pid = int(read(pid_file))
            # What the plugin sets after its load is what the crash report carries.
            reply = agent.request("w_crash", "set_extra_info", text="extra 42", timeout=60)
            self.assertTrue(reply and reply["ok"], reply)
            reply = agent.request("w_crash", "set_plugin_version", version="7.7.7", timeout=60)
            self.assertTrue(reply and reply["ok"], reply)
            agent.send("w_crash", {"type": "probe",
                                   "data": {"op": "crash", "how": "segv",
                                            "thread": "dispatcher", "id": 1}})
            events = self.events(2)
            crashes = [e["report"] for e in events
                       if e["report"].get("type") == "clientcrash"]
            dumps = [e for e in events if e["report"].get("file_type") == "dump"]
            self.assertEqual(len(crashes), 1, events)
            self.assertEqual(len(dumps), 1, events)
            self.assertEqual(crashes[0]["crash_info"],
                             "exception code: c0000005, mem enough : 1")
            self.assertEqual((crashes[0]["crash_pid"], crashes[0]["extra_info"],
                              crashes[0]["plugin_version"]), (crashed_pid, "extra 42", "7.7.7"))
            lines = crashes[0]["backtrace_info"].splitlines()
            self.assertTrue(1 <= len(lines) <= 9, lines)
            self.assertTrue(all(LINE.match(line) for line in lines), lines)
            # The faulting function first, named from the module's own symbol table.
            self.assertTrue(lines[0].startswith(" Module:probe.dll[probe_crash_segv] at "), lines)
            self.assertIn("Orvane.exe[orvane::CIpcMsgHandlerMgr::", crashes[0]["backtrace_info"])
            # Wine: the Unix parent sees the low 8 bits of the exception code.
            self.assertEqual(process.wait(timeout=60), 0xC0000005 & 0xFF)
            log = read(tree.log_file("probe"))
            self.assertLess(log.index("client crash"), log.index("Dump file generated."))
            self.assertEqual(os.listdir(os.path.join(tree.bin, "bp_dump")), [])
            stackwalk = os.path.join(TOOLS, "minidump_stackwalk")
            if os.access(stackwalk, os.X_OK):
                out = subprocess.run([stackwalk, dumps[0]["stored"]], capture_output=True,
                                     text=True, timeout=120).stdout
                self.assertIn("EXCEPTION_ACCESS_VIOLATION", out)
                self.assertRegex(out, r"Thread \d+ \(crashed\)\n\s*0\s+probe\.dll")
        finally:
            agent.close()
            tree.close()

    def test_provider_that_never_answers_holds_the_crash_up_for_its_bound_only(self):
        tree = Tree()
        agent = Agent(tree)
        try:
            process = self.connected(tree, agent, "w_hang", report_env(self.server.port))
            reply = agent.request("w_hang", "set_extra_info", text="never", never_answers=True,
                                  timeout=60)
            self.assertTrue(reply and reply["ok"], reply)
            agent.send("w_hang", {"type": "probe", "data": {"op": "crash", "how": "segv",
                                                            "id": 1}})
            events = self.events(2)
            crashes = [e["report"] for e in events if e["report"].get("type") == "clientcrash"]
            self.assertEqual(len(crashes), 1, events)
            self.assertEqual(crashes[0]["extra_info"], "")
            self.assertEqual(process.wait(timeout=60), 0xC0000005 & 0xFF)
        finally:
            agent.close()
            tree.close()

    def test_fault_inside_the_reporter_is_reported_by_the_next_start(self):
        tree = Tree(probe_aliases=("probe_r",))
        try:
            env = report_env(self.server.port)
            env["ORVANE_PROBE_CRASH_AT_LOAD"] = "segv"
            env["ORVANE_CRASH_REPORTER_TEST_FAULT"] = "segv"
            crashed = tree.start(["-t", "probe_r", "-c", "w_rf"], env=env)
            self.assertEqual(crashed.wait(timeout=120), 0xC0000005 & 0xFF)
            # The faulting reporter started no reporter of its own: nothing was reported.
            self.assertEqual(self.events(1, timeout=5), [])
            dump_dir = os.path.join(tree.bin, "bp_dump")
            left = sorted(os.listdir(dump_dir))
            self.assertEqual(len([n for n in left if n.endswith(".dmp")]), 1, left)
            self.assertEqual(len([n for n in left if n.startswith("crash_")]), 1, left)
            later = tree.start(["-t", "probe", "-c", "w_later"], env=report_env(self.server.port))
            events = self.events(2)
            crashes = [e["report"] for e in events if e["report"].get("type") == "clientcrash"]
            self.assertEqual(len(crashes), 1, events)
            self.assertEqual(crashes[0]["client_name"], "probe_r")
            self.assertTrue(crashes[0]["crash_info"].startswith("exception code: c0000005"))
            self.assertEqual(len([e for e in events if e["report"].get("file_type") == "dump"]),
                             1, events)
            self.assertTrue(wait_for(lambda: not os.listdir(dump_dir), timeout=30),
                            os.listdir(dump_dir))
            later.terminate()
            later.wait(timeout=60)
        finally:
            tree.close()

    def test_memory_over_the_limit_ends_the_process_with_a_kill_report(self):
        tree = Tree()
        agent = Agent(tree)
        try:
            env = report_env(self.server.port)
            env["ORVANE_MONITOR_INTERVAL_MS"] = "200"
            process = self.connected(tree, agent, "w_mem", env)
            reply = agent.request("w_mem", "set_limits", mem=20 * 1024)
            self.assertTrue(reply and reply["ok"], reply)
            reply = agent.request("w_mem", "alloc", mb=60)
            self.assertTrue(reply and reply["ok"], reply)
            events = self.events(1, timeout=60)
            self.assertEqual(len(events), 1, "no kill report")
            report = events[0]["report"]
            self.assertEqual((report["type"], report["kill_reason"]), ("killself", 2))
            value = int(re.fullmatch(r"mem is high \((\d+)\)", report["kill_info"]).group(1))
            self.assertGreater(value, 20)
            self.assertTrue(wait_for(lambda: process.poll() is not None, timeout=30))
            self.assertEqual(process.returncode, EXIT_RESOURCE_KILL)
            self.assertRegex(read(tree.log_file("probe")),
                             r"kill self OnHighMemory: mem is high \(%d\) limit 20" % value)
        finally:
            agent.close()
            tree.close()

    def test_handles_over_the_limit_end_the_process_with_a_kill_report(self):
        tree = Tree()
        agent = Agent(tree)
        try:
            env = report_env(self.server.port)
            env["ORVANE_MONITOR_INTERVAL_MS"] = "200"
            process = self.connected(tree, agent, "w_fd", env)
            reply = agent.request("w_fd", "set_limits", fd=200)
            self.assertTrue(reply and reply["ok"], reply)
            reply = agent.request("w_fd", "open_fds", count=300)  # streams on NUL
            self.assertTrue(reply and reply["ok"], reply)
            events = self.events(1, timeout=60)
            self.assertEqual(len(events), 1, "no kill report")
            report = events[0]["report"]
            self.assertEqual((report["type"], report["kill_reason"]), ("killself", 5))
            value = int(re.fullmatch(r"fd_max: (\d+)", report["kill_info"]).group(1))
            self.assertGreater(value, 200)
            self.assertTrue(wait_for(lambda: process.poll() is not None, timeout=30))
            self.assertEqual(process.returncode, EXIT_RESOURCE_KILL)
            self.assertRegex(read(tree.log_file("probe")),
                             r"kill self OnMaxFd: %d limit 200" % value)
        finally:
            agent.close()
            tree.close()

    def test_the_ipc_service_giving_up_has_its_own_status(self):
        tree = Tree()  # no agent: every reconnect attempt fails
        try:
            env = report_env(self.server.port)
            env["ORVANE_IPC_RECONNECT_MS"] = "50"
            process = tree.start(["-t", "probe", "-c", "w_ipc"], env=env)
            self.assertEqual(process.wait(timeout=120), EXIT_IPC_GAVE_UP,
                             read(tree.log_file("probe"))[-2000:])
            self.assertIn("try connec maxcnt:exit", read(tree.log_file("probe")))
        finally:
            tree.close()


if __name__ == "__main__":
    unittest.main()


@windows_only
class PluginExceptionTest(unittest.TestCase):
    """An exception thrown in a plugin reaches the host's catch, as on Linux: the plugin shares
    the C++ runtime DLLs that lie beside Orvane.exe (a plugin with a runtime of its own would
    end the process in std::terminate, with a crash report). The test plugins come from
    build/win32/test_plugin."""

    def setUp(self):
        self.tree = Tree(plugins=())

    def tearDown(self):
        self.tree.close()

    def install(self, name):
        folder = os.path.join(self.tree.root, "plugin", name)
        os.makedirs(folder, exist_ok=True)
        shutil.copy2(built("test_plugin", name, name + ".dll"), os.path.join(folder, name + ".dll"))

    def test_a_throwing_entry_point_is_a_failed_load(self):
        self.install("throwinit")
        p = self.tree.start(["-t", "throwinit", "-c", "w_throwinit"])
        try:
            p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("Orvane.exe did not end; log:\n" + read(self.tree.log_file("throwinit")))
        log = read(self.tree.log_file("throwinit"))
        diagnosis = "log:\n%s\nstderr:\n%s" % (log, self.tree.stderr_text(p))
        self.assertIn("plugin throwinit: InitCorvexModule threw: init exploded", log, diagnosis)
        self.assertIn("plugin init failed: throwinit, path: ", log, diagnosis)
        self.assertNotIn("terminate called", self.tree.stderr_text(p), diagnosis)
        self.assertEqual(p.returncode, 1, diagnosis)

    def test_throwing_timer_and_message_callbacks_are_caught_and_the_process_goes_on(self):
        # The plugin's timer queues a message for its own handler, then throws; the handler
        # throws too. Two of each line: the timer and dispatcher threads outlived the first.
        self.install("throwcallbacks")
        p = self.tree.start(["-t", "throwcallbacks", "-c", "w_throwcb"])
        path = self.tree.log_file("throwcallbacks")
        timer = re.compile(r"TimerServiceImpl timer \d+ callback threw: timer exploded")
        handler = re.compile(
            r"CIpcMsgHandlerMgr handler \d+ threw on message type \S+: handler exploded")
        text = wait_for(lambda: (len(timer.findall(read(path))) >= 2 and
                                 len(handler.findall(read(path))) >= 2 and read(path)),
                        timeout=60)
        diagnosis = "log:\n%s\nstderr:\n%s" % (read(path), self.tree.stderr_text(p))
        self.assertTrue(text, diagnosis)
        self.assertIsNone(p.poll(), diagnosis)
        self.assertNotIn("terminate called", self.tree.stderr_text(p), diagnosis)
