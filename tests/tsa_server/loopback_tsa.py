#!/usr/bin/env python3
"""Loopback RFC 3161 time-stamp authority over HTTPS, for tests.

Answers POST /tsr with real time-stamp tokens made by `openssl ts -reply`,
or, depending on the current mode, with a chosen HTTP or DER fault.
See README.md beside this file for the command line, modes and control path.
"""

import argparse
import contextlib
import fcntl
import gzip
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import traceback
import urllib.parse

MODES = (
    "ok", "http500", "http503", "http201", "http204", "redirect307",
    "redirect_loop", "rejection", "empty_status", "status_five_bytes",
    "garbage", "cut_in_token", "token_len_past_end", "trailing_bytes", "gzip",
    "other_digest", "hang", "trickle", "huge", "no_token", "other_nonce",
    "untrusted_signer", "bad_signature", "redirect_to_http", "http429", "http503_once",
    "future_time",
)
REASONS = {200: "OK", 201: "Created", 204: "No Content", 307: "Temporary Redirect",
           400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed",
           413: "Content Too Large", 429: "Too Many Requests", 500: "Internal Server Error",
           503: "Service Unavailable"}
TSR_TYPE = "application/timestamp-reply"
GRANTED = bytes.fromhex("3003020100")  # PKIStatusInfo { status granted(0) }
MAX_HEAD = 64 * 1024
MAX_BODY = 1024 * 1024

stop = threading.Event()
openssl_lock = threading.Lock()  # `openssl ts -reply` rewrites the serial file
log_lock = threading.Lock()


# --- minimal DER -----------------------------------------------------------

def der_header(buf, pos):
    """Returns (tag, header_len, content_len) of the element at pos."""
    tag, first = buf[pos], buf[pos + 1]
    if first < 0x80:
        return tag, 2, first
    n = first & 0x7F
    if n == 0 or n > 4 or pos + 2 + n > len(buf):
        raise ValueError("unsupported DER length")
    return tag, 2 + n, int.from_bytes(buf[pos + 2:pos + 2 + n], "big")


def der_children(buf):
    """Splits the content of a constructed element into its child elements."""
    _, hl, cl = der_header(buf, 0)
    pos, end, out = hl, hl + cl, []
    while pos < end:
        _, h, c = der_header(buf, pos)
        out.append(buf[pos:pos + h + c])
        pos += h + c
    return out


def der_len(n):
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(raw)]) + raw


def der(tag, content):
    return bytes([tag]) + der_len(len(content)) + content


# --- token production ------------------------------------------------------

@contextlib.contextmanager
def pki_lock(pki):
    """Holds PKI/.lock, which every process that changes the PKI's files takes (make_pki.sh
    adding a signer, `openssl ts -reply` rewriting the serial file): servers of several test
    processes may share one PKI."""
    with open(os.path.join(pki, ".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


class Tsa:
    def __init__(self, pki):
        self.pki = os.path.abspath(pki)

    def _openssl(self, args, clock_offset=None):
        # A clock offset ("+1d") runs openssl under faketime: a TSA whose clock is ahead.
        prefix = ["faketime", "-f", clock_offset] if clock_offset else []
        r = subprocess.run(prefix + ["openssl"] + args, capture_output=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError("openssl %s failed: %s" % (args[0:2], r.stderr.decode(errors="replace")))

    def reply(self, query, signer="tsa", chain="tsa-extra-certs.pem", clock_offset=None):
        """DER TimeStampResp from `openssl ts -reply` for a DER TimeStampReq.

        The signer certificate goes into the token on certReq by itself; the
        root is added from the config's `certs` file (listing the signer there
        again would put it in the token twice)."""
        p = self.pki
        with tempfile.TemporaryDirectory(prefix="tsa-") as tmp:
            q, r = os.path.join(tmp, "q.tsq"), os.path.join(tmp, "r.tsr")
            with open(q, "wb") as f:
                f.write(query)
            with openssl_lock, pki_lock(p):
                self._openssl([
                    "ts", "-reply", "-config", os.path.join(p, "ts.cnf"),
                    "-section", "tsa_config1", "-queryfile", q,
                    "-signer", os.path.join(p, signer + ".pem"),
                    "-inkey", os.path.join(p, signer + ".key"),
                    "-chain", os.path.join(p, chain), "-out", r], clock_offset)
            with open(r, "rb") as f:
                return f.read()

    def other_digest_query(self, query):
        """The same TimeStampReq with every byte of hashedMessage inverted,
        so nonce, policy and certReq still match the client's own query."""
        try:
            parts = der_children(query)
            alg, digest = der_children(parts[1])
            _, hl, _ = der_header(digest, 0)
            other = bytes(b ^ 0xFF for b in digest[hl:])
            parts[1] = der(0x30, alg + der(0x04, other))
            return der(0x30, b"".join(parts))
        except (ValueError, IndexError):
            # Not a parseable query: time-stamp an unrelated SHA-256 digest.
            with tempfile.TemporaryDirectory(prefix="tsa-") as tmp:
                q = os.path.join(tmp, "q.tsq")
                self._openssl(["ts", "-query", "-digest", os.urandom(32).hex(),
                               "-sha256", "-cert", "-out", q])
                with open(q, "rb") as f:
                    return f.read()


def other_nonce_query(query):
    """The same TimeStampReq with another nonce: every nonce content byte
    inverted (the first kept below 0x80 so that the INTEGER stays positive)."""
    parts = der_children(query)
    for i, part in enumerate(parts):
        if part[0] == 0x02 and i > 0:  # the nonce INTEGER follows the messageImprint
            _, hl, _ = der_header(part, 0)
            content = bytearray(b ^ 0xFF for b in part[hl:])
            content[0] &= 0x7F
            parts[i] = der(0x02, bytes(content))
            return der(0x30, b"".join(parts))
    raise ValueError("query without a nonce")


def split_reply(resp):
    """(PKIStatusInfo element, token element) of a granted TimeStampResp."""
    parts = der_children(resp)
    if len(parts) != 2:
        raise RuntimeError("openssl did not grant a token")
    return parts


# --- HTTP over TLS ---------------------------------------------------------

class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("client closed the connection")
        self.buf += data

    def read_until(self, marker, limit):
        while marker not in self.buf:
            if len(self.buf) > limit:
                raise ValueError("request head too large")
            self._fill()
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_request(self):
        head = self.read_until(b"\r\n\r\n", MAX_HEAD).decode("latin-1")
        lines = head.split("\r\n")
        method, target, _version = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            if line:
                name, _, value = line.partition(":")
                name, value = name.strip().lower(), value.strip()
                headers[name] = headers[name] + ", " + value if name in headers else value
        if headers.get("expect", "").lower() == "100-continue":
            self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if "chunked" in headers.get("transfer-encoding", "").lower():
            body = self.read_chunked()
        else:
            n = int(headers.get("content-length", "0"))
            if n > MAX_BODY:
                raise ValueError("request body too large")
            body = self.read_exact(n)
        return method, target, headers, body

    def read_chunked(self):
        body = b""
        while True:
            size = int(self.read_until(b"\r\n", 1024).split(b";")[0], 16)
            if size == 0:
                while self.read_until(b"\r\n", MAX_HEAD) != b"\r\n":
                    pass  # trailer fields
                return body
            if len(body) + size > MAX_BODY:
                raise ValueError("request body too large")
            body += self.read_exact(size)
            self.read_exact(2)

    def send_head(self, status, headers):
        lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
        lines += ["%s: %s" % kv for kv in headers] + ["Connection: close", "", ""]
        self.sock.sendall("\r\n".join(lines).encode("latin-1"))

    def respond(self, status, body=b"", ctype="text/plain", extra=()):
        headers = list(extra)
        if status != 204:
            headers = [("Content-Type", ctype), ("Content-Length", str(len(body)))] + headers
        self.send_head(status, headers)
        if body:
            self.sock.sendall(body)

    def wait_for_client_close(self):
        """Holds the connection open, answering nothing, until the client
        goes away or the server stops."""
        self.sock.settimeout(0.5)
        while not stop.is_set():
            try:
                if not self.sock.recv(4096):
                    return
            except socket.timeout:
                continue


class Server:
    def __init__(self, args):
        self.tsa = Tsa(args.pki)
        self.log_dir = args.log
        self.mode = args.mode
        self.delay_ms = args.delay_ms
        self.retry_after = args.retry_after
        self.signer, self.chain, self.clock_offset = "tsa", "tsa-extra-certs.pem", None
        self.mode_lock = threading.Lock()
        os.makedirs(self.log_dir, exist_ok=True)
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(os.path.join(args.pki, "tls-server.pem"),
                                 os.path.join(args.pki, "tls-server.key"))

    def log_request(self, method, path, headers, body, mode):
        with log_lock:
            def put(name, data):
                tmp = os.path.join(self.log_dir, name + ".tmp")
                with open(tmp, "wb") as f:
                    f.write(data)
                os.replace(tmp, os.path.join(self.log_dir, name))
            put("last_request.body", body)
            meta = {"method": method, "path": path, "headers": headers}
            put("last_request.json", json.dumps(meta, indent=1).encode() + b"\n")
            with open(os.path.join(self.log_dir, "requests.log"), "a") as f:
                f.write("%s %s %s\n" % (method, path, mode))

    def handle(self, raw):
        try:
            raw.settimeout(10)
            with self.ctx.wrap_socket(raw, server_side=True) as sock:
                conn = Conn(sock)
                try:
                    method, target, headers, body = conn.read_request()
                except ValueError as e:
                    return conn.respond(400, b"bad request: %s\n" % str(e).encode())
                path = target.split("?", 1)[0]
                self.dispatch(conn, method, path, headers, body)
                try:
                    sock.settimeout(1)
                    sock.unwrap()  # send TLS close_notify
                except (OSError, ValueError):
                    pass
        except (ConnectionError, ssl.SSLError, socket.timeout) as e:
            print("loopback_tsa: connection ended: %r" % e, file=sys.stderr, flush=True)
        except Exception:
            traceback.print_exc(file=sys.stderr)
            sys.stderr.flush()
        finally:
            raw.close()

    def dispatch(self, conn, method, path, headers, body):
        if path.startswith("/control/delay/"):
            value = path[len("/control/delay/"):]
            if not value.isdigit():
                return conn.respond(404, b"delay wants milliseconds\n")
            self.delay_ms = int(value)
            return conn.respond(200, b"ok")
        if path.startswith("/control/signer/"):
            # /control/signer/<name>/<chain file>: the tokens of mode "ok" are signed by
            # <name>.pem with the certificates of <chain file> beside it (both in the PKI).
            parts = path[len("/control/signer/"):].split("/")
            if len(parts) != 2 or not all(
                    p and "/" not in p and not p.startswith(".") and
                    os.path.isfile(os.path.join(self.tsa.pki, p)) for p in
                    (parts[0] + ".pem", parts[0] + ".key", parts[1])):
                return conn.respond(404, b"signer wants <name>/<chain file> of the PKI\n")
            self.signer, self.chain = parts
            return conn.respond(200, b"ok")
        if path.startswith("/control/clock_offset/"):
            # A faketime offset ("-1h") for the tokens of mode "ok"; empty: the real clock.
            self.clock_offset = urllib.parse.unquote(path[len("/control/clock_offset/"):]) or None
            return conn.respond(200, b"ok")
        if path.startswith("/control/retry_after/"):
            self.retry_after = urllib.parse.unquote(path[len("/control/retry_after/"):])
            return conn.respond(200, b"ok")
        if path == "/control" or path.startswith("/control/"):
            name = path[len("/control/"):] if path != "/control" else None
            if name is None:
                return conn.respond(200, self.mode.encode())
            if name not in MODES:
                return conn.respond(404, b"unknown mode\n")
            self.mode = name
            return conn.respond(200, b"ok")
        if path not in ("/tsr", "/tsr-moved", "/tsr-loop"):
            return conn.respond(404, b"not found\n")
        with self.mode_lock:
            mode = self.mode
            if mode == "http503_once" and path == "/tsr" and method == "POST":
                self.mode = "ok"  # the next request is answered normally
        self.log_request(method, path, headers, body, mode)
        if self.delay_ms > 0 and stop.wait(self.delay_ms / 1000.0):
            return
        if path == "/tsr-loop" or (mode == "redirect_loop" and path == "/tsr"):
            return conn.respond(307, b"moved\n", extra=[("Location", "/tsr-loop")])
        if method != "POST":
            return conn.respond(405, b"POST only\n", extra=[("Allow", "POST")])
        if path == "/tsr-moved":
            mode = "ok"
        try:
            self.answer(conn, mode, body, headers.get("host") or "localhost")
        except (RuntimeError, ValueError, IndexError, subprocess.TimeoutExpired) as e:
            # Raised before anything was sent: no token could be made.
            print("loopback_tsa: %s" % e, file=sys.stderr, flush=True)
            conn.respond(500, b"cannot make a token\n")

    def answer(self, conn, mode, query, host):
        ok = lambda data, status=200: conn.respond(status, data, TSR_TYPE)
        if mode == "http500":
            return conn.respond(500, b"internal error\n")
        retry_after = [("Retry-After", self.retry_after)] if self.retry_after else []
        if mode in ("http503", "http503_once"):
            return conn.respond(503, b"service unavailable\n", extra=retry_after)
        if mode == "http429":
            return conn.respond(429, b"too many requests\n", extra=retry_after)
        if mode == "http204":
            return conn.respond(204)
        if mode == "redirect307":
            return conn.respond(307, b"moved\n", extra=[("Location", "/tsr-moved")])
        if mode == "redirect_to_http":
            return conn.respond(307, b"moved\n",
                                extra=[("Location", "http://%s/tsr-moved" % host)])
        if mode == "garbage":
            data = os.urandom(64)
            return ok(b"\x5a" + data[1:])  # never starts like a SEQUENCE
        if mode == "no_token":
            return ok(der(0x30, GRANTED))
        if mode == "hang":
            return conn.wait_for_client_close()
        if mode == "trickle":
            conn.send_head(200, [("Content-Type", TSR_TYPE), ("Content-Length", "1000000")])
            for _ in range(1000000):
                conn.sock.sendall(b"\x00")
                if stop.wait(1.0):
                    return
            return
        if mode == "huge":
            size, chunk = 1 << 30, bytes(65536)
            conn.send_head(200, [("Content-Type", TSR_TYPE), ("Content-Length", str(size))])
            for _ in range(size // len(chunk)):
                if stop.is_set():
                    return
                conn.sock.sendall(chunk)  # raises once the client is gone
            return

        if mode == "other_digest":
            query = self.tsa.other_digest_query(query)
        if mode == "other_nonce":
            query = other_nonce_query(query)
        if mode == "untrusted_signer":
            return ok(self.tsa.reply(query, signer="rogue-tsa", chain="rogue-root.pem"))
        if mode == "future_time":
            return ok(self.tsa.reply(query, clock_offset="+1d"))
        resp = self.tsa.reply(query, signer=self.signer, chain=self.chain,
                              clock_offset=self.clock_offset)
        if mode in ("ok", "other_digest", "other_nonce"):
            return ok(resp)
        if mode == "http201":
            return ok(resp, 201)
        if mode == "trailing_bytes":
            return ok(resp + b"\xde\xad\xbe\xef" * 4)
        if mode == "gzip":
            return conn.respond(200, gzip.compress(resp), TSR_TYPE,
                                extra=[("Content-Encoding", "gzip")])

        status, token = split_reply(resp)
        _, hl, cl = der_header(token, 0)
        if mode == "rejection":
            return ok(der(0x30, der(0x30, bytes.fromhex("020102")) + token))
        if mode == "empty_status":
            return ok(der(0x30, bytes.fromhex("3000") + token))
        if mode == "status_five_bytes":
            return ok(der(0x30, der(0x30, bytes.fromhex("02050000000001")) + token))
        if mode == "bad_signature":
            # The signature value is the token's last field: change its last byte.
            return ok(der(0x30, status + token[:-1] + bytes([token[-1] ^ 0x01])))
        if mode == "cut_in_token":
            return ok(resp[:len(resp) - len(token) + len(token) // 2])
        if mode == "token_len_past_end":
            # Token header in the 0x82 two-byte form, claiming 64 bytes more
            # than follow; the outer SEQUENCE length matches what is sent.
            bad = bytes([0x30, 0x82]) + (cl + 64).to_bytes(2, "big") + token[hl:]
            return ok(der(0x30, status + bad))
        raise RuntimeError("mode not handled: " + mode)

    def serve(self, port):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(64)
        listener.settimeout(0.2)
        print("READY %d" % listener.getsockname()[1], flush=True)
        # A test killed by its time limit cannot stop its server; end with whoever started us.
        parent = os.getppid()
        while not stop.is_set() and os.getppid() == parent:
            try:
                raw, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                if stop.is_set():
                    break
                raise
            threading.Thread(target=self.handle, args=(raw,), daemon=True).start()
        listener.close()


def main():
    ap = argparse.ArgumentParser(description="Loopback RFC 3161 TSA over HTTPS (test only).")
    ap.add_argument("--pki", required=True, help="folder made by make_pki.sh")
    ap.add_argument("--port", type=int, required=True, help="TCP port on 127.0.0.1; 0 picks a free one")
    ap.add_argument("--log", required=True, help="folder for request logs")
    ap.add_argument("--mode", default="ok", choices=MODES, help="initial mode")
    ap.add_argument("--delay-ms", type=int, default=0,
                    help="wait this long before answering each POST to a /tsr path")
    ap.add_argument("--retry-after", default="",
                    help="Retry-After header value sent with 429 and 503 answers")
    args = ap.parse_args()
    server = Server(args)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    server.serve(args.port)
    return 0


if __name__ == "__main__":
    sys.exit(main())
