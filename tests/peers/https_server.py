#!/usr/bin/python3
"""Loopback HTTP(S) peer for the core's HTTP, identity-service and calendar tests.

Usage: https_server.py [--tls DIR] [--files DIR]

With --tls it makes a throw-away CA and a server certificate for localhost, 127.0.0.1 and ::1
in DIR (DIR/ca.pem is the anchor a test trusts) and serves HTTPS; without it, plain HTTP.
It listens on a free port of 127.0.0.1 and prints "READY <port>" once it accepts connections.

Paths:
  GET  /files/NAME              a file of --files; .ics as text/calendar
  GET  /gzip/NAME               the same, gzip-encoded
  GET  /status/CODE             that status with the body "status CODE"
  GET  /redirect/N              a chain of N redirects ending at /files/<?to=NAME>
  GET  /silent                  accepts and never answers
  GET  /bytes/N                 N bytes of "a" as text/plain
  GET  /raw?type=T&hex=H        the bytes H (hex) with Content-Type T
  POST [PREFIX]/api/identity/salt|get|put
                                an in-memory identity service; each PREFIX has its own identities
  POST /admin/respond           {"path", "status", "body" or "hex", "type", "location"}: a canned
                                answer for a path
  GET  /admin/log               the requests seen so far (not /admin ones), as a JSON list
Any other path answers a canned answer if one is set, else 404.
"""

import base64
import gzip
import hmac
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
LOG = []
CANNED = {}
IDENTITIES = {}  # (prefix, accountId) -> {"saltB64", "authHash", "keychain"}
FILES_DIR = None


def make_ca(directory):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Dravenor Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "key.pem", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "cert.pem", "-days", "2", "-extfile", "server.ext")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="text/plain; charset=utf-8", headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def answer_json(self, status, value):
        self.answer(status, json.dumps(value), "application/json")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def record(self, body):
        if self.path.startswith("/admin/"):
            return
        with LOCK:
            LOG.append({
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            })

    def canned(self, path):
        with LOCK:
            entry = CANNED.get(path)
        if entry is None:
            return False
        headers = [("Location", entry["location"])] if "location" in entry else []
        body = bytes.fromhex(entry["hex"]) if "hex" in entry else entry.get("body", "")
        self.answer(entry.get("status", 200), body, entry.get("type", "application/json"), headers)
        return True

    def do_GET(self):
        self.record(b"")
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, urllib.parse.parse_qs(url.query)
        parts = path.strip("/").split("/")
        if path == "/admin/log":
            with LOCK:
                return self.answer_json(200, LOG)
        if self.canned(path):
            return
        if parts[0] in ("files", "gzip") and len(parts) == 2:
            name = os.path.join(FILES_DIR or "", os.path.basename(parts[1]))
            if not FILES_DIR or not os.path.isfile(name):
                return self.answer(404, "no such file")
            with open(name, "rb") as f:
                data = f.read()
            ctype = "text/calendar; charset=utf-8" if name.endswith(".ics") else "text/plain"
            if parts[0] == "gzip":
                return self.answer(200, gzip.compress(data), ctype, [("Content-Encoding", "gzip")])
            return self.answer(200, data, ctype)
        if parts[0] == "status" and len(parts) == 2:
            return self.answer(int(parts[1]), "status " + parts[1])
        if parts[0] == "redirect" and len(parts) == 2:
            left = int(parts[1])
            target = query.get("to", ["x"])[0]
            where = "/redirect/%d?to=%s" % (left - 1, target) if left > 1 else "/files/" + target
            return self.answer(302, "", None, [("Location", where)])
        if path == "/silent":
            time.sleep(3600)
            return
        if parts[0] == "bytes" and len(parts) == 2:
            return self.answer(200, b"a" * int(parts[1]))
        if path == "/raw":
            return self.answer(200, bytes.fromhex(query.get("hex", [""])[0]),
                               query.get("type", ["application/octet-stream"])[0])
        return self.answer(404, "not found")

    def do_POST(self):
        body = self.read_body()
        self.record(body)
        path = urllib.parse.urlsplit(self.path).path
        if path == "/admin/respond":
            entry = json.loads(body)
            with LOCK:
                CANNED[entry["path"]] = entry
            return self.answer_json(200, {"ok": True})
        if self.canned(path):
            return
        if "/api/identity/" in path:
            prefix, endpoint = path.split("/api/identity/", 1)
            return self.identity(prefix, endpoint, body)
        return self.answer(404, "not found")

    def identity(self, prefix, endpoint, body):
        try:
            request = json.loads(body)
        except ValueError:
            return self.answer_json(400, {"error": "bad json"})
        account = (prefix, request.get("accountId"))
        with LOCK:
            known = IDENTITIES.get(account)
            if endpoint == "salt":
                if known is None:
                    return self.answer_json(404, {"error": "unknown"})
                return self.answer_json(200, {"saltB64": known["saltB64"]})
            authorised = known is not None and hmac.compare_digest(
                str(request.get("authHash", "")), known["authHash"])
            if endpoint == "get":
                if not authorised:
                    return self.answer_json(401, {"error": "unauthorised"})
                return self.answer_json(200, {"keychain": known["keychain"]})
            if endpoint == "put":
                if known is not None and not authorised:
                    return self.answer_json(401, {"error": "unauthorised"})
                IDENTITIES[account] = {"saltB64": request["saltB64"],
                                       "authHash": request["authHash"],
                                       "keychain": request["keychain"]}
                return self.answer_json(200, {"ok": True})
        return self.answer(404, "not found")


def main():
    global FILES_DIR
    args = sys.argv[1:]
    tls_dir = None
    while args:
        flag = args.pop(0)
        if flag == "--tls":
            tls_dir = args.pop(0)
        elif flag == "--files":
            FILES_DIR = args.pop(0)
        else:
            sys.exit("unknown argument " + flag)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    # Refused handshakes are part of the tests; keep stderr quiet about them.
    server.handle_error = lambda request, address: None
    if tls_dir:
        if not os.path.exists(os.path.join(tls_dir, "cert.pem")):
            make_ca(tls_dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(tls_dir, "cert.pem"), os.path.join(tls_dir, "key.pem"))
        # The handshake runs in the request's thread, so one stuck client cannot hold the others.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    print("READY %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
