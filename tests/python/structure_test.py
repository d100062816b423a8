"""The structure check finds what it is there to find: an include that goes up the layers, and two
source units that include each other through any path; a tree with neither passes.

    structure_test.py
"""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "tools", "structure", "check_structure.py")


def run(files):
    with tempfile.TemporaryDirectory() as tree:
        for path, text in files.items():
            os.makedirs(os.path.join(tree, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(tree, path), "w") as f:
                f.write(text)
        result = subprocess.run([sys.executable, CHECK, "--root", tree], stdout=subprocess.PIPE, text=True)
        return result.returncode, result.stdout


SOUND = {
    "platform/paths.h": "#pragma once\n#include <string>\n",
    "ipc/pipe.h": '#include "platform/paths.h"\n',
    "ipc/pipe.cc": '#include "ipc/pipe.h"\n',
    "engine/view.h": '#include "ipc/pipe.h"\n',
    "engine/view.cc": '#include "engine/view.h"\n#include "engine/signals.h"\n',
    "engine/signals.h": "#pragma once\n",
    "engine/signals.cc": '#include "engine/signals.h"\n',
}


class StructureTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (what, files changed from the sound tree, words of the fault; None: passes)
            ("the sound tree", {}, None),
            ("an include up the layers", {"ipc/pipe.cc": '#include "ipc/pipe.h"\n#include "engine/view.h"\n'},
             "ipc/pipe.cc includes engine/view.h"),
            ("two units through their .cc files", {"engine/signals.cc": '#include "engine/view.h"\n'},
             "through one another: engine/signals, engine/view"),
            ("a circle through a third unit", {
                "engine/signals.cc": '#include "engine/state.h"\n',
                "engine/state.h": '#include "engine/view.h"\n'}, "through one another: engine/signals, engine/state, engine/view"),
        ]
        for what, changes, fault in cases:
            with self.subTest(what):
                status, out = run({**SOUND, **changes})
                if fault is None:
                    self.assertEqual((status, out), (0, ""))
                else:
                    self.assertEqual(status, 1, out)
                    self.assertIn(fault, out)


if __name__ == "__main__":
    unittest.main()
