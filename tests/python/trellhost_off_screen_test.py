#!/usr/bin/env python3
"""The Python host module with off-screen browsers: the real program started by the module with no
display at all, pictures heard with their pixels mapped (a page of known colours, then the same page
after a click the module sent, and the cursor over it).

    trellhost_off_screen_test.py PYTHON_DIR BIN_DIR
"""

import os
import shutil
import signal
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

# Red on the left, green on the right; a click anywhere turns the left blue.
PAGE = ("data:text/html,<body style='margin:0' onclick=\"document.getElementById('l').style.background='%230000ff'\">"
        "<div id=l style='position:absolute;left:0;top:0;width:160px;height:200px;background:%23ff0000'></div>"
        "<div style='position:absolute;left:160px;top:0;width:160px;height:200px;background:%2300ff00'></div></body>")


class OffScreenTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="trellhost-off-screen-")
        for sub in ("runtime", "home", "work", "bin/webext"):
            os.makedirs(os.path.join(self.folder, sub), mode=0o700)
        # A copy of the program, so that its cache and log land in the test's folder.
        for name in ("TrellExternal", "libzkcipc.so", "webext/libtrellexternal-webext.so"):
            shutil.copy2(os.path.join(BIN_DIR, name), os.path.join(self.folder, "bin", name))
        self.saved_env = dict(os.environ)
        self.saved_cwd = os.getcwd()
        os.environ.update(XDG_RUNTIME_DIR=os.path.join(self.folder, "runtime"), HOME=os.path.join(self.folder, "home"))
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TRELL_PROGRAM"):
            os.environ.pop(name, None)
        os.chdir(os.path.join(self.folder, "work"))
        self.host = trellhost.Host(launch=True, program=os.path.join(self.folder, "bin", "TrellExternal"),
                                   program_args=["--off-screen-rendering-enabled"], timeout=DEADLINE,
                                   restore_after_crash=False)

    def tearDown(self):
        self.host.disconnect()
        if self.host.program_process:
            try:
                os.killpg(self.host.program_process.pid, signal.SIGKILL)
            except OSError:
                pass
            self.host.program_process.wait()
        os.chdir(self.saved_cwd)
        os.environ.clear()
        os.environ.update(self.saved_env)
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_pictures_arrive_mapped_and_a_click_reaches_the_page(self):
        seen = []  # (width, height, scale, left pixel, right pixel, damage) of each picture
        cursors = []  # (width, height, hot spot) of each cursor
        changed = threading.Condition()

        def on_picture(picture):
            if picture.cursor:
                with changed:
                    cursors.append((picture.width, picture.height, (picture.x, picture.y)))
                    changed.notify_all()
                return
            if picture.popup:
                return
            with changed:
                seen.append((picture.width, picture.height, picture.scale, picture.pixel(10, 10) & 0xFFFFFF,
                             picture.pixel(picture.width - 10, 10) & 0xFFFFFF, picture.damage))
                changed.notify_all()

        def wait_for(left):
            with changed:
                return changed.wait_for(lambda: any(s[3] == left for s in seen), DEADLINE)

        self.host.on_picture(on_picture)
        self.host.connect()
        self.assertTrue(self.host.create_off_screen_browser(1, 320, 200, PAGE))
        self.assertTrue(wait_for(0xFF0000), "no picture showed the page: %r" % seen[-3:])
        width, height, scale, _, right, damage = next(s for s in seen if s[3] == 0xFF0000)
        self.assertEqual((width, height, scale, right), (320, 200, 1, 0x00FF00))
        self.assertTrue(damage, "a picture says what changed")
        for action in (1, 2):  # press, release
            self.assertTrue(self.host.off_screen_pointer(1, action, 50, 50, 1, 0, 0))
        self.assertTrue(wait_for(0x0000FF), "the click did not reach the page: %r" % seen[-3:])
        with changed:
            self.assertTrue(changed.wait_for(lambda: any(c[0] > 0 for c in cursors), DEADLINE), "no cursor came")
        width, height, (x, y) = next(c for c in cursors if c[0] > 0)
        self.assertTrue(0 <= x < width and 0 <= y < height, cursors)
        # The browser's program is the module's own: it ends with its last browser.
        self.host.close_browser(1)
        self.host.program_process.wait(timeout=DEADLINE)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
