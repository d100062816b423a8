#!/usr/bin/env python3
"""The Python host module after the program is gone under it: two hosts that launch the program get
it back after it is killed, each with its browsers where they were; a host that does not restore
stays disconnected. The real program, a private Xvfb, real X windows and pages over HTTP.

    trellhost_restore_test.py PYTHON_DIR BIN_DIR
"""

import ctypes
import http.server
import os
import shutil
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, sys.argv[1])
BIN_DIR = sys.argv[2]

import trellhost  # noqa: E402

# Generous: machines under load are slow, and a passing test never waits this long.
DEADLINE = 120.0


def wait_until(condition, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


class Xvfb:
    """A private X server on a display number it picks itself, with plain windows for the hosts."""

    def __init__(self, folder):
        read, write = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0",
                                         "1280x800x24"], pass_fds=(write,), cwd=folder,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as numbers:
            self.display = ":" + numbers.readline().strip()
        self.xlib = ctypes.CDLL("libX11.so.6")
        self.xlib.XOpenDisplay.restype = ctypes.c_void_p
        self.xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.xlib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.xlib.XCreateSimpleWindow.restype = ctypes.c_ulong
        self.xlib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
            [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
        self.xlib.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.connection = self.xlib.XOpenDisplay(self.display.encode())
        if not self.connection:
            raise RuntimeError("no X display at " + self.display)

    def window(self):
        root = self.xlib.XDefaultRootWindow(self.connection)
        window = self.xlib.XCreateSimpleWindow(self.connection, root, 0, 0, 320, 240, 0, 0, 0xffffff)
        self.xlib.XMapWindow(self.connection, window)
        self.xlib.XSync(self.connection, 0)
        return window

    def close(self):
        self.xlib.XCloseDisplay(self.connection)
        self.process.kill()
        self.process.wait()


class Pages(http.server.ThreadingHTTPServer):
    """Each page is its title: /A1.html is titled "A1", /A2-next.html "A2 next"."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                title = self.path.split("?")[0].lstrip("/").removesuffix(".html").replace("-", " ")
                body = ("<html><head><title>%s</title></head></html>" % title).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.daemon_threads = True
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, title):
        return "http://127.0.0.1:%d/%s.html" % (self.server_address[1], title.replace(" ", "-"))


class Heard:
    """What one host heard, kept for the test's thread."""

    def __init__(self, host):
        self.lock = threading.Lock()
        self.created, self.titles, self.loaded, self.restored = set(), {}, {}, []
        self.disconnections = 0
        host.on_browser_created(lambda c: self._keep(lambda: self.created.add(c.window_id)))
        host.on_title_changed(lambda t: self._keep(lambda: self.titles.__setitem__(t.window_id, t.title)))
        host.on_load_event(lambda e: e.finished() and e.error_code == 0 and
                           self._keep(lambda: self.loaded.__setitem__(e.window_id, e.url)))
        host.on_disconnected(lambda: self._keep(self._disconnected))
        host.on_restored(lambda r: self._keep(lambda: self.restored.append(r)))

    def _keep(self, change):
        with self.lock:
            change()

    def _disconnected(self):
        self.disconnections += 1

    def read(self, what):
        with self.lock:
            return what()

    def clear_browsers(self):
        with self.lock:
            self.created.clear()
            self.titles.clear()
            self.loaded.clear()


class RestoreTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="trellhost-restore-")
        for sub in ("runtime", "home", "work", "bin/webext"):
            os.makedirs(os.path.join(self.folder, sub), mode=0o700)
        # A copy of the program, so that its cache and log land in the test's folder.
        for name in ("TrellExternal", "libzkcipc.so", "webext/libtrellexternal-webext.so"):
            shutil.copy2(os.path.join(BIN_DIR, name), os.path.join(self.folder, "bin", name))
        self.program = os.path.join(self.folder, "bin", "TrellExternal")
        self.xvfb = Xvfb(self.folder)
        self.pages = Pages()
        self.saved_env = dict(os.environ)
        self.saved_cwd = os.getcwd()
        os.environ.update(XDG_RUNTIME_DIR=os.path.join(self.folder, "runtime"), HOME=os.path.join(self.folder, "home"),
                          DISPLAY=self.xvfb.display)
        for name in ("XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TRELL_PROGRAM"):
            os.environ.pop(name, None)
        # The program inherits the hosts' working folder and writes its pages' console log there.
        os.chdir(os.path.join(self.folder, "work"))
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.disconnect()
        # Every program started here, with its web processes in its group.
        holder = trellhost.instance_lock_holder()
        pids = {holder} | {h.program_process.pid for h in self.hosts if h.program_process}
        for pid in pids:
            if pid > 0:
                try:
                    os.killpg(pid, signal.SIGKILL)
                except OSError:
                    pass
        for host in self.hosts:
            if host.program_process:
                host.program_process.wait()
        os.chdir(self.saved_cwd)
        os.environ.clear()
        os.environ.update(self.saved_env)
        self.pages.shutdown()
        self.xvfb.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_hosts_get_the_program_and_their_browsers_back_after_it_is_killed(self):
        # (name, restore, [(window, title, where it goes after loading or None)])
        cases = [
            ("first", True, [(1, "PA1", None), (2, "PA2", "PA2 next")]),
            ("second", True, [(1, "PB1", None), (2, "PB2", None), (3, "PB3", "PB3 next")]),
            ("restore off", False, [(1, "PC1", None)]),
        ]
        hosts = [trellhost.Host(launch=True, program=self.program, timeout=DEADLINE, restore_after_crash=restore)
                 for _, restore, _ in cases]
        self.hosts = hosts
        heard = [Heard(h) for h in hosts]

        # They start at once: one start wins the instance lock, and all end up on its program.
        errors = []

        def connect(host):
            try:
                host.connect()
            except trellhost.ConnectError as e:
                errors.append(str(e))
        threads = [threading.Thread(target=connect, args=(h,)) for h in hosts]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        first_program = trellhost.instance_lock_holder()
        self.assertGreater(first_program, 0)
        self.assertEqual([h.program_process.pid for h in hosts if h.program_process], [first_program],
                         "the one start that won is its host's; the others started none")

        for host, h, (name, _, browsers) in zip(hosts, heard, cases):
            for window, title, _ in browsers:
                self.assertTrue(host.create_browser(window, self.xvfb.window(), self.pages.url(title),
                                                    rect=(0, 0, 320, 240)))
        for host, h, (name, _, browsers) in zip(hosts, heard, cases):
            for window, title, next_title in browsers:
                with self.subTest(host=name, title=title):
                    self.assertTrue(wait_until(lambda: h.read(lambda: h.titles.get(window)) == title))
                    if next_title:
                        host.call_page_function(window, "location.assign", self.pages.url(next_title))
                        self.assertTrue(wait_until(
                            lambda: h.read(lambda: h.loaded.get(window)) == self.pages.url(next_title)))
        for h in heard:
            h.clear_browsers()

        # What a crash inside WebKit does: the program is gone at once, its socket left behind.
        os.killpg(first_program, signal.SIGKILL)

        for host, h, (name, restore, browsers) in zip(hosts, heard, cases):
            with self.subTest(host=name):
                self.assertTrue(wait_until(lambda: h.read(lambda: h.disconnections) == 1), "the loss is still told")
                if restore:
                    self.assertTrue(wait_until(lambda: h.read(lambda: len(h.restored)) == 1), host.error())
        back = [(host, h, c) for host, h, c in zip(hosts, heard, cases) if c[1]]
        outcomes = [h.read(lambda: h.restored[0]) for _, h, _ in back]
        for (host, h, (name, _, browsers)), r in zip(back, outcomes):
            with self.subTest(host=name):
                self.assertEqual(r.status, trellhost.ConnectStatus.CONNECTED, r.error)
                self.assertEqual(r.browsers, len(browsers))
                self.assertTrue(host.connected())
        second_program = trellhost.instance_lock_holder()
        self.assertNotIn(second_program, (0, -1, first_program))
        self.assertEqual({r.program_pid for r in outcomes}, {second_program}, "every host is back on the one program")
        self.assertEqual(len({r.connection_id for r in outcomes}), len(outcomes))

        for host, h, (name, _, browsers) in back:
            for window, title, next_title in browsers:
                with self.subTest(host=name, title=title):
                    last = next_title or title
                    self.assertTrue(wait_until(lambda: h.read(lambda: window in h.created)))
                    self.assertTrue(wait_until(lambda: h.read(lambda: h.titles.get(window)) == last),
                                    h.read(lambda: h.titles.get(window)))
                    self.assertEqual(h.read(lambda: h.loaded.get(window)), self.pages.url(last))
            # Whole again: commands go, and the browser answers them.
            window, title, _ = browsers[0]
            self.assertTrue(host.load_url(window, self.pages.url(title) + "?again"))
            self.assertTrue(wait_until(lambda: (h.read(lambda: h.loaded.get(window)) or "").endswith("?again")))

        # Without restoring, the host stays where the loss left it, while the others came back.
        off, h = hosts[2], heard[2]
        self.assertFalse(off.connected())
        self.assertEqual(h.read(lambda: h.restored), [])
        self.assertEqual(h.read(lambda: set(h.created)), set())
        self.assertFalse(off.load_url(1, "about:blank"))

    def test_a_program_that_ended_with_its_last_browser_is_not_started_again(self):
        host = trellhost.Host(launch=True, program=self.program, timeout=DEADLINE)
        self.hosts = [host]
        h = Heard(host)
        host.connect()
        window = self.xvfb.window()
        self.assertTrue(host.create_browser(1, window, self.pages.url("only"), rect=(0, 0, 320, 240)))
        self.assertTrue(wait_until(lambda: h.read(lambda: h.titles.get(1)) == "only"))
        first = host.program_process
        self.assertTrue(host.close_browser(1))
        self.assertEqual(first.wait(DEADLINE), 0, "the last browser closed")
        self.assertTrue(wait_until(lambda: h.read(lambda: h.disconnections) == 1))
        h.clear_browsers()

        # Connecting again is the host's own wish; a browser it then creates has come after anything
        # a restore would have said.
        host.connect()
        self.assertTrue(host.create_browser(2, window, self.pages.url("only"), rect=(0, 0, 320, 240)))
        self.assertTrue(wait_until(lambda: h.read(lambda: 2 in h.created)))
        self.assertEqual(h.read(lambda: h.restored), [])
        self.assertNotIn(1, h.read(lambda: h.created))


class StandIn:
    """The program's socket, played by the test: takes one host, greets it, and keeps its frames."""

    def __init__(self, path):
        if os.path.exists(path):
            os.unlink(path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(4)
        self.connection = None
        self.pending = b""
        self.frames = []

    def waiting(self):
        """A host waits to be accepted."""
        return bool(select.select([self.listener], [], [], 0)[0])

    def accept(self, connection_id):
        self.connection, _ = self.listener.accept()
        self.connection.sendall(trellhost.encode(110, connection_id=connection_id))

    def read(self, count):
        """The frames the host sent, once `count` have come."""
        def enough():
            while select.select([self.connection], [], [], 0.01)[0]:
                data = self.connection.recv(65536)
                if not data:
                    return True
                self.pending += data
            found, self.pending = trellhost.scan(self.pending)
            self.frames += [trellhost.decode(f) for f in found]
            return len(self.frames) >= count
        wait_until(enough)
        return self.frames

    def crash(self):
        """Gone as a killed program goes: the connection drops, the socket file stays."""
        for s in (self.connection, self.listener):
            if s is not None:
                s.close()


class StandInRestoreTest(unittest.TestCase):
    """Restores against a stand-in for the program's socket: no program, no X server."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="trellhost-standin-")
        os.makedirs(os.path.join(self.folder, "runtime"), mode=0o700)
        self.saved_env = dict(os.environ)
        os.environ["XDG_RUNTIME_DIR"] = os.path.join(self.folder, "runtime")
        self.host = trellhost.Host(launch=False, timeout=DEADLINE)
        self.heard = Heard(self.host)
        self.program = StandIn(self.host.socket_path())

    def tearDown(self):
        self.host.disconnect()
        self.program.crash()
        os.environ.clear()
        os.environ.update(self.saved_env)
        shutil.rmtree(self.folder, ignore_errors=True)

    def connect_with_a_browser(self):
        self.host.connect()
        self.program.accept(1)
        self.assertTrue(self.host.create_browser(1, 0x100, "http://a/ends-it"))
        self.assertEqual(len(self.program.read(1)), 1)

    def comes_back(self, connection_id):
        """The program crashes and another takes the socket; whether the host came to it."""
        self.program.crash()
        self.program = StandIn(self.host.socket_path())
        h = self.heard
        given_up = lambda: any(r.status != trellhost.ConnectStatus.CONNECTED for r in h.read(lambda: h.restored))
        self.assertTrue(wait_until(lambda: self.program.waiting() or given_up()))
        if given_up():
            return False
        self.program.accept(connection_id)
        self.assertEqual(len(self.program.read(1)), 1, "the browser is asked for again")
        return True

    def test_a_program_that_ends_each_time_it_comes_back_is_left_after_a_few_rounds(self):
        self.connect_with_a_browser()
        comebacks = 0
        while self.comes_back(2 + comebacks):
            comebacks += 1
            self.assertLess(comebacks, 20, "the host keeps bringing back a program that ends at once")
        h = self.heard
        restored = h.read(lambda: list(h.restored))
        self.assertGreater(comebacks, 0)
        self.assertEqual(len(restored), comebacks + 1)
        self.assertEqual(restored[-1].status, trellhost.ConnectStatus.FAILED)
        self.assertIn("ended again", restored[-1].error)
        self.assertEqual(self.host.error(), restored[-1].error)
        self.assertFalse(self.host.connected())
        self.assertFalse(self.host.load_url(1, "http://a/other"))

    def test_a_host_keeps_no_thread_once_its_restore_is_over(self):
        self.connect_with_a_browser()
        self.assertTrue(self.comes_back(2))
        h = self.heard
        self.assertTrue(wait_until(lambda: len(h.read(lambda: h.restored)) == 1))
        self.assertTrue(wait_until(lambda: not any(t.name == "trellhost-restore" for t in threading.enumerate())))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
