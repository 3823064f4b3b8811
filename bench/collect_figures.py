#!/usr/bin/env python3
"""Runs every benchmark that bench/README.md lists and writes one Markdown table of the
figures, each beside its baseline from the same run (docs/PERFORMANCE.md by default).

    bench/collect_figures.py [--build-dir build/release] [--quick] [--make-test-log FILE]
                             [--output docs/PERFORMANCE.md] [--only NAME[,NAME...]]
                             [--command TEXT]

bench/run-all.sh builds the release tree and then runs this. The measuring stays in the
benchmarks themselves: the Google Benchmark programs are run with --benchmark_format=json, and
the scripts end their output with one JSON line; this file only picks the figures out and
lays them out. --quick gives shorter runs and smaller sizes, to check the pipeline itself.

A benchmark that fails (non-zero exit, no JSON, an error inside the benchmark) puts
"failed: <reason>" in each of its rows; the table is still written with the other rows, and the
exit status is 1.
"""

import argparse
import datetime
import json
import os
import re
import shlex
import signal
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Failed(Exception):
    pass


# ---- the machine and the limits the figures without an external baseline are held against ----


def machine():
    model, cpus = "unknown CPU", 0
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name") and model == "unknown CPU":
                model = line.split(":", 1)[1].strip()
            if line.startswith("processor"):
                cpus += 1
    mem_kib = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem_kib = int(line.split()[1])
    return "%s, %d cores, %.1f GiB" % (model, cpus or os.cpu_count() or 0, mem_kib / 1048576.0)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def source_constant(path, name):
    """The value of `name = <integer>` in a source file of the tree; None when not found."""
    try:
        with open(os.path.join(ROOT, path)) as f:
            match = re.search(r"\b%s\s*=\s*(\d+)" % re.escape(name), f.read())
    except OSError:
        return None
    return int(match.group(1)) if match else None


MONITOR_SERVICE_H = "src/monitor/res_monitor_service_impl.h"
MONITOR_H = "platform/corvex_common/include/corvex/resource_monitor.h"


def cpu_limit_percent():
    return source_constant(MONITOR_SERVICE_H, "kDefaultCpuLimit")


def memory_limit_mib():
    value = source_constant(MONITOR_SERVICE_H, "kDefaultMemLimit")
    return value // 1024 if value is not None else None  # the service's unit: 1024 per MiB


def monitor_interval_ms():
    return source_constant(MONITOR_H, "kDefaultIntervalMs")


# ---- running one benchmark ----


def run(command, env, timeout, echo=True):
    """Runs `command` from the tree's root, echoing its standard error (and its standard output
    when `echo`); returns its standard output.
    Raises Failed with a short reason when it cannot be run, times out or exits non-zero. The
    command runs in a process group of its own, so a time-out also ends what it started."""
    full_env = dict(os.environ, **env)
    try:
        process = subprocess.Popen(command, cwd=ROOT, env=full_env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True)
    except OSError as error:
        raise Failed("cannot run %s: %s" % (command[0], error.strerror))
    err_lines = []

    def pump_stderr():
        for line in process.stderr:
            err_lines.append(line.rstrip("\n"))
            print("    ! " + line.rstrip("\n"), flush=True)

    timed_out = threading.Event()

    def stop():
        timed_out.set()
        for sig, grace in ((signal.SIGTERM, 10), (signal.SIGKILL, 0)):
            try:
                os.killpg(process.pid, sig)
            except ProcessLookupError:
                return
            try:
                process.wait(grace)
                return
            except subprocess.TimeoutExpired:
                pass

    err_thread = threading.Thread(target=pump_stderr, daemon=True)
    err_thread.start()
    out_lines = []
    timer = threading.Timer(timeout, stop)
    timer.start()
    try:
        for line in process.stdout:
            out_lines.append(line)
            if echo:
                print("    | " + line.rstrip("\n"), flush=True)
        process.wait()
    finally:
        timer.cancel()
    err_thread.join(5)
    if timed_out.is_set():
        raise Failed("no result within %d s" % timeout)
    if process.returncode != 0:
        # The last line that says "error", else the last line of standard error.
        lines = [l.strip() for l in err_lines if l.strip()]
        errors = [l for l in lines if "error" in l.lower()]
        last = (errors or lines or [""])[-1]
        reason = "exit status %d" % process.returncode
        raise Failed(reason + (" (%s)" % last if last else ""))
    return "".join(out_lines)


def last_json_line(output):
    for line in reversed(output.splitlines()):
        line = line.strip()
        if line.startswith("{"):
            try:
                return json.loads(line)
            except ValueError:
                break
    raise Failed("no JSON result line in the output")


# ---- Google Benchmark output ----

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


class GBench:
    """The entries of one --benchmark_format=json run, by run name. With repetitions the
    median aggregate is taken, else the single run."""

    def __init__(self, output):
        try:
            self.entries = json.loads(output)["benchmarks"]
        except (ValueError, KeyError):
            raise Failed("the program's output is not Google Benchmark JSON")

    def get(self, run_name):
        runs = [e for e in self.entries if e.get("run_name") == run_name]
        if not runs:
            raise Failed("%s did not run" % run_name)
        for entry in runs:
            if entry.get("error_occurred"):
                raise Failed("%s: %s" % (run_name, entry.get("error_message", "error")))
        medians = [e for e in runs if e.get("aggregate_name") == "median"]
        if medians:
            return medians[0]
        return [e for e in runs if e.get("run_type") == "iteration"][0]

    def real_ns(self, run_name):
        entry = self.get(run_name)
        return entry["real_time"] * TO_NS[entry.get("time_unit", "ns")]


# ---- formatting ----


def significant(x):
    """Two decimals, or two significant digits for small values (no exponent)."""
    if x == 0 or abs(x) >= 0.1:
        return "%.2f" % x
    digits = 1
    while abs(x) * 10 ** digits < 10 and digits < 12:
        digits += 1
    return "%.*f" % (digits, x)


def ratio(value, baseline):
    if not baseline:
        return "—"
    return significant(value / baseline)


def ns_text(ns):
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return ("%.2f µs" if ns < 1e4 else "%.1f µs") % (ns / 1e3)
    return "%.0f ns" % ns if ns >= 100 else "%.1f ns" % ns


def row(figure, value, baseline, ratio_text):
    return {"figure": figure, "value": value, "baseline": baseline, "ratio": ratio_text}


def mib(kib):
    return kib / 1024.0


# ---- the benchmarks: command, then the rows taken from its output ----


def gb_flags(quick):
    if quick:
        return ["--benchmark_format=json", "--benchmark_min_time=0.05"]
    return ["--benchmark_format=json", "--benchmark_repetitions=3",
            "--benchmark_report_aggregates_only=true"]


def idle_rows(r):
    limit = cpu_limit_percent()
    per_thread = ", ".join("%s %.2f" % (t["name"], t["wakeups"] / float(r["seconds"]))
                           for t in r["per_thread"])
    return [
        row("Idle CPU of a connected Orvane (%d s)" % r["seconds"],
            "%s %% of one core (on CPU by schedstat %.1f ms; utime+stime %d ms)" %
            (significant(r["schedstat_percent"]), r["schedstat_ms"], r["cpu_ms"]),
            "%d %% of one core: the resource monitor's default CPU limit" % limit
            if limit is not None else "— (the default CPU limit was not found in the source)",
            ratio(r["schedstat_percent"], limit)),
        row("Idle wake-ups of a connected Orvane (%d s)" % r["seconds"],
            "%.2f /s over %d threads (per thread /s: %s)" %
            (r["wakeups_per_s"], r["threads"], per_thread),
            "—: no limit is set on wake-ups (the timer thread alone wakes at least every 10 s)",
            "—"),
        row("Idle resident memory of a connected Orvane with the probe (target 8 MiB)",
            "%.1f MiB" % mib(r["rss_kib"]),
            "floor (a program that only dlopens the probe): %.1f MiB" % mib(r["floor_rss_kib"]),
            ratio(r["rss_kib"], r["floor_rss_kib"])),
        row("Idle private dirty memory of a connected Orvane with the probe (target 2 MiB)",
            "%.2f MiB" % mib(r["private_dirty_kib"]),
            "floor: %.2f MiB" % mib(r["floor_private_dirty_kib"]),
            ratio(r["private_dirty_kib"], r["floor_private_dirty_kib"])),
        row("Shared libraries mapped by a connected Orvane with the probe",
            "%d (%s)" % (len(r["libraries"]), ", ".join(r["libraries"])),
            "floor: %d (%s)" % (len(r["floor_libraries"]), ", ".join(r["floor_libraries"])),
            ratio(len(r["libraries"]), len(r["floor_libraries"]))),
    ]


def rss_rows(r):
    limit = memory_limit_mib()
    return [
        row("Resident memory around one %.0f MiB message from the agent" % (r["bytes"] / 1048576.0),
            "before %.1f MiB, peak %.1f MiB (the message added %.2f x its size), after %.1f MiB" %
            (mib(r["rss_before_kib"]), mib(r["hwm_kib"]),
             (r["hwm_kib"] - r["rss_before_kib"]) * 1024.0 / r["bytes"], mib(r["rss_after_kib"])),
            "%d MiB: the resource monitor's default memory limit (ratio: the peak)" % limit
            if limit is not None else "— (the default memory limit was not found in the source)",
            ratio(mib(r["hwm_kib"]), limit)),
    ]


def startup_rows(r):
    return [
        row("Start to the plugin's InitCorvexModule (median of %d)" % r["runs"],
            "%.1f ms (min %.1f, max %.1f)" %
            (r["median_ms"], min(r["samples_ms"]), max(r["samples_ms"])),
            "5 ms: the target (log timestamps have 1 ms resolution); the floor's whole run "
            "%.2f ms" % r["floor_wall_ms"],
            ratio(r["median_ms"], 5.0)),
        row("Usage-text run, CPU (median of %d; target 2x the floor)" % r["cpu_runs"],
            "%.2f ms (wall %.2f ms; %d libraries loaded)" %
            (r["usage_cpu_ms"], r["usage_wall_ms"], len(r["orvane_libraries"])),
            "floor (a program that only dlopens the probe): %.2f ms (wall %.2f ms; "
            "%d libraries loaded)" % (r["floor_cpu_ms"], r["floor_wall_ms"],
                                      len(r["floor_libraries"])),
            ratio(r["usage_cpu_ms"], r["floor_cpu_ms"])),
    ]


def ipc_send_rows(output):
    gb = GBench(output)
    rows = []
    for size, label in ((100, "100 B"), (4096, "4 KB")):
        ours = gb.real_ns("BM_IpcSendData/%d/real_time" % size)
        raw = gb.real_ns("BM_RawSocketWrite/%d/real_time" % size)
        rows.append(row("`IpcSendData`, %s, one sender" % label, "%s per message" % ns_text(ours),
                        "raw socket writes: %s per message" % ns_text(raw), ratio(ours, raw)))
    return rows


def ipc_service_rows(output):
    gb = GBench(output)
    rows = []
    for size, label in ((100, "100 B"), (4096, "4 KB")):
        ours = gb.real_ns("BM_ServiceSendIpcMsg/%d/real_time" % size)
        library = gb.real_ns("BM_LibraryIpcSendData/%d/real_time" % size)
        own = gb.real_ns("BM_ServiceEnvelopeOnly/%d" % size)
        raw = gb.real_ns("BM_RawSocketWrite/%d/real_time" % size)
        rows.append(row("`SendIpcMsg`, %s envelope" % label,
                        "%s per message (`IpcSendData` %s; the service's own part alone %s)" %
                        (ns_text(ours), ns_text(library), ns_text(own)),
                        "raw socket writes: %s per message" % ns_text(raw), ratio(ours, raw)))
    return rows


def lateness_text(entry):
    text = "median %.0f µs, p99 %.0f µs" % (entry["median_us"], entry["p99_us"])
    if "process_cpu_ms" in entry:
        text += ", process CPU %.0f ms" % entry["process_cpu_ms"]
    return text


def timer_rows(output):
    gb = GBench(output)
    ours = gb.real_ns("BM_StartKill_TimerService")
    uv = gb.real_ns("BM_StartKill_Libuv")
    rows = [row("Timer start-and-kill with 10,000 live timers", "%s per pair" % ns_text(ours),
                "libuv: %s per pair" % ns_text(uv), ratio(ours, uv))]
    same = gb.real_ns("BM_StartKillSameWork_Libuv")
    rows.append(row("Timer start-and-kill with 10,000 live timers, libuv given the same work "
                    "(its clock read at each start, a lock around each call)",
                    "%s per pair" % ns_text(ours),
                    "libuv with a clock read and a lock: %s per pair" % ns_text(same),
                    ratio(ours, same)))
    ours = gb.real_ns("BM_StartKillFirst_TimerService")
    uv = gb.real_ns("BM_StartKillFirst_Libuv")
    rows.append(row("Timer start-and-kill with 10,000 live timers, the churned timer due first",
                    "%s per pair" % ns_text(ours), "libuv: %s per pair" % ns_text(uv),
                    ratio(ours, uv)))
    for arg, label in ((0, "the machine as it is"), (1, "one more core busy")):
        name = "BM_Lateness_%s/" + "%d/iterations:1/real_time" % arg
        try:
            ours = gb.get(name % "TimerService")
            uv = gb.get(name % "Libuv")
        except Failed as error:
            rows.append(row("Timer lateness, 1,000 periodic timers for 3 s, %s" % label,
                            "failed: %s" % error, "—", "—"))
            continue
        rows.append(row("Timer lateness, 1,000 periodic timers for 3 s, %s" % label,
                        lateness_text(ours), "libuv: " + lateness_text(uv),
                        ratio(ours["median_us"], uv["median_us"]) + " (medians)"))
    return rows


def md5_rows(r):
    return [
        row("File MD5 (`GetFileMD5BySlice_s`) of %d MiB, page cache warm" % r["mib"],
            "%d ms (%.0f MiB/s)" % (r["ours_ms"], r["mib"] * 1000.0 / max(r["ours_ms"], 1)),
            "`openssl dgst -md5`: %d ms (%.0f MiB/s)" %
            (r["openssl_ms"], r["mib"] * 1000.0 / max(r["openssl_ms"], 1)),
            ratio(r["ours_ms"], r["openssl_ms"])),
    ]


def download_rows(r):
    share = r["hash_share"]
    return [
        row("Download plus MD5 check (`DownloadIfChanged` twice) of %d MiB from a local nginx" %
            r["mib"],
            "%.0f ms (download %.0f ms, check %.0f ms of which the fixed pause %.0f ms; hashing "
            "throttled to %.0f %% of one core; without the pause %.0f ms, ratio %s)" %
            (r["total_ms"], r["download_ms"], r["digest_check_ms"], r["pause_ms"], share * 100,
             r["total_without_pause_ms"],
             ratio(r["total_without_pause_ms"], r["peer_same_share_ms"])),
            "`curl -o` + `md5sum` + compare, md5sum at the same share (its %d ms / %.2f): %d ms; "
            "unthrottled %d ms (ratio %s)" %
            (r["md5sum_ms"], share, r["peer_same_share_ms"], r["curl_ms"],
             ratio(r["total_ms"], r["curl_ms"])),
            ratio(r["total_ms"], r["peer_same_share_ms"])),
    ]


def dump_rows(r):
    return [
        row("Dump upload body (`BuildDumpUploadBody`) of a %.0f MB dump" % (r["dump_bytes"] / 1e6),
            "%.0f ms, body %d bytes, peak extra resident memory %.2f x the dump%s" %
            (r["ours_ms"], r["body_bytes"], r["peak_extra_multiple"],
             "" if r["hwm_reset"] else " (high-water mark not reset: includes the dump)"),
            "`gzip | base64 | openssl enc | xxd`: %d ms, body %d bytes" %
            (r["tools_ms"], r["tools_body_bytes"]),
            ratio(r["ours_ms"], r["tools_ms"])),
    ]


def crash_rows(r):
    dump = statistics.median(r["dump_kib"])
    rss = statistics.median(r["rss_kib"])
    no_target = "—: no target is set"
    return [
        row("Fault to crash report at orvane-devupdate (median of %d)" % r["runs"],
            "%.1f ms (min %.1f, max %.1f)" %
            (r["report_median_ms"], min(r["report_ms"]), max(r["report_ms"])), no_target, "—"),
        row("Fault to dump upload at orvane-devupdate (median of %d)" % r["runs"],
            "%.1f ms (min %.1f, max %.1f)" %
            (r["upload_median_ms"], min(r["upload_ms"]), max(r["upload_ms"])), no_target, "—"),
        row("Dump size against the crashed process's resident memory (medians)",
            "dump %.0f KiB" % dump, "resident memory before the fault: %.0f KiB" % rss,
            ratio(dump, rss)),
    ]


def console_rows(r):
    no_target = "—: no target is set"
    basis = ("on the page in headless Chromium" if r["basis"] == "browser"
             else "in the console's JSON (no browser was found)")
    parts = ", ".join("%s %d" % (path, size) for path, size in r["page_parts"].items())
    return [
        row("Fault to the symbolized stack on orvane-devupdate's console (median of %d)" %
            r["runs"], "%.1f ms (min %.1f, max %.1f), %s" %
            (r["shown_median_ms"], min(r["shown_ms"]), max(r["shown_ms"]), basis),
            no_target, "—"),
        row("Console page weight (page, style sheet, script)",
            "%d bytes (%s)" % (r["page_bytes"], parts), no_target, "—"),
        row("Resident memory of orvane-devupdate with %d reports held" % r["held"],
            "%.1f MiB (empty %.1f MiB; reports of %d bytes, their JSON %d bytes)" %
            (r["rss_held_kib"] / 1024.0, r["rss_empty_kib"] / 1024.0, r["report_bytes"],
             r["reports_json_bytes"]), no_target, "—"),
    ]


def monitor_rows(output):
    gb = GBench(output)
    interval = monitor_interval_ms()
    baseline = ("%d ms: the sampling interval (ratio: the share of one core)" % interval
                if interval else "— (the sampling interval was not found in the source)")
    rows = []
    for name, label in (("BM_SampleOnce/quiet", "one sample within every limit"),
                        ("BM_ReadThreads", "the thread listing a sample over the CPU limit adds"),
                        ("BM_SampleOnce/heartbeats", "one sample with 100 heartbeats")):
        ns = gb.real_ns(name)
        rows.append(row("Resource monitor cost: %s" % label, ns_text(ns), baseline,
                        ratio(ns, interval * 1e6) if interval else "—"))
    return rows


def make_test_rows(log):
    figure = "`make test` duration (all presets)"
    if log is None:
        return [row(figure, "not measured in this run", "—: no target is set", "—")]
    try:
        with open(log, errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as error:
        raise Failed("cannot read %s: %s" % (log, error.strerror))
    took = [l for l in lines if re.match(r"^=== make test took \d+ s$", l.strip())]
    if not took:
        raise Failed('no "=== make test took N s" line in %s' % log)
    seconds = int(took[-1].split()[4])
    return [row(figure, "%d s (%d min %02d s)" % (seconds, seconds // 60, seconds % 60),
                "—: no target is set", "—")]


class Bench:
    def __init__(self, name, figures, command, parse, json_line=True, env=None, timeout=1800):
        self.name = name
        self.figures = figures  # the rows' names when the benchmark fails
        self.command = command
        self.parse = parse
        self.json_line = json_line
        self.env = env or {}
        self.timeout = timeout


def benches(build, quick):
    b = os.path.relpath(build, ROOT) if os.path.isabs(build) else build
    gb = gb_flags(quick)
    return [
        Bench("idle", ["Idle CPU of a connected Orvane", "Idle wake-ups of a connected Orvane",
                       "Idle resident memory of a connected Orvane with the probe",
                       "Idle private dirty memory of a connected Orvane with the probe",
                       "Shared libraries mapped by a connected Orvane with the probe"],
              ["bench/idle_figures.sh", b, "10" if quick else "60"], idle_rows),
        Bench("rss", ["Resident memory around one large message from the agent"],
              ["bench/large_message_rss.sh", b] +
              ([str(4 * 1024 * 1024 - 64)] if quick else []), rss_rows),
        Bench("startup", ["Start to the plugin's InitCorvexModule", "Usage-text run, CPU"],
              ["python3", "bench/startup_latency.py", b] + (["3", "10"] if quick else ["9", "60"]),
              startup_rows),
        Bench("ipc_send", ["`IpcSendData`, 100 B, one sender", "`IpcSendData`, 4 KB, one sender"],
              [b + "/bin/ipc_send_bench"] + gb, ipc_send_rows, json_line=False),
        Bench("ipc_service_send", ["`SendIpcMsg`, 100 B envelope", "`SendIpcMsg`, 4 KB envelope"],
              [b + "/bin/ipc_service_send_bench"] + gb, ipc_service_rows, json_line=False),
        Bench("timers", ["Timer start-and-kill with 10,000 live timers",
                         "Timer start-and-kill, the churned timer due first",
                         "Timer lateness, the machine as it is",
                         "Timer lateness, one more core busy"],
              [b + "/bin/timer_service_bench"] + gb, timer_rows, json_line=False),
        Bench("file_md5", ["File MD5 (`GetFileMD5BySlice_s`)"],
              ["bench/file_md5_vs_openssl.sh", b, "64" if quick else "1024"], md5_rows),
        Bench("download_md5", ["Download plus MD5 check (`DownloadIfChanged` twice)"],
              ["bench/download_md5_vs_curl.sh", b, "16" if quick else "256"], download_rows),
        Bench("dump_body", ["Dump upload body (`BuildDumpUploadBody`)"],
              ["bench/dump_body_vs_tools.sh", b], dump_rows),
        Bench("crash", ["Fault to crash report at orvane-devupdate",
                        "Fault to dump upload at orvane-devupdate",
                        "Dump size against the crashed process's resident memory"],
              ["python3", "bench/crash_to_report.py", "1" if quick else "5"], crash_rows,
              env={"ORVANE_BUILD_DIR": b}),
        # Debian's python3-selenium serves /usr/bin/python3 (the page is timed in Chromium).
        Bench("console", ["Fault to the symbolized stack on orvane-devupdate's console",
                          "Console page weight", "Resident memory of orvane-devupdate with"],
              ["/usr/bin/python3", "bench/console_figures.py", "1" if quick else "5"],
              console_rows, env={"ORVANE_BUILD_DIR": b}),
        Bench("monitor", ["Resource monitor cost: one sample within every limit",
                          "Resource monitor cost: the thread listing",
                          "Resource monitor cost: one sample with 100 heartbeats"],
              [b + "/bin/resource_monitor_bench"] + gb, monitor_rows, json_line=False),
    ]


def command_text(bench):
    env = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in sorted(bench.env.items()))
    text = " ".join(shlex.quote(part) for part in bench.command)
    return "`%s`" % ((env + " " if env else "") + text).replace("|", "\\|")


def cell(text):
    return str(text).replace("|", "\\|").replace("\n", " ")


def write_markdown(path, rows, args, started, finished, load_before, load_after, failures):
    # The log of `make test` is a file of the machine that ran it; the page names the command
    # that wrote it instead.
    shown_command, log_note = args.command, ""
    if args.make_test_log:
        shown_command = args.command.replace(args.make_test_log, "LOG")
        log_note = " LOG is the output of `make test`."
    lines = ["# Performance figures", ""]
    if args.quick:
        lines += ["**Quick run** (`--quick`: shorter runs, smaller sizes). It checks that the "
                  "figures can be produced; its numbers are not the ones to quote. The full run "
                  "is `bench/run-all.sh` without `--quick`.", ""]
    lines += [
        "Generated by `%s`; do not edit by hand. `bench/run-all.sh` builds the release preset "
        "and runs `bench/collect_figures.py`, which runs the benchmarks that bench/README.md "
        "lists and writes this table.%s" % (cell(shown_command), log_note),
        "",
        "- Machine: %s" % machine(),
        "- Run: %s to %s UTC; load average %s at the start, %s at the end" %
        (started.strftime("%Y-%m-%d %H:%M"), finished.strftime("%H:%M"), load_before, load_after),
        "- Build: `%s`; the Google Benchmark programs give %s" %
        (os.path.relpath(os.path.abspath(args.build_dir), ROOT),
         "one run of at least 0.05 s each" if args.quick else "the median of 3 repetitions"),
        "- Ratio: Orvane's figure divided by the baseline's, both from this run (for times, "
        "above 1 is slower); where the baseline is a limit, the share of it used.",
        "",
        "| Figure | Orvane | Baseline | Ratio | Machine | Date (UTC) | Command |",
        "| --- | --- | --- | --- | --- | --- | --- |",
    ]
    short_machine = machine()
    for r in rows:
        lines.append("| %s |" % " | ".join(cell(r[k]) for k in (
            "figure", "value", "baseline", "ratio")) + " %s | %s | %s |" % (
                cell(short_machine), r["date"], r["command"]))
    if failures:
        lines += ["", "Failed in this run: %s." % ", ".join(failures)]
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--quick", action="store_true", help="shorter runs, smaller sizes")
    parser.add_argument("--make-test-log", help='a log whose last line is "=== make test took N s"')
    parser.add_argument("--output", default=os.path.join(ROOT, "docs", "PERFORMANCE.md"))
    parser.add_argument("--only", help="comma-separated benchmark names (for checking one)")
    parser.add_argument("--command", default=None, help="the command line to name in the table")
    args = parser.parse_args()
    if args.command is None:
        args.command = "bench/collect_figures.py " + " ".join(shlex.quote(a) for a in sys.argv[1:])
    build = os.path.abspath(args.build_dir)
    selected = benches(build, args.quick)
    if args.only:
        wanted = set(args.only.split(","))
        unknown = wanted - {bench.name for bench in selected} - {"make_test"}
        if unknown:
            parser.error("unknown benchmark(s): %s" % ", ".join(sorted(unknown)))
        selected = [bench for bench in selected if bench.name in wanted]

    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = load_average()
    rows, failures = [], []
    with_make_test = not args.only or "make_test" in args.only.split(",")
    total = len(selected) + (1 if with_make_test else 0)
    for index, bench in enumerate(selected, 1):
        date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
        print("[%d/%d] %s: %s" % (index, total, bench.name, command_text(bench).strip("`")),
              flush=True)
        t0 = time.monotonic()
        try:
            # Google Benchmark's JSON is long; the scripts' own lines are worth showing.
            output = run(bench.command, bench.env, bench.timeout, echo=bench.json_line)
            produced = bench.parse(last_json_line(output) if bench.json_line else output)
        except (Failed, KeyError, ValueError, TypeError, ZeroDivisionError, IndexError) as error:
            reason = str(error) if isinstance(error, Failed) else "unexpected result (%s: %s)" % (
                type(error).__name__, error)
            print("    FAILED: %s" % reason, flush=True)
            failures.append(bench.name)
            produced = [row(figure, "failed: %s" % reason, "—", "—") for figure in bench.figures]
        else:
            failures.extend(bench.name for r in produced if r["value"].startswith("failed:"))
        print("    %.0f s" % (time.monotonic() - t0), flush=True)
        for r in produced:
            r["date"], r["command"] = date, command_text(bench)
        rows.extend(produced)

    if with_make_test:
        print("[%d/%d] make_test: %s" % (total, total, args.make_test_log or "no log given"))
        date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
        try:
            produced = make_test_rows(args.make_test_log)
        except Failed as error:
            failures.append("make_test")
            produced = [row("`make test` duration (all presets)", "failed: %s" % error, "—", "—")]
        command = "`make test`"
        for r in produced:
            r["date"], r["command"] = date, command
        rows.extend(produced)

    finished = datetime.datetime.now(datetime.timezone.utc)
    write_markdown(args.output, rows, args, started, finished, load_before, load_average(),
                   failures)
    print("wrote %s (%d rows)" % (args.output, len(rows)))
    if failures:
        print("failed: %s" % ", ".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
