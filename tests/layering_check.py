#!/usr/bin/env python3
"""Checks the layers of src/ from the include lines of its files.

    main -> mode drivers (*_mode.*) -> domain (keys, tsa, pack, verify, batch, bench) -> base

A domain file includes only base and the domain folders below its own; base includes only base;
only drivers and main include driver/ or a *_mode.hpp; and no domain or base file names the
process's standard streams or ends the process. Prints every violation; exits 1 when there is one.

usage: layering_check.py SRC_DIR
"""
import pathlib
import re
import sys

# The folders each domain folder may include, itself included.
ALLOWED = {
    "base": {"base"},
    "keys": {"base", "keys"},
    "tsa": {"base", "tsa"},
    "pack": {"base", "keys", "tsa", "pack"},
    "verify": {"base", "keys", "tsa", "pack", "verify"},
    "bench": {"base", "tsa", "bench"},
    "batch": {"base", "keys", "tsa", "pack", "verify", "batch"},
    "driver": {"base", "driver"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
PROCESS = re.compile(r"std::(cout|cerr|cin|clog|exit|quick_exit|_Exit|abort)\b|\b(?<!::)exit\s*\(")


def is_driver(path):
    return path.stem.endswith("_mode")


def main():
    src = pathlib.Path(sys.argv[1])
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        folder = path.relative_to(src).parts[0]
        if folder == "main":
            continue
        text = path.read_text(encoding="utf-8")
        name = path.relative_to(src)
        for include in INCLUDE.findall(text):
            target = include.split("/")[0]
            if is_driver(path):
                if target == "main":
                    problems.append("%s includes %s: a driver is below main" % (name, include))
                continue
            if target == "driver" and folder != "driver":
                problems.append("%s includes %s: only drivers and main reach exit statuses "
                                "and the process's streams" % (name, include))
            elif include.endswith("_mode.hpp"):
                problems.append("%s includes %s: domain code does not call a mode driver"
                                % (name, include))
            elif target in ALLOWED and target not in ALLOWED.get(folder, {folder}):
                problems.append("%s includes %s: %s is not below %s" % (name, include, target,
                                                                        folder))
        if not is_driver(path) and folder != "driver":
            for line_number, line in enumerate(text.splitlines(), 1):
                code = line.split("//", 1)[0]
                if PROCESS.search(code):
                    problems.append("%s:%d: domain code touches the process: %s"
                                    % (name, line_number, line.strip()))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
