#!/usr/bin/python3
"""Generates the protocol records, field tables and named codec operations.

Input: a descriptor set made by protoc from proto/schema/*.proto (with --include_imports).
Output, into OUT/proto/: records.h (the record types, standard headers only), schema.h (table
accessors), schema.cpp (the tables), codec.h and codec.cpp (the named operations of the
messages listed in proto/named_codec.txt).
"""

import argparse
import os
import re
import struct
import sys

from google.protobuf import descriptor_pb2

PACKAGE = "vantrel.proto"

# Custom option numbers of options.proto.
OPT_STEM = 50001
OPT_CONTEXT_MESSAGE = 50002
OPT_CONTEXT_FIELD = 50011
OPT_VALUE_NAME = 50021
# The settings metadata (vantrel.meta.FieldMetadata); this generator reads only its limits.
OPT_FIELD_METADATA = 51001
META_MIN_VALUE = 4
META_MAX_VALUE = 5

# Enumerator names that system headers define as object-like macros.
MACRO_NAMES = {
    "NULL", "TRUE", "FALSE", "EOF", "ERROR", "DEBUG", "NDEBUG", "DOMAIN", "OVERFLOW", "UNDERFLOW",
    "SING", "TLOSS", "PLOSS", "NAN", "INFINITY", "HUGE_VAL", "EDOM", "ERANGE", "BUFSIZ", "CHAR_BIT",
    "INT_MAX", "INT_MIN", "UINT_MAX", "PATH_MAX", "NAME_MAX", "PAGE_SIZE", "MB_LEN_MAX", "CLOCKS_PER_SEC",
    "EXIT_SUCCESS", "EXIT_FAILURE", "RAND_MAX", "SEEK_SET", "SEEK_CUR", "SEEK_END", "BIG_ENDIAN",
    "LITTLE_ENDIAN", "BYTE_ORDER", "PDP_ENDIAN", "ECHO", "TAB0", "TAB1", "TAB2", "TAB3", "CR0", "CR1",
    "CR2", "CR3", "NL0", "NL1", "BS0", "BS1", "FF0", "FF1", "VT0", "VT1", "B0", "EXTA", "EXTB",
    "CS5", "CS6", "CS7", "CS8", "PARENB", "PARODD", "HUPCL", "CLOCAL", "CREAD", "CSTOPB", "ICANON",
    "ISIG", "IEXTEN", "TOSTOP", "NOFLSH", "FLUSHO", "PENDIN", "XCASE", "OPOST", "ONLCR", "OCRNL",
    "ONOCR", "ONLRET", "OFILL", "OFDEL", "IGNBRK", "BRKINT", "IGNPAR", "PARMRK", "INPCK", "ISTRIP",
    "INLCR", "IGNCR", "ICRNL", "IUCLC", "IXON", "IXANY", "IXOFF", "IMAXBEL", "IUTF8", "CRTSCTS",
    "SIGINT", "SIGTERM", "SIGHUP", "SIGKILL", "SIGSEGV", "SIGABRT", "SIGALRM", "SIGPIPE", "SIGUSR1",
    "SIGUSR2", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGBUS", "SIGFPE", "SIGILL", "SIGTRAP", "SIGSYS",
    "SIGIO", "SIGPOLL", "SIGPWR", "SIGWINCH", "SIGURG", "SIGQUIT", "SIGTSTP", "SIGTTIN", "SIGTTOU",
    "SIGPROF", "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGSTKFLT", "EINTR", "EAGAIN", "EINVAL", "ENOENT",
    "ENOMEM", "EACCES", "EEXIST", "EBUSY", "EIO", "EPERM", "ETIMEDOUT", "MAP_SHARED", "MAP_PRIVATE",
    "PROT_READ", "PROT_WRITE", "O_RDONLY", "O_WRONLY", "O_RDWR", "O_CREAT", "O_APPEND", "O_TRUNC",
    "LOG_INFO", "LOG_DEBUG", "LOG_ERR", "LOG_WARNING", "LOG_NOTICE", "LOG_ALERT", "LOG_CRIT",
    "LOG_EMERG", "major", "minor", "unix", "linux", "i386",
}

CPP_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case",
    "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval",
    "constexpr", "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype",
    "default", "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern",
    "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace",
    "new", "noexcept", "not", "not_eq", "nullptr", "operator", "or", "or_eq", "private", "protected",
    "public", "register", "reinterpret_cast", "requires", "return", "short", "signed", "sizeof",
    "static", "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual",
    "void", "volatile", "wchar_t", "while", "xor", "xor_eq", "major", "minor", "unix", "linux",
}

FDP = descriptor_pb2.FieldDescriptorProto
FIELD_TYPES = {
    FDP.TYPE_DOUBLE: ("Double", "double", "0.0"),
    FDP.TYPE_FLOAT: ("Float", "float", "0.0f"),
    FDP.TYPE_INT64: ("Int64", "std::int64_t", "0"),
    FDP.TYPE_UINT64: ("Uint64", "std::uint64_t", "0"),
    FDP.TYPE_INT32: ("Int32", "std::int32_t", "0"),
    FDP.TYPE_FIXED64: ("Fixed64", "std::uint64_t", "0"),
    FDP.TYPE_FIXED32: ("Fixed32", "std::uint32_t", "0"),
    FDP.TYPE_BOOL: ("Bool", "bool", "false"),
    FDP.TYPE_STRING: ("String", "std::string", None),
    FDP.TYPE_BYTES: ("Bytes", "Bytes", None),
    FDP.TYPE_MESSAGE: ("Message", None, None),
    FDP.TYPE_UINT32: ("Uint32", "std::uint32_t", "0"),
    FDP.TYPE_ENUM: ("Enum", "std::int32_t", "0"),
    FDP.TYPE_SFIXED32: ("Sfixed32", "std::int32_t", "0"),
    FDP.TYPE_SFIXED64: ("Sfixed64", "std::int64_t", "0"),
    FDP.TYPE_SINT32: ("Sint32", "std::int32_t", "0"),
    FDP.TYPE_SINT64: ("Sint64", "std::int64_t", "0"),
}
# Field numbers below this get a by-number index in the tables; a message using a larger one is
# searched.
DENSE_NUMBER_LIMIT = 4096

NUMERIC = {"Double", "Float", "Int64", "Uint64", "Int32", "Fixed64", "Fixed32", "Bool", "Uint32", "Enum",
           "Sfixed32", "Sfixed64", "Sint32", "Sint64"}


class SchemaError(Exception):
    pass


# --- names ---

def split_words(name):
    """Cuts a name into words: at non-alphanumerics, after a lower-case letter (or a digit that
    follows one) before a capital, and before the last capital of a run that a lower-case letter
    follows."""
    words = []
    for part in re.split(r"[^0-9A-Za-z]", name):
        init = 0
        mode = None  # None: at a boundary; "lower" or "upper" otherwise
        for i, c in enumerate(part):
            if i + 1 < len(part):
                nxt = part[i + 1]
                next_mode = "lower" if c.islower() else "upper" if c.isupper() else mode
                if next_mode == "lower" and nxt.isupper():
                    words.append(part[init:i + 1])
                    init = i + 1
                    mode = None
                elif mode == "upper" and c.isupper() and nxt.islower():
                    words.append(part[init:i])
                    init = i
                    mode = None
                else:
                    mode = next_mode
            else:
                words.append(part[init:])
    return [w for w in words if w]


def snake(name):
    return "_".join(w.lower() for w in split_words(name))


def upper_camel(name):
    return "".join(w[:1].upper() + w[1:].lower() for w in split_words(name))


def cpp_ident(name):
    return name + "_" if name in CPP_KEYWORDS else name


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def wire_fields(data, what):
    """The fields of an encoded message: (number, wire type, value), the value an int for a
    varint and the bytes otherwise."""
    i = 0

    def varint():
        nonlocal i
        shift = 0
        v = 0
        while True:
            b = data[i]
            i += 1
            v |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return v

    while i < len(data):
        key = varint()
        number, wt = key >> 3, key & 7
        if wt == 0:
            yield number, wt, varint()
            continue
        if wt == 1:
            n = 8
        elif wt == 5:
            n = 4
        elif wt == 2:
            n = varint()
        else:
            raise SchemaError(f"unexpected {what} encoding")
        yield number, wt, data[i:i + n]
        i += n


def option_fields(options):
    """The length-delimited fields of an options message the descriptor classes don't know (our
    custom options): {number: bytes}. They are read back from the message's bytes."""
    return {number: value for number, wt, value in wire_fields(options.SerializeToString(), "option")
            if wt == 2}


def metadata_limits(options):
    """(min, max) from a field's settings metadata, each None where the schema sets none."""
    raw = option_fields(options).get(OPT_FIELD_METADATA) or b""
    found = {number: struct.unpack("<d", value)[0]
             for number, wt, value in wire_fields(raw, "field metadata") if wt == 1}
    return found.get(META_MIN_VALUE), found.get(META_MAX_VALUE)


def custom_options(options):
    """Our text options: {number: text}."""
    return {number: raw.decode("utf-8") for number, raw in option_fields(options).items()
            if number in (OPT_STEM, OPT_CONTEXT_MESSAGE, OPT_CONTEXT_FIELD, OPT_VALUE_NAME)}


# --- model ---

class Enum:
    def __init__(self, path, proto, source):
        self.path = path
        self.cpp = path.replace(".", "_")
        self.source = source
        self.values = []  # (cpp name, schema name, number) in declaration order
        for v in proto.value:
            name = custom_options(v.options).get(OPT_VALUE_NAME, v.name)
            cpp = name + "_" if name in MACRO_NAMES else name
            self.values.append((cpp, name, v.number))
        cpp_names = [v[0] for v in self.values]
        if len(set(cpp_names)) != len(cpp_names):
            raise SchemaError(f"{source}: enum {path} has two values named alike")


class Field:
    pass


class Oneof:
    def __init__(self, name):
        self.name = name
        self.context = snake(name)
        self.members = []


class Message:
    def __init__(self, path, proto, source):
        self.path = path
        self.cpp = path.replace(".", "_")
        self.short = path.split(".")[-1]
        self.proto = proto
        self.source = source
        opts = custom_options(proto.options)
        self.stem = opts.get(OPT_STEM, snake(self.short.replace("LoRa", "Lora")))
        self.context = opts.get(OPT_CONTEXT_MESSAGE, upper_camel(self.short))
        self.nested_enums = []
        self.nested_messages = []
        self.fields = []
        self.oneofs = []


def type_path(type_name):
    prefix = "." + PACKAGE + "."
    if not type_name.startswith(prefix):
        raise SchemaError(f"type {type_name} is outside package {PACKAGE}")
    return type_name[len(prefix):]


def load(descriptor_set_path):
    fds = descriptor_pb2.FileDescriptorSet()
    with open(descriptor_set_path, "rb") as fh:
        fds.ParseFromString(fh.read())
    messages, enums = {}, {}

    def walk_enum(proto, prefix, source, parent):
        path = prefix + proto.name
        enums[path] = Enum(path, proto, source)
        if parent is not None:
            parent.nested_enums.append(enums[path])

    def walk_message(proto, prefix, source, parent):
        path = prefix + proto.name
        m = Message(path, proto, source)
        messages[path] = m
        if parent is not None:
            parent.nested_messages.append(m)
        for e in proto.enum_type:
            walk_enum(e, path + ".", source, m)
        for n in proto.nested_type:
            if n.options.map_entry:
                raise SchemaError(f"{source}: map fields are not supported ({path})")
            walk_message(n, path + ".", source, m)

    for f in fds.file:
        if f.package != PACKAGE:
            continue
        if f.syntax != "proto3":
            raise SchemaError(f"{f.name}: syntax must be proto3")
        for e in f.enum_type:
            walk_enum(e, "", f.name, None)
        for m in f.message_type:
            walk_message(m, "", f.name, None)

    for m in messages.values():
        real_oneofs = {}
        for i, o in enumerate(m.proto.oneof_decl):
            members = [f for f in m.proto.field if f.HasField("oneof_index") and f.oneof_index == i]
            if members and not all(f.proto3_optional for f in members):
                real_oneofs[i] = Oneof(o.name)
                m.oneofs.append(real_oneofs[i])
        for decl, fp in enumerate(m.proto.field):
            kind, cpp_type, default = FIELD_TYPES[fp.type]
            f = Field()
            f.name = fp.name
            f.cpp = cpp_ident(fp.name)
            f.number = fp.number
            f.kind = kind
            f.decl = decl
            f.json_name = fp.json_name or fp.name
            f.message = messages[type_path(fp.type_name)] if kind == "Message" else None
            f.enum = enums[type_path(fp.type_name)] if kind == "Enum" else None
            f.cpp_type = f.message.cpp if f.message else cpp_type
            f.default = default
            f.oneof = None
            opts = custom_options(fp.options)
            if fp.label == FDP.LABEL_REPEATED:
                f.presence = "Repeated"
            elif fp.proto3_optional:
                f.presence = "Optional"
            elif fp.HasField("oneof_index"):
                f.presence = "Oneof"
                f.oneof = real_oneofs[fp.oneof_index]
                f.oneof.members.append(f)
                if OPT_CONTEXT_FIELD in opts:
                    f.oneof.context = opts[OPT_CONTEXT_FIELD]
            elif kind == "Message":
                f.presence = "Message"
            else:
                f.presence = "Implicit"
            f.packed = (f.presence == "Repeated" and kind in NUMERIC and
                        not (fp.options.HasField("packed") and not fp.options.packed))
            f.context = opts.get(OPT_CONTEXT_FIELD, "r#type" if fp.name == "type" else snake(fp.name))
            f.limits = metadata_limits(fp.options)
            m.fields.append(f)
        for f in m.fields:
            if f.oneof is not None:
                f.context = f.oneof.context
        numbers = [f.number for f in m.fields]
        if len(set(numbers)) != len(numbers):
            raise SchemaError(f"{m.source}: {m.path} uses a field number twice")

    stems = {}
    for m in messages.values():
        if m.stem in stems:
            raise SchemaError(f"{m.source}: messages {stems[m.stem].path} and {m.path} both get the "
                              f"function stem '{m.stem}'; set option (stem) on one of them")
        stems[m.stem] = m
    return messages, enums


def definition_order(messages):
    order, state = [], {}

    def visit(m, chain):
        if state.get(m.path) == "done":
            return
        if state.get(m.path) == "busy":
            raise SchemaError("messages contain each other: " + " -> ".join(chain + [m.path]))
        state[m.path] = "busy"
        for f in m.fields:
            if f.message is not None:
                visit(f.message, chain + [m.path])
        state[m.path] = "done"
        order.append(m)

    for m in sorted(messages.values(), key=lambda m: m.path):
        visit(m, [])
    return order


# --- output ---

HEADER = "// Generated by proto/gen/generate.py from proto/schema/*.proto. Do not edit.\n"


def member_type(f):
    if f.presence == "Repeated":
        return f"std::vector<{f.cpp_type}>"
    if f.presence in ("Optional", "Message"):
        return f"std::optional<{f.cpp_type}>"
    return f.cpp_type


def variant_type(o):
    return "std::variant<std::monostate, " + ", ".join(f.cpp_type for f in o.members) + ">"


def write_records(messages, enums, order):
    out = [HEADER, "#pragma once\n\n#include <cstddef>\n#include <cstdint>\n#include <optional>\n"
           "#include <string>\n#include <variant>\n#include <vector>\n\nnamespace vantrel::proto {\n\n"
           "using Bytes = std::vector<std::uint8_t>;\n\n"]
    for e in sorted(enums.values(), key=lambda e: e.path):
        out.append(f"// {e.path}\nenum class {e.cpp} : std::int32_t {{\n")
        for cpp, _name, number in e.values:
            out.append(f"    {cpp} = {number},\n")
        out.append("};\n\n")
    for m in sorted(messages.values(), key=lambda m: m.path):
        out.append(f"struct {m.cpp};\n")
    out.append("\n")
    for m in order:
        out.append(f"// {m.path}\nstruct {m.cpp} {{\n")
        for e in m.nested_enums:
            out.append(f"    using {e.path.split('.')[-1]} = {e.cpp};\n")
        for n in m.nested_messages:
            out.append(f"    using {n.short} = {n.cpp};\n")
        for o in m.oneofs:
            for i, f in enumerate(o.members, 1):
                out.append(f"    static constexpr std::size_t {f.cpp} = {i};\n")
        done = set()
        for f in m.fields:
            if f.oneof is not None:
                if id(f.oneof) in done:
                    continue
                done.add(id(f.oneof))
                out.append(f"    {variant_type(f.oneof)} {cpp_ident(f.oneof.name)};\n")
            elif f.presence == "Implicit" and f.default is not None:
                out.append(f"    {member_type(f)} {f.cpp} = {f.default};\n")
            else:
                out.append(f"    {member_type(f)} {f.cpp};\n")
        out.append(f"\n    bool operator==(const {m.cpp}&) const = default;\n}};\n\n")
    out.append("}  // namespace vantrel::proto\n")
    return "".join(out)


def write_schema_h(messages, enums):
    out = [HEADER, '#pragma once\n\n#include "proto/records.h"\n#include "proto/tables.h"\n\n'
           "namespace vantrel::proto {\n\n"]
    for m in sorted(messages.values(), key=lambda m: m.path):
        out.append(f"template <>\nconst MessageInfo& info_of<{m.cpp}>();\n")
    for e in sorted(enums.values(), key=lambda e: e.path):
        out.append(f"template <>\nconst EnumInfo& enum_info_of<{e.cpp}>();\n")
    out.append("\n}  // namespace vantrel::proto\n")
    return "".join(out)


WIRE_OF = {"Double": 1, "Fixed64": 1, "Sfixed64": 1, "Float": 5, "Fixed32": 5, "Sfixed32": 5,
           "String": 2, "Bytes": 2, "Message": 2}


def varint_size(v):
    n = 1
    while v >= 0x80:
        v >>= 7
        n += 1
    return n


def write_order(m):
    """The fields as the wire writer meets them: ascending number, a oneof once at its
    lowest-numbered member's place."""
    out = []
    for f in sorted(m.fields, key=lambda f: f.number):
        if f.oneof is None:
            out.append(("field", f))
        elif f.number == min(g.number for g in f.oneof.members):
            out.append(("oneof", f.oneof))
    return out


# The most bytes a numeric value takes on the wire (a negative int32 or enum is sign-extended).
VALUE_MAX = {"Double": 8, "Fixed64": 8, "Sfixed64": 8, "Float": 4, "Fixed32": 4, "Sfixed32": 4,
             "Bool": 1, "Uint32": 5, "Sint32": 5, "Int32": 10, "Enum": 10, "Int64": 10, "Uint64": 10,
             "Sint64": 10}


def writer_code(messages):
    """Generated writers for every message: measure_T, the body's length (for encoded_len), and
    write_T, which writes the body in one pass into a growing sink, each nested length written
    after its body (codec_fast.h, put_nested). Before each run of numeric fields the writer makes
    room for the most they can take, so the fields themselves write without a check."""
    out = ["// Writers: measure_T gives the body's length, write_T writes the body in one pass.\n"]
    for m in sorted(messages.values(), key=lambda m: m.path):
        out.append(f"std::size_t measure_{m.cpp}(const void* r);\n"
                   f"std::uint8_t* write_{m.cpp}(const void* r, WriteSink& s, std::uint8_t* p);\n")
    out.append("\n")

    def one_size(f, v, always):
        key = varint_size(f.number << 3)
        if f.kind == "Message":
            return f"n += fast::nested_size(measure_{f.message.cpp}, &{v}, {key});"
        if f.kind in ("String", "Bytes"):
            body = f"n += fast::text_size({v}, {key});"
            return body if always else f"if (!{v}.empty()) {body}"
        body = f"n += {key} + fast::value_size<FieldType::{f.kind}>({v});"
        return body if always else f"if ({v} != decltype({v}){{}}) {body}"

    def one_write(f, v, always):
        tag = (f.number << 3) | WIRE_OF.get(f.kind, 0)
        if f.kind == "Message":
            return f"p = fast::put_nested(write_{f.message.cpp}, &{v}, {tag}, s, p);"
        if f.kind in ("String", "Bytes"):
            body = f"p = fast::put_text({tag}, {v}, s, p);"
            return body if always else f"if (!{v}.empty()) {body}"
        body = (f"{{ p = fast::put_varint({tag}, p); p = fast::put_value<FieldType::{f.kind}>({v}, p); }}")
        return body if always else f"if ({v} != decltype({v}){{}}) {body}"

    def field_code(f, one, repeated_numeric):
        v = f"m.{f.cpp}"
        if f.presence == "Repeated":
            if f.kind in NUMERIC:
                return repeated_numeric(f, v)
            return f"for (const auto& e : {v}) {one(f, 'e', True)}"
        if f.presence in ("Optional", "Message"):
            return f"if ({v}) {one(f, '*' + v, True)}"
        return one(f, v, False)

    def oneof_code(o, one, room):
        def case(i, f):
            code = one(f, f'std::get<{i}>(m.{cpp_ident(o.name)})', True)
            if room and f.kind in NUMERIC:
                code = f"p = s.room(p, {fixed_max(f)}); " + code
            return f" case {i}: {code} break;"
        cases = "".join(case(i, f) for i, f in enumerate(o.members, 1))
        return f"switch (m.{cpp_ident(o.name)}.index()) {{{cases} default: break; }}"

    def fixed_max(f):
        """The most bytes a single numeric field writes (key and value); None for the others."""
        if f.kind not in NUMERIC or f.presence == "Repeated":
            return None
        return varint_size(f.number << 3) + VALUE_MAX[f.kind]

    for m in sorted(messages.values(), key=lambda m: m.path):
        order = write_order(m)
        used = "" if order else " (void)m;"
        out.append(f"std::size_t measure_{m.cpp}(const void* r) {{\n"
                   f"    const auto& m = *static_cast<const {m.cpp}*>(r);{used}\n    std::size_t n = 0;\n")
        for what, x in order:
            if what == "oneof":
                out.append("    " + oneof_code(x, one_size, False) + "\n")
            else:
                out.append("    " + field_code(x, one_size, lambda f, v: (
                    f"n += fast::repeated_size<FieldType::{f.kind}>({v}, {varint_size(f.number << 3)}, "
                    f"{'true' if f.packed else 'false'});")) + "\n")
        out.append("    return n;\n}\n")
        out.append(f"std::uint8_t* write_{m.cpp}(const void* r, WriteSink& s, std::uint8_t* p) {{\n"
                   f"    const auto& m = *static_cast<const {m.cpp}*>(r);{used} (void)s;\n")
        k = 0
        while k < len(order):
            what, x = order[k]
            if what == "field" and fixed_max(x) is not None:
                run = []
                while k < len(order) and order[k][0] == "field" and fixed_max(order[k][1]) is not None:
                    run.append(order[k][1])
                    k += 1
                out.append(f"    p = s.room(p, {sum(fixed_max(f) for f in run)});\n")
                for f in run:
                    out.append("    " + field_code(f, one_write, None) + "\n")
                continue
            if what == "oneof":
                out.append("    " + oneof_code(x, one_write, True) + "\n")
            else:
                out.append("    " + field_code(x, one_write, lambda f, v: (
                    f"p = fast::put_repeated<FieldType::{f.kind}>({v}, {f.number}, "
                    f"{'true' if f.packed else 'false'}, s, p);")) + "\n")
            k += 1
        out.append("    return p;\n}\n\n")
    return "".join(out)


def reader_code(messages):
    """Generated readers for every message: the engine's field loop, with a switch on the whole
    key (number and wire type) that reads each known field of its own wire type straight into
    its member. Anything else (an unknown number, another wire type, a key the wire forbids)
    goes to the engine, which refuses, reads or skips it as its table walk does.

    Writers write the fields in number order, so before the loop the reader meets them in that
    order: each field's key is compared once, in turn (a list's while its key repeats), which
    costs a predictable test per field instead of the switch's jump through a table per field
    read. The first key out of that order goes to the loop, which reads the rest as before; each
    field is read by the same code either way."""
    out = ["// Readers: merge_T reads fields into a T until the cursor is down to `limit` bytes.\n"]
    for m in sorted(messages.values(), key=lambda m: m.path):
        out.append(f"fast::Fail merge_{m.cpp}(void* r, Cursor& in, std::size_t limit, std::uint32_t budget);\n")
    out.append("\n")

    def read(f, target):
        if f.kind == "Message":
            return f"e = fast::read_nested(merge_{f.message.cpp}, &{target}, in, budget);"
        if f.kind == "String":
            return f"e = fast::get_string(in, {target});"
        if f.kind == "Bytes":
            return f"e = fast::get_bytes(in, {target});"
        return f"e = fast::get_value<FieldType::{f.kind}>(in, {target});"

    def cases(m, f):
        v = f"m.{f.cpp}"
        wire = WIRE_OF.get(f.kind, 0)
        tag = (f.number << 3) | wire
        numeric = f.kind in NUMERIC
        found = []
        if f.presence == "Repeated":
            if numeric:
                found.append((tag, f"{{ NumT<FieldType::{f.kind}> x{{}}; "
                                   f"e = fast::get_value<FieldType::{f.kind}>(in, x); if (!e) {v}.push_back(x); }}"))
                if wire != 2:
                    found.append(((f.number << 3) | 2, f"e = fast::read_packed<FieldType::{f.kind}>({v}, in);"))
            else:
                found.append((tag, read(f, f"{v}.emplace_back()")))
        elif f.presence == "Oneof":
            o = cpp_ident(f.oneof.name)
            k = f.oneof.members.index(f) + 1
            found.append((tag, f"if (m.{o}.index() != {k}) {{ m.{o}.emplace<{k}>(); }} "
                               + read(f, f"std::get<{k}>(m.{o})")))
        elif f.presence in ("Optional", "Message"):
            if numeric:
                found.append((tag, f"{{ NumT<FieldType::{f.kind}> x{{}}; "
                                   f"e = fast::get_value<FieldType::{f.kind}>(in, x); if (!e) {v} = x; }}"))
            else:
                found.append((tag, f"if (!{v}) {{ {v}.emplace(); }} " + read(f, f"*{v}")))
        else:
            found.append((tag, read(f, v)))
        return [(t, f"{code} if (e) [[unlikely]] return fast::with_context(e, "
                    f"{c_string(m.context)}, {c_string(f.context)});", f.presence == "Repeated")
                for t, code in found]

    def next_key(indent):
        return (f"{indent}if (in.remaining <= limit) goto done;\n"
                f"{indent}if ((e = fast::get_raw_key(in, key))) return e;\n")
    for m in sorted(messages.values(), key=lambda m: m.path):
        by_number = sorted(m.fields, key=lambda f: f.number)
        out.append(f"fast::Fail merge_{m.cpp}(void* r, Cursor& in, std::size_t limit, std::uint32_t budget) {{\n"
                   f"    auto& m = *static_cast<{m.cpp}*>(r); (void)m;\n"
                   "    std::uint32_t key = 0;\n"
                   "    fast::Fail e = nullptr;\n"
                   + next_key("    "))
        for f in by_number:
            for t, code, repeated in cases(m, f):
                loop = "while" if repeated else "if"
                out.append(f"    {loop} (key == {t}) {{\n        {code}\n" + next_key("        ") + "    }\n")
        out.append("    for (;;) {\n"
                   "        switch (key) {\n")
        for f in by_number:
            for t, code, _repeated in cases(m, f):
                out.append(f"            case {t}: {code} break;\n")
        out.append(f"            default: e = fast::merge_other_key(kMsg_{m.cpp}, r, key, in, budget); "
                   "if (e) return e; break;\n"
                   "        }\n"
                   + next_key("        ") +
                   "    }\n"
                   "done:\n"
                   "    if (in.remaining != limit) return fast::fail(DecodeErrorKind::DelimitedLengthExceeded);\n"
                   "    return nullptr;\n}\n\n")
    return "".join(out)


def write_schema_cpp(messages, enums):
    # offsetof on records that are not standard-layout: GCC computes it as for any type without
    # virtual bases.
    out = [HEADER, '#include "proto/schema.h"\n\n#include <cstddef>\n#include <span>\n\n'
           '#include "proto/codec_fast.h"\n\n'
           '#if defined(__GNUC__)\n#pragma GCC diagnostic ignored "-Winvalid-offsetof"\n#endif\n\n'
           "namespace vantrel::proto {\nnamespace tables {\n\n"]
    for e in sorted(enums.values(), key=lambda e: e.path):
        by_number = sorted(e.values, key=lambda v: v[2])  # stable: declaration order for aliases
        out.append(f"const EnumValueInfo kValues_{e.cpp}[] = {{\n")
        for _cpp, name, number in by_number:
            out.append(f"    {{{number}, {c_string(name)}}},\n")
        out.append("};\n")
        order = sorted(range(len(e.values)), key=lambda i: e.values[i][2])
        position = {i: k for k, i in enumerate(order)}
        out.append(f"const std::uint16_t kEnumDecl_{e.cpp}[] = {{"
                   + ", ".join(str(position[i]) for i in range(len(e.values))) + "};\n")
        lo, hi = by_number[0][2], by_number[-1][2]
        dense = "nullptr, 0, 0"
        if hi - lo < 1024:
            names = {}
            for _cpp, name, number in by_number:
                names.setdefault(number, name)
            out.append(f"const char* const kDense_{e.cpp}[] = {{\n")
            for n in range(lo, hi + 1):
                out.append(f"    {c_string(names[n]) if n in names else 'nullptr'},\n")
            out.append("};\n")
            dense = f"kDense_{e.cpp}, {lo}, {hi - lo + 1}"
        out.append(f"const EnumInfo kEnum_{e.cpp} = {{{c_string(e.path)}, kValues_{e.cpp}, "
                   f"{len(e.values)}, {dense}, kEnumDecl_{e.cpp}}};\n\n")
    for m in sorted(messages.values(), key=lambda m: m.path):
        out.append(f"extern const MessageInfo kMsg_{m.cpp};\n")
    out.append("\n")
    out.append(writer_code(messages))
    out.append("using fast::NumT;\n\n")
    out.append(reader_code(messages))
    # Only the container operations that some field needs are instantiated.
    singular_users = {f.message.cpp for m in messages.values() for f in m.fields
                      if f.message is not None and f.presence == "Message"}
    repeated_users = {f.message.cpp for m in messages.values() for f in m.fields
                      if f.message is not None and f.presence == "Repeated"}
    for m in sorted(messages.values(), key=lambda m: m.path):
        t = m.cpp
        by_number = sorted(m.fields, key=lambda f: f.number)
        index = {id(f): i for i, f in enumerate(by_number)}
        fields_ref, decl_ref, oneofs_ref = "nullptr", "nullptr", "nullptr"
        if by_number:
            out.append(f"const FieldInfo kFields_{t}[] = {{\n")
            for f in by_number:
                oneof_i = m.oneofs.index(f.oneof) if f.oneof else -1
                member_i = f.oneof.members.index(f) + 1 if f.oneof else 0
                msg = f"&kMsg_{f.message.cpp}" if f.message else "nullptr"
                enm = f"&kEnum_{f.enum.cpp}" if f.enum else "nullptr"
                access = (f"[](void* r) -> void* {{ return &static_cast<{t}*>(r)->{f.cpp}; }}"
                          if f.oneof is None else "nullptr")
                offset = f"offsetof({t}, {f.cpp})" if f.oneof is None else "0"
                out.append(f"    {{{f.number}, FieldType::{f.kind}, Presence::{f.presence}, "
                           f"{'true' if f.packed else 'false'}, {oneof_i}, {member_i}, {f.decl}, "
                           f"{c_string(f.name)}, {c_string(f.json_name)}, {c_string(f.context)}, {msg}, {enm},\n"
                           f"     {access}, {offset}}},\n")
            out.append("};\n")
            top = by_number[-1].number
            if top < DENSE_NUMBER_LIMIT:
                slots = ["0"] * (top + 1)
                for i, f in enumerate(by_number):
                    slots[f.number] = str(i + 1)
                out.append(f"const std::uint16_t kByNumber_{t}[] = {{" + ", ".join(slots) + "};\n")
                dense_ref = f"kByNumber_{t}, {top + 1}"
            else:
                dense_ref = "nullptr, 0"
            out.append(f"const std::uint16_t kDecl_{t}[] = {{" +
                       ", ".join(str(index[id(f)]) for f in m.fields) + "};\n")
            fields_ref, decl_ref = f"kFields_{t}", f"kDecl_{t}"
        else:
            dense_ref = "nullptr, 0"
        if m.oneofs:
            for k, o in enumerate(m.oneofs):
                out.append(f"const std::uint16_t kOneof_{t}_{k}[] = {{" +
                           ", ".join(str(index[id(f)]) for f in o.members) + "};\n")
            out.append(f"const OneofInfo kOneofs_{t}[] = {{\n")
            for k, o in enumerate(m.oneofs):
                v = f"static_cast<{t}*>(r)->{cpp_ident(o.name)}"
                gets = "".join(f" case {i}: return &std::get<{i}>(v);" for i in range(1, len(o.members) + 1))
                emplaces = "".join(f" case {i}: return &v.emplace<{i}>();" for i in range(1, len(o.members) + 1))
                first = min(f.number for f in o.members)
                out.append(
                    f"    {{{c_string(o.name)}, {c_string(o.context)}, {first}, kOneof_{t}_{k}, {len(o.members)},\n"
                    f"     [](const void* r) -> std::size_t {{ return static_cast<const {t}*>(r)->"
                    f"{cpp_ident(o.name)}.index(); }},\n"
                    f"     [](void* r) -> void* {{ auto& v = {v}; switch (v.index()) {{{gets} default: "
                    f"return nullptr; }} }},\n"
                    f"     [](void* r, std::size_t i) -> void* {{ auto& v = {v}; switch (i) {{{emplaces} "
                    f"default: return nullptr; }} }},\n"
                    f"     [](void* r) {{ {v}.emplace<0>(); }}}},\n")
            out.append("};\n")
            oneofs_ref = f"kOneofs_{t}"
        if t in singular_users:
            opt = (f"    [](void* o) -> void* {{ auto* p = static_cast<std::optional<{t}>*>(o); "
                   f"return p->has_value() ? &**p : nullptr; }},\n"
                   f"    [](void* o) -> void* {{ auto* p = static_cast<std::optional<{t}>*>(o); "
                   f"if (!*p) p->emplace(); return &**p; }},\n")
        else:
            opt = "    nullptr, nullptr,\n"
        if t in repeated_users:
            vec = (f"    [](const void* v) -> std::size_t {{ return static_cast<const std::vector<{t}>*>(v)->size(); }},\n"
                   f"    [](void* v, std::size_t i) -> void* {{ return &(*static_cast<std::vector<{t}>*>(v))[i]; }},\n"
                   f"    [](void* v) -> void* {{ return &static_cast<std::vector<{t}>*>(v)->emplace_back(); }},\n")
        else:
            vec = "    nullptr, nullptr, nullptr,\n"
        vec += f"    {dense_ref}, sizeof({t}), measure_{t}, write_{t}, merge_{t}}};\n\n"
        out.append(
            f"const MessageInfo kMsg_{t} = {{{c_string(m.path)}, {c_string(m.context)}, {fields_ref}, "
            f"{len(m.fields)}, {decl_ref}, {oneofs_ref}, {len(m.oneofs)},\n"
            f"    []() -> void* {{ return new {t}{{}}; }}, [](void* r) {{ delete static_cast<{t}*>(r); }},\n"
            + opt + vec)
    out.append("const MessageInfo* const kAllMessages[] = {\n")
    for m in sorted(messages.values(), key=lambda m: m.path):
        out.append(f"    &kMsg_{m.cpp},\n")
    out.append("};\nconst EnumInfo* const kAllEnums[] = {\n")
    for e in sorted(enums.values(), key=lambda e: e.path):
        out.append(f"    &kEnum_{e.cpp},\n")
    out.append("};\n\n}  // namespace tables\n\n")
    for m in sorted(messages.values(), key=lambda m: m.path):
        out.append(f"template <>\nconst MessageInfo& info_of<{m.cpp}>() {{ return tables::kMsg_{m.cpp}; }}\n")
    for e in sorted(enums.values(), key=lambda e: e.path):
        out.append(f"template <>\nconst EnumInfo& enum_info_of<{e.cpp}>() {{ return tables::kEnum_{e.cpp}; }}\n")
    out.append("\nstd::span<const MessageInfo* const> all_messages() { return tables::kAllMessages; }\n"
               "std::span<const EnumInfo* const> all_enums() { return tables::kAllEnums; }\n\n"
               "}  // namespace vantrel::proto\n")
    return "".join(out)


def read_named_list(path, messages):
    """The message paths of the named-operations list, checked against the schema."""
    names = []
    with open(path, encoding="utf-8") as fh:
        for number, line in enumerate(fh, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if line not in messages:
                raise SchemaError(f"{path}:{number}: no message {line} in the schema")
            if line in names:
                raise SchemaError(f"{path}:{number}: {line} is listed twice")
            names.append(line)
    return names


def write_codec(messages, named):
    """Declarations in codec.h (cheap to include) and definitions in codec.cpp, for the listed
    messages only."""
    h = [HEADER, "// The named operations of the messages in proto/named_codec.txt, thin over the codec\n"
         "// engine; every other message is reached through decode_as<T> / encode_as<T>.\n"
         '#pragma once\n\n#include <span>\n\n#include "proto/engine.h"\n#include "proto/schema.h"\n\n'
         "namespace vantrel::proto {\n\n"]
    c = [HEADER, "// GCC 12 takes the std::variant members of moved records for uninitialized; a known false\n"
         "// positive.\n#if defined(__GNUC__) && !defined(__clang__)\n"
         "#pragma GCC diagnostic ignored \"-Wmaybe-uninitialized\"\n#endif\n\n"
         '#include "proto/codec.h"\n\nnamespace vantrel::proto {\n\n']
    for m in sorted((messages[n] for n in named), key=lambda m: m.path):
        t, s = m.cpp, m.stem
        h.append(
            f"// {m.path}\n"
            f"std::size_t {s}_encoded_len(const {t}& m);\n"
            f"void encode_{s}_body(const {t}& m, Bytes& out);\n"
            f"void encode_{s}_field(const {t}& m, std::uint32_t number, Bytes& out);\n"
            f"Bytes encode_{s}(const {t}& m);\n"
            f"DecodeResult<{t}> decode_{s}(std::span<const std::uint8_t> input);\n"
            f"DecodeStatus merge_{s}_message(WireType type, {t}& m, Cursor& in, std::uint32_t budget = kDecodeBudget);\n"
            f"DecodeStatus merge_{s}_field({t}& m, std::uint32_t number, WireType type, Cursor& in,\n"
            f"                              std::uint32_t budget);\n\n")
        c.append(
            f"std::size_t {s}_encoded_len(const {t}& m) {{ return encoded_len(info_of<{t}>(), &m); }}\n"
            f"void encode_{s}_body(const {t}& m, Bytes& out) {{ encode_body(info_of<{t}>(), &m, out); }}\n"
            f"void encode_{s}_field(const {t}& m, std::uint32_t number, Bytes& out) {{\n"
            f"    encode_nested(info_of<{t}>(), &m, number, out);\n}}\n"
            f"Bytes encode_{s}(const {t}& m) {{ return encode_message(info_of<{t}>(), &m); }}\n"
            f"DecodeResult<{t}> decode_{s}(std::span<const std::uint8_t> input) {{ return decode_as<{t}>(input); }}\n"
            f"DecodeStatus merge_{s}_message(WireType type, {t}& m, Cursor& in, std::uint32_t budget) {{\n"
            f"    return merge_message(info_of<{t}>(), type, &m, in, budget);\n}}\n"
            f"DecodeStatus merge_{s}_field({t}& m, std::uint32_t number, WireType type, Cursor& in,\n"
            f"                              std::uint32_t budget) {{\n"
            f"    return merge_field(info_of<{t}>(), &m, number, type, in, budget);\n}}\n\n")
    h.append("}  // namespace vantrel::proto\n")
    c.append("}  // namespace vantrel::proto\n")
    return "".join(h), "".join(c)


def write_setting_limits_h(messages):
    def num(v):
        return "std::nullopt" if v is None else repr(float(v))

    rows = []
    for m in messages.values():
        for f in m.fields:
            if f.limits != (None, None):
                rows.append(f'    {{"{m.path}", "{f.name}", {num(f.limits[0])}, {num(f.limits[1])}}},\n')
    return (HEADER + "// The limits that the settings metadata of the schema sets on number fields (min_value and\n"
            "// max_value): the one range table of the settings, shared with the page's catalogue.\n"
            "#pragma once\n\n#include <optional>\n#include <string_view>\n\nnamespace vantrel::proto {\n\n"
            "struct SettingLimits {\n    std::string_view message;  // schema path, \"Config.LoRaConfig\"\n"
            "    std::string_view field;\n    std::optional<double> min;\n    std::optional<double> max;\n};\n\n"
            "inline constexpr SettingLimits kSettingLimits[] = {\n" + "".join(rows) + "};\n\n"
            "// The limits of a field, or null where the schema sets none.\n"
            "inline const SettingLimits* setting_limits(std::string_view message, std::string_view field) {\n"
            "    for (const auto& l : kSettingLimits)\n"
            "        if (l.message == message && l.field == field) return &l;\n"
            "    return nullptr;\n}\n\n}  // namespace vantrel::proto\n")


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as fh:
            if fh.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as fh:
        fh.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptor-set", required=True)
    ap.add_argument("--named", required=True, help="the list of messages that get named operations")
    ap.add_argument("--out", required=True, help="directory that receives proto/*")
    args = ap.parse_args()
    try:
        messages, enums = load(args.descriptor_set)
        order = definition_order(messages)
        named = read_named_list(args.named, messages)
    except SchemaError as e:
        print(f"generate.py: {e}", file=sys.stderr)
        return 1
    outdir = os.path.join(args.out, "proto")
    os.makedirs(outdir, exist_ok=True)
    write_if_changed(os.path.join(outdir, "records.h"), write_records(messages, enums, order))
    write_if_changed(os.path.join(outdir, "schema.h"), write_schema_h(messages, enums))
    write_if_changed(os.path.join(outdir, "schema.cpp"), write_schema_cpp(messages, enums))
    write_if_changed(os.path.join(outdir, "setting_limits.h"), write_setting_limits_h(messages))
    codec_h, codec_cpp = write_codec(messages, named)
    write_if_changed(os.path.join(outdir, "codec.h"), codec_h)
    write_if_changed(os.path.join(outdir, "codec.cpp"), codec_cpp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
