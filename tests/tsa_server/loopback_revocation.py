#!/usr/bin/env python3
"""Loopback revocation server over plain HTTP, for tests.

Serves what `make_pki.sh OUTDIR --revocation BASE_URL` writes into
OUTDIR/revocation: CRLs (GET /crl/<name>) and CA certificates (GET /ca/<name>)
as static DER files, and OCSP (RFC 6960 appendix A: POST /ocsp, or GET
/ocsp/<url-encoded base64 request>) answered by `openssl ocsp` per request;
or, depending on the current mode, a chosen fault. Files are read at each
request, so the server can start before the PKI that names its port exists.
See README.md beside this file for the command line, modes and control path.
"""

import argparse
import base64
import binascii
import hashlib
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import traceback
import urllib.parse

import loopback_tsa
from loopback_tsa import Conn, der, der_children, der_header

stop = loopback_tsa.stop  # the event Conn.wait_for_client_close watches

KINDS = ("crl", "ca", "ocsp")
# Modes for every kind of request.
COMMON_MODES = ("ok", "not_found", "http500", "stall", "not_der", "huge", "redirect_file")
# Modes that change only OCSP answers (CRL and CA requests are answered as in "ok").
OCSP_MODES = ("ocsp_not_delegated", "ocsp_try_later", "ocsp_unauthorized", "ocsp_stale",
              "ocsp_other_cert")
MODES = COMMON_MODES + OCSP_MODES
CONTENT_TYPES = {"crl": "application/pkix-crl", "ca": "application/pkix-cert",
                 "ocsp": "application/ocsp-response"}
# OCSPResponse with only a responseStatus (RFC 6960 section 4.2.1).
TRY_LATER = der(0x30, bytes.fromhex("0a0103"))
UNAUTHORIZED = der(0x30, bytes.fromhex("0a0106"))
# DER AlgorithmIdentifier OIDs a CertID may be hashed with.
HASHES = {bytes.fromhex("06052b0e03021a"): "sha1",
          bytes.fromhex("0609608648016503040201"): "sha256"}
MAX_OCSP_REQUEST = 64 * 1024

log_lock = threading.Lock()


# --- OCSP -------------------------------------------------------------------

def content(element):
    _, hl, cl = der_header(element, 0)
    return element[hl:hl + cl]


def first_cert_id(request):
    """(hash OID element, issuerNameHash, issuerKeyHash) of the first Request of a DER
    OCSPRequest (RFC 6960 section 4.1.1)."""
    tbs = der_children(request)[0]
    request_list = [c for c in der_children(tbs) if c[0] == 0x30][0]
    cert_id = der_children(der_children(request_list)[0])[0]
    algorithm, name_hash, key_hash, _serial = der_children(cert_id)
    return der_children(algorithm)[0], content(name_hash), content(key_hash)


def with_first_serial(request, serial_hex):
    """The OCSPRequest with the serialNumber of its first CertID replaced: an answer to it is
    about another certificate of the same issuer."""
    serial = bytes.fromhex(serial_hex)
    if serial[0] & 0x80:
        serial = b"\x00" + serial
    top = der_children(request)
    tbs = der_children(top[0])
    at = [i for i, c in enumerate(tbs) if c[0] == 0x30][0]
    requests = der_children(tbs[at])
    first = der_children(requests[0])
    cert_id = der_children(first[0])
    cert_id[3] = der(0x02, serial)
    first[0] = der(0x30, b"".join(cert_id))
    requests[0] = der(0x30, b"".join(first))
    tbs[at] = der(0x30, b"".join(requests))
    top[0] = der(0x30, b"".join(tbs))
    return der(0x30, b"".join(top))


def issuer_hashes(pem_path, hash_name):
    """(hash of the subject Name, hash of the subjectPublicKey bits) of a PEM certificate,
    as a CertID that names it as issuer holds them."""
    with open(pem_path, "rb") as f:
        text = f.read().decode()
    body = text.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
    fields = der_children(der_children(base64.b64decode(body))[0])
    if fields[0][0] == 0xA0:  # [0] version
        fields = fields[1:]
    subject, spki = fields[4], fields[5]
    key_bits = content(der_children(spki)[1])[1:]  # after the unused-bits byte
    return hashlib.new(hash_name, subject).digest(), hashlib.new(hash_name, key_bits).digest()


class Ocsp:
    def __init__(self, directory):
        self.directory = directory

    def config(self):
        with open(os.path.join(self.directory, "ocsp.json"), "rb") as f:
            return json.load(f)

    def responder_for(self, config, request):
        """The responder whose CA issued the first certificate asked about, or None."""
        oid, name_hash, key_hash = first_cert_id(request)
        hash_name = HASHES.get(oid)
        if hash_name is None:
            return None
        for responder in config["responders"]:
            if issuer_hashes(responder["ca"], hash_name) == (name_hash, key_hash):
                return responder
        return None

    def answer(self, request, mode):
        """DER OCSPResponse for a DER OCSPRequest in `mode`. Raises ValueError for a request
        that is not an OCSPRequest, RuntimeError when openssl fails."""
        try:
            config = self.config()
            responder = self.responder_for(config, request)
        except (IndexError, ValueError) as e:
            raise ValueError("not an OCSP request: %s" % e) from e
        if mode == "ocsp_try_later":
            return TRY_LATER
        if mode == "ocsp_unauthorized" or responder is None:
            return UNAUTHORIZED
        signer, key = responder["signer"], responder["key"]
        if mode == "ocsp_not_delegated":
            signer, key = responder["not_delegated_signer"], responder["not_delegated_key"]
        if mode == "ocsp_other_cert":
            request = with_first_serial(request, responder["other_serial"])
        # A frozen clock: producedAt and thisUpdate at the chosen time before genTime.
        prefix = ["faketime", "-f", config["stale_time"]] if mode == "ocsp_stale" else []
        with tempfile.TemporaryDirectory(prefix="ocsp-") as tmp:
            req, resp = os.path.join(tmp, "req.der"), os.path.join(tmp, "resp.der")
            with open(req, "wb") as f:
                f.write(request)
            r = subprocess.run(prefix + [
                "openssl", "ocsp", "-index", responder["index"], "-CA", responder["ca"],
                "-rsigner", signer, "-rkey", key, "-ndays", "7",
                "-reqin", req, "-respout", resp], capture_output=True, timeout=30,
                env=dict(os.environ, TZ="UTC"))
            if r.returncode != 0 or not os.path.exists(resp):
                raise RuntimeError("openssl ocsp failed: %s" % r.stderr.decode(errors="replace"))
            with open(resp, "rb") as f:
                return f.read()


# --- HTTP -------------------------------------------------------------------

class Server:
    def __init__(self, args):
        self.directory = os.path.abspath(args.dir)
        self.log_dir = args.log
        self.modes = {kind: args.mode for kind in KINDS}
        self.ocsp = Ocsp(self.directory)
        os.makedirs(self.log_dir, exist_ok=True)

    def log_request(self, method, target, body, mode):
        with log_lock:
            tmp = os.path.join(self.log_dir, "last_request.body.tmp")
            with open(tmp, "wb") as f:
                f.write(body)
            os.replace(tmp, os.path.join(self.log_dir, "last_request.body"))
            with open(os.path.join(self.log_dir, "requests.log"), "a") as f:
                f.write("%s %s %s\n" % (method, target, mode))

    def handle(self, sock):
        try:
            sock.settimeout(10)
            conn = Conn(sock)
            try:
                method, target, headers, body = conn.read_request()
            except ValueError as e:
                return conn.respond(400, b"bad request: %s\n" % str(e).encode())
            self.dispatch(conn, method, target, body)
        except (ConnectionError, socket.timeout) as e:
            print("loopback_revocation: connection ended: %r" % e, file=sys.stderr, flush=True)
        except Exception:
            traceback.print_exc(file=sys.stderr)
            sys.stderr.flush()
        finally:
            sock.close()

    def control(self, conn, path):
        parts = path.split("/")[2:]  # after "/control"
        kinds = KINDS
        if parts and parts[0] in KINDS:
            kinds, parts = (parts[0],), parts[1:]
        if not parts:
            return conn.respond(200, " ".join(self.modes[k] for k in kinds).encode())
        if len(parts) != 1 or parts[0] not in MODES or (
                parts[0] in OCSP_MODES and kinds != KINDS and kinds != ("ocsp",)):
            return conn.respond(404, b"unknown mode\n")
        for kind in kinds:
            self.modes[kind] = parts[0]
        return conn.respond(200, b"ok")

    def dispatch(self, conn, method, target, body):
        path = target.split("?", 1)[0]
        if path == "/control" or path.startswith("/control/"):
            return self.control(conn, path)
        kind = path.split("/")[1]
        if kind not in KINDS:
            self.log_request(method, target, body, "-")
            return conn.respond(404, b"not found\n")
        mode = self.modes[kind]
        self.log_request(method, target, body, mode)
        if mode == "not_found":
            return conn.respond(404, b"not found\n")
        if mode == "http500":
            return conn.respond(500, b"internal error\n")
        if mode == "stall":
            return conn.wait_for_client_close()
        if mode == "huge":
            return self.send_huge(conn, CONTENT_TYPES[kind])
        if mode == "not_der":
            return conn.respond(200, b"this is not DER\n", CONTENT_TYPES[kind])
        if mode == "redirect_file":
            # A redirect out of HTTP: a client must not follow it to a local file.
            return conn.respond(302, b"moved\n", extra=[("Location", "file:///etc/passwd")])
        if kind == "ocsp":
            return self.answer_ocsp(conn, method, path, body, mode)
        if method != "GET":
            return conn.respond(405, b"GET only\n", extra=[("Allow", "GET")])
        return self.send_file(conn, kind, path[len(kind) + 2:])

    def send_file(self, conn, kind, name):
        if not name or "/" in name or name.startswith("."):
            return conn.respond(404, b"not found\n")
        try:
            with open(os.path.join(self.directory, kind, name), "rb") as f:
                data = f.read()
        except OSError:
            return conn.respond(404, b"not found\n")
        return conn.respond(200, data, CONTENT_TYPES[kind])

    def answer_ocsp(self, conn, method, path, body, mode):
        if method == "POST" and path in ("/ocsp", "/ocsp/"):
            request = body
        elif method == "GET" and path.startswith("/ocsp/") and len(path) > len("/ocsp/"):
            try:
                request = base64.b64decode(urllib.parse.unquote(path[len("/ocsp/"):]),
                                           validate=True)
            except (binascii.Error, ValueError):
                return conn.respond(400, b"not base64\n")
        else:
            return conn.respond(405, b"POST /ocsp or GET /ocsp/<request>\n",
                                extra=[("Allow", "GET, POST")])
        if len(request) > MAX_OCSP_REQUEST:
            return conn.respond(413, b"request too large\n")
        try:
            response = self.ocsp.answer(request, mode)
        except FileNotFoundError:  # no revocation PKI made yet
            return conn.respond(404, b"not found\n")
        except ValueError as e:
            return conn.respond(400, b"%s\n" % str(e).encode())
        except (RuntimeError, OSError, KeyError, subprocess.TimeoutExpired) as e:
            print("loopback_revocation: %s" % e, file=sys.stderr, flush=True)
            return conn.respond(500, b"cannot answer\n")
        return conn.respond(200, response, CONTENT_TYPES["ocsp"])

    @staticmethod
    def send_huge(conn, ctype):
        size, chunk = 1 << 30, bytes(65536)
        conn.send_head(200, [("Content-Type", ctype), ("Content-Length", str(size))])
        for _ in range(size // len(chunk)):
            if stop.is_set():
                return
            conn.sock.sendall(chunk)  # raises once the client is gone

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
                sock, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                if stop.is_set():
                    break
                raise
            threading.Thread(target=self.handle, args=(sock,), daemon=True).start()
        listener.close()


def main():
    ap = argparse.ArgumentParser(description="Loopback CRL, CA certificate and OCSP server "
                                             "over plain HTTP (test only).")
    ap.add_argument("--dir", required=True,
                    help="OUTDIR/revocation of make_pki.sh OUTDIR --revocation BASE_URL; "
                         "it may be made after the server started")
    ap.add_argument("--port", type=int, required=True,
                    help="TCP port on 127.0.0.1; 0 picks a free one")
    ap.add_argument("--log", required=True, help="folder for request logs")
    ap.add_argument("--mode", default="ok", choices=COMMON_MODES,
                    help="initial mode of every kind of request")
    args = ap.parse_args()
    server = Server(args)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    server.serve(args.port)
    return 0


if __name__ == "__main__":
    sys.exit(main())
