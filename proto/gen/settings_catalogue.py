#!/usr/bin/env python3
"""Writes the settings catalogue the page edits radio settings from.

Input: the descriptor set protoc makes from proto/schema/*.proto (with --include_imports and
--include_source_info) and the table of labels and help texts beside this script
(setting_texts.txt). Output: one JSON file listing every section of Config and ModuleConfig
with its fields in declaration order: names, JSON names, types, enumeration values, the field
metadata option, and from the table each section's help and each field's and choice's label and
help. Every section, field and choice must have them (the metadata may give a label or help
instead, never both), and every key of the table must name one; otherwise nothing is written.

  settings_catalogue.py --descriptor-set schema.pb --out catalogue.json   write the file
  settings_catalogue.py --descriptor-set schema.pb --check catalogue.json fail when it differs
"""

import argparse
import json
import os
import sys

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from generate import option_fields  # noqa: E402  the one reader of our custom options

FDP = descriptor_pb2.FieldDescriptorProto
PACKAGE = "vantrel.proto"
METADATA_TYPE = "vantrel.meta.FieldMetadata"
METADATA_OPTION = 51001
# An enumeration value's real name where the identifier in the file had to differ.
VALUE_NAME_OPTION = 50021
TEXTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "setting_texts.txt")
# Sections the page never shows: the session key request and the radio's own screen layout.
LEFT_OUT = {"sessionkey", "device_ui"}

SCALARS = {
    FDP.TYPE_BOOL: "bool",
    FDP.TYPE_STRING: "string",
    FDP.TYPE_BYTES: "bytes",
    FDP.TYPE_FLOAT: "float",
    FDP.TYPE_DOUBLE: "float",
}
# The integer kind of "int" fields, for the range a value must fit.
INT_KINDS = {
    FDP.TYPE_INT32: "int32", FDP.TYPE_SINT32: "int32", FDP.TYPE_SFIXED32: "int32",
    FDP.TYPE_UINT32: "uint32", FDP.TYPE_FIXED32: "uint32",
    FDP.TYPE_INT64: "int64", FDP.TYPE_SINT64: "int64", FDP.TYPE_SFIXED64: "int64",
    FDP.TYPE_UINT64: "uint64", FDP.TYPE_FIXED64: "uint64",
}
for _t in (FDP.TYPE_INT32, FDP.TYPE_INT64, FDP.TYPE_UINT32, FDP.TYPE_UINT64, FDP.TYPE_SINT32,
           FDP.TYPE_SINT64, FDP.TYPE_FIXED32, FDP.TYPE_FIXED64, FDP.TYPE_SFIXED32,
           FDP.TYPE_SFIXED64):
    SCALARS[_t] = "int"


def option_bytes(options, number):
    """The bytes of a length-delimited option the descriptor classes don't know, or None."""
    return option_fields(options).get(number)


class Schema:
    def __init__(self, fds):
        pool = descriptor_pool.DescriptorPool()
        for f in fds.file:
            pool.Add(f)
        self.metadata_class = message_factory.MessageFactory(pool).GetPrototype(
            pool.FindMessageTypeByName(METADATA_TYPE))
        self.messages, self.enums = {}, {}
        for f in fds.file:
            if f.package != PACKAGE:
                continue
            for m in f.message_type:
                self.walk_message(m, PACKAGE + ".")
            for e in f.enum_type:
                self.enums[PACKAGE + "." + e.name] = e

    def walk_message(self, m, prefix):
        name = prefix + m.name
        self.messages[name] = m
        for n in m.nested_type:
            self.walk_message(n, name + ".")
        for e in m.enum_type:
            self.enums[name + "." + e.name] = e

    def metadata(self, options):
        raw = option_bytes(options, METADATA_OPTION)
        if raw is None:
            return None
        meta = self.metadata_class()
        meta.ParseFromString(raw)
        return meta


class TextError(Exception):
    pass


def read_texts(path):
    """{key without the package: (label, help)} from the table; see its head for the form."""
    texts = {}
    section = None
    with open(path, encoding="utf-8") as fh:
        for number, line in enumerate(fh, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            key, eq, rest = line.partition(" = ")
            label, sep, help_text = rest.partition("::")
            if not eq or not sep:
                raise TextError(f"{path}:{number}: expected `key = label :: help`")
            key = key.strip()
            if key.startswith("."):
                if section is None:
                    raise TextError(f"{path}:{number}: a field before any section")
                key = section + key
            elif not label.strip() and key.count(".") == 1:
                section = key
            if key in texts:
                raise TextError(f"{path}:{number}: {key} is given twice")
            texts[key] = (label.strip(), help_text.strip())
    return texts


class Texts:
    """The table's entries, handed out by full name; remembers what was used and what lacked."""

    def __init__(self, table):
        self.table = table
        self.used = set()
        self.missing = []

    def take(self, name, want_label, meta):
        key = name[len(PACKAGE) + 1:]
        label, help_text = self.table.get(key, ("", ""))
        self.used.add(key)
        out = {}
        meta_label = meta.get("label", "") if meta else ""
        meta_help = meta.get("description", "") if meta else ""
        if want_label:
            if label and meta_label:
                self.missing.append(f"{key}: a label both in the schema and in the table")
            elif label:
                out["label"] = label
            elif not meta_label:
                self.missing.append(f"{key}: no label")
        if help_text and meta_help:
            self.missing.append(f"{key}: help both in the schema and in the table")
        elif help_text:
            out["help"] = help_text
        elif not meta_help:
            self.missing.append(f"{key}: no help")
        return out

    def check(self):
        unused = sorted(set(self.table) - self.used)
        problems = self.missing + [f"{key}: names no section, field or choice" for key in unused]
        if problems:
            raise TextError("The settings texts are incomplete:\n  " + "\n  ".join(problems))


def field_type(f):
    if f.type == FDP.TYPE_ENUM:
        return "enum"
    if f.type in (FDP.TYPE_MESSAGE, FDP.TYPE_GROUP):
        return "unsupported"
    return SCALARS[f.type]


def metadata_fields(meta, out):
    if meta is None:
        return
    for key in ("label", "description", "unit", "keywords", "deprecated_since"):
        if getattr(meta, key):
            out[key] = getattr(meta, key)
    for key in ("min_value", "max_value"):
        if meta.HasField(key):
            value = getattr(meta, key)
            out[key] = int(value) if value == int(value) else value
    for key in ("deprecated", "admin_only", "diy_only"):
        if getattr(meta, key):
            out[key] = True


def section_fields(schema, texts, message_name):
    fields = []
    for f in schema.messages[message_name].field:
        entry = {"name": f.name, "json": f.json_name or f.name}
        kind = field_type(f)
        if f.label == FDP.LABEL_REPEATED:
            entry["type"] = "list"
            entry["itemType"] = kind
        else:
            entry["type"] = kind
        if kind == "int":
            entry["intKind"] = INT_KINDS[f.type]
        if kind == "enum":
            enum_name = f.type_name.lstrip(".")
            choices = []
            for v in schema.enums[enum_name].value:
                real = option_bytes(v.options, VALUE_NAME_OPTION)
                choice = {"name": real.decode("utf-8") if real is not None else v.name}
                metadata_fields(schema.metadata(v.options), choice)
                choice.update(texts.take(enum_name + "." + v.name, True, choice))
                choices.append(choice)
            entry["choices"] = choices
        meta = {}
        metadata_fields(schema.metadata(f.options), meta)
        entry.update(texts.take(message_name + "." + f.name, True, meta))
        entry.update(meta)
        fields.append(entry)
    return fields


def catalogue(schema, texts):
    sections = []
    for kind, holder in (("config", "Config"), ("module", "ModuleConfig")):
        message = schema.messages[PACKAGE + "." + holder]
        oneof_members = [f for f in message.field if f.HasField("oneof_index") and f.oneof_index == 0]
        for f in oneof_members:
            if f.type != FDP.TYPE_MESSAGE or f.name in LEFT_OUT:
                continue
            type_name = f.type_name.lstrip(".")
            section = {"kind": kind, "id": f.name, "json": f.json_name or f.name}
            section.update(texts.take(type_name, False, None))
            section["fields"] = section_fields(schema, texts, type_name)
            sections.append(section)
    texts.check()
    return {"sections": sections}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptor-set", required=True)
    ap.add_argument("--texts", help="the table of labels and help texts (default: beside this script)")
    group = ap.add_mutually_exclusive_group(required=True)
    group.add_argument("--out")
    group.add_argument("--check")
    args = ap.parse_args()
    fds = descriptor_pb2.FileDescriptorSet()
    with open(args.descriptor_set, "rb") as fh:
        fds.ParseFromString(fh.read())
    ap_texts = args.texts or TEXTS
    try:
        built = catalogue(Schema(fds), Texts(read_texts(ap_texts)))
    except TextError as e:
        print(e, file=sys.stderr)
        return 1
    text = json.dumps(built, indent=1, ensure_ascii=False) + "\n"
    if args.out:
        with open(args.out, "w", encoding="utf-8") as fh:
            fh.write(text)
        return 0
    with open(args.check, encoding="utf-8") as fh:
        if fh.read() != text:
            print(f"{args.check} is out of date with proto/schema: run "
                  f"`make settings-catalogue` and commit the result", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
