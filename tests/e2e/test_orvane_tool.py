"""orvane-tool: uuid files for an agent root, and sealing texts, through the built binary."""
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("ORVANE_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "dev")
TOOL = os.path.join(BUILD_DIR, "bin", "orvane-tool")


def run(*args, stdin=b"", env_key=None):
    env = dict(os.environ)
    env.pop("ORVANE_UUID_KEY", None)
    if env_key is not None:
        env["ORVANE_UUID_KEY"] = env_key
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True, env=env, timeout=60)


class UuidFileTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvane_tool_")
        self.uuid_file = os.path.join(self.root, "globalcfg", "ui_ud")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def assert_no_uuid(self, env_key=None):
        result = run("uuid-read", self.root, env_key=env_key)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"no UUID", result.stderr)

    def test_write_then_read_round_trip(self):
        uuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF"
        written = run("uuid-write", self.root, uuid)
        self.assertEqual(written.returncode, 0, written.stderr)
        self.assertTrue(os.path.isfile(self.uuid_file))
        read = run("uuid-read", self.root)
        self.assertEqual(read.returncode, 0, read.stderr)
        self.assertEqual(read.stdout, uuid.encode() + b"\n")
        # Writing again replaces the UUID.
        self.assertEqual(run("uuid-write", self.root, "SECOND").returncode, 0)
        self.assertEqual(run("uuid-read", self.root).stdout, b"SECOND\n")

    def test_file_holds_sealed_uuid_and_length(self):
        # Under a known key the file opens with `unseal` to the documented plain text.
        self.assertEqual(run("uuid-write", self.root, "ABC-42", env_key="e2e key").returncode, 0)
        with open(self.uuid_file, "rb") as f:
            opened = run("unseal", "e2e key", stdin=f.read())
        self.assertEqual(opened.returncode, 0, opened.stderr)
        self.assertEqual(opened.stdout, b"ABC-42##6")

    def test_uuid_key_comes_from_the_environment(self):
        self.assertEqual(run("uuid-write", self.root, "KEYED", env_key="site key").returncode, 0)
        self.assert_no_uuid()  # the built-in key cannot open it
        self.assert_no_uuid(env_key="other key")
        self.assertEqual(run("uuid-read", self.root, env_key="site key").stdout, b"KEYED\n")

    def test_damaged_files_hold_no_uuid(self):
        self.assertEqual(run("uuid-write", self.root, "ORIGINAL", env_key="k").returncode, 0)
        with open(self.uuid_file, "rb") as f:
            good = f.read()
        # Another Base64 character in the middle: still Base64, but a changed sealed byte.
        middle = len(good) // 2
        replacement = b"A" if good[middle:middle + 1] != b"A" else b"B"
        length_too_large = run("seal", "k", stdin=b"ORIGINAL##9").stdout
        for what, content in [("tampered", good[:middle] + replacement + good[middle + 1:]),
                              ("length one too large", length_too_large),
                              ("not Base64", b"%%% not base64 %%%"),
                              ("empty", b"")]:
            with self.subTest(what):
                with open(self.uuid_file, "wb") as f:
                    f.write(content)
                self.assert_no_uuid(env_key="k")

    def test_uuid_with_hash_is_refused_and_the_file_kept(self):
        # The file holds "UUID##LEN": a UUID with any '#' in it could not be read back.
        self.assertEqual(run("uuid-write", self.root, "KEPT").returncode, 0)
        with open(self.uuid_file, "rb") as f:
            before = f.read()
        for uuid in ("A#", "#A", "A#B", "A##B", "#", "A###"):
            with self.subTest(uuid=uuid):
                result = run("uuid-write", self.root, uuid)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b'must not contain "#"', result.stderr)
                with open(self.uuid_file, "rb") as f:
                    self.assertEqual(f.read(), before)
        self.assertEqual(run("uuid-read", self.root).stdout, b"KEPT\n")

    def test_missing_file(self):
        self.assert_no_uuid()


class SealTest(unittest.TestCase):
    PLAIN = bytes(range(256)) + b"\r\n\x00 trailing\n"

    def test_round_trip_is_binary_safe(self):
        sealed = run("seal", "the key", stdin=self.PLAIN)
        self.assertEqual(sealed.returncode, 0, sealed.stderr)
        self.assertEqual(sealed.stdout.count(b"\n"), 1)  # one line of Base64
        opened = run("unseal", "the key", stdin=sealed.stdout)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        self.assertEqual(opened.stdout, self.PLAIN)
        empty = run("unseal", "the key", stdin=run("seal", "the key").stdout)
        self.assertEqual((empty.returncode, empty.stdout), (0, b""))

    def test_wrong_key_or_changed_text_fails(self):
        sealed = run("seal", "the key", stdin=b"secret").stdout.strip()
        changed = sealed[:10] + (b"B" if sealed[10:11] == b"A" else b"A") + sealed[11:]
        for what, key, text in [("wrong key", "other key", sealed),
                                ("changed", "the key", changed),
                                ("cut", "the key", sealed[:-4]),
                                ("not Base64", "the key", b"not base64!")]:
            with self.subTest(what):
                result = run("unseal", key, stdin=text)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertTrue(result.stderr.startswith(b"orvane-tool: "))


class UsageTest(unittest.TestCase):
    def test_usage_errors_exit_2(self):
        for args in [(), ("frobnicate",), ("seal",), ("seal", "a", "b"), ("uuid-read",),
                     ("uuid-write", "/tmp/x"), ("seal", ""), ("uuid-write", "/tmp/x", "A##B")]:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertTrue(result.stderr.startswith(b"orvane-tool: "))

    def test_help(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        for command in (b"uuid-write", b"uuid-read", b"seal", b"unseal", b"exit status"):
            self.assertIn(command, result.stdout)


if __name__ == "__main__":
    unittest.main()
