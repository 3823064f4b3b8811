"""Shared helpers for the end-to-end tests: a private install tree per test.

Each tree holds a copy of the built Orvane in tree/bin (so relative defaults resolve inside
the tree), the probe plugin under tree/plugin/probe, and private directories for the
single-instance locks and the IPC sockets.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time

BUILD_DIR = os.environ.get("ORVANE_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "dev")
SANITIZER = os.environ.get("ORVANE_SANITIZER", "")


def built(*parts):
    return os.path.join(BUILD_DIR, *parts)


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
    """A temporary install tree: bin/Orvane, plugin/probe/probe.so, run/ and ipc/."""

    def __init__(self, plugins=("probe",), probe_aliases=()):
        self.root = tempfile.mkdtemp(prefix="orvane-e2e-")
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        self.exe = os.path.join(self.bin, "Orvane")
        shutil.copy2(built("bin", "Orvane"), self.exe)
        for name in plugins:
            src = built("plugin", name, name + ".so")
            if os.path.exists(src):
                dst_dir = os.path.join(self.root, "plugin", name)
                os.makedirs(dst_dir, exist_ok=True)
                shutil.copy2(src, os.path.join(dst_dir, name + ".so"))
        # The probe under other names, so any mode can load a working plugin.
        for alias in probe_aliases:
            dst_dir = os.path.join(self.root, "plugin", alias)
            os.makedirs(dst_dir, exist_ok=True)
            shutil.copy2(built("plugin", "probe", "probe.so"), os.path.join(dst_dir, alias + ".so"))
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

    def start(self, args, cwd=None, env=None):
        p = subprocess.Popen([self.exe] + list(args), cwd=cwd or self.root,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=self.env(env))
        self.processes.append(p)
        return p

    def run(self, args, timeout=30, cwd=None):
        return subprocess.run([self.exe] + list(args), cwd=cwd or self.root,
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
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()
        shutil.rmtree(self.root, ignore_errors=True)
