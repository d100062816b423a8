"""The host frame format: the declared table (frames.py), one writer, one reader, one scanner.

Field names are those of trellctl's JSON lines; the cookie's own name is "cookie_name" because
"name" is the notification's.
"""

import struct

from .frames import I32, I64, LAYOUTS, TEXT, TEXT_TO_END, TO_HOST, TO_PROGRAM, U16, U32  # noqa: F401

MAGIC = 0x5F637069
HEADER_SIZE = 20
MAX_FRAME_SIZE = 65536

_PACK = {U16: "<H", U32: "<I", I32: "<i", I64: "<q"}


def notification_type(number_or_name):
    """A notification type from "102" or "browser-created"; None for anything else."""
    for type_, (name, direction, _, _) in LAYOUTS.items():
        if direction == TO_HOST and (str(number_or_name) in (str(type_), name)):
            return type_
    return None


def encode(frame_type, connection_id=0, **fields):
    """One frame: zero-filled, texts cut to their fields (a text of the field's length or longer
    has no terminating zero)."""
    _, _, size, layout = LAYOUTS[frame_type]
    frame = bytearray(size)
    tail = b""
    known = {f[0]: f for f in layout}
    for key, value in fields.items():
        if key not in known:
            raise KeyError("type %d has no field %r" % (frame_type, key))
        _, offset, width, kind = known[key]
        if kind == TEXT:
            data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
            frame[offset:offset + width] = data[:width].ljust(width, b"\0")
        elif kind == TEXT_TO_END:
            data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
            tail = data[:MAX_FRAME_SIZE - offset]
        else:
            fmt = _PACK[kind]
            mask = (1 << (8 * struct.calcsize(fmt))) - 1
            # Values wrap as the C++ writer's do.
            raw = int(value) & mask
            frame[offset:offset + struct.calcsize(fmt)] = raw.to_bytes(struct.calcsize(fmt), "little")
    frame = frame + tail
    struct.pack_into("<IIII", frame, 0, len(frame), MAGIC, connection_id, 0)
    struct.pack_into("<I", frame, 16, frame_type)
    return bytes(frame)


def pieces(frame_type, text, **fields):
    """The frames of a pieced type (frames.PIECES) that carry `text` whole: each as much as a frame
    holds, cut where a character ends, its "more" field set on all but the last."""
    from .frames import PIECES
    text_field, more_field = PIECES[frame_type]
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    room = MAX_FRAME_SIZE - LAYOUTS[frame_type][2]
    sent = 0
    while True:
        end = min(len(data), sent + room)
        cut = end
        while sent < cut < len(data) and (data[cut] & 0xC0) == 0x80:
            cut -= 1
        end = cut if cut > sent else end
        yield encode(frame_type, **fields, **{text_field: data[sent:end], more_field: int(end < len(data))})
        sent = end
        if sent >= len(data):
            return


class Notification(dict):
    """Every field of a frame by name, plus type, name and connection, as in trellctl's JSON."""

    @property
    def type(self):
        return self["type"]


def decode(frame):
    """Reads one whole frame. Fields beyond the frame's bytes read as zero or empty."""
    frame = bytes(frame)
    size, magic, connection_id, _, frame_type = struct.unpack_from("<IIIII", frame.ljust(20, b"\0"))
    result = Notification(type=frame_type)
    layout = LAYOUTS.get(frame_type)
    result["name"] = layout[0] if layout else "unknown"
    for key, offset, width, kind in (layout[3] if layout else []):
        if kind in (TEXT, TEXT_TO_END):
            end = len(frame) if kind == TEXT_TO_END else min(len(frame), offset + width)
            raw = frame[offset:end] if offset < len(frame) else b""
            raw = raw.split(b"\0", 1)[0]
            result[key] = raw.decode("utf-8", errors="replace")
        else:
            fmt = _PACK[kind]
            n = struct.calcsize(fmt)
            result[key] = struct.unpack_from(fmt, frame, offset)[0] if len(frame) >= offset + n else 0
    result["connection"] = connection_id
    return result


def scan(buffer):
    """Cuts whole frames out of received bytes; returns (frames, bytes to keep). Bytes that do not
    start a frame are skipped one at a time."""
    frames = []
    at = 0
    while len(buffer) - at >= 8:
        size, magic = struct.unpack_from("<II", buffer, at)
        if magic != MAGIC or size < HEADER_SIZE or size > MAX_FRAME_SIZE:
            at += 1
            continue
        if len(buffer) - at < size:
            break
        frames.append(bytes(buffer[at:at + size]))
        at += size
    return frames, bytes(buffer[at:])
