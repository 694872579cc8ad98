#!/usr/bin/env python3
"""The layer check: it finds each wrong include of a small tree (and nothing else), finds folders
that include each other, and passes on the project's own tree.

    python3 tests/layers/check_layers_test.py
"""

import os
import subprocess
import sys
import tempfile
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
            'src/util/bad.cpp:4: includes <app/app.h>, a header of the project; write "app/app.h"',
            'src/util/bad.cpp:5: includes <proto/records.h>, a header of the project; write "proto/records.h"',
            'folders include each other: src/app -> src/radio -> src/app (src/app/app.h:2: includes "radio/radio.h"; '
            'src/radio/commands/radio_commands.cpp:1: includes "app/dispatcher.h")',
            "src/extra/CMakeLists.txt is added by no parent folder's list",
            "13 layer error(s)",
        ])

    def test_folders_that_include_each_other_fail(self):
        # Each case: files of a small tree (path: its include lines), and the check's output.
        base = {
            "src/util/text.h": [],
            "src/radio/radio.h": ["util/text.h"],
            "src/zozi/zozi.h": ["radio/radio.h"],
            "src/app/dispatcher.h": ["util/text.h"],
            "src/zozi/commands/zozi_commands.cpp": ["app/dispatcher.h", "zozi/zozi.h"],
        }
        cases = [
            ("no cycle", {}, ["layers: every include points down, no folders include each other; every folder is listed"]),
            ("two subsystems", {"src/radio/radio.cpp": ["zozi/zozi.h"]}, [
                'folders include each other: src/radio -> src/zozi -> src/radio (src/radio/radio.cpp:1: includes '
                '"zozi/zozi.h"; src/zozi/zozi.h:1: includes "radio/radio.h")',
                "1 layer error(s)",
            ]),
            ("a subsystem's commands count as part of it", {"src/app/app.cpp": ["zozi/zozi.h"]}, [
                'folders include each other: src/app -> src/zozi -> src/app (src/app/app.cpp:1: includes '
                '"zozi/zozi.h"; src/zozi/commands/zozi_commands.cpp:1: includes "app/dispatcher.h")',
                "1 layer error(s)",
            ]),
            ("three subsystems", {"src/radio/radio.cpp": ["store/store.h"], "src/store/store.h": ["zozi/zozi.h"]}, [
                'folders include each other: src/radio -> src/store -> src/zozi -> src/radio (src/radio/radio.cpp:1: '
                'includes "store/store.h"; src/store/store.h:1: includes "zozi/zozi.h"; src/zozi/zozi.h:1: '
                'includes "radio/radio.h")',
                "1 layer error(s)",
            ]),
        ]
        for name, extra, expected in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for rel, includes in {**base, **extra}.items():
                    os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
                    with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                        f.writelines(f'#include "{target}"\n' for target in includes)
                status, lines = run(root, "--table", TABLE)
                self.assertEqual((status, lines), (1 if len(expected) > 1 else 0, expected))

    def test_the_project_tree_passes(self):
        status, lines = run(ROOT)
        self.assertEqual(status, 0, "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
