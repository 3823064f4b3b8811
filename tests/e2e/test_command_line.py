"""The built Orvane's command-line surface: usage and parse errors."""
import unittest

from orvane_env import Tree

USAGE = ("Orvane [-t [zazo|detect|check]] [-c ipc_name] [-d data_path] [-p plugin_path] "
         "[-s script_path] [-i] [-g global_path] \n")


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.tree = Tree(plugins=())

    def tearDown(self):
        self.tree.close()

    def test_no_arguments_prints_usage_on_stdout(self):
        r = self.tree.run([])
        self.assertEqual(r.stdout, USAGE)
        self.assertEqual(r.stderr, "")

    def test_parse_errors_print_their_line_then_usage(self):
        cases = [
            (["-x"], "invalid option -- 'x'"),
            (["-t", "zazo", "-c"], "option requires an argument -- 'c'"),
            (["-i", "-q", "-t", "x"], "invalid option -- 'q'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.tree.run(args)
                self.assertEqual(r.stderr, "%s: %s\n" % (self.tree.exe, message))
                self.assertEqual(r.stdout, USAGE)


if __name__ == "__main__":
    unittest.main()
