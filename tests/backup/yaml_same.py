#!/usr/bin/env python3
"""yaml_same.py YAML_FILE JSON_FILE: exits 0 when yaml.safe_load of the first reads to the same
tree as the JSON of the second, kinds included (an integer never equals a float)."""
import json
import sys

import yaml


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


with open(sys.argv[1], encoding="utf-8") as f:
    loaded = yaml.safe_load(f)
with open(sys.argv[2], encoding="utf-8") as f:
    expected = json.load(f)
if not same(loaded, expected):
    sys.stderr.write("YAML reads as\n%r\nexpected\n%r\n" % (loaded, expected))
    sys.exit(1)
