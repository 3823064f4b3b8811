#!/usr/bin/env python3
"""The demo: the development agent and Orvane with the probe plugin, in a temporary tree.

Shows the usage, starts orvane-devagent and the development update server orvane-devupdate,
starts Orvane (-t probe) on a private socket directory with its reports going to that server,
waits for the probe to connect and register, sends it an "echo" request through the agent,
prints the reply that comes back, asks the probe for an error-log report and prints it as the
update server unsealed it, shows the start banner of Orvane's log, then writes two plugin
command files and runs Orvane -t check, which starts one probe per file (one second apart) that
connect to the agent under their own names, and stops everything.
"""
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "dev")
CLIENT = "demo_client"
CHECK_CLIENTS = ("demo_check_1", "demo_check_2")
REPORT_KEY = "demo report key"


def say(text):
    print("demo: " + text, flush=True)


def reader(stream, out):
    for line in stream:
        out.put(line.rstrip("\n"))


def next_event(events, want, timeout, prefix="agent"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            line = events.get(timeout=max(0.05, deadline - time.monotonic()))
        except queue.Empty:
            break
        try:
            event = json.loads(line)
        except ValueError:
            continue
        print("  %s> %s" % (prefix, line), flush=True)
        if want(event):
            return event
    return None


def processes_of(exe):
    """Ids of the live processes running the executable `exe`."""
    ids = []
    for name in os.listdir("/proc"):
        try:
            if name.isdigit() and os.readlink("/proc/%s/exe" % name) == exe:
                ids.append(int(name))
        except OSError:
            pass
    return ids


def end_processes(exe):
    ids = processes_of(exe)
    for pid in ids:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    deadline = time.monotonic() + 10
    while processes_of(exe) and time.monotonic() < deadline:
        time.sleep(0.1)
    for pid in processes_of(exe):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def run_check_mode(tree_exe, root, env, events):
    """Writes one command file per check plugin and runs Orvane -t check; True when every
    started probe connected."""
    for n, client in enumerate(CHECK_CLIENTS, 1):
        plugin_dir = os.path.join(root, "plugin", "democheck%d" % n)
        os.makedirs(plugin_dir, exist_ok=True)
        with open(os.path.join(plugin_dir, "cmd"), "w") as f:
            f.write("-t probe -c %s\n" % client)
        say("   %s/cmd: -t probe -c %s" % (plugin_dir, client))
    # The started processes inherit the runner's standard streams: a file, not a pipe that
    # would stay open after the runner ended.
    err_path = os.path.join(root, "check.err")
    with open(err_path, "w") as err:
        result = subprocess.run([tree_exe, "-t", "check"], env=env, stdout=subprocess.DEVNULL,
                                stderr=err, timeout=60)
    with open(err_path) as f:
        lines = f.read().splitlines()
    for line in lines:
        if "check proc" in line:
            print("  check> " + line)
    say("   the runner ended (exit status %d); waiting for the started probes to connect ..." %
        result.returncode)
    waiting = set(CHECK_CLIENTS)
    while waiting:
        hello = next_event(events, lambda e: e.get("event") == "hello" and
                           e.get("client") in waiting, 30)
        if not hello:
            say("not connected: " + ", ".join(sorted(waiting)))
            return False
        waiting.discard(hello["client"])
    return result.returncode == 0


def main():
    exe = os.path.join(BUILD, "bin", "Orvane")
    agent_exe = os.path.join(BUILD, "bin", "orvane-devagent")
    say("1. Orvane without arguments prints its usage:")
    print("  " + subprocess.run([exe], capture_output=True, text=True).stdout, end="")

    root = tempfile.mkdtemp(prefix="orvane-demo-")
    tree_bin = os.path.join(root, "bin")
    os.makedirs(tree_bin)
    shutil.copy2(exe, tree_bin)
    os.makedirs(os.path.join(root, "plugin", "probe"))
    shutil.copy2(os.path.join(BUILD, "plugin", "probe", "probe.so"),
                 os.path.join(root, "plugin", "probe"))
    ipc_dir = os.path.join(root, "ipc")
    env = dict(os.environ, ORVANE_IPC_DIR=ipc_dir, ORVANE_RUN_DIR=os.path.join(root, "run"))

    agent = subprocess.Popen([agent_exe, "--dir", ipc_dir], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env)
    events = queue.Queue()
    threading.Thread(target=reader, args=(agent.stdout, events), daemon=True).start()
    update_root = os.path.join(root, "update")
    update = subprocess.Popen([os.path.join(BUILD, "bin", "orvane-devupdate"), "--root",
                               update_root, "--key", REPORT_KEY], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    update_events = queue.Queue()
    threading.Thread(target=reader, args=(update.stdout, update_events), daemon=True).start()
    orvane = None
    ok = False
    try:
        if not next_event(events, lambda e: e.get("event") == "listening", 10):
            say("the development agent did not start")
            return 1
        listening = next_event(update_events, lambda e: e.get("event") == "listening", 10,
                               prefix="update")
        if not listening:
            say("the development update server did not start")
            return 1
        env["ORVANE_UPDATE_URL"] = "http://127.0.0.1:%d" % listening["port"]
        env["ORVANE_REPORT_KEY"] = REPORT_KEY
        say("2. starting Orvane -t probe -c %s in %s" % (CLIENT, root))
        orvane = subprocess.Popen([os.path.join(tree_bin, "Orvane"), "-t", "probe", "-c", CLIENT],
                                  env=env)
        say("   waiting for its first reconnect tick (10 s after start) ...")
        if not next_event(events, lambda e: e.get("event") == "reg" and
                           "probe" in e.get("body", {}).get("type_list", []), 30):
            say("Orvane did not connect and register")
            return 1
        request = {"cmd": "send", "client": CLIENT,
                   "msg": {"type": "probe", "data": {"op": "echo", "id": 1,
                                                     "text": "hello from the agent"}}}
        say("3. agent -> plugin: " + json.dumps(request["msg"]))
        agent.stdin.write(json.dumps(request) + "\n")
        agent.stdin.flush()
        reply = next_event(events, lambda e: e.get("event") == "data" and
                           e.get("msg", {}).get("type") == "probe_reply", 15)
        if not reply:
            say("no reply from the probe")
            return 1
        say("4. plugin -> agent: " + json.dumps(reply["msg"]))
        report_request = {"cmd": "send", "client": CLIENT,
                          "msg": {"type": "probe", "data": {"op": "report_error", "id": 2,
                                                            "logdata": "hello from the plugin",
                                                            "extra_json": '{"demo":true}'}}}
        say("5. agent asks the plugin for an error-log report: " + json.dumps(report_request["msg"]))
        agent.stdin.write(json.dumps(report_request) + "\n")
        agent.stdin.flush()
        report = next_event(update_events, lambda e: e.get("event") == "report", 40,
                            prefix="update")
        if not report:
            say("the update server received no report")
            return 1
        say("6. the update server unsealed it: " + json.dumps(report["report"]))
        log = os.path.join(tree_bin, "data", "probe", "log", "Orvane.log")
        say("7. the start of Orvane's log (%s):" % log)
        with open(log) as f:
            for line in f.read().splitlines()[:2]:
                print("  " + line)
        say("8. check mode: Orvane -t check starts one process per plugin command file")
        ok = run_check_mode(os.path.join(tree_bin, "Orvane"), root, env, events)
    finally:
        if orvane and orvane.poll() is None:
            orvane.send_signal(signal.SIGTERM)
            orvane.wait(timeout=10)
        if update.poll() is None:
            try:
                update.stdin.close()  # the end of its commands ends it
                update.wait(timeout=10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                update.kill()
        if agent.poll() is None:
            try:
                agent.stdin.write('{"cmd":"quit"}\n')
                agent.stdin.flush()
            except BrokenPipeError:
                pass
            try:
                agent.wait(timeout=5)
            except subprocess.TimeoutExpired:
                agent.kill()
        # The check processes run on their own after the runner ended.
        end_processes(os.path.join(tree_bin, "Orvane"))
        shutil.rmtree(root, ignore_errors=True)
    say("shown: usage, a start with options, a message travelling agent -> plugin -> agent, "
        "a report travelling plugin -> update server, and check mode starting two probes"
        if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
