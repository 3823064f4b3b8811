"""The plugin SDK as a package: installed from the build tree into a fresh prefix, then used
by examples/hello_plugin, configured and built out of tree with find_package(Orvane)."""

import ctypes
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
EXAMPLE_DIR = SOURCE_DIR / "examples" / "hello_plugin"


def run(args, cwd=None):
    result = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, timeout=300)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, args))} failed:\n{result.stdout}")
    return result.stdout


class SdkPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build_dir = os.environ.get("ORVANE_BUILD_DIR")
        if not build_dir:
            raise unittest.SkipTest("ORVANE_BUILD_DIR is not set")
        cls.build_dir = Path(build_dir).resolve()
        cls.work = Path(tempfile.mkdtemp(prefix="orvane_sdk_package_"))
        cls.prefix = cls.work / "prefix"
        plugin_build = cls.work / "hello_build"
        try:
            run(["cmake", "--install", str(cls.build_dir), "--prefix", str(cls.prefix),
                 "--component", "sdk"])
            configure = ["cmake", "-S", str(EXAMPLE_DIR), "-B", str(plugin_build),
                         f"-DCMAKE_PREFIX_PATH={cls.prefix}", "-DCMAKE_BUILD_TYPE=Release",
                         # The SDK headers must stay warning-free in an author's strict build.
                         "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wnon-virtual-dtor -Werror"]
            if shutil.which("ninja"):
                configure += ["-G", "Ninja"]
            run(configure)
            run(["cmake", "--build", str(plugin_build)])
        except Exception:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise
        cls.plugin = plugin_build / "hello_plugin.so"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_installs_every_header_and_a_relocatable_package_config(self):
        headers = sorted(p.name for p in (SOURCE_DIR / "include" / "orvane").glob("*.h"))
        installed = sorted(p.name for p in (self.prefix / "include" / "orvane").glob("*.h"))
        self.assertEqual(installed, headers)
        package_files = list(self.prefix.glob("**/cmake/Orvane/*.cmake"))
        self.assertIn("OrvaneConfig.cmake", [p.name for p in package_files])
        # Nothing installed may point back into the source or build tree.
        for path in package_files:
            text = path.read_text()
            for tree in (str(SOURCE_DIR), str(self.build_dir)):
                self.assertNotIn(tree, text, f"{path.name} refers to {tree}")

    def test_plugin_exports_the_entry_point(self):
        self.assertTrue(self.plugin.is_file(), "hello_plugin.so was not built")
        if not shutil.which("nm"):
            self.skipTest("nm is not installed")
        symbols = run(["nm", "-D", "--defined-only", str(self.plugin)]).split("\n")
        self.assertIn("InitCorvexModule", [line.split()[-1] for line in symbols if line.strip()
                                           and line.split()[-2] == "T"])

    def test_entry_point_runs_and_refuses_a_missing_registry(self):
        library = ctypes.CDLL(str(self.plugin), mode=os.RTLD_LOCAL | os.RTLD_NOW)
        init = library.InitCorvexModule
        init.restype = ctypes.c_int32
        init.argtypes = [ctypes.c_void_p]
        self.assertEqual(init(None), 1)


if __name__ == "__main__":
    unittest.main()
