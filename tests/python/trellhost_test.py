#!/usr/bin/env python3
"""The Python host module: its table against the C++ codec's, its writer and reader, and its
stream scanner.

    trellhost_test.py PYTHON_DIR FRAME_LAYOUTS_DUMP
"""

import base64
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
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


class AnswersTest(unittest.TestCase):
    """Commands that have an answer, against a stand-in for the program's socket that answers out
    of order, twice, late or never: each asker hears its own answer once, and every wait ends."""

    def setUp(self):
        self.saved = os.environ.get("XDG_RUNTIME_DIR")
        self.runtime = tempfile.mkdtemp()
        os.chmod(self.runtime, 0o700)
        os.environ["XDG_RUNTIME_DIR"] = self.runtime
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.path.join(self.runtime, trellhost.frames.PIPE_NAME))
        self.listener.listen(1)

    def tearDown(self):
        self.listener.close()
        if self.saved is None:
            del os.environ["XDG_RUNTIME_DIR"]
        else:
            os.environ["XDG_RUNTIME_DIR"] = self.saved
        shutil.rmtree(self.runtime)

    def test_answers_are_paired_by_their_request_and_every_wait_ends(self):
        heard = {}
        lock = threading.Condition()

        def asker(name):
            def on_answer(answer):
                with lock:
                    heard.setdefault(name, []).append(answer)
                    lock.notify_all()
            return on_answer

        def wait_for(*names):
            with lock:
                self.assertTrue(lock.wait_for(lambda: all(n in heard for n in names), timeout=60), names)

        host = trellhost.Host(restore_after_crash=False)
        host.connect()
        program, _ = self.listener.accept()
        program.sendall(codec.encode(110, 5))
        wait = 60.0
        host.query_cookie("d", "first", on_answer=asker("first"), timeout=wait)
        host.query_cookie("d", "second", on_answer=asker("second"), timeout=wait)
        host.store_cookie("d", "stored", "v", on_answer=asker("stored"), timeout=wait)
        host.query_cookie("d", "mine", request_id=9, on_answer=asker("mine"), timeout=wait)
        self.assertFalse(host.query_cookie("d", "again", request_id=9, on_answer=asker("again"), timeout=wait))
        host.query_cookie("d", "late", request_id=7, on_answer=asker("late"), timeout=0.05)
        host.query_cookie("d", "unanswered", on_answer=asker("unanswered"), timeout=wait)
        questions, pending = {}, b""
        while len(questions) < 6:
            frames, pending = codec.scan(pending + program.recv(65536))
            for frame in frames:
                question = codec.decode(frame)
                questions[question["cookie_name"]] = question
        self.assertNotEqual(questions["first"]["request_id"], questions["second"]["request_id"])
        self.assertEqual(questions["mine"]["request_id"], 9)
        wait_for("again", "late")
        self.assertEqual(heard["again"][0].status, trellhost.AnswerStatus.NOT_SENT)
        self.assertEqual(heard["late"][0].status, trellhost.AnswerStatus.TIMED_OUT)

        def answer(name, value):
            q = questions[name]
            program.sendall(codec.encode(117 if q.type == 118 else 120, 5, cookie_name=name, value=value,
                                         request_id=q["request_id"], result=1))
        for name, value in [("second", "two"), ("first", "one"), ("first", "one again"), ("stored", ""),
                            ("late", "too late"), ("mine", "nine")]:
            answer(name, value)
        wait_for("first", "second", "stored", "mine")
        self.assertEqual(heard["first"][0].value.value, "one")
        self.assertEqual(heard["second"][0].value.value, "two")
        self.assertEqual(heard["mine"][0].value.value, "nine")
        self.assertTrue(heard["stored"][0].answered() and heard["stored"][0].value.ok)

        # An answer in pieces, another host's answer between them: heard once, whole.
        host.evaluate_script(1, 0, "", "x", on_answer=asker("script"), timeout=wait)
        pending = b""
        while True:
            frames, pending = codec.scan(pending + program.recv(65536))
            if frames:
                script_id = codec.decode(frames[0])["request_id"]
                break
        for piece, more in (("\"ab", 1), ("c\u20ac", 1), ("d\"", 0)):
            program.sendall(codec.encode(122, 5, window=1, request_id=script_id, text=piece, more=more))
            if more:
                answer("mine", "ignored: already heard")
        wait_for("script")
        self.assertEqual(len(heard["script"]), 1)
        self.assertEqual(heard["script"][0].value.text, "\"abc\u20acd\"")
        self.assertFalse(heard["script"][0].value.more)

        program.close()
        wait_for("unanswered")
        self.assertEqual(heard["unanswered"][0].status, trellhost.AnswerStatus.DISCONNECTED)
        self.assertFalse(host.query_cookie("d", "offline", on_answer=asker("offline")))
        self.assertEqual(heard["offline"][0].status, trellhost.AnswerStatus.NOT_SENT)
        self.assertEqual([len(heard[n]) for n in ("first", "late")], [1, 1])
        host.disconnect()


    def test_messages_in_pieces_are_joined_and_sent_in_pieces(self):
        heard = []
        lock = threading.Condition()

        def on_page_message(message):
            with lock:
                heard.append(message)
                lock.notify_all()

        host = trellhost.Host(restore_after_crash=False)
        host.on_page_message(on_page_message)
        host.connect()
        program, _ = self.listener.accept()
        program.sendall(codec.encode(110, 5))
        # A page's message in pieces, another window's whole message between them: each heard once.
        program.sendall(codec.encode(123, 5, window=1, origin="http://a.test", main_frame=1, text="[1,", more=1))
        program.sendall(codec.encode(123, 5, window=2, request_id=4, text="\"other\""))
        program.sendall(codec.encode(123, 5, window=1, origin="http://a.test", main_frame=1, text="2]"))
        with lock:
            self.assertTrue(lock.wait_for(lambda: len(heard) == 2, timeout=60))
        self.assertEqual([(m.window_id, m.text, m.request_id) for m in heard],
                         [(2, "\"other\"", 4), (1, "[1,2]", 0)])
        self.assertEqual(heard[1].origin, "http://a.test")
        self.assertTrue(heard[1].main_frame)

        # What the host sends goes in pieces cut where a character ends, the last without "more".
        text = "\"" + "\u20ac" * 30000 + "\""
        self.assertTrue(host.post_message(3, text))
        self.assertTrue(host.refuse_request(3, 8, "no"))
        got, pending = [], b""
        while not got or got[-1]["type"] != 125:
            frames, pending = codec.scan(pending + program.recv(65536))
            got += [codec.decode(f) for f in frames]
        posts = [g for g in got if g["type"] == 124]
        self.assertGreater(len(posts), 1)
        self.assertEqual([g["more"] for g in posts], [1] * (len(posts) - 1) + [0])
        self.assertEqual("".join(g["text"] for g in posts), text)
        self.assertEqual((got[-1]["request_id"], got[-1]["status"], got[-1]["text"]), (8, 1, "no"))
        program.close()
        host.disconnect()

    def test_a_resource_request_is_read_and_answered_in_frames(self):
        method, url, headers, body = trellhost.parse_resource_request(
            "POST trell-app://b/x\r\nContent-Type: text/plain\r\n\r\n" + base64.b64encode(b"\x00\xff").decode())
        self.assertEqual((method, url, headers, body), ("POST", "trell-app://b/x", [("Content-Type", "text/plain")],
                                                       b"\x00\xff"))
        self.assertIsNone(trellhost.parse_resource_request("nonsense"))
        host = trellhost.Host(restore_after_crash=False)
        host.connect()
        program, _ = self.listener.accept()
        program.sendall(codec.encode(110, 5))
        body = bytes(range(256)) * 500
        self.assertTrue(host.respond_resource(9, 201, [("Content-Type", "image/png")], body))
        self.assertTrue(host.fail_resource(10, -6, "gone"))
        got, pending = [], b""
        while not got or got[-1]["type"] != 140:
            frames, pending = codec.scan(pending + program.recv(65536))
            got += [codec.decode(f) for f in frames]
        self.assertEqual((got[0]["type"], got[0]["http_status"], got[0]["headers"]), (138, 201, "Content-Type: image/png\r\n"))
        data = [g for g in got if g["type"] == 139]
        self.assertEqual([g["more"] for g in data], [1] * (len(data) - 1) + [0])
        self.assertEqual(b"".join(base64.b64decode(g["text"]) for g in data), body)
        self.assertEqual((got[-1]["request_id"], got[-1]["error"], got[-1]["text"]), (10, -6, "gone"))
        program.close()
        host.disconnect()

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
