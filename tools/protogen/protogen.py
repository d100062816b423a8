#!/usr/bin/env python3
"""Turns the one declaration of the host frames (ipc/protocol/host_frames.ipc) into every form the
layers speak it in:

  protogen.py --cpp DIR           the C++ frame table and the SDK's typed layer, at build time
  protogen.py --write             python/trellhost/frames.py and the tables of docs/host-api.md
  protogen.py --check             fails (status 1, with a diff) when those two differ from the declaration

Standard library only: it runs before anything is built.
"""

import argparse
import difflib
import os
import re
import sys
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DECLARATION = os.path.join(ROOT, "ipc", "protocol", "host_frames.ipc")
PYTHON_OUT = os.path.join(ROOT, "python", "trellhost", "frames.py")
DOCS = os.path.join(ROOT, "docs", "host-api.md")
SOURCE = "ipc/protocol/host_frames.ipc"

WIDTHS = {"u16": 2, "u32": 4, "i32": 4, "i64": 8}
CPP_KINDS = {"u16": "kU16", "u32": "kU32", "i32": "kI32", "i64": "kI64", "text": "kText", "text-to-end": "kTextToEnd"}
CPP_TYPES = {"u16": "uint16_t", "u32": "uint32_t", "i32": "int32_t", "i64": "int64_t"}
PY_KINDS = {"u16": "U16", "u32": "U32", "i32": "I32", "i64": "I64", "text": "TEXT", "text-to-end": "TEXT_TO_END"}


class DeclarationError(Exception):
    pass


@dataclass
class FieldConcept:
    name: str      # readable: JSON lines, Python, trellctl's `wait`
    enum: str      # hostframe::Field::k<enum>
    sdk: str       # the SDK's member and parameter name
    type: str      # the SDK's type when not the wire kind's
    doc: str = ""  # the SDK member's comment: the declaration line's own
    aliases: tuple = ()  # former C++ names, kept for hosts built against them


@dataclass
class FrameField:
    concept: FieldConcept
    kind: str
    offset: int
    width: int
    py_default: str = ""


@dataclass
class Frame:
    type: int
    name: str
    cpp: str
    direction: str
    size: int
    struct: str = ""
    method: bool = False
    answers: int = 0
    pieces: tuple = ()  # (text field, more field) of a frame whose text may come in pieces
    sdk_fields: list = None
    fields: list = field(default_factory=list)
    header_members: list = field(default_factory=list)
    cpp_extras: list = field(default_factory=list)
    py_extras: list = field(default_factory=list)
    docs: list = field(default_factory=list)

    @property
    def to_host(self):
        return self.direction == "to-host"

    def sdk_members(self):
        """(member, concept or None for the header's connection id, frame field or None)."""
        members = [(name, None, None) for name in self.header_members]
        chosen = self.fields
        if self.sdk_fields is not None:
            chosen = [f for name in self.sdk_fields for f in self.fields if f.concept.name == name]
        return members + [(f.concept.sdk, f.concept, f) for f in chosen]


@dataclass
class Enum:
    name: str
    type: str       # the wire kind
    members: list   # (CamelName, value)


@dataclass
class Protocol:
    version: int
    capabilities: list
    concepts: dict
    frames: list
    enums: list
    socket: str


def snake(camel):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", camel).lower()


def parse(text):
    version, capabilities, concepts, frames, enums, socket = None, [], {}, [], [], ""
    frame = None

    def fail(number, message):
        raise DeclarationError("%s:%d: %s" % (SOURCE, number, message))

    for number, raw in enumerate(text.splitlines(), 1):
        verbatim = raw.lstrip().startswith(("cpp:", "py:", "doc:"))
        line = raw.rstrip() if verbatim else raw.split("#", 1)[0].rstrip()
        if not line.strip():
            continue
        indented = line[0] in " \t"
        words = line.split()
        if not indented:
            frame = None
            if words[0] == "socket":
                socket = words[1]
            elif words[0] == "protocol":
                version = int(words[1])
                capabilities = words[2:]
            elif words[0] == "enum":
                members = [(m.split("=")[0], int(m.split("=")[1])) for m in words[3:]]
                enums.append(Enum(words[1], words[2], members))
            elif words[0] == "field":
                options = dict(w.split("=", 1) for w in words[3:])
                if words[1] in concepts:
                    fail(number, "field %s declared twice" % words[1])
                doc = raw.split("#", 1)[1].strip() if "#" in raw else ""
                aliases = tuple(a for a in options.get("alias", "").split(",") if a)
                concepts[words[1]] = FieldConcept(words[1], words[2], options.get("sdk", words[1]), options.get("type", ""),
                                                  doc, aliases)
            elif words[0] == "frame":
                if len(words) < 6:
                    fail(number, "frame TYPE NAME Name DIRECTION SIZE ...")
                frame = Frame(int(words[1]), words[2], words[3], words[4], int(words[5]))
                if frame.direction not in ("to-program", "to-host"):
                    fail(number, "direction is to-program or to-host, not %s" % frame.direction)
                for option in words[6:]:
                    key, _, value = option.partition("=")
                    if key == "struct":
                        frame.struct = value
                    elif key == "method":
                        frame.method = True
                    elif key == "answers":
                        frame.answers = int(value)
                    elif key == "sdk":
                        frame.sdk_fields = value.split(",")
                    elif key == "pieces":
                        frame.pieces = tuple(value.split(","))
                    else:
                        fail(number, "unknown frame option %s" % option)
                frames.append(frame)
            else:
                fail(number, "unknown declaration %s" % words[0])
            continue
        if frame is None:
            fail(number, "an indented line belongs to a frame")
        stripped = line.strip()
        if stripped.startswith("cpp:"):
            frame.cpp_extras.append(stripped[4:].strip())
        elif stripped.startswith("py:"):
            frame.py_extras.append(stripped[3:].strip())
        elif stripped.startswith("doc:"):
            frame.docs.append(stripped[4:].strip())
        elif words[0] == "header":
            frame.header_members.append(words[1])
        elif words[0] == "same-as":
            source = next((f for f in frames if f.type == int(words[1])), None)
            if source is None:
                fail(number, "same-as names no frame declared before")
            frame.fields.extend(FrameField(f.concept, f.kind, f.offset, f.width) for f in source.fields)
        else:
            concept = concepts.get(words[0])
            if concept is None:
                fail(number, "field %s is not declared" % words[0])
            if words[1] not in CPP_KINDS:
                fail(number, "unknown kind %s" % words[1])
            match = re.fullmatch(r"@(\d+)(?::(\d+))?", words[2])
            if not match:
                fail(number, "expected @OFFSET or @OFFSET:WIDTH")
            offset = int(match.group(1))
            width = WIDTHS.get(words[1], int(match.group(2) or 0))
            options = dict(w.split("=", 1) for w in words[3:])
            frame.fields.append(FrameField(concept, words[1], offset, width, options.get("py-default", "")))
    if version is None:
        raise DeclarationError("%s: no protocol line" % SOURCE)
    if not re.fullmatch(r"[A-Za-z0-9_.-]+", socket):
        raise DeclarationError("%s: the socket's name is one word of letters, digits, _ . -" % SOURCE)
    protocol = Protocol(version, capabilities, concepts, frames, enums, socket)
    check(protocol)
    return protocol


def check(protocol):
    types = set()
    structs = {}
    for frame in protocol.frames:
        where = "frame %d" % frame.type
        if frame.type in types:
            raise DeclarationError("%s declared twice" % where)
        types.add(frame.type)
        end = 20
        for f in frame.fields:
            if f.offset < end:
                raise DeclarationError("%s: %s at %d overlaps what comes before" % (where, f.concept.name, f.offset))
            if f.kind == "text" and f.width == 0:
                raise DeclarationError("%s: text %s needs a width" % (where, f.concept.name))
            if f.kind == "text-to-end":
                if f.offset != frame.size or f is not frame.fields[-1]:
                    raise DeclarationError("%s: a text-to-end field ends the frame" % where)
            elif f.offset + f.width > frame.size:
                raise DeclarationError("%s: %s runs past the frame's %d bytes" % (where, f.concept.name, frame.size))
            end = f.offset + f.width
        if frame.size > 65536:
            raise DeclarationError("%s: larger than a frame can be" % where)
        if frame.answers:
            request = next((f for f in protocol.frames if f.type == frame.answers), None)
            if request is None or request.to_host or not frame.to_host:
                raise DeclarationError("%s: answers a notification, or a command not declared" % where)
            for f in (frame, request):
                if not any(x.concept.name == "request_id" for x in f.fields):
                    raise DeclarationError("frame %d: an answered pair is matched by request_id" % f.type)
        if frame.pieces:
            kinds = {f.concept.name: f.kind for f in frame.fields}
            if (len(frame.pieces) != 2 or kinds.get(frame.pieces[0]) != "text-to-end"
                    or kinds.get(frame.pieces[1]) not in WIDTHS):
                raise DeclarationError("%s: pieces= names its text-to-end field and a number field" % where)
        if frame.sdk_fields is not None:
            unknown = set(frame.sdk_fields) - {f.concept.name for f in frame.fields}
            if unknown:
                raise DeclarationError("%s: sdk= names %s, which the frame does not have" % (where, ", ".join(sorted(unknown))))
        if frame.to_host:
            name = frame.struct or frame.cpp
            shape = ([(m, c.name if c else None) for m, c, _ in frame.sdk_members()], frame.cpp_extras, frame.py_extras)
            if structs.setdefault(name, shape) != shape:
                raise DeclarationError("%s: struct %s has other members elsewhere" % (where, name))
    if len(protocol.capabilities) > 32:
        raise DeclarationError("110 has room for 32 capabilities")


HEADER = "Generated by tools/protogen/protogen.py from %s; edit that instead." % SOURCE


# --- C++ ------------------------------------------------------------------------------------------

def cpp_types(protocol):
    out = ["// " + HEADER, "#pragma once", "", "#include <cstdint>", "", "namespace hostframe {", ""]
    out.append("// The name hosts connect to: the socket of that name in the user's private runtime folder.")
    out.append('inline constexpr char kPipeName[] = "%s";' % protocol.socket)
    out.append("")
    out.append("// What the greeting (110) announces: the protocol's version, and a bit for each capability")
    out.append("// this program speaks beyond it.")
    out.append("inline constexpr uint32_t kProtocolVersion = %d;" % protocol.version)
    if protocol.capabilities:
        out.append("enum Capability : uint32_t {")
        for bit, name in enumerate(protocol.capabilities):
            out.append("  kCapability%s = 1u << %d," % (name, bit))
        out.append("};")
    out.append("inline constexpr uint32_t kCapabilities = %s;" % (
        " | ".join("kCapability%s" % n for n in protocol.capabilities) or "0"))
    out += ["", "enum FrameType : uint32_t {"]
    out += ["  k%s = %d," % (f.cpp, f.type) for f in protocol.frames]
    out += ["};", "", "enum class Field {", "  kSize, kMagic, kConnectionId, kType,"]
    out += ["  k%s," % c.enum for c in protocol.concepts.values()]
    for c in protocol.concepts.values():
        out += ["  k%s = k%s,  // its former name" % (alias, c.enum) for alias in c.aliases]
    out += ["};", "", "}  // namespace hostframe", ""]
    return "\n".join(out)


def cpp_table(protocol):
    out = ["// " + HEADER, "// The frame table, inside host_frame.cc's unnamed namespace.", ""]
    for frame in protocol.frames:
        if not frame.fields:
            continue
        out.append("constexpr FieldLayout k%sFields[] = {" % frame.cpp)
        for f in frame.fields:
            out.append("    {F::k%s, %d, %d, K::%s, \"%s\"}," % (f.concept.enum, f.offset,
                                                              0 if f.kind == "text-to-end" else f.width,
                                                              CPP_KINDS[f.kind], f.concept.name))
        out.append("};")
    out += ["", "constexpr FrameLayout kLayouts[] = {"]
    for frame in protocol.frames:
        direction = "Direction::kToHost" if frame.to_host else "Direction::kToProgram"
        fields = "k%sFields" % frame.cpp if frame.fields else "{}"
        pieces = ""
        if frame.pieces:
            text, more = (protocol.concepts[name].enum for name in frame.pieces)
            pieces = ", true, F::k%s, F::k%s" % (text, more)
        out.append("    {k%s, %s, \"%s\", %d, %s, %d%s}," % (frame.cpp, direction, frame.name.replace("-", " "),
                                                         frame.size, fields, frame.answers, pieces))
    out += ["};", ""]
    return "\n".join(out)


def notification_structs(protocol):
    """Each notification struct once: (name, the first frame of it, the types that share it)."""
    structs = {}
    for frame in protocol.frames:
        if frame.to_host:
            structs.setdefault(sdk_struct_name(frame), (frame, []))[1].append(frame.type)
    return [(name, frame, types) for name, (frame, types) in structs.items()]


def sdk_type(concept, kind):
    if concept.type:
        return concept.type
    return "std::string" if kind.startswith("text") else CPP_TYPES[kind]


def sdk_struct_name(frame):
    return frame.struct or frame.cpp


def sdk_notifications(protocol):
    out = ["// " + HEADER, "// The protocol's value sets, and the notifications, one struct each (frames that share a",
           "// struct say so).", "#pragma once", "", "#include <cstdint>", "#include <string>", "", "namespace trell {", ""]
    out += ["// The socket hosts connect to, in the user's private runtime folder.",
            'inline constexpr char kDefaultPipeName[] = "%s";' % protocol.socket, ""]
    for enum in protocol.enums:
        out.append("enum class %s : %s {" % (enum.name, CPP_TYPES[enum.type]))
        out += ["  k%s = %d," % member for member in enum.members]
        out += ["};", ""]
    for name, frame, types in notification_structs(protocol):
        out.append("// %s" % " and ".join(str(t) for t in types))
        out.append("struct %s {" % name)
        for member, concept, f in frame.sdk_members():
            if concept is None:
                out.append("  uint32_t %s = 0;" % member)
                continue
            cpp = sdk_type(concept, f.kind)
            enum = any(e.name == cpp for e in protocol.enums)
            default = "" if cpp == "std::string" else " = false" if cpp == "bool" else "{}" if enum else " = 0"
            out.append("  %s %s%s;%s" % (cpp, member, default, "  // " + concept.doc if concept.doc else ""))
        for extra in frame.cpp_extras:
            out.append("  " + extra)
        out += ["};", ""]
    out += ["}  // namespace trell", ""]
    return "\n".join(out)


def sdk_parameter(f):
    cpp = sdk_type(f.concept, f.kind)
    return ("std::string_view" if cpp == "std::string" else cpp) + " " + f.concept.sdk


def sdk_commands_decl(protocol):
    out = ["// " + HEADER, "// Inside class Host: the commands whose method takes the frame's fields in order."]
    for frame in protocol.frames:
        if frame.method:
            out.append("bool %s(%s);  // %d" % (frame.cpp, ", ".join(sdk_parameter(f) for f in frame.fields), frame.type))
            answer = answer_of(protocol, frame)
            if answer:
                out.append("void %s(%s, std::function<void(const Answer<%s>&)> on_answer," % (
                    frame.cpp, ", ".join(sdk_parameter(f) for f in frame.fields), sdk_struct_name(answer)))
                out.append("    std::chrono::milliseconds timeout = kDefaultAnswerTimeout);  // %d, answered by %d" % (
                    frame.type, answer.type))
    return "\n".join(out) + "\n"


def answer_of(protocol, frame):
    return next((f for f in protocol.frames if f.answers == frame.type), None)


def callback_member(frame):
    return snake(frame.cpp)


def sdk_callbacks_decl(protocol):
    out = ["// " + HEADER, "// Inside class Host: one callback per notification."]
    for frame in protocol.frames:
        if frame.to_host:
            out.append("void On%s(std::function<void(const %s&)> callback);  // %d" % (
                frame.cpp, sdk_struct_name(frame), frame.type))
    return "\n".join(out) + "\n"


def sdk_private(protocol):
    """What sdk/host.cc reads notifications and builds field-taking commands with, inside namespace trell."""
    out = ["// " + HEADER, "// Included by the SDK's host.cc inside namespace trell.", "",
           "namespace {", "", "// The typed callbacks, one per notification.", "struct NotificationCallbacks {"]
    for frame in protocol.frames:
        if frame.to_host:
            out.append("  std::function<void(const %s&)> %s;" % (sdk_struct_name(frame), callback_member(frame)))
    out += ["};", ""]
    for name, frame, _ in notification_structs(protocol):
        out.append("// `joined`: the pieces' text, when the frame came in pieces and they were joined.")
        out.append("[[maybe_unused]] %s Read%s(const hostframe::FrameReader& f,\n    [[maybe_unused]] const std::string* joined = nullptr) {" % (
            name, name))
        out.append("  %s value;" % name)
        for member, concept, f in frame.sdk_members():
            if concept is None:
                out.append("  value.%s = f.connection_id();" % member)
            elif frame.pieces and concept.name == frame.pieces[0]:
                out.append("  value.%s = joined ? *joined : f.GetText(Field::k%s);" % (member, concept.enum))
            elif frame.pieces and concept.name == frame.pieces[1]:
                out.append("  value.%s = !joined && f.Get(Field::k%s) != 0;" % (member, concept.enum))
            elif f.kind.startswith("text"):
                out.append("  value.%s = f.GetText(Field::k%s);" % (member, concept.enum))
            elif sdk_type(concept, f.kind) == "bool":
                out.append("  value.%s = f.Get(Field::k%s) != 0;" % (member, concept.enum))
            else:
                out.append("  value.%s = static_cast<%s>(f.Get(Field::k%s));" % (
                    member, sdk_type(concept, f.kind), concept.enum))
        out += ["  return value;", "}", ""]
    out += ["// Calls the typed callback of the frame's type, if one is set; `take` copies it out under the",
            "// host's lock.",
            "// `joined`: the whole text of a notification that came in pieces.",
            "template <typename Take>",
            "void DispatchTyped(const hostframe::FrameReader& f, Take&& take,",
            "                   [[maybe_unused]] const std::string* joined = nullptr) {",
            "  switch (f.type()) {"]
    for frame in protocol.frames:
        if frame.to_host:
            out += ["    case hostframe::k%s:" % frame.cpp,
                    "      if (auto callback = take(&NotificationCallbacks::%s)) callback(Read%s(f, joined));" % (
                        callback_member(frame), sdk_struct_name(frame)),
                    "      return;"]
    out += ["  }", "}", ""]
    for frame in protocol.frames:
        if not frame.method:
            continue
        out.append("// The frame of a %s command, as the field-taking method sends it." % frame.cpp)
        out.append("[[maybe_unused]] hostframe::FrameWriter Make%sFrame(%s) {" % (
            frame.cpp, ", ".join(sdk_parameter(f) for f in frame.fields)))
        out.append("  hostframe::FrameWriter f(hostframe::k%s);" % frame.cpp)
        for f in frame.fields:
            cpp = sdk_type(f.concept, f.kind)
            if cpp == "std::string":
                out.append("  f.SetText(Field::k%s, %s);" % (f.concept.enum, f.concept.sdk))
            elif cpp == "bool":
                out.append("  f.Set(Field::k%s, %s ? 1 : 0);" % (f.concept.enum, f.concept.sdk))
            else:
                out.append("  f.Set(Field::k%s, static_cast<int64_t>(%s));" % (f.concept.enum, f.concept.sdk))
        out += ["  return f;", "}", ""]
    out += ["}  // namespace", ""]
    return "\n".join(out)


def sdk_methods(protocol):
    """The Host methods the declaration makes, for the end of sdk/host.cc (Host::Impl complete)."""
    out = ["// " + HEADER, "// Included at the end of the SDK's host.cc, inside namespace trell.", ""]
    for frame in protocol.frames:
        if frame.to_host:
            out += ["void Host::On%s(std::function<void(const %s&)> callback) {" % (frame.cpp, sdk_struct_name(frame)),
                    "  impl_->SetTyped(&NotificationCallbacks::%s, std::move(callback));" % callback_member(frame),
                    "}", ""]
        elif frame.method:
            params = ", ".join(sdk_parameter(f) for f in frame.fields)
            args = ", ".join(f.concept.sdk for f in frame.fields)
            out += ["bool Host::%s(%s) { return impl_->Send(Make%sFrame(%s).bytes()); }" % (
                frame.cpp, params, frame.cpp, args), ""]
            answer = answer_of(protocol, frame)
            if answer:
                out.append("void Host::%s(%s, std::function<void(const Answer<%s>&)> on_answer," % (
                    frame.cpp, params, sdk_struct_name(answer)))
                out.append("    std::chrono::milliseconds timeout) {")
                out += ["  impl_->Ask(Make%sFrame(%s), timeout, AnswerAs<%s>(std::move(on_answer), Read%s));" % (
                    frame.cpp, args, sdk_struct_name(answer), sdk_struct_name(answer)), "}", ""]
    return "\n".join(out)


def write_if_changed(path, text):
    try:
        with open(path) as existing:
            if existing.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def generate_cpp(protocol, directory):
    files = {
        "zkcipc/host_frame_types.h": cpp_types(protocol),
        "zkcipc/host_frame_table.inc": cpp_table(protocol),
        "trell/host_frames.h": sdk_notifications(protocol),
        "trell/host_commands.inc": sdk_commands_decl(protocol),
        "trell/host_callbacks.inc": sdk_callbacks_decl(protocol),
        "sdk/host_notifications.inc": sdk_private(protocol),
        "sdk/host_methods.inc": sdk_methods(protocol),
    }
    for name, text in files.items():
        write_if_changed(os.path.join(directory, name), text)


# --- Python ---------------------------------------------------------------------------------------

def py_value(member, concept, f):
    if concept is None:
        return 'n["connection"]'
    if sdk_type(concept, f.kind) == "bool":
        return 'bool(n["%s"])' % concept.name
    return 'n["%s"]' % concept.name


def python_module(protocol):
    out = ['"""The host frames as the module speaks them: the table, the value sets, the typed',
           'notifications, and the commands that take their fields in order.', "", HEADER + '"""', "",
           "import enum", "from dataclasses import dataclass", "",
           "U16, U32, I32, I64, TEXT, TEXT_TO_END = \"u16\", \"u32\", \"i32\", \"i64\", \"text\", \"text_to_end\"",
           "TO_PROGRAM, TO_HOST = \"to_program\", \"to_host\"", "",
           "# The socket hosts connect to, in the user's private runtime folder.",
           'PIPE_NAME = "%s"' % protocol.socket, "",
           "# What the greeting (110) announces.",
           "PROTOCOL_VERSION = %d" % protocol.version]
    for bit, name in enumerate(protocol.capabilities):
        out.append("CAPABILITY_%s = 1 << %d" % (snake(name).upper(), bit))
    out.append("CAPABILITIES = %s" % (" | ".join("CAPABILITY_%s" % snake(n).upper()
                                                for n in protocol.capabilities) or "0"))
    for enum in protocol.enums:
        out += ["", "", "class %s(enum.IntEnum):" % enum.name]
        out += ["    %s = %d" % (snake(name).upper(), value) for name, value in enum.members]
    out += ["", "", "# type: (name, direction, fixed size, fields as (name, offset, width, kind))", "LAYOUTS = {"]
    for frame in protocol.frames:
        direction = "TO_HOST" if frame.to_host else "TO_PROGRAM"
        fields = ", ".join('("%s", %d, %d, %s)' % (f.concept.name, f.offset, 0 if f.kind == "text-to-end" else f.width,
                                                    PY_KINDS[f.kind]) for f in frame.fields)
        out.append('    %d: ("%s", %s, %d, [%s]),' % (frame.type, frame.name, direction, frame.size, fields))
    out += ["}", "", "# answer type: the command type it answers, matched by request_id", "ANSWERS = {"]
    out += ["    %d: %d," % (f.type, f.answers) for f in protocol.frames if f.answers]
    out += ["}", "", "# frame type: (text field, more field) of a frame whose text may come in pieces, joined", "PIECES = {"]
    out += ['    %d: ("%s", "%s"),' % ((f.type,) + f.pieces) for f in protocol.frames if f.pieces]
    out += ["}", ""]
    for name, frame, _ in notification_structs(protocol):
        out += ["", "@dataclass", "class %s:" % name]
        for member, concept, f in frame.sdk_members():
            py = "int" if concept is None else {"bool": "bool", "std::string": "str"}.get(sdk_type(concept, f.kind), "int")
            out.append("    %s: %s = %s" % (member, py, {"bool": "False", "str": '""'}.get(py, "0")))
        for extra in frame.py_extras:
            out += ["", "    " + extra]
        out.append("")
    out += ["", "# notification type: (callback, typed value from the decoded notification)", "TYPED = {"]
    for frame in protocol.frames:
        if frame.to_host:
            args = ", ".join(py_value(*m) for m in frame.sdk_members())
            out.append('    %d: ("on_%s", lambda n: %s(%s)),' % (frame.type, snake(frame.cpp), sdk_struct_name(frame), args))
    out += ["}", "", "", "class Callbacks:",
            '    """One setter per notification; the host supplies _set_callback."""']
    for frame in protocol.frames:
        if frame.to_host:
            name = "on_" + snake(frame.cpp)
            out += ["", "    def %s(self, callback):" % name, '        self._set_callback("%s", callback)' % name]
    out += ["", "", "class Commands:",
            '    """The commands that take their fields in order; the host supplies send_frame and _encode."""']
    for frame in protocol.frames:
        if not frame.method:
            continue
        params = ", ".join(f.concept.sdk + ("=" + f.py_default if f.py_default else "") for f in frame.fields)
        values = ", ".join("%s=%s" % (f.concept.name, "int(%s)" % f.concept.sdk if not f.kind.startswith("text")
                                      else f.concept.sdk) for f in frame.fields)
        if answer_of(protocol, frame):
            # With on_answer: the answer paired to this command, as the host's _ask pairs it.
            out += ["", "    def %s(self, %s, on_answer=None, timeout=None):" % (snake(frame.cpp), params),
                    "        return self._ask(on_answer, timeout, %d, %s)" % (frame.type, values)]
        else:
            out += ["", "    def %s(self, %s):" % (snake(frame.cpp), params),
                    "        return self.send_frame(self._encode(%d, %s))" % (frame.type, values)]
    out.append("")
    return "\n".join(out)


# --- Reference ------------------------------------------------------------------------------------

def docs_blocks(protocol):
    blocks = {}
    rows = ["| type | name | direction | size | fields (offset:width kind) |", "|---|---|---|---|---|"]
    for frame in protocol.frames:
        fields = ", ".join("`%s` %d%s %s" % (f.concept.name, f.offset, "" if f.kind == "text-to-end" else ":%d" % f.width,
                                             f.kind) for f in frame.fields)
        if frame.header_members:
            fields = "(the header's connection id)" + (", " + fields if fields else "")
        answers = "; answers %d" % frame.answers if frame.answers else ""
        rows.append("| %d | `%s` | %s | %d | %s%s |" % (frame.type, frame.name,
                                                        "to host" if frame.to_host else "to program",
                                                        frame.size, fields or "—", answers))
    blocks["frames"] = rows
    rows = ["| callback | argument | frame |", "|---|---|---|"]
    for frame in protocol.frames:
        if frame.to_host:
            members = ", ".join(m for m, _, _ in frame.sdk_members())
            extras = "".join(", `%s()`" % re.search(r"(\w+)\(", e).group(1) for e in frame.cpp_extras)
            notes = "".join(" (%s)" % d for d in frame.docs)
            rows.append("| `On%s` | `%s{%s}`%s%s | %d |" % (frame.cpp, sdk_struct_name(frame), members, extras, notes,
                                                            frame.type))
    blocks["notifications"] = rows
    names = ", ".join("`%s` %d" % (f.name, f.type) for f in protocol.frames if f.to_host)
    fields = ", ".join("`%s`" % c.name for c in protocol.concepts.values())
    blocks["names"] = ["Notifications: %s." % names, "", "Fields: %s." % fields]
    return blocks


def replace_blocks(text, blocks):
    for name, lines in blocks.items():
        begin, end = "<!-- generated: %s -->" % name, "<!-- end: %s -->" % name
        pattern = re.compile(re.escape(begin) + r"\n.*?" + re.escape(end), re.S)
        if not pattern.search(text):
            raise DeclarationError("docs/host-api.md has no block %s ... %s" % (begin, end))
        text = pattern.sub(lambda _: begin + "\n" + "\n".join(lines) + "\n" + end, text)
    return text


def expected_sources(protocol):
    with open(DOCS) as docs:
        return {PYTHON_OUT: python_module(protocol), DOCS: replace_blocks(docs.read(), docs_blocks(protocol))}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--declaration", default=DECLARATION)
    parser.add_argument("--cpp", metavar="DIR")
    parser.add_argument("--write", action="store_true")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    try:
        with open(args.declaration) as source:
            protocol = parse(source.read())
        if args.cpp:
            generate_cpp(protocol, args.cpp)
        if args.write or args.check:
            stale = 0
            for path, text in expected_sources(protocol).items():
                with open(path) as existing:
                    current = existing.read()
                if current == text:
                    continue
                if args.write:
                    write_if_changed(path, text)
                    continue
                stale += 1
                rel = os.path.relpath(path, ROOT)
                sys.stdout.writelines(difflib.unified_diff(current.splitlines(True), text.splitlines(True),
                                                           rel + " (as it is)", rel + " (as declared)"))
            if stale:
                print("%d file(s) differ from %s: run tools/protogen/protogen.py --write" % (stale, SOURCE))
                return 1
    except DeclarationError as error:
        print("protogen: %s" % error, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
