#!/usr/bin/env python3
"""The Python host module: its table against the C++ codec's, its writer and reader, and its
stream scanner.

    trellhost_test.py PYTHON_DIR FRAME_LAYOUTS_DUMP
"""

import subprocess
import sys
import unittest

sys.path.insert(0, sys.argv[1])
DUMP = sys.argv[2]

import trellhost  # noqa: E402
from trellhost import codec  # noqa: E402


class CodecTest(unittest.TestCase):
    def test_table_matches_the_cpp_codec(self):
        cpp = {}
        for line in subprocess.run([DUMP], stdout=subprocess.PIPE, text=True, check=True).stdout.splitlines():
            words = line.split()
            cpp[int(words[0])] = (int(words[1]), words[2], words[3], int(words[4]), words[5:])
        self.assertEqual(sorted(cpp), sorted(codec.LAYOUTS))
        for type_, (name, direction, size, fields) in codec.LAYOUTS.items():
            with self.subTest(type=type_, name=name):
                self.assertEqual((size, direction, name, trellhost.frames.ANSWERS.get(type_, 0),
                                  ["%s:%d:%d:%s" % f for f in fields]), cpp[type_])

    def test_round_trip_and_text_rules(self):
        cases = [
            # (what, type, fields, expected fields after decode)
            ("page call", 112, dict(window=3, browser=4, arg0="a", arg3="d"), dict(window=3, arg0="a", arg3="d")),
            ("title cut to 64 bytes, no terminator", 114, dict(title="t" * 70), dict(title="t" * 64)),
            ("negative error code", 105, dict(phase=1, error=-105, url="http://x/"), dict(error=-105, phase=1)),
            ("signed 64-bit time", 117, dict(expires=-2, cookie_name="n", value="v"),
             dict(expires=-2, cookie_name="n", value="v")),
            ("character cut inside", 112, dict(arg0="x" * 31 + "\u00fc"), dict(arg0="x" * 31 + "\ufffd")),
        ]
        for what, type_, fields, expected in cases:
            with self.subTest(what):
                n = codec.decode(codec.encode(type_, connection_id=9, **fields))
                self.assertEqual(n["type"], type_)
                self.assertEqual(n["connection"], 9)
                for k, v in expected.items():
                    self.assertEqual(n[k], v)

    def test_command_sizes(self):
        cases = [
            (101, dict(url="u", cancel_function="cancel"), 636 + 6),
            (104, dict(url="http://a/"), 32 + 9),
            (107, dict(navigation=4), 34),
            (113, dict(function="f", argument="x", mode=1), 61508),
            (111, dict(scheme="s", domain="d" * 70000), 65536),
        ]
        for type_, fields, size in cases:
            with self.subTest(type=type_):
                frame = codec.encode(type_, **fields)
                self.assertEqual(len(frame), size)
                self.assertEqual(int.from_bytes(frame[0:4], "little"), size)
                self.assertEqual(frame[4:8], b"ipc_")

    def test_scanner_resynchronises_and_keeps_partial_frames(self):
        a = codec.encode(114, title="one")
        b = codec.encode(116, loading=1)
        frames, rest = codec.scan(b"xyz" + a + b[:10])
        self.assertEqual(frames, [a])
        self.assertEqual(rest, b[:10])
        frames, rest = codec.scan(rest + b[10:])
        self.assertEqual(frames, [b])
        self.assertEqual(rest, b"")
        # A header claiming less than itself is skipped, not looped on.
        bad = (4).to_bytes(4, "little") + b"ipc_" + bytes(12)
        frames, _ = codec.scan(bad + a)
        self.assertEqual(frames, [a])

    def test_notification_names(self):
        self.assertEqual(trellhost.notification_type("browser-created"), 102)
        self.assertEqual(trellhost.notification_type("116"), 116)
        self.assertIsNone(trellhost.notification_type("create-browser-window"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
