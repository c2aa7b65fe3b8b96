#!/usr/bin/env python3
"""Runs a program with a pseudo-terminal as its controlling terminal and answers its prompts.

usage: pty_run.py [--core-unlimited] [--as-user UID] ANSWERS_JSON PROGRAM [ARG...]

ANSWERS_JSON is a JSON array of texts. Each time the program has written a prompt (text ending in
": ") to the terminal, the next answer is typed, followed by a line feed; the answer "^C" instead
types the terminal's interrupt character (the line discipline turns it into SIGINT), and "^\\" its
quit character (SIGQUIT). Standard input is /dev/null and standard output and error are pipes, so
the terminal carries only what the program wrote to /dev/tty and what the terminal echoed.
--core-unlimited raises the program's core size limit to its hard limit (`ulimit -c unlimited`);
--as-user runs it as that user and group, without supplementary groups (this script must then run
as root).

Prints one JSON object: "status" (exit status, or null), "signal" (the signal that ended it, or
null), "core_dumped" (the wait status's core-dump bit, WCOREDUMP), "stdout", "stderr", "terminal"
(everything read from the terminal's master side), "echo" (for each prompt answered, whether echo
was on when it was shown), "proc_owner" (for each prompt answered, the owner of
/proc/<pid>/status when it was shown: the kernel gives a process's /proc files to root while the
process is not dumpable) and "echo_after" (whether echo was on once the program had ended).
"""
import fcntl
import json
import os
import pty
import resource
import select
import subprocess
import sys
import termios
import time


def echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def main():
    arguments = sys.argv[1:]
    core_unlimited = False
    user = None
    while arguments and arguments[0].startswith("--"):
        option = arguments.pop(0)
        if option == "--core-unlimited":
            core_unlimited = True
        elif option == "--as-user":
            user = int(arguments.pop(0))
        else:
            sys.exit("pty_run.py: unknown option " + option)
    answers = json.loads(arguments[0])
    argv = arguments[1:]
    master, slave = pty.openpty()
    slave_name = os.ttyname(slave)

    def become_session_leader():
        os.setsid()
        terminal = os.open(slave_name, os.O_RDWR)  # the first terminal opened becomes controlling
        fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)
        os.close(terminal)
        if core_unlimited:
            hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
            resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
        if user is not None:
            os.setgroups([])
            os.setresgid(user, user, user)
            os.setresuid(user, user, user)

    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=become_session_leader)
    wait_status = None

    def ended():
        # Reaped here rather than by Popen, whose return code drops the core-dump bit.
        nonlocal wait_status
        if wait_status is None:
            pid, status = os.waitpid(child.pid, os.WNOHANG)
            if pid == child.pid:
                wait_status = status
        return wait_status is not None

    def proc_owner():
        try:
            return os.stat("/proc/%d/status" % child.pid).st_uid
        except OSError:
            return None

    # The slave stays open here, so that the terminal's settings can be read after the child ends.
    transcript = b""
    mark = 0
    echo = []
    owners = []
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
            owners.append(proc_owner())
            answer = answers.pop(0)
            if answer == "^C":
                os.write(master, bytes([termios.tcgetattr(slave)[6][termios.VINTR][0]]))
            elif answer == "^\\":
                os.write(master, bytes([termios.tcgetattr(slave)[6][termios.VQUIT][0]]))
            else:
                os.write(master, answer.encode("utf-8") + b"\n")
            mark = len(transcript)
        if ended() and len(open_fds) == 1:
            break
    else:
        child.kill()
    if wait_status is None:
        wait_status = os.waitpid(child.pid, 0)[1]
    child.returncode = os.waitstatus_to_exitcode(wait_status)  # reaped: Popen must not wait
    while select.select([master], [], [], 0.05)[0]:
        data = os.read(master, 65536)
        if not data:
            break
        transcript += data
    result = {
        "status": os.WEXITSTATUS(wait_status) if os.WIFEXITED(wait_status) else None,
        "signal": os.WTERMSIG(wait_status) if os.WIFSIGNALED(wait_status) else None,
        "core_dumped": os.WIFSIGNALED(wait_status) and os.WCOREDUMP(wait_status),
        "stdout": streams[child.stdout.fileno()].decode("utf-8", "replace"),
        "stderr": streams[child.stderr.fileno()].decode("utf-8", "replace"),
        "terminal": transcript.decode("utf-8", "replace"),
        "echo": echo,
        "proc_owner": owners,
        "echo_after": echo_on(slave),
        "unanswered": len(answers),
    }
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
