"""Checks the built Windows images (build/win32) by reading their PE headers on the build
machine: what Windows decides before any code of ours runs.

- Orvane.exe, orvane-tool.exe and orvane-devagent.exe carry the application manifest
  (resource 1 of type RT_MANIFEST): asInvoker, and no activeCodePage (the local charset is the
  ANSI code page, not UTF-8).
- Every program and DLL of ours is marked for address-space randomisation (DYNAMIC_BASE, with
  relocations) and data-execution prevention (NX_COMPAT).
- Orvane.exe and the plugins import the GCC runtime DLLs (one C++ runtime, so exceptions cross
  from plugin to host), and those DLLs lie beside Orvane.exe.
- Orvane.exe and the plugins do not import GetTickCount64: the tick looks it up at run time.

- The agent root as installed for the zip (`cmake --install --component runtime`) carries the
  runtime DLLs beside Orvane.exe, so that every DLL it imports is there or a system DLL.

Usage: check_pe_images.py <build dir> <cmake program>
"""
import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = ""
CMAKE = "cmake"
RUNTIME_DLLS = ("libgcc_s_dw2-1.dll", "libstdc++-6.dll", "libwinpthread-1.dll")
DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100
RT_MANIFEST = 24


class PeImage:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError("%s: not an MZ image" % path)
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError("%s: no PE signature" % path)
        sections, = struct.unpack_from("<H", d, pe + 6)
        optional_size, = struct.unpack_from("<H", d, pe + 20)
        opt = pe + 24
        magic, = struct.unpack_from("<H", d, opt)
        if magic != 0x10B:
            raise ValueError("%s: not a 32-bit image" % path)
        self.dll_characteristics, = struct.unpack_from("<H", d, opt + 70)
        count, = struct.unpack_from("<I", d, opt + 92)
        self.directories = [struct.unpack_from("<II", d, opt + 96 + 8 * i)
                            for i in range(min(count, 16))]
        self.sections = []
        table = opt + optional_size
        for i in range(sections):
            vsize, vaddr, raw_size, raw_ptr = struct.unpack_from("<IIII", d, table + 40 * i + 8)
            self.sections.append((vaddr, max(vsize, raw_size), raw_ptr))

    def offset(self, rva):
        for vaddr, size, raw in self.sections:
            if vaddr <= rva < vaddr + size:
                return raw + rva - vaddr
        raise ValueError("RVA %#x lies in no section" % rva)

    def c_string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imports(self):
        """{lower-case DLL name: [function names]}"""
        rva, size = self.directories[1]
        result = {}
        if size == 0:
            return result
        at = self.offset(rva)
        while True:
            lookup, _, _, name, first = struct.unpack_from("<IIIII", self.data, at)
            if lookup == 0 and name == 0 and first == 0:
                return result
            functions = []
            thunk = self.offset(lookup or first)
            while True:
                entry, = struct.unpack_from("<I", self.data, thunk)
                if entry == 0:
                    break
                if not entry & 0x80000000:
                    functions.append(self.c_string(entry + 2))
                thunk += 4
            result.setdefault(self.c_string(name).lower(), []).extend(functions)
            at += 20

    def resource(self, type_id, name_id):
        """The bytes of the first language of resource `name_id` of type `type_id`, or None."""
        rva, size = self.directories[2]
        if size == 0:
            return None
        base = self.offset(rva)

        def entries(directory):
            named, ids = struct.unpack_from("<HH", self.data, base + directory + 12)
            for i in range(named + ids):
                yield struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)

        def child(directory, wanted):
            for ident, target in entries(directory):
                if wanted is None or ident == wanted:
                    return target
            return None

        level = 0
        for wanted in (type_id, name_id, None):
            target = child(level, wanted)
            if target is None:
                return None
            level = target & 0x7FFFFFFF
        data_rva, data_size = struct.unpack_from("<II", self.data, base + level)
        start = self.offset(data_rva)
        return self.data[start:start + data_size]


def built(*parts):
    return os.path.join(BUILD_DIR, *parts)


def plugins():
    return sorted(glob.glob(built("plugin", "*", "*.dll")) +
                  glob.glob(built("test_plugin", "*", "*.dll")))


def own_programs():
    return sorted(p for p in glob.glob(built("bin", "*.exe")))


class PeImagesTest(unittest.TestCase):
    def test_programs_carry_the_manifest(self):
        for name in ("Orvane.exe", "orvane-tool.exe", "orvane-devagent.exe"):
            with self.subTest(program=name):
                manifest = PeImage(built("bin", name)).resource(RT_MANIFEST, 1)
                self.assertIsNotNone(manifest, "no RT_MANIFEST resource 1")
                text = manifest.decode("utf-8")
                self.assertIn('<requestedExecutionLevel level="asInvoker"', text)
                self.assertIn('supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"', text)
                self.assertNotIn("<activeCodePage", text)

    def test_every_image_is_randomised_and_not_executable_as_data(self):
        images = own_programs() + plugins()
        self.assertIn(built("bin", "Orvane.exe"), images)
        self.assertTrue(plugins(), "no plugin DLLs built")
        for path in images:
            with self.subTest(image=os.path.relpath(path, BUILD_DIR)):
                flags = PeImage(path).dll_characteristics
                self.assertEqual(flags & DYNAMIC_BASE, DYNAMIC_BASE, "%#06x" % flags)
                self.assertEqual(flags & NX_COMPAT, NX_COMPAT, "%#06x" % flags)

    def test_host_and_plugins_share_the_runtime_dlls_beside_the_host(self):
        for name in RUNTIME_DLLS:
            self.assertTrue(os.path.isfile(built("bin", name)), name + " is not beside Orvane.exe")
        # Every module registers its frames with the one unwinder of libgcc_s_dw2-1.dll; a
        # module that throws or catches does so through libstdc++-6.dll (a module that uses
        # nothing of the C++ library does not import it).
        for path in [built("bin", "Orvane.exe")] + plugins():
            with self.subTest(image=os.path.relpath(path, BUILD_DIR)):
                self.assertIn("libgcc_s_dw2-1.dll", PeImage(path).imports())
        for path in (built("bin", "Orvane.exe"), built("plugin", "probe", "probe.dll"),
                     built("test_plugin", "throwinit", "throwinit.dll"),
                     built("test_plugin", "throwcallbacks", "throwcallbacks.dll")):
            with self.subTest(image=os.path.relpath(path, BUILD_DIR)):
                imports = PeImage(path).imports()
                self.assertIn("libstdc++-6.dll", imports)
                if "throw" in os.path.basename(path):
                    self.assertIn("__cxa_throw", imports["libstdc++-6.dll"])

    def test_the_installed_agent_root_carries_what_orvane_imports(self):
        prefix = tempfile.mkdtemp(prefix="orvane-win32-install-")
        try:
            subprocess.run([CMAKE, "--install", BUILD_DIR, "--component", "runtime",
                            "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
            installed = {name.lower() for name in os.listdir(os.path.join(prefix, "bin"))}
            for name in RUNTIME_DLLS:
                self.assertIn(name.lower(), installed)
            imports = PeImage(os.path.join(prefix, "bin", "Orvane.exe")).imports()
            own = {name for name in imports if name.startswith("lib")}
            self.assertTrue(own, "Orvane.exe imports no runtime DLL")
            self.assertLessEqual(own, installed)
        finally:
            shutil.rmtree(prefix, ignore_errors=True)

    def test_host_and_plugins_do_not_import_get_tick_count64(self):
        for path in [built("bin", "Orvane.exe")] + plugins():
            with self.subTest(image=os.path.relpath(path, BUILD_DIR)):
                kernel = PeImage(path).imports().get("kernel32.dll", [])
                self.assertTrue(kernel, "no kernel32 imports read")
                self.assertNotIn("GetTickCount64", kernel)


if __name__ == "__main__":
    BUILD_DIR = sys.argv.pop(1)
    CMAKE = sys.argv.pop(1)
    unittest.main()
