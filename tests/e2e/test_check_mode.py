"""Orvane -t check against a private tree: one process of the program per plugin command file,
one second apart, after lingering processes of a plugin have been ended; the runner ends
without loading a plugin or connecting to the agent.

The runner ends every process named Orvane on this machine that names one of its plugins as a
whole argument, so the plugin names here carry this test process's id: no other test's
processes can match them. Every process the runner starts is ended in tearDownClass.
"""
import os
import signal
import subprocess
import sys
import time
import unittest

from orvane_env import Agent, Tree, read, wait_for

SUFFIX = str(os.getpid())
# Directory names sort in this order, which is the order the runner takes them in.
PLUGIN_A = "chk1a" + SUFFIX
PLUGIN_EMPTY = "chk2e" + SUFFIX
PLUGIN_B = "chk3b" + SUFFIX
PLUGIN_META = "chk4m" + SUFFIX
CLIENT_A = "chk_client_a_" + SUFFIX
CLIENT_B = "chk_client_b_" + SUFFIX
CLIENT_META = "chk_client_m_" + SUFFIX
CLIENT_ZAZO = "chk_client_z_" + SUFFIX
META_ARGS = [";|&", "$(touch", "pwned)", "*", "'q'", '"dq"', "a>b"]


def processes_of(exe):
    """Ids of the live processes whose executable is `exe` (zombies have none)."""
    ids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % name) == exe:
                ids.append(int(name))
        except OSError:
            pass
    return sorted(ids)


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def start_seconds(pid):
    """When the process started, in seconds after boot."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[19]) / os.sysconf("SC_CLK_TCK")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="") as f:
        f.write(text)


class CheckModeTest(unittest.TestCase):
    """One check run in one tree; each test looks at one side of it."""

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree(probe_aliases=[PLUGIN_A])
        cls.others = []
        try:
            cls.agent = Agent(cls.tree)
        except Exception:
            cls.tree.close()
            raise
        try:
            cls._run_check()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def _run_check(cls):
        tree = cls.tree
        plugin = os.path.join(tree.root, "plugin")
        cls.cmd = {name: os.path.join(plugin, name, "cmd")
                   for name in (PLUGIN_A, PLUGIN_EMPTY, PLUGIN_B, PLUGIN_META)}
        write(cls.cmd[PLUGIN_A], "-t probe -c %s\n" % CLIENT_A)
        write(cls.cmd[PLUGIN_EMPTY], "")
        write(cls.cmd[PLUGIN_B], "-t probe -c %s\r\n" % CLIENT_B)
        write(cls.cmd[PLUGIN_META], "-t probe -c %s %s" % (CLIENT_META, " ".join(META_ARGS)))
        write(os.path.join(plugin, "zazo", "cmd"), "-t probe -c %s\n" % CLIENT_ZAZO)
        os.makedirs(os.path.join(plugin, "nocmd" + SUFFIX))

        # Lingering processes: one of this program for plugin A (ended), one whose argument
        # merely contains A's name (spared), and another program naming A (never touched).
        cls.lingering = tree.start(["-t", PLUGIN_A, "-c", "linger_" + SUFFIX])
        cls.lookalike = tree.start(["-t", "probe", "-c", "x%sx" % PLUGIN_A])
        # One process (no child that would outlive it and keep the test's output open).
        cls.other_program = subprocess.Popen(
            [sys.executable, "-c", "import time; time.sleep(120)", PLUGIN_A])
        cls.others.append(cls.other_program)
        assert wait_for(lambda: set(processes_of(tree.exe)) >=
                        {cls.lingering.pid, cls.lookalike.pid}, timeout=10)

        cls.runner = tree.start(["-t", "check"])
        started = time.monotonic()
        cls.runner.wait(timeout=60)
        cls.runner_seconds = time.monotonic() - started
        known = {p.pid for p in tree.processes}
        cls.started = {pid: command_line(pid) for pid in processes_of(tree.exe)
                       if pid not in known}

    @classmethod
    def tearDownClass(cls):
        for pid in processes_of(cls.tree.exe):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for p in cls.others:
            if p.poll() is None:
                p.kill()
                p.wait()
        cls.agent.close()
        cls.tree.close()

    def started_by_client(self):
        return {args[4]: pid for pid, args in self.started.items() if len(args) > 4}

    def test_one_process_per_command_file_never_zazo(self):
        self.assertEqual(self.runner.returncode, 0, Tree.stderr_text(self.runner))
        by_client = self.started_by_client()
        self.assertEqual(sorted(by_client), sorted([CLIENT_A, CLIENT_B, CLIENT_META]),
                         self.started)
        # The trailing line end (LF, CRLF) is no part of the last argument.
        self.assertEqual(self.started[by_client[CLIENT_A]],
                         [self.tree.exe, "-t", "probe", "-c", CLIENT_A])
        self.assertEqual(self.started[by_client[CLIENT_B]],
                         [self.tree.exe, "-t", "probe", "-c", CLIENT_B])
        log = Tree.stderr_text(self.runner)
        for name in (PLUGIN_A, PLUGIN_B, PLUGIN_META):
            self.assertIn("start plugin %s check proc success" % self.cmd[name], log)
        self.assertNotIn(PLUGIN_EMPTY, log)

    def test_starts_are_a_second_apart_and_an_empty_file_costs_its_second(self):
        by_client = self.started_by_client()
        a, b, meta = (start_seconds(by_client[c]) for c in (CLIENT_A, CLIENT_B, CLIENT_META))
        self.assertGreaterEqual(b - a, 1.8)  # the empty file's second lies between them
        self.assertGreaterEqual(meta - b, 0.8)
        self.assertGreaterEqual(self.runner_seconds, 3.6)  # four files, a second each

    def test_started_processes_connect_under_their_names(self):
        for client in (CLIENT_A, CLIENT_B):
            hello = self.agent.expect(lambda e, c=client: e.get("event") == "hello" and
                                      e.get("client") == c, timeout=30)
            self.assertIsNotNone(hello, client)

    def test_lingering_process_of_a_plugin_is_ended_and_no_other(self):
        self.assertEqual(self.lingering.poll(), -signal.SIGKILL)
        self.assertIsNone(self.lookalike.poll())
        self.assertIsNone(self.other_program.poll())

    def test_shell_characters_reach_the_process_as_plain_arguments(self):
        pid = self.started_by_client()[CLIENT_META]
        self.assertEqual(self.started[pid],
                         [self.tree.exe, "-t", "probe", "-c", CLIENT_META] + META_ARGS)
        self.assertEqual(os.readlink("/proc/%d/cwd" % pid), self.tree.bin)
        for directory in (self.tree.root, self.tree.bin):
            self.assertFalse(os.path.exists(os.path.join(directory, "pwned")))
            self.assertFalse(os.path.exists(os.path.join(directory, "b")))

    def test_the_runner_loads_no_plugin_and_does_not_connect(self):
        log = Tree.stderr_text(self.runner)
        self.assertIn("cmdline:%s -t check" % self.tree.exe, log)
        for text in ("LoadModule", "Ipc init", "try connect", "Load plugin failed"):
            self.assertNotIn(text, log)
        clients = {e.get("client") for e in self.agent.drain(0) if e.get("event") == "hello"}
        self.assertLessEqual(clients, {CLIENT_A, CLIENT_B, CLIENT_META, "x%sx" % PLUGIN_A})


class CheckModeWithoutPluginsTest(unittest.TestCase):
    def test_ends_at_once_without_a_plugin_root(self):
        tree = Tree(plugins=())
        try:
            result = tree.run(["-t", "check"])
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertNotIn("check proc", result.stderr)
            self.assertEqual(processes_of(tree.exe), [])
        finally:
            tree.close()


if __name__ == "__main__":
    unittest.main()
