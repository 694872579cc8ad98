#!/usr/bin/env python3
"""The layer check: it finds each wrong include of a small tree (and nothing else), and passes on
the project's own tree.

    python3 tests/layers/check_layers_test.py
"""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CHECK = os.path.join(ROOT, "scripts", "check-layers")
TABLE = os.path.join(ROOT, "scripts", "layers.txt")


def run(*args):
    done = subprocess.run([sys.executable, CHECK, *args], capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


class CheckLayers(unittest.TestCase):
    def test_each_wrong_include_of_the_fixture_is_reported(self):
        status, lines = run(os.path.join(HERE, "fixtures", "tree"), "--table", TABLE)
        self.assertEqual(status, 1)
        self.assertEqual(lines, [
            'proto/json_write.cpp:3: includes "platform/opener.h" (platform), which protocol may not use',
            'src/radio/radio.cpp:3: includes "discovery/discovery.cpp", a source file of another folder; use its header',
            'src/radio/radio.cpp:4: includes "shell/window.h" (shell), which subsystems may not use',
            'src/radio/radio.cpp:6: includes "sim/sim_radio.h", which lies outside the layers (tests/sim/sim_radio.h)',
            'src/radio/radio.cpp:8: includes "radio/commands/radio_commands.h" (application), which subsystems may not use',
            'src/radio/commands/radio_commands.cpp:3: includes "setup/setup.h" (setup), which application may not use',
            'src/shell/window.cpp:2: includes "radio/radio.h" (subsystems), which shell may not use',
            'src/util/bad.cpp:2: includes "app/app.h" (application), which foundations may not use',
            'src/util/bad.cpp:3: includes "../app/app.h" (application), which foundations may not use',
            "src/extra/CMakeLists.txt is added by no parent folder's list",
            "10 layer error(s)",
        ])

    def test_the_project_tree_passes(self):
        status, lines = run(ROOT)
        self.assertEqual(status, 0, "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
