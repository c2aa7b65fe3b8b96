#!/usr/bin/env python3
"""Runs a program with its standard error on a pseudo-terminal, as a person watching a terminal
would, and its standard output on a pipe.

usage: batch_pty.py [--columns N] PROGRAM [ARGUMENT...]
    (--columns gives the terminal that width) prints {"status": exit status or -signal, "stdout": text, "stderr": text} (the bytes as
    UTF-8, undecodable bytes replaced); the terminal's own line discipline is left out (raw mode),
    so "stderr" holds exactly what the program wrote.
"""
import json
import os
import pty
import subprocess
import sys
import fcntl
import struct
import termios
import tty


def main():
    arguments = sys.argv[1:]
    columns = 0
    if arguments[:1] == ["--columns"]:
        columns = int(arguments[1])
        arguments = arguments[2:]
    if not arguments:
        sys.exit(__doc__)
    master, slave = pty.openpty()
    tty.setraw(slave)  # no "\n" -> "\r\n" translation
    if columns:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    child = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=slave)
    os.close(slave)
    err = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the last writer has closed the terminal
            break
        if not chunk:
            break
        err += chunk
    out = child.stdout.read()
    status = child.wait()
    os.close(master)
    json.dump({"status": status, "stdout": out.decode("utf-8", "replace"),
               "stderr": err.decode("utf-8", "replace")}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
