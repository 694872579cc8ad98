#!/usr/bin/env python3
"""Writes the settings catalogue the page edits radio settings from.

Input: the descriptor set protoc makes from proto/schema/*.proto (with --include_imports and
--include_source_info). Output: one JSON file listing every section of Config and ModuleConfig
with its fields in declaration order: names, JSON names, types, enumeration values, the field
metadata option and the schema's comments as help. The page builds labels, defaults and search
from it; nothing in it is written by hand.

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
# Sections the page never shows: the session key request and the radio's own screen layout.
LEFT_OUT = {"sessionkey", "device_ui"}

SCALARS = {
    FDP.TYPE_BOOL: "bool",
    FDP.TYPE_STRING: "string",
    FDP.TYPE_BYTES: "bytes",
    FDP.TYPE_FLOAT: "float",
    FDP.TYPE_DOUBLE: "float",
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
        self.messages, self.enums, self.comments = {}, {}, {}
        for f in fds.file:
            if f.package != PACKAGE:
                continue
            locations = {tuple(l.path): l for l in f.source_code_info.location}
            for i, m in enumerate(f.message_type):
                self.walk_message(m, PACKAGE + ".", (4, i), locations)
            for i, e in enumerate(f.enum_type):
                self.walk_enum(e, PACKAGE + ".", (5, i), locations)

    def note(self, name, path, locations):
        loc = locations.get(path)
        if loc is not None and loc.leading_comments.strip():
            self.comments[name] = " ".join(loc.leading_comments.split())

    def walk_message(self, m, prefix, path, locations):
        name = prefix + m.name
        self.messages[name] = m
        self.note(name, path, locations)
        for i, f in enumerate(m.field):
            self.note(name + "." + f.name, path + (2, i), locations)
        for i, n in enumerate(m.nested_type):
            self.walk_message(n, name + ".", path + (3, i), locations)
        for i, e in enumerate(m.enum_type):
            self.walk_enum(e, name + ".", path + (4, i), locations)

    def walk_enum(self, e, prefix, path, locations):
        name = prefix + e.name
        self.enums[name] = e
        self.note(name, path, locations)
        for i, v in enumerate(e.value):
            self.note(name + "." + v.name, path + (2, i), locations)

    def metadata(self, options):
        raw = option_bytes(options, METADATA_OPTION)
        if raw is None:
            return None
        meta = self.metadata_class()
        meta.ParseFromString(raw)
        return meta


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


def section_fields(schema, message_name):
    fields = []
    for f in schema.messages[message_name].field:
        entry = {"name": f.name, "json": f.json_name or f.name}
        kind = field_type(f)
        if f.label == FDP.LABEL_REPEATED:
            entry["type"] = "list"
            entry["itemType"] = kind
        else:
            entry["type"] = kind
        if kind == "enum":
            enum_name = f.type_name.lstrip(".")
            choices = []
            for v in schema.enums[enum_name].value:
                real = option_bytes(v.options, VALUE_NAME_OPTION)
                choice = {"name": real.decode("utf-8") if real is not None else v.name}
                metadata_fields(schema.metadata(v.options), choice)
                help_text = schema.comments.get(enum_name + "." + v.name)
                if help_text:
                    choice["help"] = help_text
                choices.append(choice)
            entry["choices"] = choices
        help_text = schema.comments.get(message_name + "." + f.name)
        if help_text:
            entry["help"] = help_text
        metadata_fields(schema.metadata(f.options), entry)
        fields.append(entry)
    return fields


def catalogue(schema):
    sections = []
    for kind, holder in (("config", "Config"), ("module", "ModuleConfig")):
        message = schema.messages[PACKAGE + "." + holder]
        oneof_members = [f for f in message.field if f.HasField("oneof_index") and f.oneof_index == 0]
        for f in oneof_members:
            if f.type != FDP.TYPE_MESSAGE or f.name in LEFT_OUT:
                continue
            type_name = f.type_name.lstrip(".")
            section = {"kind": kind, "id": f.name, "json": f.json_name or f.name}
            if type_name in schema.comments:
                section["help"] = schema.comments[type_name]
            section["fields"] = section_fields(schema, type_name)
            sections.append(section)
    return {"sections": sections}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptor-set", required=True)
    group = ap.add_mutually_exclusive_group(required=True)
    group.add_argument("--out")
    group.add_argument("--check")
    args = ap.parse_args()
    fds = descriptor_pb2.FileDescriptorSet()
    with open(args.descriptor_set, "rb") as fh:
        fds.ParseFromString(fh.read())
    text = json.dumps(catalogue(Schema(fds)), indent=1, ensure_ascii=False) + "\n"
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
