#!/usr/bin/env python3
"""The demo: the development agent and Orvane with the probe plugin, in a temporary tree.

Shows the usage, starts orvane-devagent and the development update server orvane-devupdate,
starts Orvane (-t probe) on a private socket directory with its reports going to that server,
waits for the probe to connect and register, sends it an "echo" request through the agent,
prints the reply that comes back, asks the probe for an error-log report and prints it as the
update server unsealed it, shows the start banner of Orvane's log, and stops everything.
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
        ok = True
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
        shutil.rmtree(root, ignore_errors=True)
    say("shown: usage, a start with options, a message travelling agent -> plugin -> agent, and "
        "a report travelling plugin -> update server" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
