"""Reads the minidumps that util_fatal_exception_test wrote under Wine with the Linux dump
tools of the Breakpad package, as an operator reading a Windows crash dump on Linux would.

Each dump must name the exception of its fault, and frame 0 of its crashed thread must lie in
the faulting function of the test program (found through the program's COFF symbol table).

    read_windows_dumps.py <minidump_stackwalk> <nm> <util_fatal_exception_test.exe> <dump dir>
"""
import re
import struct
import subprocess
import sys
import unittest

TOOL, NM, PROGRAM, DUMPS = sys.argv[1:5]
MODULE = "util_fatal_exception_test.exe"


def image_base(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    assert data[pe:pe + 4] == b"PE\0\0", "not a PE image"
    optional = pe + 4 + 20
    (magic,) = struct.unpack_from("<H", data, optional)
    assert magic == 0x10B, "not a 32-bit image"
    (base,) = struct.unpack_from("<I", data, optional + 28)
    return base


def functions(path):
    """(start RVA, name) of every code symbol, sorted."""
    base = image_base(path)
    out = subprocess.run([NM, "--defined-only", path], check=True, capture_output=True,
                         text=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "Tt":
            name = parts[2][1:] if parts[2].startswith("_") else parts[2]
            symbols.append((int(parts[0], 16) - base, name))
    symbols.sort()
    return symbols


def function_at(symbols, rva):
    best = None
    for start, name in symbols:
        if start > rva:
            break
        best = name
    return best


def walk(dump):
    out = subprocess.run([TOOL, dump], check=True, capture_output=True, text=True).stdout
    reason = re.search(r"^Crash reason:\s+(\S+)", out, re.M)
    address = re.search(r"^Crash address:\s+(\S+)", out, re.M)
    crashed = re.search(r"^Thread (\d+) \(crashed\)\n\s*0\s+(\S+) \+ (0x[0-9a-f]+)", out, re.M)
    return out, reason and reason.group(1), address and address.group(1), crashed


class WindowsDumpTest(unittest.TestCase):
    symbols = functions(PROGRAM)

    def check(self, fault, reason, function, address=None, thread_zero=True):
        out, got_reason, got_address, crashed = walk(f"{DUMPS}/{fault}.dmp")
        self.assertEqual(got_reason, reason, out)
        if address is not None:
            self.assertEqual(got_address, address, out)
        self.assertIsNotNone(crashed, out)
        thread, module, offset = crashed.groups()
        # The exception belongs to the thread that faulted, also when another thread wrote
        # the dump for it.
        self.assertEqual(thread == "0", thread_zero, out)
        if function is not None:
            self.assertEqual(module, MODULE, out)
            self.assertEqual(function_at(self.symbols, int(offset, 16)), function, out)

    def test_access_violation(self):
        self.check("access", "EXCEPTION_ACCESS_VIOLATION_WRITE", "orvane_test_fault_access",
                   address="0x10")

    def test_divide_by_zero(self):
        self.check("divide", "EXCEPTION_INT_DIVIDE_BY_ZERO", "orvane_test_fault_divide")

    def test_stack_overflow(self):
        self.check("overflow", "EXCEPTION_STACK_OVERFLOW", "orvane_test_fault_recurse")

    def test_stack_overflow_of_another_thread(self):
        self.check("overflow_thread", "EXCEPTION_STACK_OVERFLOW", "orvane_test_fault_recurse",
                   thread_zero=False)

    def test_abort(self):
        # abort() is reported under the fail-fast code, from inside the C runtime.
        self.check("abort", "EXCEPTION_STACK_BUFFER_OVERRUN", None)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
