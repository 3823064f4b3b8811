#!/usr/bin/env python3
"""The demo: the development agent and Orvane with the probe plugin, in a temporary tree.

Shows the usage, starts orvane-devagent and the development update server orvane-devupdate,
starts Orvane (-t probe) on a private socket directory with its reports going to that server,
waits for the probe to connect and register, sends it an "echo" request through the agent,
prints the reply that comes back, asks the probe for an error-log report and prints it as the
update server unsealed it, prints the address of the update server's console page, makes the
probe crash once on a thread of its own and prints the top frame of the crash as the console
shows it, symbolized against symbol files made from this build (dump_syms), shows the start
banner of Orvane's log, then writes two plugin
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
import urllib.request

BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "dev")
CLIENT = "demo_client"
CHECK_CLIENTS = ("demo_check_1", "demo_check_2")
REPORT_KEY = "demo report key"
# Breakpad's tools, from the npm package `minidump` that scripts/install-deps.sh caches (also
# with --demo).
MINIDUMP_TOOLS = os.environ.get("ORVANE_MINIDUMP_TOOLS_DIR") or os.path.join(
    os.environ.get("ORVANE_DEPS_CACHE") or os.path.expanduser("~/.cache/orvane"),
    "minidump-0.26.0", "node_modules", "minidump", "bin", "linux-x64")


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


def make_symbol_store(store, binaries):
    """Symbol files for `binaries` in Breakpad's layout below `store`; False when the tools
    are missing or fail."""
    dump_syms = os.path.join(MINIDUMP_TOOLS, "dump_syms")
    if not os.access(dump_syms, os.X_OK):
        return False
    for binary in binaries:
        result = subprocess.run([dump_syms, binary], capture_output=True, text=True)
        header = result.stdout.split("\n", 1)[0].split(" ", 4)
        if result.returncode != 0 or len(header) != 5 or header[0] != "MODULE":
            return False
        directory = os.path.join(store, header[4], header[3])
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, header[4] + ".sym"), "w") as f:
            f.write(result.stdout)
    return True


def console_reports(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/_console/api/reports" % port,
                                timeout=10) as answer:
        return json.load(answer)["reports"]


def crash_top_frame(port, timeout):
    """The top frame of the crashing thread of the newest crash on the console, once its dump
    is symbolized: (frame, stack); (None, stack or None) when none came in time."""
    deadline = time.monotonic() + timeout
    stack = None
    while time.monotonic() < deadline:
        reports = console_reports(port)
        by_id = {r["id"]: r for r in reports}
        for crash in (r for r in reports if r["kind"] == "clientcrash"):
            dump = by_id.get(crash["linked"])
            stack = dump and dump.get("stack")
            if stack and stack.get("error"):
                return None, stack
            if stack:
                for thread in stack["threads"]:
                    if thread["crashed"] and thread["frames"]:
                        return thread["frames"][0], stack
                return None, stack
        time.sleep(0.2)
    return None, stack


def show_crash(agent, update_events, port, symbolized):
    """Steps 7 and 8: the probe crashes on its own thread; the console shows the stack."""
    say("7. the console of the update server: http://127.0.0.1:%d/ (open it while the demo "
        "runs)" % port)
    crash = {"cmd": "send", "client": CLIENT,
             "msg": {"type": "probe", "data": {"op": "crash", "how": "segv", "thread": "own",
                                               "id": 3}}}
    say("8. agent asks the plugin to crash on a thread of its own: " + json.dumps(crash["msg"]))
    agent.stdin.write(json.dumps(crash) + "\n")
    agent.stdin.flush()
    seen = set()
    while seen != {"clientcrash", "dump"}:
        event = next_event(update_events, lambda e: e.get("event") == "report", 60,
                           prefix="update")
        if not event:
            say("the crash report and its dump did not arrive")
            return False
        report = event["report"]
        seen.add("dump" if report.get("file_type") == "dump" else report.get("type"))
    if not symbolized:
        say("   the dump arrived; the console shows it unsymbolized, since Breakpad's tools "
            "were not found in %s (scripts/install-deps.sh --demo fetches them)" % MINIDUMP_TOOLS)
        return True
    frame, stack = crash_top_frame(port, 60)
    if not frame:
        say("the console did not symbolize the crash: %s" % json.dumps(stack))
        return False
    where = "%s:%d" % (frame["file"], frame["line"]) if frame["file"] else frame["offset"]
    say("   the console's symbolized top frame of the crash: %s (%s) in %s" %
        (frame["function"] or "?", where, frame["module"]))
    return True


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
    # The symbols of this build, so the console shows the crash with functions, files and lines.
    symbols = os.path.join(root, "symbols")
    symbolized = make_symbol_store(symbols, [os.path.join(tree_bin, "Orvane"), os.path.join(
        root, "plugin", "probe", "probe.so")])
    update_args = [os.path.join(BUILD, "bin", "orvane-devupdate"), "--root", update_root,
                   "--key", REPORT_KEY]
    if symbolized:
        update_args += ["--symbols", symbols, "--stackwalk",
                        os.path.join(MINIDUMP_TOOLS, "minidump_stackwalk")]
    update = subprocess.Popen(update_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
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
        if not show_crash(agent, update_events, listening["port"], symbolized):
            return 1
        log = os.path.join(tree_bin, "data", "probe", "log", "Orvane.log")
        say("9. the start of Orvane's log (%s):" % log)
        with open(log) as f:
            for line in f.read().splitlines()[:2]:
                print("  " + line)
        say("10. check mode: Orvane -t check starts one process per plugin command file")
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
        "a report travelling plugin -> update server, a crash travelling from a plugin to a "
        "symbolized stack on the console, and check mode starting two probes"
        if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
