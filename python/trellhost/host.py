"""A host connection to TrellExternal: one method per command, one callback per notification.

Callbacks run on the connection's reader thread, one at a time, in arrival order.

When the connection drops without disconnect() while a browser is open (the program crashed or was
killed), the host gets the program back (launching it when launch=True, else waiting up to timeout for someone else to),
reconnects, creates its open browsers again as they last were, registers its scheme pairs again
and calls on_restored; restore_after_crash=False turns this off. Commands fail (False) meanwhile.
A program that ends again soon after each time it comes back is left after a few rounds.
"""

import base64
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

from . import codec, frames, pictures
from .frames import (AddressChanged, BrowserCreated, CallMode, Connected, CookieResult, LoadEvent,  # noqa: F401
                     LoadingState, Navigation, PageCall, PopupRequested, SchemeRequest, TitleChanged)

DEFAULT_PIPE_NAME = frames.PIPE_NAME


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
class Restored:
    status: ConnectStatus   # CONNECTED: back; otherwise why not
    error: str              # as error() says it; empty when back
    program_pid: int        # the program now serving the host, -1 unknown
    browsers: int           # browsers asked for again (101 sent)
    connection_id: int      # the new connection's, as in its greeting


class AnswerStatus(enum.Enum):
    ANSWERED = "answered"
    TIMED_OUT = "timed out"          # a late answer still reaches the typed callback
    NOT_SENT = "not sent"            # not connected, the write failed, or the request id was awaited
    DISCONNECTED = "disconnected"    # the connection went before the answer came


@dataclass
class Answer:
    status: AnswerStatus
    value: object = None             # the typed answer (CookieResult, ...) when answered

    def answered(self):
        return self.status == AnswerStatus.ANSWERED


DEFAULT_ANSWER_TIMEOUT = 10.0
# How long a frame notice waits for its pool, which comes over the frame socket, not the link.
_POOL_WAIT = 5.0


class _PendingAnswers:
    """Commands that have an answer wait here by (answer type, request id) until it comes, their time
    is up or their connection goes; each asker hears once. Which frame answers which is declared."""

    def __init__(self):
        self._lock = threading.Lock()
        self._waiting = {}
        self._joined = {}  # the pieces so far of answers that come in pieces
        self._next_id = 0x80000000

    def next_id(self):
        with self._lock:
            request_id = self._next_id
            self._next_id = self._next_id + 1 if self._next_id < 0xFFFFFFFF else 0x80000000
            return request_id

    def add(self, key, callback, timeout):
        timer = threading.Timer(timeout, self._expire, (key,))
        timer.daemon = True
        with self._lock:
            if key in self._waiting:
                return False
            self._waiting[key] = (callback, timer)
        timer.start()
        return True

    def _take(self, key, timer=None):
        """The wait's callback, taken; with `timer`, only while the wait is still that timer's (a
        later wait may have the same key)."""
        with self._lock:
            entry = self._waiting.get(key)
            if entry is None or (timer is not None and entry[1] is not timer):
                return None
            del self._waiting[key]
            self._joined.pop(key, None)
        if timer is None:
            entry[1].cancel()
        return entry[0]

    def _expire(self, key):
        callback = self._take(key, threading.current_thread())
        if callback:
            callback(Answer(AnswerStatus.TIMED_OUT))

    def end(self, key, status):
        callback = self._take(key)
        if callback:
            callback(Answer(status))

    def answer(self, notification):
        if notification.type not in frames.ANSWERS:
            return
        key = (notification.type, notification["request_id"])
        pieces = frames.PIECES.get(notification.type)
        if pieces:
            text, more = pieces
            with self._lock:
                if key not in self._waiting:
                    return
                self._joined[key] = self._joined.get(key, "") + notification[text]
                if notification[more]:
                    return
                joined = self._joined.pop(key)
            notification = codec.Notification(notification, **{text: joined, more: 0})
        callback = self._take(key)
        if callback:
            callback(Answer(AnswerStatus.ANSWERED, frames.TYPED[notification.type][1](notification)))

    def end_all(self, status):
        with self._lock:
            keys = list(self._waiting)
        for key in keys:
            self.end(key, status)


def parse_resource_request(text):
    """A ResourceRequest's text as (method, url, [(name, value)...], body bytes); None when it is not one."""
    head, separator, body = text.partition("\r\n\r\n")
    if not separator:
        head, separator, body = text.rstrip("\r\n") + "\r\n", "", ""
    lines = head.split("\r\n")
    method, _, url = lines[0].partition(" ")
    if not url:
        return None
    headers = [tuple(line.split(": ", 1)) for line in lines[1:] if ": " in line]
    return method, url, headers, base64.b64decode(body) if body else b""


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


# The program's single-instance lock in the runtime folder, and what a start that finds it held
# exits with (main's -1).
INSTANCE_LOCK_NAME = "APP_TRELLEXTERNALqz_vx_global_only_mutex"
_ALREADY_RUNNING_EXIT = 255

# A program that ends again soon after each time it is brought back (a page that ends it, opened
# again by every restore) is brought back a few times, each later than the last, and then left; a
# connection that served _STEADY_CONNECTION seconds ended for a reason of its own.
_RESTORE_ROUNDS = 5
_FIRST_RESTORE_DELAY = 0.25
_STEADY_CONNECTION = 60.0


def instance_lock_holder():
    """The process holding the program's instance lock (the program serving the socket, or one
    about to): its pid, 0 when nobody holds it, -1 when that cannot be told."""
    directory = runtime_directory()
    if not directory:
        return -1
    try:
        st = os.stat(os.path.join(directory, INSTANCE_LOCK_NAME))
    except FileNotFoundError:
        return 0
    except OSError:
        return -1
    try:
        with open("/proc/locks") as locks:
            lines = locks.read().splitlines()
    except OSError:
        return -1
    for line in lines:
        # "1: FLOCK  ADVISORY  WRITE 1234 00:1f:5678 0 EOF"; a waiter's line has "->" where FLOCK is.
        words = line.split()
        if len(words) < 6 or words[1] != "FLOCK":
            continue
        try:
            major, minor, inode = words[5].split(":")
            if (int(inode) == st.st_ino and int(major, 16) == os.major(st.st_dev)
                    and int(minor, 16) == os.minor(st.st_dev)):
                pid = int(words[4])
                return pid if pid > 0 else -1
        except ValueError:
            continue
    return 0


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


class Host(frames.Commands, frames.Callbacks):
    """host = Host(launch=True); host.on_load_event(print); host.connect(); host.create_browser(...)"""

    def __init__(self, pipe_name=DEFAULT_PIPE_NAME, launch=False, program=None, program_args=(), timeout=30.0,
                 restore_after_crash=True):
        self.pipe_name = pipe_name
        self.launch = launch
        self.program = program
        self.program_args = list(program_args)
        self.timeout = timeout
        self.restore_after_crash = restore_after_crash
        # The program this host started last; None when it started none, or another start of it won.
        self.program_process = None
        # Where the program this host started writes its output; None when it started none.
        self.program_log = None
        self._callbacks = {}
        self._pending = _PendingAnswers()
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        # Serialises connecting, the restore's included.
        self._connect_lock = threading.RLock()
        # Held while a frame goes out and is remembered, so that a restore never misses one that went.
        self._send_lock = threading.Lock()
        # Held while one text's pieces go out, so that no other text's pieces come between them.
        self._pieces_lock = threading.Lock()
        # The pieces so far of notifications that come in pieces (a page's message), by type, window
        # and request id; on the reader's thread.
        self._joining = {}
        self._record_lock = threading.Lock()
        self._socket = None
        self._reader = None
        self._error = ""
        # Set by disconnect(), cleared by connect(): a host that let go of its browsers gets none back.
        self._host_disconnected = False
        # From the drop until the browsers were asked for again, or the restore failed or was called
        # off; other commands fail meanwhile.
        self._restoring = False
        self._restore_requested = False
        self._restorer = None
        # Rounds of getting the program back since the host last connected, or a connection lasted.
        self._restore_rounds = 0
        self._connected_at = 0.0
        # What a restore creates again: the open browsers as they last were (101's fields by window),
        # and the scheme pairs.
        self._browsers = {}
        self._schemes = []
        # Off-screen pictures (on_picture), on the reader's thread: the connection's frame socket as
        # the program named it, and the pools mapped from it.
        self._pictures = pictures.PictureReceiver()
        self._frame_socket = None
        # A connection that is going may still be reading as the next begins.
        self._pictures_lock = threading.Lock()

    # Callbacks: one per notification (frames.Callbacks), plus every notification decoded, plus the end.
    _encode = staticmethod(codec.encode)

    def _set_callback(self, name, callback: Optional[Callable]):
        with self._lock:
            self._callbacks[name] = callback

    def on_notification(self, callback):
        self._set_callback("on_notification", callback)

    def on_disconnected(self, callback):
        self._set_callback("on_disconnected", callback)

    def on_restored(self, callback):
        """A restore is over: on the new connection's reader thread after on_connected when it
        succeeded, on the host's restore thread when it failed (the host then stays disconnected)."""
        self._set_callback("on_restored", callback)

    def socket_path(self):
        directory = runtime_directory()
        return os.path.join(directory, self.pipe_name) if directory else None

    def find_program(self):
        for candidate in (self.program, os.environ.get("TRELL_PROGRAM")):
            if candidate:
                return candidate if os.access(candidate, os.X_OK) else None
        return shutil.which("TrellExternal")

    def connect(self):
        """Connects (starting the program when asked and needed); raises ConnectError. During a
        restore, returns once the restore is done."""
        with self._lock:
            self._host_disconnected = False
            self._restore_rounds = 0
            if self._socket is None and not self._restoring:
                self._forget()
        with self._connect_lock:
            if not self._socket_open():
                self._start_reader(self._open(restore=False))
        # Connected in the middle of a restore: connected once the browsers were asked for again,
        # which the new connection's reader does on its greeting.
        with self._lock:
            self._changed.wait_for(lambda: not self._restoring or self._socket is None, self.timeout)
            if self._socket is not None and not self._restoring:
                return
        raise ConnectError(ConnectStatus.FAILED, self._fail(
            "the connection was lost again while the host's browsers were being restored"))

    def error(self):
        """Why the last connect or restore failed, in a sentence; empty after a success."""
        with self._lock:
            return self._error

    def _fail(self, message):
        with self._lock:
            self._error = message
        return message

    def _socket_open(self):
        with self._lock:
            return self._socket is not None

    def _open(self, restore):
        """A connected socket, starting the program when allowed and needed; raises ConnectError."""
        def fail(status, message):
            return ConnectError(status, self._fail(message))
        path = self.socket_path()
        if not path:
            raise fail(ConnectStatus.FAILED, "no private runtime folder for the socket")
        sock = self._try_connect(path)
        if sock is not None:
            self._fail("")
            return sock
        # A restore that may not launch waits for someone else to bring the program back.
        if not self.launch and not restore:
            if os.path.exists(path):
                raise fail(ConnectStatus.REFUSED, "connection refused at %s" % path)
            raise fail(ConnectStatus.NOT_RUNNING, "TrellExternal is not running (no socket at %s)" % path)
        program = None
        started = None
        if self.launch:
            program = self.find_program()
            if not program:
                raise fail(ConnectStatus.PROGRAM_NOT_FOUND, "TrellExternal not found (looked at %s)"
                           % (self.program or "$TRELL_PROGRAM and $PATH"))
            started = self._launch(program)
        deadline = time.monotonic() + self.timeout
        lost_start = False
        while sock is None:
            if restore and not self._still_restoring():
                raise ConnectError(ConnectStatus.FAILED, "the restore was called off")
            if started is not None and started.poll() is not None:
                if started.returncode != _ALREADY_RUNNING_EXIT:
                    raise fail(ConnectStatus.LAUNCH_FAILED, "TrellExternal ended with status %d" % started.returncode)
                # Another start holds the instance lock (hosts launching at once): its socket is the
                # one to wait for, and the program this host started is none.
                self.program_process = started = None
                lost_start = True
            # The start we lost to has ended as well (or was a program still on its way out).
            if lost_start and instance_lock_holder() == 0:
                started = self._launch(program)
                lost_start = False
            if time.monotonic() > deadline:
                if restore and not self.launch:
                    raise fail(ConnectStatus.NOT_RUNNING, "TrellExternal did not come back at %s within the time "
                               "allowed (launching is off)" % path)
                raise fail(ConnectStatus.TIMED_OUT, "no connection to %s in time" % path)
            with self._lock:
                self._changed.wait(0.1)
            sock = self._try_connect(path)
        if started is not None and started.poll() is None:
            holder = instance_lock_holder()
            # Connected before our start found the lock taken: the program serving is another's.
            if holder > 0 and holder != started.pid:
                self.program_process = None
        self._fail("")
        return sock

    def _start_reader(self, sock, restore=False):
        with self._lock:
            # A restore that disconnect() called off while it was connecting keeps nothing.
            if restore and not self._restoring:
                sock.close()
                return
            self._socket = sock
            self._connected_at = time.monotonic()
        self._reader = threading.Thread(target=self._read, args=(sock,), daemon=True, name="trellhost-reader")
        self._reader.start()

    def _still_restoring(self):
        with self._lock:
            return self._restoring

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
            raise ConnectError(ConnectStatus.LAUNCH_FAILED,
                               self._fail("cannot start %s: %s" % (program, e))) from None
        finally:
            if log != subprocess.DEVNULL:
                os.close(log)
        return self.program_process

    def reconnect(self):
        self.disconnect()
        self.connect()

    def connected(self):
        """False also while a restore is under way."""
        with self._lock:
            return self._socket is not None and not self._restoring

    def disconnect(self):
        """Closing the connection closes every browser this host created, and ends a restore under
        way; the host restores again only once connect() is called again."""
        with self._lock:
            self._host_disconnected = True
            self._restoring = False
            self._changed.notify_all()
            sock, self._socket = self._socket, None
        self._forget()
        self._pending.end_all(AnswerStatus.DISCONNECTED)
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
        # Each crash ends a connection: none keeps its descriptor until the collector comes by, nor its
        # frame socket and pools.
        sock.close()
        with self._pictures_lock:
            # Unless a newer connection has frames of its own by now.
            if self._socket in (sock, None):
                self._pictures.reset()
        with self._lock:
            was_ours = self._socket is sock
            if was_ours:
                self._socket = None
            self._changed.notify_all()
            if was_ours and self._restoring:
                # Lost before its greeting, during a restore (a dying program's socket still takes
                # connections): the restore goes on, the host heard of its loss.
                self._ask_restorer()
                return
            # A host with no browser open has nothing to get back, and cannot tell a crash from the
            # program ending as it does once its last browser closed: it is not started again for nobody.
            restore = was_ours and self.restore_after_crash and not self._host_disconnected and self._has_browsers()
            if was_ours:
                self._restoring = restore
            if restore and time.monotonic() - self._connected_at >= _STEADY_CONNECTION:
                self._restore_rounds = 0
            callback = self._callbacks.get("on_disconnected")
        if was_ours:
            # Whatever was asked on this connection is answered on none.
            self._pending.end_all(AnswerStatus.DISCONNECTED)
        if was_ours and not restore:
            self._forget()
        if callback:
            callback()
        # After the callback, so that the host hears of the loss before anything of the restore.
        if restore:
            self._request_restore()

    def _request_restore(self):
        with self._lock:
            if self._restoring:
                self._ask_restorer()

    def _ask_restorer(self):
        # With the lock held. A thread of its own: relaunching and connecting block, which no reader
        # may.
        self._restore_requested = True
        if self._restorer is None:
            self._restorer = threading.Thread(target=self._restore_loop, daemon=True, name="trellhost-restore")
            self._restorer.start()
        self._changed.notify_all()

    def _restore_loop(self):
        while True:
            with self._lock:
                # Ends once no restore is asked for: a host that is done with it keeps no thread.
                if not self._restore_requested:
                    self._restorer = None
                    return
                self._restore_requested = False
                if not self._restoring:
                    continue
                rounds = self._restore_rounds
                if rounds >= _RESTORE_ROUNDS:
                    self._error = ("TrellExternal ended again each time it was brought back (%d times in a row); "
                                   "the host's browsers are not asked for again" % rounds)
                    status, message = ConnectStatus.FAILED, self._error
                elif rounds > 0:
                    self._changed.wait_for(lambda: not self._restoring, _FIRST_RESTORE_DELAY * (1 << (rounds - 1)))
                    if not self._restoring:
                        continue
            if rounds < _RESTORE_ROUNDS:
                with self._lock:
                    self._restore_rounds += 1
                try:
                    with self._connect_lock:
                        if not self._socket_open():
                            self._start_reader(self._open(restore=True), restore=True)
                    # Once connected, the new connection's greeting finishes the restore.
                    continue
                except ConnectError as e:
                    status, message = e.status, str(e)
            with self._lock:
                if not self._restoring or self._restore_requested:
                    continue
                self._restoring = False
                self._changed.notify_all()
                callback = self._callbacks.get("on_restored")
            self._forget()
            if callback:
                callback(Restored(status, message, -1, 0, 0))

    def _finish_restore(self, connection_id):
        """On a greeting during a restore: the scheme pairs and browsers again; the outcome, or None."""
        with self._lock:
            if not self._restoring:
                return None
        with self._send_lock, self._record_lock:
            browsers = [dict(b) for b in self._browsers.values()]
            schemes = list(self._schemes)
        # The scheme pairs first, so that the browsers' first requests already find them.
        for kind, scheme, domain in schemes:
            self.send_frame(codec.encode(kind, scheme=scheme, domain=domain), replay=True)
        asked = sum(1 for b in browsers if self.send_frame(codec.encode(101, **b), replay=True))
        holder = instance_lock_holder()
        with self._lock:
            if not self._restoring:
                return None  # the host disconnected meanwhile
            self._restoring = False
            self._error = ""
            self._changed.notify_all()
        if holder <= 0:
            process = self.program_process
            holder = process.pid if process is not None and process.poll() is None else -1
        return Restored(ConnectStatus.CONNECTED, "", holder, asked, connection_id)

    def _remember(self, frame):
        """Keeps what a restore needs of a command that went out."""
        kind = int.from_bytes(frame[16:20], "little")
        if kind not in (101, 103, 104, 106, 111, 136):
            return
        command = codec.decode(frame)
        window = command.get("window")
        if kind == 101:
            self._browsers[window] = {key: command[key] for key in (
                "window", "parent_window", "left", "top", "right", "bottom", "developer_lock", "url",
                "query_function", "cancel_function")}
        elif kind == 103:
            self._browsers.pop(window, None)
        elif kind == 104 and window in self._browsers:
            self._browsers[window]["url"] = command["url"]
        elif kind == 106 and window in self._browsers:
            for key in ("left", "top", "right", "bottom"):
                self._browsers[window][key] = command[key]
        elif kind in (111, 136) and (kind, command["scheme"], command["domain"]) not in self._schemes:
            self._schemes.append((kind, command["scheme"], command["domain"]))

    def _learn(self, notification):
        # Where the program says a browser is: an address change, or a load that finished well (a
        # failed one may be an abandoned one).
        kind = notification.type
        if kind == 115 or (kind == 105 and notification["phase"] == 1 and notification["error"] == 0):
            with self._record_lock:
                browser = self._browsers.get(notification["window"])
                if browser is not None and notification["url"]:
                    browser["url"] = notification["url"]

    def _has_browsers(self):
        with self._record_lock:
            return bool(self._browsers)

    def _forget(self):
        with self._record_lock:
            self._browsers.clear()
            self._schemes.clear()

    def _dispatch(self, notification):
        # The greeting of a connection made during a restore: the browsers go out again before any
        # callback, so that callbacks find the host whole.
        restored = self._finish_restore(notification["connection"]) if notification.type == 110 else None
        if notification.type in (110, 154, 155, 162, 166):
            self._handle_picture(notification)
        self._learn(notification)
        whole = self._join(notification)
        with self._lock:
            any_callback = self._callbacks.get("on_notification")
            name, make = frames.TYPED.get(notification.type, (None, None))
            typed = self._callbacks.get(name) if name else None
            on_restored = self._callbacks.get("on_restored") if restored else None
        if any_callback:
            any_callback(notification)
        if typed and whole is not None:
            typed(make(whole))
        if on_restored:
            on_restored(restored)
        self._pending.answer(notification)

    def _handle_picture(self, notification):
        with self._pictures_lock:
            self._handle_picture_locked(notification)

    def _handle_picture_locked(self, notification):
        if notification.type == 110:
            # A new connection has a frame socket of its own, and pools anew.
            self._pictures.reset()
            self._frame_socket = None
            return
        if notification.type == 154:
            self._pictures.reset()
            self._frame_socket = (notification["path"], notification["token"])
        with self._lock:
            on_picture = self._callbacks.get("on_picture")
        # Without on_picture the host reads its frames itself (on_off_screen_frame) and gives them back.
        if not on_picture or not self._frame_socket:
            return
        if not self._pictures.connected:
            self._pictures.connect(*self._frame_socket)
        if notification.type == 154:
            return
        try:
            self._pictures.read(notification, _POOL_WAIT, on_picture)
        finally:
            # Read or not, the buffer goes back: the browser draws nothing new until it has.
            if notification["buffer"]:
                self.send_frame(codec.encode(156, window=notification["window"], buffer=notification["buffer"]))

    def on_picture(self, callback):
        """Off-screen browsers' pictures and their popups' (pictures.Picture), pixels mapped, on the
        reader's thread; each buffer goes back to its browser when the callback returns. Set before
        the first off-screen browser is made."""
        self._set_callback("on_picture", callback)

    def _join(self, notification):
        """The notification as its typed callback hears it: a page message that came in pieces once,
        whole, on its last piece (None before); an answer's pieces are joined for its asker."""
        pieces = frames.PIECES.get(notification.type)
        if notification.type == 110:
            self._joining.clear()
        if not pieces or notification.type in frames.ANSWERS:
            return notification
        text, more = pieces
        key = (notification.type, notification.get("window", 0), notification.get("request_id", 0))
        so_far = self._joining.pop(key, "") + notification[text]
        if notification[more]:
            self._joining[key] = so_far
            return None
        return codec.Notification(notification, **{text: so_far, more: 0})

    def _send_pieces(self, frame_type, text, **fields):
        with self._pieces_lock:
            return all(self.send_frame(frame) for frame in codec.pieces(frame_type, text, **fields))

    def post_message(self, window_id, json_text):
        """A JSON text for the page's `trell` (a `message` event); any length, sent in pieces."""
        return self._send_pieces(124, json_text, window=int(window_id))

    def answer_request(self, window_id, request_id, json_text):
        """Resolves the page's `await trell.request(...)` (PageMessage.request_id) to the value."""
        return self._send_pieces(125, json_text, window=int(window_id), request_id=int(request_id), status=0)

    def refuse_request(self, window_id, request_id, reason):
        """Rejects the page's `await trell.request(...)` with an Error of `reason`."""
        return self._send_pieces(125, reason, window=int(window_id), request_id=int(request_id), status=1)

    def respond_resource_head(self, request_id, status, headers=()):
        """The start of the answer to a ResourceRequest: status and (name, value) headers."""
        lines = "".join("%s: %s\r\n" % (name, value) for name, value in headers)
        return self.send_frame(self._encode(138, request_id=int(request_id), http_status=int(status), headers=lines))

    def respond_resource_data(self, request_id, data, last=True):
        """A piece of the body (bytes); the page reads it as it comes; `last` ends the body."""
        data = data.encode("utf-8") if isinstance(data, str) else bytes(data)
        room = (codec.MAX_FRAME_SIZE - frames.LAYOUTS[139][2]) // 4 * 3
        sent = 0
        while True:
            end = min(len(data), sent + room)
            more = 0 if last and end == len(data) else 1
            if not self.send_frame(self._encode(139, request_id=int(request_id), more=more,
                                                text=base64.b64encode(data[sent:end]).decode("ascii"))):
                return False
            sent = end
            if sent >= len(data):
                return True

    def respond_resource(self, request_id, status, headers, body):
        """The whole answer at once."""
        return self.respond_resource_head(request_id, status, headers) and self.respond_resource_data(request_id, body)

    def fail_resource(self, request_id, error=-2, reason=""):
        """The request fails as a network failure does."""
        return self.send_frame(self._encode(140, request_id=int(request_id), error=int(error), text=reason))

    def send_frame(self, frame, replay=False):
        """A frame as it stands. A replay is the restore's own: it goes while other commands are
        held off, and is not remembered again."""
        with self._lock:
            sock = self._socket
            if sock is None or (self._restoring and not replay):
                return False
        try:
            # Sent and remembered under the record's lock: the reader that sees the program end
            # right after this frame (a close of the last browser) asks the record only once it
            # holds what went.
            with self._send_lock, self._record_lock:
                sock.sendall(frame)
                if not replay:
                    self._remember(frame)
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

    def create_off_screen_browser(self, window_id, width=800, height=600, url="", scale=1, frame_rate=0,
                                  developer=False):
        """A browser in no window (the program started with --off-screen-rendering-enabled, e.g.
        through program_args): its pictures come to on_picture."""
        return self.send_frame(codec.encode(
            153, window=window_id, width=width, height=height, scale=scale, frame_rate=frame_rate,
            developer_lock=0 if developer else 1, url=url))

    def set_window_rect(self, window_id, rect):
        left, top, right, bottom = rect
        return self.send_frame(codec.encode(106, window=window_id, left=left, top=top, right=right, bottom=bottom))

    def query_cookie(self, domain, name="", secure=False, request_id=0, on_answer=None,
                     timeout=DEFAULT_ANSWER_TIMEOUT):
        """With on_answer: the answer paired to this question (request_id 0: the host picks one),
        heard once as an Answer, on the reader thread, or when the time is up or the connection went."""
        return self._ask(on_answer, timeout, 118, domain=domain, cookie_name=name, secure=int(secure),
                         request_id=request_id)

    def store_cookie(self, domain, name, value, path="", secure=False, http_only=False, expires=None,
                     request_id=0, on_answer=None, timeout=DEFAULT_ANSWER_TIMEOUT):
        return self._ask(on_answer, timeout, 119, domain=domain, cookie_name=name, value=value, path=path,
                         secure=int(secure), httponly=int(http_only), has_expires=int(expires is not None),
                         expires=expires or 0, request_id=request_id)

    def _ask(self, on_answer, timeout, frame_type, **fields):
        timeout = DEFAULT_ANSWER_TIMEOUT if timeout is None else timeout
        if on_answer is None:
            return self.send_frame(codec.encode(frame_type, **fields))
        answer_type = next(a for a, q in frames.ANSWERS.items() if q == frame_type)
        if not fields.get("request_id"):
            fields["request_id"] = self._pending.next_id()
        key = (answer_type, fields["request_id"])
        # Awaited before it goes: the answer may come before the write returns.
        if not self._pending.add(key, on_answer, timeout):
            on_answer(Answer(AnswerStatus.NOT_SENT))
            return False
        if not self.send_frame(codec.encode(frame_type, **fields)):
            self._pending.end(key, AnswerStatus.NOT_SENT)
            return False
        return True
