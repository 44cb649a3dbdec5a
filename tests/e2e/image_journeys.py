"""Window journeys of remote images in the reader: parked until asked for, loaded when asked.

journeys.py runs them after its own (tests/e2e/run.sh, DRAVENOR_E2E_ONLY=NAME for one). They use
the private Dovecot and the test-only build of mail_journeys.py, and a loopback HTTPS image peer
of their own that counts the requests it gets.
"""

import contextlib
import os
import ssl
import struct
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from selenium import webdriver
from selenium.webdriver.common.by import By

import journeys as frame
import mail_journeys as mail
from journeys import check

# A 1 x 1 PNG.
PIXEL = bytes.fromhex(
    "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
    "0000000b49444154789c6360000200000500017a5eab3f0000000049454e44ae426082")


def png(width, height):
    """A grey PNG of this size."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\x80" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class ImagePeer:
    """HTTPS on 127.0.0.1 with the test CA's server certificate; serves the image (PIXEL unless
    told otherwise), after a delay when given one, and counts requests."""

    def __init__(self, certs, image=PIXEL, delay=0.0):
        self.requests = []
        self.lock = threading.Lock()
        peer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                with peer.lock:
                    peer.requests.append(self.path)
                time.sleep(delay)
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(image)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(image)

            def log_message(self, *args):
                pass

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(certs, "chain.pem"), os.path.join(certs, "server.key"))
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def count(self):
        with self.lock:
            return len(self.requests)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@contextlib.contextmanager
def trusting_any_certificate():
    """Window.start asks the driver to accept the image peer's certificate, which the system
    trust store does not know; the app's own TLS is unaffected (it trusts DRAVENOR_TEST_CA_FILE)."""
    original = webdriver.WebKitGTKOptions

    def options():
        made = original()
        made.set_capability("acceptInsecureCerts", True)
        return made

    webdriver.WebKitGTKOptions = options
    try:
        yield
    finally:
        webdriver.WebKitGTKOptions = original


def image_mail(port):
    return f"""From: Carla Kunde <carla@example.test>
To: alice@example.test
Subject: Bild ohne Schema
Date: Tue, 15 Dec 2026 10:30:00 +0100
Message-ID: <image-1@example.test>
MIME-Version: 1.0
Content-Type: text/html; charset=utf-8

<p>Unser Logo:</p><img src="//127.0.0.1:{port}/bild.png" alt="Logo">
"""


FRAME_IMAGE = ("const f = document.querySelector('#reader iframe');"
               "const d = f && f.contentDocument;"
               "const i = d && d.querySelector('img');"
               "return i && {src: i.getAttribute('src'), parked: i.getAttribute('data-remote'),"
               " complete: i.complete, width: i.naturalWidth};")


def open_only_mail(w, dovecot, subject):
    """Adds Alice's account with the image peer's certificate trusted, unlocks again so the page
    starts afresh, and opens the one mail of the inbox."""
    mail.use_binary(w, dovecot)
    with trusting_any_certificate():
        mail.unlock_fresh(w)
    mail.answered(w, "POST", "/api/accounts", mail.alice_form(dovecot))
    w.el("btn-lock").click()
    w.wait_text("unlock-hint", frame.RETURNING_HINT)
    w.unlock_with("e2e-passphrase")
    w.wait_visible("main")
    w.wait_until("one row", lambda: mail.contents(w, "#rows .row-subject") == [subject])
    w.driver.find_elements(By.CSS_SELECTOR, "#rows .row")[0].click()


def protocol_relative_image_loads_on_request(w):
    """A parked "//host/x.png" image loads nothing before the click and loads over https after it."""
    dovecot = mail.Dovecot().start()
    peer = ImagePeer(dovecot.certs)
    try:
        dovecot.save("alice", "INBOX", image_mail(peer.port))
        open_only_mail(w, dovecot, "Bild ohne Schema")
        w.wait_until("reader", lambda: mail.contents(w, "#reader .reader-subject") == ["Bild ohne Schema"])
        w.wait_until("frame loaded", lambda: w.driver.execute_script(FRAME_IMAGE))
        url = f"https://127.0.0.1:{peer.port}/bild.png"
        image = w.driver.execute_script(FRAME_IMAGE)
        check(image["src"] is None and image["parked"] == url, f"image parked as https: {image!r}")
        # Give a load that should not happen time to happen.
        time.sleep(1.5)
        check(peer.count() == 0, f"requests before the click: {peer.requests!r}")
        w.shot("parked")

        w.driver.find_element(By.XPATH, "//button[text()='🖼 Externe Bilder laden']").click()
        w.wait_until("image loaded", lambda: (lambda i: i and i["complete"] and i["width"] == 1)(
            w.driver.execute_script(FRAME_IMAGE)))
        image = w.driver.execute_script(FRAME_IMAGE)
        check(image["src"] == url and image["parked"] is None, f"source restored: {image!r}")
        check(peer.requests == ["/bild.png"], f"requests after the click: {peer.requests!r}")
        w.shot("loaded")
    finally:
        # The runner stops the window afterwards; the app keeps no connection open between requests.
        peer.stop()
        dovecot.stop()
        os.environ.pop("DRAVENOR_TEST_CA_FILE", None)


SLOW_IMAGE_MAIL = """From: Carla Kunde <carla@example.test>
To: alice@example.test
Subject: Langsames Bild
Date: Tue, 15 Dec 2026 10:30:00 +0100
Message-ID: <image-2@example.test>
MIME-Version: 1.0
Content-Type: text/html; charset=utf-8

<p>Oben</p><img src="https://127.0.0.1:{port}/gross.png" alt="Plakat"><p>Ende der Nachricht</p>
"""

FRAME_FIT = ("const f = document.querySelector('#reader iframe');"
             "const d = f && f.contentDocument;"
             "const i = d && d.querySelector('img');"
             "return d && i && {frame: f.getBoundingClientRect().height,"
             " mail: d.documentElement.getBoundingClientRect().height, image: i.naturalHeight};")


def slow_image_keeps_the_mail_whole(w):
    """An image that arrives 1.5 s after "Externe Bilder laden" still gets the whole mail shown."""
    dovecot = mail.Dovecot().start()
    peer = ImagePeer(dovecot.certs, image=png(40, 1200), delay=1.5)
    try:
        dovecot.save("alice", "INBOX", SLOW_IMAGE_MAIL.format(port=peer.port))
        open_only_mail(w, dovecot, "Langsames Bild")
        w.wait_until("frame loaded", lambda: w.driver.execute_script(FRAME_FIT))
        w.driver.find_element(By.XPATH, "//button[text()='🖼 Externe Bilder laden']").click()
        w.wait_until("image arrived", lambda: w.driver.execute_script(FRAME_FIT)["image"] == 1200)
        try:
            w.wait_until("frame as tall as the mail", lambda: (lambda fit: fit["frame"] >= fit["mail"] > 1200)(
                w.driver.execute_script(FRAME_FIT)))
        finally:
            w.shot("slow-image")
        check(peer.requests == ["/gross.png"], f"requests: {peer.requests!r}")
    finally:
        peer.stop()
        dovecot.stop()
        os.environ.pop("DRAVENOR_TEST_CA_FILE", None)


JOURNEYS = [protocol_relative_image_loads_on_request, slow_image_keeps_the_mail_whole]
