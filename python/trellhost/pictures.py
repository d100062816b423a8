"""Off-screen pictures for a host: the frame socket, the pools mapped from it, and each frame
notice's pixels (Host.on_picture). On the reader's thread only."""

import array
import mmap
import os
import select
import socket
import struct
import time

_POOL_RECORD = 1  # u32 kind, u32 0, u64 pool, u64 size, with the pool's descriptor
_POOL_GONE = 2  # no frame of the pool is held any more, and it is no more: no descriptor
_RECORD = struct.Struct("<IIQQ")


class Picture:
    """One picture of a browser (popup 0), of one of its popups to draw over it at x, y (logical
    pixels) until on_off_screen_popup_gone, or of the cursor its page wants (cursor True, its hot
    spot at x, y; width 0: none shown). `pixels` is a read-only view of the buffer, readable
    during the callback only: rows of `stride` bytes, each pixel a little-endian 32-bit word
    0xAARRGGBB, premultiplied (format 0) or with alpha unused (format 1)."""

    __slots__ = ("window_id", "browser_id", "popup", "cursor", "x", "y", "width", "height", "stride", "format", "scale",
                 "sequence", "damage", "pixels")

    def pixel(self, x, y):
        return struct.unpack_from("<I", self.pixels, y * self.stride + x * 4)[0]


def _damage(text):
    numbers = [int(n) for n in text.split()]
    return [tuple(numbers[i:i + 4]) for i in range(0, len(numbers) - 3, 4)]


class PictureReceiver:
    def __init__(self):
        self._socket = None
        self._pools = {}  # pool -> mmap

    @property
    def connected(self):
        return self._socket is not None

    def connect(self, path, token):
        self.reset()
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            sock.sendall(token.encode())
        except OSError:
            sock.close()
            return False
        self._socket = sock
        return True

    def reset(self):
        for pool in self._pools.values():
            try:
                pool.close()
            except BufferError:
                pass  # a view someone kept: the mapping goes with it
        self._pools.clear()
        if self._socket:
            self._socket.close()
        self._socket = None

    def _read_record(self):
        fds = array.array("i")
        try:
            data, ancillary, _, _ = self._socket.recvmsg(_RECORD.size, socket.CMSG_LEN(fds.itemsize))
        except OSError:
            return False
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
        fd = fds[0] if fds else -1
        try:
            if len(data) != _RECORD.size:
                return False
            kind, _, pool, size = _RECORD.unpack(data)
            if kind == _POOL_GONE:
                gone = self._pools.pop(pool, None)
                if gone is not None:
                    try:
                        gone.close()
                    except BufferError:
                        pass
                return True
            if fd < 0:
                return False
            # A pool shorter than it says would end the host at its first read past the end.
            if kind != _POOL_RECORD or size <= 0 or os.fstat(fd).st_size < size:
                return False
            mapped = mmap.mmap(fd, size, mmap.MAP_SHARED, mmap.PROT_READ)
        except (OSError, ValueError):
            return False
        finally:
            for extra in fds:
                os.close(extra)
        old = self._pools.pop(pool, None)
        if old is not None:
            try:
                old.close()
            except BufferError:
                pass
        self._pools[pool] = mapped
        return True

    def _wait_pool(self, pool, extent, end):
        while True:
            # What came meanwhile first: pools that went are let go of.
            while self._socket is not None and select.select([self._socket], [], [], 0)[0]:
                if not self._read_record():
                    self.reset()
                    return None
            mapped = self._pools.get(pool)
            if mapped is not None and len(mapped) >= extent:
                return mapped
            if self._socket is None:
                return None
            left = end - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self._socket], [], [], left)
            if ready and not self._read_record():
                # The socket broke or spoke nonsense: connected again on the next need.
                self.reset()
                return None

    def read(self, notice, wait, deliver):
        """Hands the notice's (155 or 162) pixels to `deliver`; False when they cannot be read.
        The caller gives the buffer back either way."""
        p = Picture()
        p.window_id, p.browser_id = notice["window"], notice["browser"]
        p.popup = notice.get("popup", 0) if notice.type == 162 else 0
        p.cursor = notice.type == 166
        p.x = notice.get("hotspot_x" if p.cursor else "x", 0) if p.popup or p.cursor else 0
        p.y = notice.get("hotspot_y" if p.cursor else "y", 0) if p.popup or p.cursor else 0
        p.width, p.height, p.stride = notice["width"], notice["height"], notice["stride"]
        p.format, p.scale, p.sequence = notice["format"], notice["scale"], notice["sequence"]
        p.damage = _damage(notice["damage"])
        p.pixels = None
        if p.cursor and not p.width:
            deliver(p)  # no cursor shown
            return True
        if not p.width or not p.height or p.stride < p.width * 4:
            return False
        offset = notice["offset"]
        mapped = self._wait_pool(notice["pool"], offset + p.stride * p.height, time.monotonic() + wait)
        if mapped is None:
            return False
        view = memoryview(mapped)[offset:offset + p.stride * p.height]
        p.pixels = view
        try:
            deliver(p)
        finally:
            try:
                view.release()
            except BufferError:
                pass  # a view of it the callback kept: it lives on with the mapping
        return True
