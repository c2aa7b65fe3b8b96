#!/usr/bin/env python3
"""Checks the layers of src/ from the include lines of its files.

    main -> mode drivers (driver/*_mode.*) -> driver support (the rest of driver/)
         -> domain (keys, tsa, evidence, pack, verify, batch, bench) -> base

A domain file includes only base and the domain folders below its own; base includes only base;
only driver/ and main include driver/; a mode driver includes no other mode driver; the command
line (argv, the parsed command line) is seen in driver/ and main/ alone; and no domain or base
file names the process's standard streams or ends the process. Prints every violation; exits 1
when there is one.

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
    "evidence": {"base", "tsa", "evidence"},
    "pack": {"base", "keys", "tsa", "evidence", "pack"},
    "verify": {"base", "keys", "tsa", "evidence", "pack", "verify"},
    "bench": {"base", "tsa", "bench"},
    "batch": {"base", "keys", "tsa", "evidence", "pack", "verify", "batch"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# What only the driver layer and main may name: the process's argument list and the parsed
# command line.
COMMAND_LINE = re.compile(r"\bArgumentList\b|\bParsedCommandLine\b|\bOptionUse\b|\bargc\b|"
                          r"char\s*\*\*\s*argv")
PROCESS = re.compile(r"std::(cout|cerr|cin|clog|exit|quick_exit|_Exit|abort)\b|\b(?<!::)exit\s*\(")


def is_mode_driver(path):
    return path.parts[-2] == "driver" and path.stem.endswith("_mode")


def code_lines(text):
    for line_number, line in enumerate(text.splitlines(), 1):
        yield line_number, line, line.split("//", 1)[0]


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
            if folder == "driver":
                if target == "main":
                    problems.append("%s includes %s: the driver layer is below main"
                                    % (name, include))
                elif is_mode_driver(path) and include.endswith("_mode.hpp") and \
                        pathlib.Path(include).stem != path.stem:
                    problems.append("%s includes %s: a mode driver does not call another"
                                    % (name, include))
                continue
            if target == "driver":
                problems.append("%s includes %s: only the driver layer and main reach the "
                                "command line, exit statuses and the process's streams"
                                % (name, include))
            elif target in ALLOWED and target not in ALLOWED.get(folder, {folder}):
                problems.append("%s includes %s: %s is not below %s" % (name, include, target,
                                                                        folder))
        if folder == "driver":
            continue
        for line_number, line, code in code_lines(text):
            if COMMAND_LINE.search(code):
                problems.append("%s:%d: only the driver layer and main see the command line: %s"
                                % (name, line_number, line.strip()))
            if PROCESS.search(code):
                problems.append("%s:%d: domain code touches the process: %s"
                                % (name, line_number, line.strip()))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
