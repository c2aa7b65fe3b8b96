#!/usr/bin/env python3
"""Validates JSON documents against a JSON Schema with the jsonschema package (Debian's
python3-jsonschema), for the end-to-end tests.

usage: check_json_schema.py SCHEMA FILE...
    prints one line per file that does not validate, with the first error; exits 1 when any
    file fails, 0 when all validate
"""
import json
import sys

import jsonschema


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    validator = jsonschema.Draft202012Validator(schema)
    validator.check_schema(schema)
    failed = 0
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        errors = sorted(validator.iter_errors(document), key=lambda e: list(e.path))
        if errors:
            failed += 1
            print("%s: %s at %s" % (path, errors[0].message, list(errors[0].path)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
