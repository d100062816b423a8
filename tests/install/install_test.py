#!/usr/bin/env python3
"""Install and package checks against a build tree:

- `cmake --install` into a fresh prefix lays out the program, its extension, trellctl, the
  libraries, headers, pkg-config files and the CMake package;
- a host built out of tree against that prefix, once with pkg-config and once with find_package,
  starts the installed program, gets a browser and hears the page (so the extension was found);
- the installed program, run from a read-only prefix, keeps nothing beside itself and its cache in
  the XDG cache folder;
- `cpack -G DEB` makes a .deb with that layout under /usr and the libraries' real dependencies.

    install_test.py SOURCE_DIR BUILD_DIR
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE, BUILD = (os.path.abspath(p) for p in sys.argv[1:3])
DEADLINE = 120

INSTALLED = [
    "bin/TrellExternal", "bin/trellctl",
    "lib/trellexternal/TrellExternal", "lib/trellexternal/trellctl",
    "lib/trellexternal/webext/libtrellexternal-webext.so",
    "lib/libzkcipc.so", "lib/libtrellhost.so", "lib/libtrellhost.so.1", "lib/libzkchostframe.a",
    "include/zkcipc/zkcipc.h", "include/zkcipc/host_frame.h", "include/trell/host.h", "include/trell/notification.h",
    "include/trell/off_screen.h",
    "lib/pkgconfig/trellhost.pc", "lib/pkgconfig/zkcipc.pc",
    "lib/cmake/TrellHost/TrellHostConfig.cmake", "lib/cmake/TrellHost/TrellHostConfigVersion.cmake",
]
PAGE = "<html><head><title>Installed</title></head><body><script>zkcweb('installed', 'hello')</script></body></html>"


def run(args, **kwargs):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(args), result.returncode, result.stdout))
    return result.stdout


def files_below(root):
    out = set()
    for directory, _, names in os.walk(root):
        for name in names:
            out.add(os.path.relpath(os.path.join(directory, name), root))
    return out


def programs_from(prefix):
    """Pids of processes running the program installed under `prefix`."""
    target = os.path.realpath(os.path.join(prefix, "lib/trellexternal/TrellExternal"))
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.path.realpath(os.readlink("/proc/%s/exe" % entry)) == target:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="trell-install-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        run(["cmake", "--install", BUILD, "--prefix", cls.prefix])
        read_fd, write_fd = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen", "0",
                                     "1024x768x24"], pass_fds=[write_fd], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            cls.display = ":" + f.readline().strip()

    @classmethod
    def tearDownClass(cls):
        for pid in programs_from(cls.prefix):
            os.kill(pid, signal.SIGKILL)
        cls.xvfb.kill()
        cls.xvfb.wait()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def host_env(self, name):
        base = os.path.join(self.tmp, name)
        runtime = os.path.join(base, "runtime")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(os.path.join(base, "home"))
        env = dict(os.environ)
        env.update(DISPLAY=self.display, XDG_RUNTIME_DIR=runtime, HOME=os.path.join(base, "home"),
                   XDG_CACHE_HOME=os.path.join(base, "cache"),
                   PATH=os.path.join(self.prefix, "bin") + ":" + os.environ.get("PATH", ""))
        env.pop("TRELL_PROGRAM", None)
        page = os.path.join(base, "page.html")
        with open(page, "w") as f:
            f.write(PAGE)
        return env, base, "file://" + page

    def run_read_only(self, consumer, name):
        """Runs `consumer` with the prefix mounted read-only (a private mount namespace)."""
        env, base, url = self.host_env(name)
        before = files_below(self.prefix)
        script = 'mount --bind "$P" "$P" && mount -o remount,bind,ro "$P" "$P" && exec "$@"'
        env["P"] = self.prefix
        result = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", consumer, "--url", url,
                                 "--exit-after", "page-call"], env=env, cwd=base, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=DEADLINE)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("browser-created 0x", result.stdout)
        self.assertIn("page-call installed hello", result.stdout)
        # The program ends with its last window; it must not have written beside itself.
        deadline = time.monotonic() + DEADLINE
        while programs_from(self.prefix) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(programs_from(self.prefix), [])
        self.assertEqual(files_below(self.prefix), before)
        cache = os.path.join(base, "cache", "TrellExternal")
        self.assertTrue(os.path.isdir(cache) and os.listdir(cache), "no cache in " + cache)

    def test_layout(self):
        missing = [p for p in INSTALLED if not os.path.exists(os.path.join(self.prefix, p))]
        self.assertEqual(missing, [])
        self.assertEqual(os.readlink(os.path.join(self.prefix, "bin/trellctl")), "../lib/trellexternal/trellctl")
        # Nothing of the build tree leaks in (no cache, no tests).
        self.assertFalse(os.path.exists(os.path.join(self.prefix, "lib/trellexternal/cache")))
        self.assertIn("usage: trellctl", run([os.path.join(self.prefix, "bin/trellctl"), "--help"]))

    def test_host_built_with_pkg_config(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.prefix, "lib/pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "trellhost", "x11"], env=env).split()
        consumer = os.path.join(self.tmp, "consumer-pkg-config")
        run(["c++", "-std=c++20", "-o", consumer, os.path.join(SOURCE, "examples/sdk_host.cc")] + flags)
        self.run_read_only(consumer, "pkg-config")

    def test_host_built_with_find_package(self):
        build = os.path.join(self.tmp, "consumer-cmake")
        run(["cmake", "-S", os.path.join(SOURCE, "tests/install/consumer"), "-B", build,
             "-DCMAKE_PREFIX_PATH=" + self.prefix, "-DHOST_SOURCE=" + os.path.join(SOURCE, "examples/sdk_host.cc")])
        run(["cmake", "--build", build])
        self.run_read_only(os.path.join(build, "consumer"), "find-package")

    def test_debian_package(self):
        out = os.path.join(self.tmp, "package")
        run(["cpack", "-G", "DEB", "-B", out], cwd=BUILD)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, os.listdir(out))
        deb = os.path.join(out, debs[0])
        listing = run(["dpkg-deb", "-c", deb])
        paths = {line.split()[5].lstrip(".") for line in listing.splitlines()}
        for p in INSTALLED:
            self.assertIn("/usr/" + p, paths)
        depends = run(["dpkg-deb", "-f", deb, "Depends"])
        packages = {d.strip().split()[0] for d in depends.split(",")}
        for needed in ("libc6", "libstdc++6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libx11-6", "libglib2.0-0"):
            self.assertIn(needed, packages, depends)
        # The package's own libraries are not dependencies of it.
        self.assertFalse([p for p in packages if "zkcipc" in p or "trellhost" in p], depends)
        self.assertEqual(run(["dpkg-deb", "-f", deb, "Package"]).strip(), "trellexternal")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
