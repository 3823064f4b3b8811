"""The shared libraries the dynamic loader brings in for the built Orvane and the probe plugin.

Every library loaded at start costs symbol lookups, relocations and resident pages. The program
links libcurl, libzip and Snappy statically, built with HTTP, HTTPS on OpenSSL and zlib only,
and spdlog and fmt header-only, so none of them, nor what Debian's builds of them pull in
(Kerberos, LDAP, SASL, GnuTLS, SSH, RTMP, HTTP/2, IDN, PSL, brotli, zstd...), may appear in
the loader's list.
"""
import os
import re
import subprocess
import unittest

from orvane_env import PLUGIN_SUFFIX, WINDOWS, built

# Prefixes of library file names; "libcurl" also catches libcurl-gnutls.
UNWANTED = (
    "libcurl", "libzip", "libsnappy", "libspdlog", "libfmt",
    "libgssapi", "libkrb5", "libk5crypto", "libldap", "liblber", "libsasl2",
    "libgnutls", "libnettle", "libhogweed", "libgmp", "libp11-kit", "libtasn1",
    "librtmp", "libssh", "libnghttp2", "libidn2", "libunistring", "libpsl",
    "libbrotli", "libzstd", "libbz2",
)


def loaded_libraries(path):
    """File names of every shared library the loader maps for `path`, dependencies of
    dependencies included (ldd runs the loader in its listing mode)."""
    out = subprocess.run(["ldd", path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        # "libfoo.so.1 => /lib/.../libfoo.so.1 (0x...)" or "/lib64/ld-linux-x86-64.so.2 (0x...)"
        m = re.match(r"\s*(\S+)", line)
        if m and ".so" in m.group(1):
            names.add(os.path.basename(m.group(1)))
    return names


@unittest.skipIf(WINDOWS, "the Windows build links its libraries statically already")
class LoadedLibrariesTest(unittest.TestCase):
    def test_no_unwanted_library_is_loaded(self):
        for parts in (("bin", "Orvane"), ("plugin", "probe", "probe" + PLUGIN_SUFFIX)):
            path = built(*parts)
            with self.subTest(binary=os.path.join(*parts)):
                names = loaded_libraries(path)
                # The listing was read: the C library is always among them.
                self.assertIn("libc.so.6", names)
                unwanted = sorted(n for n in names if n.startswith(UNWANTED))
                self.assertEqual(unwanted, [], "loaded by %s" % path)


if __name__ == "__main__":
    unittest.main()
