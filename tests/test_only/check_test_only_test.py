#!/usr/bin/env python3
"""The check of functions only the tests call: it reports each such function of a small tree
(and nothing else), and each line of its allow-list that has gone stale, and passes on the
project's own tree.

    python3 tests/test_only/check_test_only_test.py
"""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CHECK = os.path.join(ROOT, "scripts", "check-test-only")


def run(*args):
    done = subprocess.run([sys.executable, CHECK, *args], capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines() + done.stderr.splitlines()


class CheckTestOnly(unittest.TestCase):
    def test_each_function_only_the_tests_call_is_reported(self):
        status, lines = run(os.path.join(HERE, "fixtures", "tree"))
        only = "is called only by tests"
        advice = "remove it, or list it with its reason in scripts/test-only.txt"
        self.assertEqual((status, lines), (1, [
            "src/radio/radio.h:7: called_by_nobody has no caller; remove it",
            f"src/radio/radio.h:6: called_only_by_a_test {only} (src/platform/fake/fake_port.h, "
            f"tests/radio/radio_test.cpp); {advice}",
            f"src/radio/radio.h:17: inline_only_tested {only} (tests/radio/radio_test.cpp); {advice}",
            f"src/radio/radio.h:26: member_only_tested {only} (tests/radio/radio_test.cpp); {advice}",
            f"src/radio/radio.h:13: mentioned_in_a_comment {only} (tests/radio/radio_test.cpp); {advice}",
            "scripts/test-only.txt:3: a_seam_the_program_took_up has a caller outside the tests now; "
            "remove the line",
            "scripts/test-only.txt:4: gone_since is declared nowhere in src/ or proto/ now; remove the line",
            "7 test-only error(s)",
        ]))

    def test_the_project_tree_passes(self):
        status, lines = run(ROOT)
        self.assertEqual(status, 0, "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
