"""The host frame format: one table of the twenty layouts, one writer, one reader.

Field names are those of trellctl's JSON lines; the cookie's own name is "cookie_name" because
"name" is the notification's.
"""

import struct

MAGIC = 0x5F637069
HEADER_SIZE = 20
MAX_FRAME_SIZE = 65536

U16, U32, I32, I64, TEXT, TEXT_TO_END = "u16", "u32", "i32", "i64", "text", "text_to_end"
TO_PROGRAM, TO_HOST = "to_program", "to_host"

_WINDOW = [("window", 24, 4, U32), ("browser", 28, 4, U32)]
_COOKIE = [
    ("domain", 32, 512, TEXT), ("value", 544, 256, TEXT), ("cookie_name", 800, 64, TEXT),
    ("path", 864, 16, TEXT), ("httponly", 880, 4, U32), ("secure", 884, 4, U32),
    ("has_expires", 888, 4, U32), ("expires", 892, 8, I64), ("request_id", 916, 4, U32),
    ("result", 920, 4, U32),
]

# type: (name, direction, fixed size, fields as (name, offset, width, kind))
LAYOUTS = {
    101: ("create-browser-window", TO_PROGRAM, 636, [
        ("window", 24, 4, U32), ("parent_window", 32, 4, U32), ("left", 36, 4, I32), ("top", 40, 4, I32),
        ("right", 44, 4, I32), ("bottom", 48, 4, I32), ("developer_lock", 56, 4, U32), ("url", 60, 512, TEXT),
        ("query_function", 572, 64, TEXT), ("cancel_function", 636, 0, TEXT_TO_END)]),
    102: ("browser-created", TO_HOST, 36, _WINDOW + [("browser_window", 32, 4, U32)]),
    103: ("close-browser-window", TO_PROGRAM, 28, [("window", 24, 4, U32)]),
    104: ("load-address", TO_PROGRAM, 32, [("window", 24, 4, U32), ("url", 32, 0, TEXT_TO_END)]),
    105: ("load-event", TO_HOST, 552, _WINDOW + [
        ("phase", 32, 4, U32), ("error", 36, 4, I32), ("url", 40, 512, TEXT)]),
    106: ("set-window-rectangle", TO_PROGRAM, 48, [
        ("window", 24, 4, U32), ("left", 32, 4, I32), ("top", 36, 4, I32), ("right", 40, 4, I32),
        ("bottom", 44, 4, I32)]),
    107: ("navigate", TO_PROGRAM, 34, [("window", 24, 4, U32), ("navigation", 32, 2, U16)]),
    108: ("popup-requested", TO_HOST, 544, _WINDOW + [("url", 32, 512, TEXT)]),
    109: ("scheme-request", TO_HOST, 544, [("url", 32, 512, TEXT)]),
    110: ("connected", TO_HOST, 144, []),
    111: ("register-scheme-handler", TO_PROGRAM, 88, [
        ("scheme", 32, 56, TEXT), ("domain", 88, 0, TEXT_TO_END)]),
    112: ("page-call", TO_HOST, 1376, _WINDOW + [
        ("arg0", 32, 32, TEXT), ("arg1", 64, 32, TEXT), ("arg2", 96, 1024, TEXT), ("arg3", 1120, 256, TEXT)]),
    113: ("call-page-function", TO_PROGRAM, 61508, [
        ("window", 24, 4, U32), ("function", 32, 32, TEXT), ("argument", 64, 61440, TEXT), ("mode", 61504, 4, U32)]),
    114: ("title-changed", TO_HOST, 96, _WINDOW + [("title", 32, 64, TEXT)]),
    115: ("address-changed", TO_HOST, 544, _WINDOW + [("url", 32, 512, TEXT)]),
    116: ("loading-state", TO_HOST, 44, _WINDOW + [
        ("loading", 32, 4, U32), ("can_go_back", 36, 4, U32), ("can_go_forward", 40, 4, U32)]),
    117: ("cookie-query-result", TO_HOST, 924, _COOKIE),
    118: ("query-cookie", TO_PROGRAM, 924, _COOKIE),
    119: ("store-cookie", TO_PROGRAM, 924, _COOKIE),
    120: ("cookie-store-result", TO_HOST, 924, _COOKIE),
}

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
