#!/usr/bin/env python3
"""Runs every command block of README.md and docs/*.md that is marked runnable, so that the
examples cannot drift from the program.

A block is runnable when the line right before its opening fence is exactly

    <!-- runnable -->

(an HTML comment, which Markdown shows as nothing). Each block runs as one bash script with
`set -euo pipefail`, in a working directory of its document's own that the document's earlier
blocks have run in, so a later block may use the files an earlier one made. The program is the
built one, found first on PATH as `qeb_pack_v5`. The time-stamping authority is a loopback TSA
under a test PKI made here: the blocks find it in TSA_URL, TSA_CA_FILE and TSA_ROOT, the values
the documents tell their readers to set for their own TSA. Every other HTTP(S) request goes to a
closed loopback port through the proxy variables, so no block can reach the internet.

usage: run_doc_blocks.py --program PATH --source DIR --work DIR
    Prints one line per document with the blocks it ran and exits 0, or prints the failing block
    with its output and exits 1. Before the documents, it checks itself on a document whose block
    fails, and fails when a comment that looks like a marker is not exactly one.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys

MARKER = "<!-- runnable -->"
NEAR_MARKER = re.compile(r"<!--\s*run", re.IGNORECASE)
FENCE = re.compile(r"^(```+|~~~+)\s*([\w-]*)")
BLOCK_SECONDS = 120


class DocumentError(Exception):
    pass


def runnable_blocks(text, name):
    """The runnable blocks of one Markdown text, as (line number, body) pairs."""
    lines = text.split("\n")
    blocks = []
    index = 0
    while index < len(lines):
        line = lines[index]
        if NEAR_MARKER.search(line) and line.strip() != MARKER:
            raise DocumentError("%s:%d: not the marker %s: %r" % (name, index + 1, MARKER, line))
        fence = FENCE.match(line)
        if not fence:
            index += 1
            continue
        closing = index + 1
        while closing < len(lines) and not lines[closing].startswith(fence.group(1)):
            closing += 1
        if closing == len(lines):
            raise DocumentError("%s:%d: a fenced block that is never closed" % (name, index + 1))
        marked = index > 0 and lines[index - 1].strip() == MARKER
        if marked:
            if fence.group(2) not in ("sh", "bash"):
                raise DocumentError("%s:%d: a runnable block must be sh or bash, not %r"
                                    % (name, index + 1, fence.group(2)))
            blocks.append((index + 2, "\n".join(lines[index + 1:closing]) + "\n"))
        index = closing + 1
    # A marker must stand right before a fence, or it marks nothing.
    for number, line in enumerate(lines):
        if line.strip() == MARKER:
            following = lines[number + 1] if number + 1 < len(lines) else ""
            if not FENCE.match(following):
                raise DocumentError("%s:%d: the marker is not followed by a fenced block"
                                    % (name, number + 1))
    return blocks


def closed_loopback_port():
    """A loopback port that nothing listens on (bound, then closed again)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def block_environment(bin_dir, home, tsa):
    closed = "http://127.0.0.1:%d" % closed_loopback_port()
    environment = {
        "PATH": bin_dir + ":/usr/local/bin:/usr/bin:/bin",
        "HOME": home,
        "LANG": "C.UTF-8",
        "TMPDIR": home,
        "http_proxy": closed, "https_proxy": closed, "HTTP_PROXY": closed,
        "HTTPS_PROXY": closed, "all_proxy": closed, "ALL_PROXY": closed,
        "no_proxy": "localhost,127.0.0.1", "NO_PROXY": "localhost,127.0.0.1",
    }
    environment.update(tsa)
    return environment


def run_block(body, directory, environment):
    script = "set -euo pipefail\n" + body
    try:
        done = subprocess.run(["bash", "-c", script], cwd=directory, env=environment,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=BLOCK_SECONDS)
    except subprocess.TimeoutExpired as expired:
        return None, expired.stdout or b"", expired.stderr or b""
    return done.returncode, done.stdout, done.stderr


def run_document(path, name, work, environment, report=print):
    with open(path, encoding="utf-8") as document:
        blocks = runnable_blocks(document.read(), name)
    directory = os.path.join(work, re.sub(r"[^\w.-]", "_", name))
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for line, body in blocks:
        status, out, err = run_block(body, directory, environment)
        if status != 0:
            what = "ran past %d s" % BLOCK_SECONDS if status is None else "ended with %d" % status
            report("%s:%d: the runnable block %s\n--- block\n%s--- standard output\n%s"
                  "--- standard error\n%s" % (name, line, what, body,
                                              out.decode(errors="replace"),
                                              err.decode(errors="replace")))
            return None
    return len(blocks)


def start_tsa(source, work):
    pki = os.path.join(work, "pki")
    subprocess.run(["bash", os.path.join(source, "tests/tsa_server/make_pki.sh"), pki],
                   check=True, capture_output=True)
    log = os.path.join(work, "tsa-log")
    os.makedirs(log, exist_ok=True)
    server = subprocess.Popen(
        [sys.executable, os.path.join(source, "tests/tsa_server/loopback_tsa.py"),
         "--pki", pki, "--port", "0", "--log", log],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    ready = server.stdout.readline().split()
    if len(ready) != 2 or ready[0] != "READY":
        server.kill()
        raise RuntimeError("the loopback TSA did not report READY")
    tsa = {"TSA_URL": "https://localhost:%s/tsr" % ready[1],
           "TSA_CA_FILE": os.path.join(pki, "tls-ca.pem"),
           "TSA_ROOT": os.path.join(pki, "tsa-root.pem")}
    return server, tsa


def self_test(work, environment):
    """The runner must see a failing block fail, and refuse a marker with a typo."""
    probe = os.path.join(work, "self-test", "failing.md")
    os.makedirs(os.path.dirname(probe))
    with open(probe, "w", encoding="utf-8") as document:
        document.write("<!-- runnable -->\n```sh\ntrue\nfalse\necho never\n```\n")
    if run_document(probe, "self-test-run", work, environment, report=lambda text: None) is not None:
        sys.exit("self-test: a block whose command fails was not reported")
    try:
        runnable_blocks("<!-- runable -->\n```sh\nfalse\n```\n", "typo.md")
    except DocumentError:
        pass
    else:
        sys.exit("self-test: a marker with a typo was taken for no marker")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    arguments = parser.parse_args()
    work = os.path.abspath(arguments.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    os.symlink(os.path.abspath(arguments.program), os.path.join(bin_dir, "qeb_pack_v5"))
    home = os.path.join(work, "home")
    os.makedirs(home)

    documents = ["README.md"] + sorted(
        os.path.join("docs", name) for name in os.listdir(os.path.join(arguments.source, "docs"))
        if name.endswith(".md"))
    server, tsa = start_tsa(arguments.source, work)
    try:
        environment = block_environment(bin_dir, home, tsa)
        self_test(work, environment)
        total = 0
        for name in documents:
            try:
                count = run_document(os.path.join(arguments.source, name), name, work,
                                     environment)
            except DocumentError as error:
                print(error)
                return 1
            if count is None:
                return 1
            print("%s: %d runnable block(s) passed" % (name, count))
            total += count
        if total == 0:
            print("no runnable block in any document")
            return 1
        return 0
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    sys.exit(main())
