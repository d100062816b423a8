"""The protocol's declaration and what is made from it: the checked-in forms (the Python module's
table, the reference's tables) are what the declaration makes today, and a declaration with a fault
in it is refused with its line, never turned into a table that would put fields on top of each other.

    protogen_test.py
"""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GENERATOR = os.path.join(ROOT, "tools", "protogen", "protogen.py")
sys.path.insert(0, os.path.dirname(GENERATOR))

import protogen  # noqa: E402

GOOD = """
socket NP_TEST
protocol 0
field window WindowId sdk=window_id
field request_id RequestId
field url Url
frame 1 ask Ask to-program 32 method
  window u32 @24
  request_id u32 @28
  url text-to-end @32
frame 2 told Told to-host 40 answers=1
  window u32 @24
  request_id u32 @28
  url text @32:8
"""


# Frames of kinds the declaration has no example of yet: a notification with an enum, a bool and a
# 64-bit field, and a command of the field-taking kind that has an answer.
SAMPLES = """
field flag Flag type=bool
field stamp Stamp
frame 250 sample-notice SampleNotice to-host 48
  window u32 @24
  mode u32 @28
  flag u32 @32
  stamp i64 @36
frame 251 sample-ask SampleAsk to-program 40 method
  window u32 @24
  mode u32 @28
  request_id u32 @32
  flag u32 @36
frame 252 sample-told SampleTold to-host 40 answers=251
  window u32 @24
  request_id u32 @28
  flag u32 @32
"""


class DeclarationTest(unittest.TestCase):
    def test_every_kind_of_frame_makes_code_that_builds_and_speaks(self):
        with open(protogen.DECLARATION) as source:
            protocol = protogen.parse(source.read() + SAMPLES)
        with tempfile.TemporaryDirectory() as out:
            protogen.generate_cpp(protocol, out)
            compiler = os.environ.get("CXX", "c++")
            # The SDK's own source, with every generated part, against the larger declaration.
            result = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                                     "-Wno-missing-field-initializers", "-I", out, "-I",
                                     os.path.join(ROOT, "sdk", "include"), "-I", os.path.join(ROOT, "ipc", "include"),
                                     "-I", ROOT, os.path.join(ROOT, "sdk", "host.cc")],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(result.returncode, 0, result.stdout[-4000:])
        namespace = {}
        exec(protogen.python_module(protocol), namespace)
        # Notifications take their fields by name with defaults, so that later fields break nobody.
        notice = namespace["TYPED"][250][1]({"window": 1, "mode": 1, "flag": 1, "stamp": -2})
        self.assertEqual(notice, namespace["SampleNotice"](window_id=1, mode=1, flag=True, stamp=-2))
        self.assertEqual(namespace["Connected"](5).capabilities, 0)

        class Recorder(namespace["Commands"]):
            def __init__(self):
                self.asked = []

            def _ask(self, on_answer, timeout, frame_type, **fields):
                self.asked.append((frame_type, fields, on_answer, timeout))
                return True
        recorder = Recorder()
        recorder.sample_ask(3, namespace["CallMode"].MESSAGE, 9, True, on_answer=print, timeout=2.0)
        self.assertEqual(recorder.asked, [(251, dict(window=3, mode=1, request_id=9, flag=1), print, 2.0)])

    def test_checked_in_forms_are_what_the_declaration_makes(self):
        result = subprocess.run([sys.executable, GENERATOR, "--check"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_a_good_declaration_makes_every_form(self):
        protocol = protogen.parse(GOOD)
        with tempfile.TemporaryDirectory() as out:
            protogen.generate_cpp(protocol, out)
            with open(os.path.join(out, "zkcipc", "host_frame_table.inc")) as table:
                text = table.read()
            self.assertIn('{F::kUrl, 32, 0, K::kTextToEnd, "url"}', text)
            self.assertIn('{kTold, Direction::kToHost, "told", 40, kToldFields, 1}', text)
            with open(os.path.join(out, "trell", "host_commands.inc")) as commands:
                text = commands.read()
            self.assertIn("bool Ask(uint32_t window_id, uint32_t request_id, std::string_view url);", text)
            # A command with an answer also has the form that hears its answer.
            self.assertIn("void Ask(uint32_t window_id, uint32_t request_id, std::string_view url, "
                          "std::function<void(const Answer<Told>&)> on_answer,", text)
        namespace = {}
        exec(protogen.python_module(protocol), namespace)
        self.assertEqual(namespace["ANSWERS"], {2: 1})
        self.assertEqual(namespace["TYPED"][2][1]({"window": 3, "request_id": 4, "url": "u"}),
                         namespace["Told"](3, 4, "u"))

    def test_faults_are_refused_with_their_place(self):
        cases = [
            # (what, replace this, with this, words the refusal has)
            ("overlapping fields", "request_id u32 @28\n  url text-to-end", "request_id u32 @26\n  url text-to-end",
             "overlaps"),
            ("a field past the frame's size", "url text @32:8", "url text @32:9", "runs past"),
            ("a text without a width", "url text @32:8", "url text @32", "needs a width"),
            ("a text-to-end before the end", "url text-to-end @32", "url text-to-end @36", "ends the frame"),
            ("a field nobody declared", "window u32 @24\n  request_id u32 @28\n  url text @", "windoe u32 @24\n"
             "  request_id u32 @28\n  url text @", "not declared"),
            ("an unknown kind", "window u32 @24\n  request_id u32 @28\n  url text-to-end",
             "window u24 @24\n  request_id u32 @28\n  url text-to-end", "unknown kind"),
            ("an answer to a notification", "answers=1", "answers=2", "answers a notification"),
            ("a frame type twice", "frame 2 told", "frame 1 told", "declared twice"),
            ("an sdk= name the frame lacks", "answers=1", "answers=1 sdk=window,nothing", "does not have"),
            ("a field in the header", "window u32 @24\n  request_id u32 @28\n  url text-to-end",
             "window u32 @16\n  request_id u32 @28\n  url text-to-end", "overlaps"),
        ]
        for what, old, new, words in cases:
            with self.subTest(what):
                self.assertIn(old, GOOD)
                with self.assertRaises(protogen.DeclarationError) as refused:
                    protogen.parse(GOOD.replace(old, new, 1))
                self.assertIn(words, str(refused.exception))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
