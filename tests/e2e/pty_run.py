#!/usr/bin/env python3
"""Runs a program with a pseudo-terminal as its controlling terminal and answers its prompts.

usage: pty_run.py ANSWERS_JSON PROGRAM [ARG...]

ANSWERS_JSON is a JSON array of texts. Each time the program has written a prompt (text ending in
": ") to the terminal, the next answer is typed, followed by a line feed; the answer "^C" instead
types the terminal's interrupt character (the line discipline turns it into SIGINT). Standard input
is /dev/null and standard output and error are pipes, so the terminal carries only what the
program wrote to /dev/tty and what the terminal echoed.

Prints one JSON object: "status" (exit status, or null), "signal" (the signal that ended it, or
null), "stdout", "stderr", "terminal" (everything read from the terminal's master side), "echo"
(for each prompt answered, whether echo was on when it was shown) and "echo_after" (whether echo
was on once the program had ended).
"""
import fcntl
import json
import os
import pty
import select
import subprocess
import sys
import termios
import time


def echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def main():
    answers = json.loads(sys.argv[1])
    argv = sys.argv[2:]
    master, slave = pty.openpty()
    slave_name = os.ttyname(slave)

    def become_session_leader():
        os.setsid()
        terminal = os.open(slave_name, os.O_RDWR)  # the first terminal opened becomes controlling
        fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)
        os.close(terminal)

    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=become_session_leader)
    # The slave stays open here, so that the terminal's settings can be read after the child ends.
    transcript = b""
    mark = 0
    echo = []
    deadline = time.monotonic() + 60
    streams = {child.stdout.fileno(): b"", child.stderr.fileno(): b""}
    open_fds = [master, child.stdout.fileno(), child.stderr.fileno()]
    while time.monotonic() < deadline:
        readable, _, _ = select.select(open_fds, [], [], 0.05)
        for fd in readable:
            data = os.read(fd, 65536)
            if fd == master:
                transcript += data
            elif data:
                streams[fd] += data
            else:
                open_fds.remove(fd)
        if answers and transcript[mark:].endswith(b": "):
            echo.append(echo_on(slave))
            answer = answers.pop(0)
            if answer == "^C":
                os.write(master, bytes([termios.tcgetattr(slave)[6][termios.VINTR][0]]))
            else:
                os.write(master, answer.encode("utf-8") + b"\n")
            mark = len(transcript)
        if child.poll() is not None and len(open_fds) == 1:
            break
    else:
        child.kill()
    child.wait()
    while select.select([master], [], [], 0.05)[0]:
        data = os.read(master, 65536)
        if not data:
            break
        transcript += data
    result = {
        "status": child.returncode if child.returncode >= 0 else None,
        "signal": -child.returncode if child.returncode < 0 else None,
        "stdout": streams[child.stdout.fileno()].decode("utf-8", "replace"),
        "stderr": streams[child.stderr.fileno()].decode("utf-8", "replace"),
        "terminal": transcript.decode("utf-8", "replace"),
        "echo": echo,
        "echo_after": echo_on(slave),
        "unanswered": len(answers),
    }
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
