#!/usr/bin/python3
# A real SMTP submission peer (aiosmtpd) for the SMTP client tests, on 127.0.0.1 only.
#
# Usage: smtp_server.py CERT KEY SPOOL_DIR USER:PASSWORD
#
# Four listeners, all requiring authentication, on ports chosen by the system:
#   tls        implicit TLS, AUTH PLAIN and LOGIN
#   starttls   plain, STARTTLS required before anything else, AUTH PLAIN and LOGIN
#   tls_login  implicit TLS, AUTH LOGIN only
#   tls_noauth implicit TLS, no AUTH mechanism the client knows
# Their ports go to SPOOL_DIR/ports.json; then "READY <tls port>" is printed on stdout.
#
# Each accepted message N is written as SPOOL_DIR/N.eml (the raw bytes as received) and then
# SPOOL_DIR/N.json (listener, EHLO name, AUTH mechanism and user, MAIL FROM, every RCPT TO),
# the JSON last and via rename, so a test that sees N.json can read both.
# Recipients whose local part is "reject" get 550, "defer" get 451.
# Stops on SIGTERM.

import json
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class PortZeroController(Controller):
    # aiosmtpd connects to its own port to finish start-up; with port 0 it must learn the port
    # the system gave first.
    def _trigger_server(self):
        self.port = self.server.sockets[0].getsockname()[1]
        super()._trigger_server()


class Spool:
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.count = 0

    def write(self, meta, raw):
        with self.lock:
            self.count += 1
            number = self.count
        base = os.path.join(self.directory, str(number))
        with open(base + ".eml", "wb") as f:
            f.write(raw)
        with open(base + ".json.tmp", "w") as f:
            json.dump(meta, f)
        os.rename(base + ".json.tmp", base + ".json")


class Handler:
    def __init__(self, name, spool):
        self.name = name
        self.spool = spool

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@", 1)[0].lower()
        if local == "reject":
            return "550 5.1.1 Mailbox unavailable"
        if local == "defer":
            return "451 4.3.0 Try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        meta = {
            "listener": self.name,
            "ehlo": session.host_name,
            "mechanism": getattr(session, "dravenor_mechanism", None),
            "user": session.auth_data.login.decode() if session.auth_data else None,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
        }
        self.spool.write(meta, envelope.original_content)
        return "250 2.0.0 Queued"


def make_authenticator(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login.decode() == user and auth_data.password.decode() == password
        if ok:
            session.dravenor_mechanism = mechanism
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    return authenticate


def main():
    cert, key, spool_dir, credentials = sys.argv[1:5]
    user, password = credentials.split(":", 1)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    spool = Spool(spool_dir)
    authenticator = make_authenticator(user, password)

    def controller(name, **kwargs):
        return PortZeroController(
            Handler(name, spool),
            hostname="127.0.0.1",
            port=0,
            server_hostname="peer.test",
            auth_required=True,
            authenticator=authenticator,
            **kwargs,
        )

    controllers = {
        "tls": controller("tls", ssl_context=context, auth_require_tls=False),
        "starttls": controller("starttls", tls_context=context, require_starttls=True),
        "tls_login": controller("tls_login", ssl_context=context, auth_require_tls=False,
                                auth_exclude_mechanism=["PLAIN"]),
        "tls_noauth": controller("tls_noauth", ssl_context=context, auth_require_tls=False,
                                 auth_exclude_mechanism=["PLAIN", "LOGIN"]),
    }
    for c in controllers.values():
        c.start()
    ports = {name: c.port for name, c in controllers.items()}
    with open(os.path.join(spool_dir, "ports.json.tmp"), "w") as f:
        json.dump(ports, f)
    os.rename(os.path.join(spool_dir, "ports.json.tmp"), os.path.join(spool_dir, "ports.json"))

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    print("READY %d" % ports["tls"], flush=True)
    stop.wait()
    for c in controllers.values():
        c.stop()


if __name__ == "__main__":
    main()
