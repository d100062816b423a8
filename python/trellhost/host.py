"""A host connection to TrellExternal: one method per command, one callback per notification.

Callbacks run on the connection's reader thread, one at a time, in arrival order.
"""

import enum
import os
import shutil
import socket
import stat
import subprocess
import threading
import time
from dataclasses import dataclass
from typing import Callable, Optional

from . import codec

DEFAULT_PIPE_NAME = "NP_AFEA0CC0-56FF-4CA0-8814-579989C5AF5A"


class Navigation(enum.IntEnum):
    BACK = 1
    FORWARD = 2
    NONE = 3
    RELOAD = 4
    RELOAD_NO_CACHE = 5
    STOP = 6


class CallMode(enum.IntEnum):
    SCRIPT = 0   # runs "name('argument')" in the main frame
    MESSAGE = 1  # the page's bridge calls the function with the argument


class ConnectStatus(enum.Enum):
    CONNECTED = "connected"
    NOT_RUNNING = "not running"
    REFUSED = "connection refused"
    PROGRAM_NOT_FOUND = "program not found"
    LAUNCH_FAILED = "launch failed"
    TIMED_OUT = "timed out"
    FAILED = "failed"


class ConnectError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


@dataclass
class Connected:
    connection_id: int


@dataclass
class BrowserCreated:
    window_id: int
    browser_id: int
    browser_window: int


@dataclass
class LoadEvent:
    window_id: int
    browser_id: int
    phase: int
    error_code: int
    url: str

    def finished(self):
        return self.phase == 1


@dataclass
class PopupRequested:
    window_id: int
    browser_id: int
    url: str


@dataclass
class SchemeRequest:
    url: str


@dataclass
class PageCall:
    window_id: int
    browser_id: int
    arg0: str
    arg1: str
    arg2: str
    arg3: str


@dataclass
class TitleChanged:
    window_id: int
    browser_id: int
    title: str


@dataclass
class AddressChanged:
    window_id: int
    browser_id: int
    url: str


@dataclass
class LoadingState:
    window_id: int
    browser_id: int
    is_loading: bool
    can_go_back: bool
    can_go_forward: bool


@dataclass
class CookieResult:
    domain: str
    name: str
    value: str
    request_id: int
    ok: bool


def runtime_directory():
    """$XDG_RUNTIME_DIR when it is ours and private, otherwise /tmp/trell-UID."""
    def private(path):
        try:
            st = os.lstat(path)
        except OSError:
            return False
        return stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid() and (st.st_mode & 0o777) == 0o700

    xdg = os.environ.get("XDG_RUNTIME_DIR", "")
    if xdg.startswith("/") and private(xdg):
        return xdg
    fallback = "/tmp/trell-%d" % os.geteuid()
    try:
        os.mkdir(fallback, 0o700)
    except FileExistsError:
        pass
    except OSError:
        return None
    return fallback if private(fallback) else None


PROGRAM_LOG_NAME = "TrellExternal.log"
_PROGRAM_LOG_LIMIT = 4 << 20


def program_cache_directory(program):
    """The program's cache folder, as the program chooses it: cache/ beside it when that is a
    folder of ours nobody else may write, else $XDG_CACHE_HOME/TrellExternal/."""
    preferred = os.path.join(os.path.dirname(os.path.realpath(program)), "cache")
    try:
        os.mkdir(preferred, 0o700)
    except OSError:
        pass
    try:
        st = os.lstat(preferred)
        if (stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid() and not st.st_mode & 0o022
                and os.access(preferred, os.W_OK)):
            return preferred
    except OSError:
        pass
    xdg = os.environ.get("XDG_CACHE_HOME", "")
    home = os.environ.get("HOME", "")
    if xdg.startswith("/"):
        base = xdg
    elif home.startswith("/"):
        base = os.path.join(home, ".cache")
    else:
        base = os.path.join(os.path.expanduser("~"), ".cache")
    fallback = os.path.join(base, "TrellExternal")
    os.makedirs(fallback, 0o700, exist_ok=True)
    return fallback


def _open_program_log(path):
    """Appended to across runs; begun again (the earlier one kept as .1) once past 4 MiB. Never
    through a link, and readable by nobody else."""
    try:
        st = os.lstat(path)
        if stat.S_ISREG(st.st_mode) and st.st_size > _PROGRAM_LOG_LIMIT:
            os.rename(path, path + ".1")
    except OSError:
        pass
    return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)


def _cookie_result(n):
    return CookieResult(n["domain"], n["cookie_name"], n["value"], n["request_id"], n["result"] != 0)


# notification type: (callback name, typed value from the decoded fields)
_TYPED = {
    110: ("on_connected", lambda n: Connected(n["connection"])),
    102: ("on_browser_created", lambda n: BrowserCreated(n["window"], n["browser"], n["browser_window"])),
    105: ("on_load_event", lambda n: LoadEvent(n["window"], n["browser"], n["phase"], n["error"], n["url"])),
    108: ("on_popup_requested", lambda n: PopupRequested(n["window"], n["browser"], n["url"])),
    109: ("on_scheme_request", lambda n: SchemeRequest(n["url"])),
    112: ("on_page_call", lambda n: PageCall(n["window"], n["browser"], n["arg0"], n["arg1"], n["arg2"], n["arg3"])),
    114: ("on_title_changed", lambda n: TitleChanged(n["window"], n["browser"], n["title"])),
    115: ("on_address_changed", lambda n: AddressChanged(n["window"], n["browser"], n["url"])),
    116: ("on_loading_state", lambda n: LoadingState(n["window"], n["browser"], bool(n["loading"]),
                                                    bool(n["can_go_back"]), bool(n["can_go_forward"]))),
    117: ("on_cookie_query_result", _cookie_result),
    120: ("on_cookie_store_result", _cookie_result),
}


class Host:
    """host = Host(launch=True); host.on_load_event(print); host.connect(); host.create_browser(...)"""

    def __init__(self, pipe_name=DEFAULT_PIPE_NAME, launch=False, program=None, program_args=(), timeout=30.0):
        self.pipe_name = pipe_name
        self.launch = launch
        self.program = program
        self.program_args = list(program_args)
        self.timeout = timeout
        self.program_process = None
        # Where the program this host started writes its output; None when it started none.
        self.program_log = None
        self._callbacks = {}
        self._lock = threading.Lock()
        self._send_lock = threading.Lock()
        self._socket = None
        self._reader = None

    # Callbacks: one per notification, plus every notification decoded, plus the end.
    def _setter(name):
        def set_callback(self, callback: Optional[Callable]):
            with self._lock:
                self._callbacks[name] = callback
        set_callback.__name__ = name
        return set_callback

    on_connected = _setter("on_connected")
    on_browser_created = _setter("on_browser_created")
    on_load_event = _setter("on_load_event")
    on_popup_requested = _setter("on_popup_requested")
    on_scheme_request = _setter("on_scheme_request")
    on_page_call = _setter("on_page_call")
    on_title_changed = _setter("on_title_changed")
    on_address_changed = _setter("on_address_changed")
    on_loading_state = _setter("on_loading_state")
    on_cookie_query_result = _setter("on_cookie_query_result")
    on_cookie_store_result = _setter("on_cookie_store_result")
    on_notification = _setter("on_notification")
    on_disconnected = _setter("on_disconnected")
    del _setter

    def socket_path(self):
        directory = runtime_directory()
        return os.path.join(directory, self.pipe_name) if directory else None

    def find_program(self):
        for candidate in (self.program, os.environ.get("TRELL_PROGRAM")):
            if candidate:
                return candidate if os.access(candidate, os.X_OK) else None
        return shutil.which("TrellExternal")

    def connect(self):
        """Connects (starting the program when asked and needed); raises ConnectError."""
        if self.connected():
            return
        path = self.socket_path()
        if not path:
            raise ConnectError(ConnectStatus.FAILED, "no private runtime folder for the socket")
        sock = self._try_connect(path)
        if sock is None:
            if not self.launch:
                if os.path.exists(path):
                    raise ConnectError(ConnectStatus.REFUSED, "connection refused at %s" % path)
                raise ConnectError(ConnectStatus.NOT_RUNNING, "TrellExternal is not running (no socket at %s)" % path)
            program = self.find_program()
            if not program:
                raise ConnectError(ConnectStatus.PROGRAM_NOT_FOUND, "TrellExternal not found")
            self._launch(program)
            deadline = time.monotonic() + self.timeout
            while sock is None:
                if self.program_process.poll() is not None:
                    raise ConnectError(ConnectStatus.LAUNCH_FAILED, "TrellExternal ended with status %d"
                                       % self.program_process.returncode)
                if time.monotonic() > deadline:
                    raise ConnectError(ConnectStatus.TIMED_OUT, "no connection to %s in time" % path)
                time.sleep(0.1)
                sock = self._try_connect(path)
        with self._lock:
            self._socket = sock
        self._reader = threading.Thread(target=self._read, args=(sock,), daemon=True, name="trellhost-reader")
        self._reader.start()

    def _launch(self, program):
        # The program serves every host of the session: it must not go with this host, nor hold
        # this host's streams, which a caller reading the host's output to its end waits on.
        try:
            self.program_log = os.path.join(program_cache_directory(program), PROGRAM_LOG_NAME)
            log = _open_program_log(self.program_log)
        except OSError:
            self.program_log, log = None, subprocess.DEVNULL
        try:
            self.program_process = subprocess.Popen([program, "--start-from-trell"] + self.program_args,
                                                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                                    start_new_session=True, close_fds=True)
        except OSError as e:
            raise ConnectError(ConnectStatus.LAUNCH_FAILED, "cannot start %s: %s" % (program, e)) from None
        finally:
            if log != subprocess.DEVNULL:
                os.close(log)

    def reconnect(self):
        self.disconnect()
        self.connect()

    def connected(self):
        with self._lock:
            return self._socket is not None

    def disconnect(self):
        """Closing the connection closes every browser this host created."""
        with self._lock:
            sock, self._socket = self._socket, None
        if sock is None:
            return
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if self._reader and self._reader is not threading.current_thread():
            self._reader.join()
        sock.close()

    @staticmethod
    def _try_connect(path):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            return None

    def _read(self, sock):
        pending = b""
        while True:
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            frames, pending = codec.scan(pending + data)
            for frame in frames:
                self._dispatch(codec.decode(frame))
        with self._lock:
            was_ours = self._socket is sock
            if was_ours:
                self._socket = None
            callback = self._callbacks.get("on_disconnected")
        if callback:
            callback()

    def _dispatch(self, notification):
        with self._lock:
            any_callback = self._callbacks.get("on_notification")
            name, make = _TYPED.get(notification.type, (None, None))
            typed = self._callbacks.get(name) if name else None
        if any_callback:
            any_callback(notification)
        if typed:
            typed(make(notification))

    def send_frame(self, frame):
        with self._lock:
            sock = self._socket
        if sock is None:
            return False
        try:
            with self._send_lock:
                sock.sendall(frame)
            return True
        except OSError:
            return False

    # Commands: False when not connected or the write failed.
    def create_browser(self, window_id, parent_window, url="", rect=(0, 0, 0, 0), developer=False,
                       query_function="", cancel_function=""):
        left, top, right, bottom = rect
        return self.send_frame(codec.encode(
            101, window=window_id, parent_window=parent_window, left=left, top=top, right=right, bottom=bottom,
            developer_lock=0 if developer else 1, url=url, query_function=query_function,
            cancel_function=cancel_function))

    def close_browser(self, window_id):
        return self.send_frame(codec.encode(103, window=window_id))

    def load_url(self, window_id, url):
        return self.send_frame(codec.encode(104, window=window_id, url=url))

    def set_window_rect(self, window_id, rect):
        left, top, right, bottom = rect
        return self.send_frame(codec.encode(106, window=window_id, left=left, top=top, right=right, bottom=bottom))

    def navigate(self, window_id, navigation):
        return self.send_frame(codec.encode(107, window=window_id, navigation=int(navigation)))

    def register_scheme(self, scheme, domain):
        return self.send_frame(codec.encode(111, scheme=scheme, domain=domain))

    def call_page_function(self, window_id, function, argument, mode=CallMode.SCRIPT):
        return self.send_frame(codec.encode(113, window=window_id, function=function, argument=argument,
                                            mode=int(mode)))

    def query_cookie(self, domain, name="", secure=False, request_id=0):
        return self.send_frame(codec.encode(118, domain=domain, cookie_name=name, secure=int(secure),
                                            request_id=request_id))

    def store_cookie(self, domain, name, value, path="", secure=False, http_only=False, expires=None,
                     request_id=0):
        return self.send_frame(codec.encode(
            119, domain=domain, cookie_name=name, value=value, path=path, secure=int(secure),
            httponly=int(http_only), has_expires=int(expires is not None), expires=expires or 0,
            request_id=request_id))
