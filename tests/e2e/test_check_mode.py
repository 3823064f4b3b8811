"""Orvane -t check against a private tree: one process of the program per plugin command file,
one second apart, after lingering processes of a plugin have been ended; the runner ends
without loading a plugin or connecting to the agent.

The runner ends every process named Orvane on this machine that names one of its plugins as a
whole argument, so the plugin names here carry this test process's id: no other test's
processes can match them. Every process the runner starts is ended in tearDownClass.
"""
import errno
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from orvane_env import Agent, Tree, command, read, wait_for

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


ROUND_PLUGINS = ["rnd%02d_%s" % (n, SUFFIX) for n in range(12)]
# The plugin whose command file uses the joined form of the run mode, -tNAME.
JOINED_PLUGIN = ROUND_PLUGINS[5]
BIG_PLUGIN = "aabig" + SUFFIX          # sorts first: the files after it must still start
STORM_PLUGIN = "storm" + SUFFIX        # its command file names the check mode
LINK_PLUGIN = "link" + SUFFIX          # its command file is a link to a root-only file
SECRET_CLIENT = "secret_" + SUFFIX


def round_client(plugin):
    return "client_" + plugin


def run_mode(args):
    """The -t value of an argument vector, in the forms the program accepts (-t x, -tx)."""
    mode = None
    i = 1
    while i < len(args):
        arg = args[i]
        if arg == "-t" and i + 1 < len(args):
            mode = args[i + 1]
            i += 1
        elif arg.startswith("-t"):
            mode = arg[2:]
        i += 1
    return mode


class CheckModeRoundsTest(unittest.TestCase):
    """Three check rounds in one tree with twelve command files, ten ordinary workers of the
    program started after the first round, another user's process named like the program,
    and command files that must not start: one over the argument limit, one naming the check
    mode, one that is a link."""

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree(probe_aliases=ROUND_PLUGINS)
        cls.others = []
        cls.foreign_dir = None
        try:
            cls.agent = Agent(cls.tree)
        except Exception:
            cls.tree.close()
            raise
        try:
            cls._prepare()
            cls._run_rounds()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def _prepare(cls):
        plugin = os.path.join(cls.tree.root, "plugin")
        cls.cmd = {}
        for name in ROUND_PLUGINS:
            form = "-t%s -c %s\n" if name == JOINED_PLUGIN else "-t %s -c %s\n"
            cls.cmd[name] = os.path.join(plugin, name, "cmd")
            write(cls.cmd[name], form % (name, round_client(name)))
        # One byte more than any command line may hold.
        cls.cmd[BIG_PLUGIN] = os.path.join(plugin, BIG_PLUGIN, "cmd")
        head = "-t probe -c big_%s " % SUFFIX
        write(cls.cmd[BIG_PLUGIN], head + "x" * (os.sysconf("SC_ARG_MAX") + 1 - len(head)))
        cls.cmd[STORM_PLUGIN] = os.path.join(plugin, STORM_PLUGIN, "cmd")
        write(cls.cmd[STORM_PLUGIN], "-t check\n")
        secret = os.path.join(cls.tree.root, "root-only")
        write(secret, "-t probe -c %s\n" % SECRET_CLIENT)
        os.chmod(secret, 0o600)
        cls.cmd[LINK_PLUGIN] = os.path.join(plugin, LINK_PLUGIN, "cmd")
        os.makedirs(os.path.dirname(cls.cmd[LINK_PLUGIN]))
        os.symlink(secret, cls.cmd[LINK_PLUGIN])

        # As root: a program of another user whose executable merely shares the file name and
        # that names a plugin as a whole argument (a copy of the shell waiting on its input).
        cls.foreign = None
        if os.geteuid() == 0:
            cls.foreign_dir = tempfile.mkdtemp(prefix="orvane-e2e-foreign-")
            os.chmod(cls.foreign_dir, 0o755)
            shell = os.path.join(cls.foreign_dir, "Orvane")
            shutil.copy2(os.path.realpath(shutil.which("sh")), shell)
            cls.foreign = subprocess.Popen([shell, "-c", "read line", ROUND_PLUGINS[0]],
                                           stdin=subprocess.PIPE, user=65534, group=65534,
                                           extra_groups=[])
            cls.others.append(cls.foreign)

    @classmethod
    def _round(cls):
        """One check run; its output is read through pipes up to its end, as `| cat` does."""
        result = subprocess.run(command(cls.tree.exe, "-t", "check"), cwd=cls.tree.root,
                                capture_output=True, text=True, errors="replace", timeout=120,
                                env=cls.tree.env())
        return result

    @classmethod
    def _census(cls):
        """Command lines of the program's processes in the tree, by run mode."""
        modes = {}
        for pid in processes_of(cls.tree.exe):
            args = command_line(pid)
            if args:
                modes.setdefault(run_mode(args), []).append(args)
        return modes

    @classmethod
    def _run_rounds(cls):
        cls.rounds = []
        cls.censuses = []
        cls.rounds.append(cls._round())
        cls.censuses.append(cls._census())
        # Ten ordinary workers, newer than every leftover of the first round.
        cls.workers = [cls.tree.start(["-t", "probe", "-c", "worker%d_%s" % (n, SUFFIX)])
                       for n in range(10)]
        assert wait_for(lambda: len(cls._census().get("probe", [])) >= 10, timeout=20)
        for _ in range(2):
            cls.rounds.append(cls._round())
            cls.censuses.append(cls._census())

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
        if cls.foreign_dir:
            shutil.rmtree(cls.foreign_dir, ignore_errors=True)
        cls.agent.close()
        cls.tree.close()

    def test_every_round_leaves_one_process_per_command_file(self):
        for n, (result, census) in enumerate(zip(self.rounds, self.censuses)):
            with self.subTest(round=n + 1):
                self.assertEqual(result.returncode, 0, result.stderr[-2000:])
                for name in ROUND_PLUGINS:
                    self.assertEqual(
                        [args[-1] for args in census.get(name, [])], [round_client(name)],
                        "%s after round %d" % (name, n + 1))
                for name in ROUND_PLUGINS:
                    self.assertIn("start plugin %s check proc success" % self.cmd[name],
                                  result.stderr)

    def test_ordinary_workers_are_left_alone(self):
        for worker in self.workers:
            self.assertIsNone(worker.poll(), Tree.stderr_text(worker)[-2000:])
        self.assertEqual(len(self.censuses[-1].get("probe", [])), 10)

    def test_another_users_process_is_untouched(self):
        if self.foreign is None:
            self.skipTest("needs root to start a process as another user")
        self.assertIsNone(self.foreign.poll())

    def test_a_command_file_over_the_argument_limit_is_refused_and_the_rest_start(self):
        line = "start plugin %s check proc fail: %d" % (self.cmd[BIG_PLUGIN], errno.E2BIG)
        for result in self.rounds:
            self.assertIn(line, result.stderr)
        self.assertNotIn(None, [self.censuses[-1].get(name) for name in ROUND_PLUGINS])

    def test_a_command_file_naming_the_check_mode_starts_no_runner(self):
        line = "skip plugin %s check proc: it names the check mode" % self.cmd[STORM_PLUGIN]
        for result, census in zip(self.rounds, self.censuses):
            self.assertIn(line, result.stderr)
            self.assertNotIn("check", census)

    def test_a_linked_command_file_is_not_read(self):
        line = "start plugin %s check proc fail: %d" % (self.cmd[LINK_PLUGIN], errno.ELOOP)
        for result in self.rounds:
            self.assertIn(line, result.stderr)
        everything = [a for runs in self.censuses[-1].values() for a in runs]
        self.assertFalse([a for a in everything if SECRET_CLIENT in a], everything)

    def test_the_runners_output_ends_with_the_runner(self):
        # Every round's output was read to its end (without the time-out of _round) while the
        # processes it started live on: they hold no end of the runner's pipes.
        for n, census in enumerate(self.censuses):
            with self.subTest(round=n + 1):
                self.assertEqual(sum(len(census.get(name, [])) for name in ROUND_PLUGINS),
                                 len(ROUND_PLUGINS))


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
