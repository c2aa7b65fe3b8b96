#!/usr/bin/env python3
"""Validates JSON documents against a JSON Schema with the jsonschema package (Debian's
python3-jsonschema), for the end-to-end tests.

usage: check_json_schema.py SCHEMA FILE...
    reads each file as strict UTF-8 and strict JSON (no NaN or Infinity, no member name twice),
    prints one line per file that is not or does not validate, with the first error; exits 1
    when any file fails, 0 when all validate
"""
import json
import sys

import jsonschema


def no_duplicates(pairs):
    names = [name for name, _ in pairs]
    if len(set(names)) != len(names):
        raise ValueError("a member name occurs twice")
    return dict(pairs)


def no_constant(name):
    raise ValueError("%s is not JSON" % name)


def read_strictly(path):
    """The document of a file that is strict UTF-8 and strict JSON (no NaN, no repeated names)."""
    with open(path, "rb") as f:
        raw = f.read()
    return json.loads(raw.decode("utf-8", errors="strict"), object_pairs_hook=no_duplicates,
                      parse_constant=no_constant)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    validator = jsonschema.Draft202012Validator(schema)
    validator.check_schema(schema)
    failed = 0
    for path in sys.argv[2:]:
        try:
            document = read_strictly(path)
        except ValueError as error:  # UnicodeDecodeError and json's errors included
            failed += 1
            print("%s: %s" % (path, error))
            continue
        errors = sorted(validator.iter_errors(document), key=lambda e: list(e.path))
        if errors:
            failed += 1
            print("%s: %s at %s" % (path, errors[0].message, list(errors[0].path)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
