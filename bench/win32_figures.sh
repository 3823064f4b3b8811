#!/usr/bin/env bash
# Figures of the Windows build: bench/win32_figures.sh [RUNS]
#
#   - the win32 preset's build, cold (a new build tree) and warm (nothing changed, then one
#     source file touched);
#   - the Windows suite (ctest --preset win32), cold (a new Wine prefix, created by the
#     suite's first test) and warm (the prefix present);
#   - start to the probe's InitCorvexModule under Wine, median of RUNS (default 9) starts:
#     from the launch of `wine Orvane.exe` to the time stamp of the probe's init line.
#
# The cold build goes to build/win32-figures (removed afterwards), so build/win32 is left as
# it is; the suite figures use build/win32 (built first when needed) and move its Wine prefix
# aside for the cold run, putting it back after.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-9}"
now() { date +%s.%N; }
elapsed() { python3 -c "print('%.1f' % ($2 - $1))"; }

echo "=== win32 build, cold (build/win32-figures)"
rm -rf build/win32-figures
t0=$(now)
cmake -S . -B build/win32-figures --preset win32 >/dev/null
cmake --build build/win32-figures -j "$(nproc)" >/dev/null
t1=$(now)
cold_build=$(elapsed "$t0" "$t1")
t0=$(now)
cmake --build build/win32-figures -j "$(nproc)" >/dev/null
t1=$(now)
noop_build=$(elapsed "$t0" "$t1")
touch src/ipc/ipc_service_impl.cpp
t0=$(now)
cmake --build build/win32-figures -j "$(nproc)" >/dev/null
t1=$(now)
touch_build=$(elapsed "$t0" "$t1")
rm -rf build/win32-figures

echo "=== Windows suite, cold and warm (build/win32)"
cmake --preset win32 >/dev/null
cmake --build build/win32 -j "$(nproc)" >/dev/null
prefix=build/win32/wineprefix
aside=""
if [[ -d $prefix ]]; then
  aside=$(mktemp -d build/win32/wineprefix-aside.XXXXXX)
  mv "$prefix" "$aside/"
fi
t0=$(now)
suite_cold_status=0
ctest --preset win32 >/tmp/orvane-win32-suite-cold.log 2>&1 || suite_cold_status=$?
t1=$(now)
suite_cold=$(elapsed "$t0" "$t1")
t0=$(now)
suite_warm_status=0
ctest --preset win32 >/tmp/orvane-win32-suite-warm.log 2>&1 || suite_warm_status=$?
t1=$(now)
suite_warm=$(elapsed "$t0" "$t1")
if [[ -n $aside ]]; then
  rm -rf "$prefix"
  mv "$aside/wineprefix" "$prefix"
  rmdir "$aside"
fi

echo "=== start to InitCorvexModule under Wine ($runs starts)"
startup=$(WINEPREFIX="$PWD/$prefix" WINEDEBUG=-all python3 - "$runs" <<'EOF'
import datetime, os, shutil, statistics, subprocess, sys, tempfile, time
build = "build/win32"
samples = []
for _ in range(int(sys.argv[1])):
    root = tempfile.mkdtemp(prefix="orvane-wine-start-")
    os.makedirs(root + "/bin"); os.makedirs(root + "/plugin/probe")
    shutil.copy2(build + "/bin/Orvane.exe", root + "/bin")
    shutil.copy2(build + "/plugin/probe/probe.dll", root + "/plugin/probe")
    t0 = time.time()
    p = subprocess.Popen(["wine", root + "/bin/Orvane.exe", "-t", "probe", "-c", "start"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = root + "/bin/data/probe/log/Orvane.log"
    line = None
    while line is None and time.time() - t0 < 60:
        try:
            line = next((l for l in open(log) if "probe: init" in l), None)
        except OSError:
            pass
        time.sleep(0.01)
    p.kill(); p.wait()
    shutil.rmtree(root, ignore_errors=True)
    if line is None:
        sys.exit("no init line within 60 s")
    stamp = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f").timestamp()
    samples.append((stamp - t0) * 1000)
print("median %.0f ms (min %.0f, max %.0f)" % (statistics.median(samples), min(samples),
                                              max(samples)))
EOF
)

cat <<EOF

| Windows figure | value |
| --- | --- |
| win32 build, cold (configure + build, GoogleTest included) | ${cold_build} s |
| win32 build, warm, nothing changed | ${noop_build} s |
| win32 build, warm, one source file touched | ${touch_build} s |
| Windows suite, cold (new Wine prefix) | ${suite_cold} s (ctest status ${suite_cold_status}) |
| Windows suite, warm | ${suite_warm} s (ctest status ${suite_warm_status}) |
| start to InitCorvexModule under Wine | ${startup} |
EOF
