"""The Debian packages of `make package` (build/packages/): installed with dpkg into a scratch
root, the agent root started from there against the packaged development agent, the SDK of
the -dev package used by an out-of-tree plugin, then removed and purged without a trace.

The packages are built once per `make test` (scripts/test.sh runs `make package` before the
presets); without them every test here is skipped with the reason."""

import glob
import os
import shutil
import signal
import subprocess
import tarfile
import tempfile
import unittest
from pathlib import Path

from orvane_env import Agent, read, wait_for

SOURCE_DIR = Path(__file__).resolve().parents[2]
PACKAGE_DIR = Path(os.environ.get("ORVANE_PACKAGE_DIR") or SOURCE_DIR / "build" / "packages")
PREFIX = "opt/orvane"

RUNTIME_FILES = ["bin/Orvane", "bin/orvane-tool", "globalcfg/domain.json.example"]
# The probe writes any file and fetches any URL for whoever can message it: development only.
DEV_FILES = ["devtools/orvane-devagent", "devtools/orvane-devupdate", "plugin/probe/probe.so",
             "include/orvane/orvane.h", "include/orvane/service_provider.h",
             "share/cmake/Orvane/OrvaneConfig.cmake"]
REGISTRATION_ORDER = [
    "path_service", "config_service", "log_service", "common_service", "http_service",
    "exception_report_service", "res_monitor_service", "commonutil_service", "timer_service",
    "ipc_service", "plugin_mgr_service",
]


def package(name):
    found = sorted(glob.glob(str(PACKAGE_DIR / ("%s_*.deb" % name))))
    return found[-1] if found else None


def run(args, **kwargs):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=300, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed:\n%s" % (" ".join(map(str, args)), result.stdout))
    return result.stdout


def files_under(top):
    """Every file and directory below `top`, relative to it."""
    found = set()
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            found.add(os.path.relpath(os.path.join(dirpath, name), top))
    return found


class ScratchRoot:
    """A directory with an empty dpkg database; dpkg installs into it as into a system root.

    The database knows none of the libraries the packages depend on, so dependencies are not
    checked here (Depends is checked against this machine's database separately). Maintainer
    scripts run without chroot: they honour DPKG_ROOT."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="orvane-pkg-root-")
        admin = os.path.join(self.path, "var", "lib", "dpkg")
        for sub in ("updates", "info"):
            os.makedirs(os.path.join(admin, sub))
        open(os.path.join(admin, "status"), "w").close()
        self.prefix = os.path.join(self.path, PREFIX)

    def dpkg(self, *args):
        flags = ["--root=" + self.path, "--log=/dev/null", "--force-script-chrootless",
                 "--force-depends"]
        if os.geteuid() != 0:
            flags.append("--force-not-root")
        return run(["dpkg"] + flags + list(args))

    def installed(self):
        out = run(["dpkg-query", "--admindir=" + os.path.join(self.path, "var/lib/dpkg"),
                   "-W", "-f", "${Package} ${db:Status-Abbrev}\n"])
        return {line.split()[0]: line.split()[1] for line in out.splitlines() if line.strip()}

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


class AgentPlace:
    """Where orvane-devagent runs: its error file in `root`, its socket in ORVANE_IPC_DIR."""

    def __init__(self, root, env):
        self.root = root
        self.ipc_dir = env["ORVANE_IPC_DIR"]
        self._env = env

    def env(self):
        return self._env


class PackageCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runtime = package("orvane")
        cls.dev = package("orvane-dev")
        if not cls.runtime or not cls.dev:
            raise unittest.SkipTest("no packages in %s: run `make package` first" % PACKAGE_DIR)
        if not shutil.which("dpkg"):
            raise unittest.SkipTest("dpkg is not installed")


class PackageContentTest(PackageCase):
    def contents(self, deb):
        listing = run(["dpkg-deb", "-c", deb])
        return {line.split()[-1].lstrip("./").rstrip("/") for line in listing.splitlines()}

    def test_each_package_holds_its_own_files_under_the_prefix(self):
        cases = [(self.runtime, RUNTIME_FILES, DEV_FILES), (self.dev, DEV_FILES, RUNTIME_FILES)]
        for deb, own, foreign in cases:
            with self.subTest(deb=os.path.basename(deb)):
                files = self.contents(deb)
                for name in own:
                    self.assertIn(PREFIX + "/" + name, files)
                for name in foreign:
                    self.assertNotIn(PREFIX + "/" + name, files)
                outside = [f for f in files if f and not (PREFIX.startswith(f) or
                                                           f.startswith(PREFIX))]
                self.assertEqual(outside, [])

    def test_symbols_archive_matches_every_shipped_program_and_plugin(self):
        # One symbol file per shipped executable and plugin, in Breakpad's store layout, with
        # the id that dump_syms reads from the packaged (stripped) file itself.
        tools = os.environ.get("ORVANE_MINIDUMP_TOOLS_DIR", "")
        dump_syms = os.path.join(tools, "dump_syms")
        if not os.access(dump_syms, os.X_OK):
            self.skipTest("dump_syms not found (scripts/install-deps.sh)")
        archive = glob.glob(str(PACKAGE_DIR / "orvane-symbols_*.tar.gz"))
        self.assertEqual(len(archive), 1, "make package writes one symbols archive")
        with tarfile.open(archive[0]) as tar:
            stored = {}
            for member in tar.getmembers():
                if member.isfile():
                    header = tar.extractfile(member).readline().decode().split()
                    stored[member.name] = header
        work = tempfile.mkdtemp(prefix="orvane-symbols-")
        try:
            run(["dpkg-deb", "-x", self.runtime, work])
            run(["dpkg-deb", "-x", self.dev, work])
            shipped = [name for name in RUNTIME_FILES + DEV_FILES
                       if name.startswith(("bin/", "devtools/", "plugin/"))]
            want = {}
            for name in shipped:
                header = run([dump_syms, os.path.join(work, PREFIX, name)]).split("\n", 1)[0]
                _, _, _, module_id, module = header.split(" ", 4)
                want["symbols/%s/%s/%s.sym" % (module, module_id, module)] = [
                    "MODULE", "Linux", "x86_64", module_id, module]
            self.assertEqual(stored, want)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_no_secret_or_live_configuration_ships(self):
        files = self.contents(self.runtime)
        for name in ("globalcfg/domain.json", "globalcfg/ui_ud", "bin/cur_version"):
            self.assertNotIn(PREFIX + "/" + name, files)

    def test_dependencies_are_packages_of_this_machine(self):
        # Names of installed packages and of the virtual packages they provide.
        out = run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}|${Package}|${Provides}\n"])
        available = set()
        for line in out.splitlines():
            status, name, provides = line.split("|")
            if status.startswith("ii"):
                available.add(name)
                available.update(p.strip().split()[0] for p in provides.split(",") if p.strip())
        for deb in (self.runtime, self.dev):
            depends = run(["dpkg-deb", "-f", deb, "Depends"]).strip()
            names = [d.strip().split()[0] for d in depends.split(",") if d.strip()]
            self.assertIn("libc6", names)
            for name in names:
                with self.subTest(deb=os.path.basename(deb), depends=name):
                    self.assertIn(name, available)

    def test_runtime_depends_on_no_library_linked_statically(self):
        # libcurl, libzip and Snappy are linked statically, spdlog and fmt compiled in: the
        # agent root needs none of Debian's packages of them, nor what those pull in.
        depends = run(["dpkg-deb", "-f", self.runtime, "Depends"])
        names = [d.strip().split()[0] for d in depends.split(",") if d.strip()]
        self.assertIn("libssl3", names)
        statically = ("libcurl", "libzip", "libsnappy", "libspdlog", "libfmt", "libgnutls",
                      "libldap", "libgssapi", "libnghttp2", "libssh", "librtmp")
        self.assertEqual([n for n in names if n.startswith(statically)], [])


class InstalledAgentRootTest(PackageCase):
    """Install both packages, run the agent root, remove, purge."""

    def setUp(self):
        self.root = ScratchRoot()
        self.addCleanup(self.root.close)
        self.root.dpkg("-i", self.runtime, self.dev)
        self.env = dict(os.environ)
        self.env["ORVANE_RUN_DIR"] = os.path.join(self.root.path, "run")
        self.env["ORVANE_IPC_DIR"] = os.path.join(self.root.path, "ipc")
        for key in ("ORVANE_RUN_DIR", "ORVANE_IPC_DIR"):
            os.makedirs(self.env[key], mode=0o700)
        self.env.pop("ORVANE_UPDATE_URL", None)

    def test_install_start_remove_purge(self):
        self.assertEqual(self.root.installed(), {"orvane": "ii", "orvane-dev": "ii"})
        prefix = self.root.prefix
        for name in RUNTIME_FILES + DEV_FILES:
            self.assertTrue(os.path.exists(os.path.join(prefix, name)), name)
        self.assertTrue(os.access(os.path.join(prefix, "bin", "Orvane"), os.X_OK))

        # The packaged agent root against the packaged development agent, with the default
        # directories of an installed tree.
        agent = Agent(AgentPlace(self.root.path, self.env),
                      program=os.path.join(prefix, "devtools", "orvane-devagent"))
        self.addCleanup(agent.close)
        with open(os.path.join(self.root.path, "orvane.err"), "wb") as err:
            process = subprocess.Popen([os.path.join(prefix, "bin", "Orvane"), "-t", "probe",
                                        "-c", "e2e_package", "-i"], cwd="/", env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        log = os.path.join(prefix, "bin", "data", "probe", "log", "Orvane.log")
        hello = agent.expect(lambda e: e.get("event") == "hello" and
                             e.get("client") == "e2e_package")
        self.assertIsNotNone(hello, read(log))
        reply = agent.request("e2e_package", "services")
        self.assertIsNotNone(reply, read(log))
        self.assertEqual(reply["services"], REGISTRATION_ORDER)
        paths = agent.request("e2e_package", "paths")["paths"]
        self.assertEqual(os.path.realpath(paths["plugin_bin"]),
                         os.path.realpath(os.path.join(prefix, "plugin", "probe")))
        self.assertIn("Start Orvane : 10_10", read(log).splitlines()[0])
        pid_file = os.path.join(prefix, "globalcfg", "Orvane", "probe.pid")
        self.assertEqual(read(pid_file), str(process.pid))
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=30), 0)

        # Remove: the packaged files go, what the run wrote (its log) stays.
        self.root.dpkg("--remove", "orvane")
        for name in RUNTIME_FILES:
            self.assertFalse(os.path.exists(os.path.join(prefix, name)), name)
        self.assertTrue(os.path.exists(log))
        self.assertEqual(self.root.installed().get("orvane"), "rc")

        # Purge both: nothing is left below the root but dpkg's own database.
        self.root.dpkg("--purge", "orvane", "orvane-dev")
        self.assertEqual(self.root.installed(), {})
        left = {f for f in files_under(self.root.path)
                if not f.startswith(("var", "run", "ipc", "orvane.err", "devagent.err"))}
        self.assertEqual(left, set())


class InstalledSdkTest(PackageCase):
    def test_out_of_tree_plugin_builds_against_the_installed_sdk(self):
        root = ScratchRoot()
        self.addCleanup(root.close)
        root.dpkg("-i", self.dev)
        build = os.path.join(root.path, "hello_build")
        configure = ["cmake", "-S", str(SOURCE_DIR / "examples" / "hello_plugin"), "-B", build,
                     "-DCMAKE_PREFIX_PATH=" + root.prefix, "-DCMAKE_BUILD_TYPE=Release"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        run(configure)
        run(["cmake", "--build", build])
        self.assertTrue(os.path.exists(os.path.join(build, "hello_plugin.so")))


if __name__ == "__main__":
    unittest.main()
