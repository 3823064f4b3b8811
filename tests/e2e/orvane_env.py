"""Shared helpers for the end-to-end tests: a private install tree per test.

Each tree holds a copy of the built Orvane in tree/bin (so relative defaults resolve inside
the tree), the probe plugin under tree/plugin/probe, and private directories for the
single-instance locks and the IPC sockets. Agent runs orvane-devagent on a tree's socket
directory and drives the probe plugin through it (start_connected waits for the first
connect). Server runs orvane-devupdate, the update server that reports reach (report_env points
Orvane at it, next_report takes the next one it unsealed); UpdateServerCase is a connected
probe with one such server for the whole class.

The same helpers drive the Windows build under Wine when ORVANE_TARGET is "win32": programs
are started through Wine, plugins are DLLs, and the peers that exist for Linux only
(orvane-devupdate, the dump tools) come from the Linux build tree, ORVANE_LINUX_BUILD_DIR.
"""
import collections
import http.client
import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

BUILD_DIR = os.environ.get("ORVANE_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "dev")
SANITIZER = os.environ.get("ORVANE_SANITIZER", "")
WINDOWS = os.environ.get("ORVANE_TARGET", "") == "win32"
EXE_SUFFIX = ".exe" if WINDOWS else ""
PLUGIN_SUFFIX = ".dll" if WINDOWS else ".so"
WINE = os.environ.get("ORVANE_WINE", "wine")
# The C++ runtime of the Windows build that Orvane.exe shares with its plugins.
RUNTIME_DLLS = (("libgcc_s_dw2-1.dll", "libstdc++-6.dll", "libwinpthread-1.dll") if WINDOWS
                else ())
LINUX_BUILD_DIR = os.environ.get("ORVANE_LINUX_BUILD_DIR") or (
    os.path.join(BUILD_DIR, "..", "dev") if WINDOWS else BUILD_DIR)


def built(*parts):
    return os.path.join(BUILD_DIR, *parts)


def linux_built(*parts):
    """A file of the Linux build: the peers that run natively next to a Windows build."""
    return os.path.join(LINUX_BUILD_DIR, *parts)


# The development update server: a Linux program, which the Windows build's tests run natively.
SERVER = linux_built("bin", "orvane-devupdate")
# The tests always name the key; ORVANE_REPORT_KEY picks which one.
KEY = os.environ.get("ORVANE_REPORT_KEY") or "e2e report key"
PATIENCE = 30  # seconds; a guard against hangs, not a speed requirement


def command(program, *args):
    """The argument vector that runs `program` (through Wine for the Windows build)."""
    return ([WINE, program] if WINDOWS else [program]) + list(args)


def wait_for(predicate, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def read(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class Tree:
    """A temporary install tree: bin/Orvane, plugin/probe/probe.so, run/ and ipc/ (Orvane.exe and
    probe.dll for the Windows build)."""

    def __init__(self, plugins=("probe",), probe_aliases=(), prefix="orvane-e2e-"):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        self.exe = os.path.join(self.bin, "Orvane" + EXE_SUFFIX)
        shutil.copy2(built("bin", "Orvane" + EXE_SUFFIX), self.exe)
        # Orvane.exe and its plugins share the GCC runtime DLLs, which lie beside it.
        for name in RUNTIME_DLLS:
            shutil.copy2(built("bin", name), os.path.join(self.bin, name))
        for name in plugins:
            src = built("plugin", name, name + PLUGIN_SUFFIX)
            if os.path.exists(src):
                dst_dir = os.path.join(self.root, "plugin", name)
                os.makedirs(dst_dir, exist_ok=True)
                shutil.copy2(src, os.path.join(dst_dir, name + PLUGIN_SUFFIX))
        # The probe under other names, so any mode can load a working plugin.
        for alias in probe_aliases:
            dst_dir = os.path.join(self.root, "plugin", alias)
            os.makedirs(dst_dir, exist_ok=True)
            shutil.copy2(built("plugin", "probe", "probe" + PLUGIN_SUFFIX),
                         os.path.join(dst_dir, alias + PLUGIN_SUFFIX))
        self.run_dir = os.path.join(self.root, "run")
        self.ipc_dir = os.path.join(self.root, "ipc")
        os.makedirs(self.run_dir, mode=0o700)
        os.makedirs(self.ipc_dir, mode=0o700)
        self.processes = []

    def env(self, extra=None):
        env = dict(os.environ)
        env["ORVANE_RUN_DIR"] = self.run_dir
        env["ORVANE_IPC_DIR"] = self.ipc_dir
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        if extra:
            env.update(extra)
        return env

    def start(self, args, cwd=None, env=None, preexec_fn=None):
        """Starts Orvane; its standard output and error go to files (a pipe nobody reads could
        fill up and stall the process). stderr_text(p) reads what it wrote so far. preexec_fn
        runs in the child before Orvane starts (resource limits, for instance)."""
        n = len(self.processes)
        out_path = os.path.join(self.root, "orvane-%d.out" % n)
        err_path = os.path.join(self.root, "orvane-%d.err" % n)
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            p = subprocess.Popen(command(self.exe, *args), cwd=cwd or self.root,
                                 stdout=out, stderr=err, env=self.env(env),
                                 preexec_fn=preexec_fn)
        p.stderr_path = err_path
        self.processes.append(p)
        return p

    @staticmethod
    def stderr_text(p):
        return read(p.stderr_path)

    def run(self, args, timeout=30, cwd=None):
        return subprocess.run(command(self.exe, *args), cwd=cwd or self.root,
                              capture_output=True, text=True, timeout=timeout,
                              env=self.env())

    def log_file(self, mode="orvane"):
        return os.path.join(self.bin, "data", mode, "log", "Orvane.log")

    def close(self):
        for p in self.processes:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.root, ignore_errors=True)


class Agent:
    """orvane-devagent listening in a tree's socket directory, with its events in a queue.

    Events are read on a thread. expect() takes the first event that matches, in arrival
    order; the events it passes over stay pending for later calls, so waiting for a reply
    never loses an event that came before it. Commands go to the agent's standard input; its
    standard error (why connections ended) is kept in <tree>/devagent.err. `program` replaces
    the built orvane-devagent (an installed one, for instance).
    """

    PATIENCE = 30  # seconds; a guard against hangs, not a speed requirement

    def __init__(self, tree, program=None):
        self.events = queue.Queue()
        self.pending = []
        self.next_id = 1
        self._err = open(os.path.join(tree.root, "devagent.err"), "w")
        program = program or built("bin", "orvane-devagent" + EXE_SUFFIX)
        self.proc = subprocess.Popen(command(program, "--dir", tree.ipc_dir),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._err, text=True, env=tree.env())
        threading.Thread(target=self._pump, daemon=True).start()
        if not self.expect(lambda e: e.get("event") == "listening", timeout=10):
            self.close()
            raise RuntimeError("orvane-devagent did not start listening")

    def _pump(self):
        for line in self.proc.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                self.events.put({"event": "unparsed", "line": line})
        self.events.put(None)

    def _receive(self, timeout):
        try:
            return self.events.get(timeout=max(0.0, timeout))
        except queue.Empty:
            return None

    def expect(self, predicate, timeout=PATIENCE):
        """Takes the first event for which predicate is true; None when none came in time."""
        for index, event in enumerate(self.pending):
            if predicate(event):
                return self.pending.pop(index)
        deadline = time.monotonic() + timeout
        while True:
            event = self._receive(deadline - time.monotonic())
            if event is None:
                return None
            if predicate(event):
                return event
            self.pending.append(event)

    def drain(self, seconds):
        """Takes every pending event and every event that arrives within `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            event = self._receive(deadline - time.monotonic())
            if event is None:
                break
            self.pending.append(event)
        events, self.pending = self.pending, []
        return events

    def command(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def send(self, client, msg):
        self.command(cmd="send", client=client, msg=msg)

    def send_raw(self, client, text):
        self.command(cmd="send", client=client, raw=text)

    def drop(self, client):
        self.command(cmd="drop", client=client)

    def request(self, client, op, timeout=PATIENCE, **args):
        """Sends one probe request and returns the "data" of its "probe_reply" (None when no
        reply came). The request id is chosen here."""
        request_id = self.next_id
        self.next_id += 1
        self.send(client, {"type": "probe", "data": dict(args, op=op, id=request_id)})
        reply = self.expect(lambda e: is_data(e, "probe_reply") and
                            e["msg"].get("data", {}).get("id") == request_id, timeout)
        return reply["msg"]["data"] if reply else None

    def close(self):
        if self.proc.poll() is None:
            try:
                self.command(cmd="quit")
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except (BrokenPipeError, OSError):
                pass
        self._err.close()


def is_data(event, msg_type):
    """True for a data event whose envelope has the type `msg_type`."""
    return event.get("event") == "data" and event.get("msg", {}).get("type") == msg_type


def is_reg(event):
    return event.get("event") == "reg"


def start_connected(tree, agent, client, env=None):
    """Starts Orvane -t probe -c CLIENT and waits for its first connect (at the first reconnect
    tick, 10 s after start). Returns (process, events from the hello up to and including the
    "protocol_ipc_client" unregistration that ends the connect)."""
    process = tree.start(["-t", "probe", "-c", client], env=env)
    hello = agent.expect(lambda e: e.get("event") == "hello" and e.get("client") == client)
    if hello is None:
        raise RuntimeError("Orvane did not connect; log:\n" + read(tree.log_file("probe")))
    events = [hello]
    while True:
        event = agent.expect(lambda e: e.get("client") == client, timeout=10)
        if event is None:
            raise RuntimeError("the connect did not end with the protocol_ipc_client "
                               "unregistration: %r" % events)
        events.append(event)
        if is_reg(event) and event["body"].get("client_list") == ["protocol_ipc_client"]:
            return process, events


class ConnectedProbeCase(unittest.TestCase):
    """One tree, one agent and one Orvane connected as CLIENT (with ENV added to its
    environment) for the whole test class; each test sees only the events it caused."""

    CLIENT = "e2e_probe"
    ENV = None

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree()
        try:
            cls.agent = Agent(cls.tree)
        except Exception:
            cls.tree.close()
            raise
        try:
            cls.process, cls.connect_events = start_connected(cls.tree, cls.agent, cls.CLIENT,
                                                              env=cls.ENV)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.tree.close()

    def setUp(self):
        self.agent.drain(0)

    def request(self, op, **args):
        reply = self.agent.request(self.CLIENT, op, **args)
        self.assertIsNotNone(reply, "no reply to %s %r" % (op, args))
        return reply


# Exit statuses (docs/operating.md).
EXIT_ORDERLY, EXIT_FAILED_START, EXIT_USAGE, EXIT_RESOURCE_KILL, EXIT_IPC_GAVE_UP = 0, 1, 2, 3, 4


def wait_connected(agent, client):
    """Waits for the connect of CLIENT to end with the protocol_ipc_client unregistration."""
    if agent.expect(lambda e: e.get("event") == "hello" and e.get("client") == client) is None:
        raise RuntimeError("%s did not connect" % client)
    while True:
        event = agent.expect(lambda e: e.get("client") == client, timeout=10)
        if event is None:
            raise RuntimeError("%s: the connect did not end" % client)
        if is_reg(event) and event["body"].get("client_list") == ["protocol_ipc_client"]:
            return


class Server:
    """One orvane-devupdate on a temporary root, its events in a queue."""

    def __init__(self, *flags):
        self.root = tempfile.mkdtemp(prefix="odu-")
        self.proc = subprocess.Popen([SERVER, "--root", self.root, "--key", KEY, *flags],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.events = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        listening = self.next_event()
        if not listening or listening.get("event") != "listening":
            self.close()
            raise RuntimeError("orvane-devupdate did not start: %r" % listening)
        self.port = listening["port"]

    def _pump(self):
        for line in self.proc.stdout:
            # Members in the order the server wrote them.
            self.events.put(json.loads(line, object_pairs_hook=collections.OrderedDict))
        self.events.put(None)

    def next_event(self):
        return self.events.get(timeout=PATIENCE)

    def command(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd).encode() + b"\n")
        self.proc.stdin.flush()

    def set_faults(self, **faults):
        self.command(cmd="fault", **faults)
        event = self.next_event()
        assert event["event"] == "fault", event
        return event["faults"]

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body bytes); the connection is closed afterwards."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response, response.read()
        finally:
            connection.close()

    def post(self, path, body):
        status, _, data = self.request("POST", path, body)
        return status, data

    def close(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()  # the end of its commands ends the server
        if self.proc.poll() is None:
            try:
                self.proc.wait(PATIENCE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)


def report_env(port):
    return {"ORVANE_UPDATE_URL": "http://127.0.0.1:%d" % port, "ORVANE_REPORT_KEY": KEY}


def next_report(server, timeout=30):
    """The next report event (bad reports fail the test); None when none came in time."""
    try:
        event = server.events.get(timeout=timeout)
    except queue.Empty:
        return None
    if event is None:
        return None
    assert event.get("event") == "report", event
    return event["report"]


class UpdateServerCase(ConnectedProbeCase):
    """A connected probe whose update server is one orvane-devupdate for the class."""

    @classmethod
    def setUpClass(cls):
        if not os.access(SERVER, os.X_OK):
            raise unittest.SkipTest(SERVER + " not built")
        cls.server = Server()
        cls.ENV = report_env(cls.server.port)
        try:
            cls.prepare_server(cls.server)
            super().setUpClass()
        except Exception:
            cls.server.close()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.server.close()

    @classmethod
    def prepare_server(cls, server):
        """Fills the server's root before Orvane starts; a class that serves files says which."""

    def set_faults(self, **faults):
        """Sets the server's faults; events of earlier requests ("faulted") are passed over."""
        self.server.command(cmd="fault", **faults)
        while True:
            event = self.server.next_event()
            self.assertIsNotNone(event)
            if event.get("event") == "fault":
                return
