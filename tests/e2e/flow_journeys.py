"""Whole flows through the real Dravenor window against real peers on loopback.

journeys.py runs them after its own (run.sh, DRAVENOR_E2E_ONLY=NAME for one). They run the test-only
build, which also trusts the CA named by DRAVENOR_TEST_CA_FILE; every peer of a journey (Dovecot,
the SMTP peer, the HTTPS peer) serves a certificate of that one CA. What the window did is checked
where it landed: in the SMTP spool, in the IMAP folders, on the POP3 server, in the HTTPS peer's
request log and on the session bus.
"""

import datetime
import email
import email.policy
import imaplib
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import time
import types
import urllib.request

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

import journeys as frame  # noqa: E402
from journeys import check  # noqa: E402
from dialog_journeys import click, part, record, temp_file, wait_toast  # noqa: E402
from mail_journeys import PLAIN_MAIL, POP3_MAIL, Dovecot, answered, contents, unlock_fresh, use_binary  # noqa: E402

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers")
PASSPHRASE = "e2e-passphrase"


# ---- peers sharing Dovecot's test CA ------------------------------------------------------------

def ready_port(process, what):
    """The port of a peer that prints "READY <port>" once it accepts connections."""
    ready = process.stdout.readline().split()
    check(len(ready) == 2 and ready[0] == "READY", f"{what} did not start: {ready!r}")
    return int(ready[1])


def stop_process(process):
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Smtp:
    """tests/peers/smtp_server.py with a certificate of the given CA and the IMAP login's credentials."""

    def __init__(self, certs, directory, log_path, credentials="alice:alice-pw"):
        self.spool = os.path.join(directory, "smtp-spool")
        os.makedirs(self.spool)
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(PEERS, "smtp_server.py"), os.path.join(certs, "server.pem"),
             os.path.join(certs, "server.key"), self.spool, credentials],
            stdout=subprocess.PIPE, stderr=open(log_path, "w"), text=True)
        # Implicit TLS: the account sends with port and "secure" true.
        self.port = ready_port(self.process, "SMTP peer")

    def received(self):
        """(envelope, raw bytes) of every accepted message, in order of arrival."""
        found = []
        for number in sorted(int(name[:-5]) for name in os.listdir(self.spool)
                             if name.endswith(".json") and name[:-5].isdigit()):
            base = os.path.join(self.spool, str(number))
            with open(base + ".json") as f, open(base + ".eml", "rb") as raw:
                found.append((json.load(f), raw.read()))
        return found

    def stop(self):
        stop_process(self.process)


class Https:
    """tests/peers/https_server.py with a certificate of the given CA; its log and canned answers."""

    def __init__(self, certs, directory, log_path):
        tls = os.path.join(directory, "https-tls")
        os.makedirs(tls)
        shutil.copy(os.path.join(certs, "chain.pem"), os.path.join(tls, "cert.pem"))
        shutil.copy(os.path.join(certs, "server.key"), os.path.join(tls, "key.pem"))
        self.context = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(PEERS, "https_server.py"), "--tls", tls],
            stdout=subprocess.PIPE, stderr=open(log_path, "w"), text=True)
        self.base = f"https://127.0.0.1:{ready_port(self.process, 'HTTPS peer')}"

    def admin(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.context, timeout=10) as answer:
            return json.load(answer)

    def respond(self, path, body, content_type="application/json"):
        self.admin("/admin/respond", {"path": path, "body": body, "type": content_type})

    def log(self, path_start=""):
        return [entry for entry in self.admin("/admin/log") if entry["path"].startswith(path_start)]

    def stop(self):
        stop_process(self.process)


def server_mail(dovecot, user, mailbox):
    """The raw messages of a folder as the IMAP server holds them, read with Python's imaplib."""
    context = ssl.create_default_context(cafile=dovecot.ca_file)
    with imaplib.IMAP4_SSL("127.0.0.1", dovecot.imaps_port, ssl_context=context) as imap:
        imap.login(user, user + "-pw")
        status, detail = imap.select(mailbox, readonly=True)
        check(status == "OK", f"SELECT {mailbox}: {detail!r}")
        _, found = imap.uid("SEARCH", None, "ALL")
        raws = []
        for uid in found[0].split():
            _, data = imap.uid("FETCH", uid, "(BODY.PEEK[])")
            raws.append(data[0][1])
        return raws


def parsed(raw):
    return email.message_from_bytes(raw, policy=email.policy.default)


def attachments_of(message):
    return [(a.get_filename(), a.get_content_type(), a.get_payload(decode=True)) for a in message.iter_attachments()]


def text_of(message):
    """The plain text of a message: its one body, or the text part of a multipart message."""
    return message.get_body(preferencelist=("plain",)).get_content()


# ---- window helpers -----------------------------------------------------------------------------

def imap_account(dovecot, smtp_port=None, **extra):
    form = {"label": "Alice", "address": "alice@example.test", "protocol": "imap",
            "imap": {"host": "127.0.0.1", "port": dovecot.imaps_port, "secure": True},
            "smtp": {"host": "127.0.0.1", "port": smtp_port or frame.free_port(), "secure": True},
            "auth": {"user": "alice", "pass": "alice-pw"}}
    form.update(extra)
    return form


def unlock_with_account(w, form):
    """A fresh store with one account; lock and unlock, so the page starts from the unlock answer."""
    unlock_fresh(w)
    account = answered(w, "POST", "/api/accounts", form)["account"]
    relock(w)
    w.wait_until("account listed", lambda: contents(w, "#accounts .account strong") == [form["label"]])
    return account


def relock(w):
    w.el("btn-lock").click()
    w.wait_text("unlock-hint", frame.RETURNING_HINT)
    w.unlock_with(PASSPHRASE)
    w.wait_visible("main")
    record(w)


def compose(w, files=(), **fields):
    w.el("btn-compose").click()
    w.wait_until("composer", lambda: w.overlay_count() == 1)
    for name in ("to", "cc", "bcc", "subject", "body"):
        if fields.get(name):
            part(w, name).send_keys(fields[name])
    if files:
        part(w, "files").send_keys("\n".join(files))
        names = ", ".join(os.path.basename(f) for f in files)
        w.wait_until("files read", lambda: part(w, "fileList").text == "📎 " + names)


def open_only_message(w, folder, subject):
    """Opens the folder, which holds one message, and that message in the reader."""
    w.driver.find_element(By.XPATH, f"//div[@id='folders']//div[contains(., '{folder}')]").click()
    w.wait_until(f"{folder} listing", lambda: w.el("list-title").get_attribute("textContent").startswith(folder)
                 and len(w.driver.find_elements(By.CSS_SELECTOR, "#rows .row")) == 1)
    w.driver.find_element(By.CSS_SELECTOR, "#rows .row").click()
    # The list shows the subject as the server's envelope has it (encoded words included); the
    # reader decodes it.
    w.wait_until("reader", lambda: contents(w, "#reader .reader-subject") == [subject])


def listings(w):
    """How many folder listings the page has asked for since it was recorded."""
    return w.driver.execute_script(
        "return (window.__calls || []).filter((c) => c.path.startsWith('/api/inbox?')).length;")


def set_field(w, element, value):
    # Typed line breaks are lost in a text area and date fields take typed text by locale; the
    # value is set as the page would get it from the control, with its input event.
    w.driver.execute_script(
        "arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input', {bubbles: true}));",
        element, value)


def dialog_control(w, label, tag):
    """A control of the topmost dialog that follows its label (dialogs built without data-part)."""
    return w.driver.find_element(
        By.XPATH, f"(//div[@class='overlay'])[last()]//label[text()='{label}']/following-sibling::{tag}[1]")


def reader_button(w, text):
    return w.driver.find_element(By.XPATH, f"//main[@id='reader']//button[text()='{text}']")


def with_peers(journey):
    """Runs a journey with Dovecot and the test build; stops both, whatever happens."""
    def run(w):
        dovecot = Dovecot().start()
        try:
            use_binary(w, dovecot)
            journey(w, dovecot)
        finally:
            dovecot.stop()
            os.environ.pop("DRAVENOR_TEST_CA_FILE", None)
    run.__name__ = journey.__name__
    return run


# ---- sending ------------------------------------------------------------------------------------

PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256))


@with_peers
def send_with_bcc_and_attachments(w, dovecot):
    """Copies, blind copies and two attachments reach the SMTP peer; Sent holds the same message."""
    smtp = Smtp(dovecot.certs, w.home, os.path.join(w.args.out, f"{w.name}-smtp.log"))
    try:
        unlock_with_account(w, imap_account(dovecot, smtp.port))
        files = [temp_file(w, "notiz.txt", "Grüße aus dem Büro\n".encode()), temp_file(w, "bild.png", PNG)]
        compose(w, to="bo@example.org", cc="cy@example.org", bcc="geheim@example.org, zweit@example.org",
                subject="Bericht mit Anhängen", body="Hallo Bo, anbei der Bericht.", files=files)
        click(w, "send")
        wait_toast(w, "Gesendet")
        w.wait_until("composer closed", lambda: w.overlay_count() == 0)
        w.wait_until("message spooled", lambda: len(smtp.received()) == 1)

        envelope, raw = smtp.received()[0]
        check(envelope["mail_from"] == "alice@example.test", f"envelope sender: {envelope!r}")
        check(sorted(envelope["rcpt_tos"]) == ["bo@example.org", "cy@example.org", "geheim@example.org",
                                               "zweit@example.org"], f"envelope: {envelope!r}")
        message = parsed(raw)
        check(message["To"] == "bo@example.org" and message["Cc"] == "cy@example.org", repr(message.items()))
        check("Bcc" not in message and b"geheim" not in raw and b"zweit" not in raw, "no trace of the blind copies")
        check(message["Subject"] == "Bericht mit Anhängen", repr(message["Subject"]))
        check(text_of(message).strip() == "Hallo Bo, anbei der Bericht.", repr(text_of(message)))
        check(attachments_of(message) == [("notiz.txt", "text/plain", "Grüße aus dem Büro\n".encode()),
                                          ("bild.png", "image/png", PNG)], repr(attachments_of(message)))

        # The copy in Sent is the message that went out, byte for byte.
        sent = server_mail(dovecot, "alice", "Sent")
        check(len(sent) == 1, f"{len(sent)} messages in Sent")
        check(sent[0].replace(b"\r\n", b"\n") == raw.replace(b"\r\n", b"\n"), "Sent copy differs from the sent bytes")
        open_only_message(w, "Gesendet", "Bericht mit Anhängen")
        w.wait_until("attachments in the reader", lambda: contents(w, "#reader .attachment-name") ==
                     ["📄 notiz.txt (1 KB)", "👁 bild.png"])
        w.shot("sent-copy")
    finally:
        smtp.stop()


def gpg(home, *args, data=None):
    return subprocess.run(["gpg", "--homedir", home, "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
                           *args], input=data, capture_output=True, check=True).stdout


@with_peers
def send_encrypted_for_gnupg(w, dovecot):
    """A message encrypted to a key made by GnuPG: GnuPG decrypts text and signature; files stay clear."""
    smtp = Smtp(dovecot.certs, w.home, os.path.join(w.args.out, f"{w.name}-smtp.log"))
    # A short path: gpg-agent's socket lives in it.
    gnupg = tempfile.mkdtemp(prefix="gpg-", dir="/tmp")
    try:
        gpg(gnupg, "--quick-generate-key", "Bo <bo@example.org>", "future-default", "default", "never")
        public_key = gpg(gnupg, "--armor", "--export", "bo@example.org").decode()
        unlock_with_account(w, imap_account(dovecot, smtp.port, signature="Gruss\nAlice"))
        compose(w, to="Bo <bo@example.org>", subject="Vertraulich", body="Der Plan steht.",
                files=[temp_file(w, "liste.txt", b"offen\n")])
        click(w, "encrypt")
        set_field(w, part(w, "key"), public_key + "\n")
        click(w, "send")
        wait_toast(w, "🔒 Verschlüsselt gesendet (PGP)")
        w.wait_until("message spooled", lambda: len(smtp.received()) == 1)

        envelope, raw = smtp.received()[0]
        check(envelope["rcpt_tos"] == ["bo@example.org"], repr(envelope))
        message = parsed(raw)
        check(message["Subject"] == "Vertraulich", "the subject is not encrypted")
        armored = text_of(message)
        check(armored.startswith("-----BEGIN PGP MESSAGE-----") and b"Plan" not in raw and b"Gruss" not in raw,
              f"text part: {armored[:80]!r}")
        plain = gpg(gnupg, "--decrypt", data=armored.encode()).decode()
        check(plain == "Der Plan steht.\n\nGruss\nAlice", f"decrypted: {plain!r}")
        check(attachments_of(message) == [("liste.txt", "text/plain", b"offen\n")], "attachment in clear")
    finally:
        smtp.stop()
        subprocess.run(["gpgconf", "--homedir", gnupg, "--kill", "all"], check=False)
        shutil.rmtree(gnupg, ignore_errors=True)


@with_peers
def draft_lands_in_drafts(w, dovecot):
    """"💾 Entwurf" stores To, Cc, subject and text in Drafts, without the blind copy; nothing is sent."""
    unlock_with_account(w, imap_account(dovecot))
    compose(w, to=" bo@example.org ", cc="cy@example.org, dee@example.org", bcc="geheim@example.org",
            subject="Plan für Montag", body="Noch nicht fertig.")
    click(w, "draft")
    wait_toast(w, "Als Entwurf gespeichert")
    w.wait_until("composer closed", lambda: w.overlay_count() == 0)

    drafts = server_mail(dovecot, "alice", "Drafts")
    check(len(drafts) == 1, f"{len(drafts)} drafts")
    draft = parsed(drafts[0])
    check((draft["From"], draft["To"], draft["Cc"], draft["Subject"]) ==
          ("Alice <alice@example.test>", "bo@example.org", "cy@example.org, dee@example.org", "Plan für Montag"),
          repr(draft.items()))
    check(b"geheim" not in drafts[0] and draft.get_content().strip() == "Noch nicht fertig.", "draft body")
    check(server_mail(dovecot, "alice", "Sent") == [], "a draft is not sent")
    open_only_message(w, "Entwürfe", "Plan für Montag")


# ---- POP3 ---------------------------------------------------------------------------------------

SECOND_POP3_MAIL = POP3_MAIL.replace("pop-1@", "pop-2@").replace("Per POP3 abgeholt", "Zweite Post")
THIRD_POP3_MAIL = POP3_MAIL.replace("pop-1@", "pop-3@").replace("Per POP3 abgeholt", "Dritte Post")


@with_peers
def pop3_fetch_empties_server(w, dovecot):
    """Without "Kopie auf dem Server belassen" fetched mail leaves the server; with it, it stays."""
    dovecot.save("bob", "INBOX", POP3_MAIL)
    dovecot.save("bob", "INBOX", SECOND_POP3_MAIL)
    account = unlock_with_account(w, {
        "label": "Bob POP", "address": "bob@example.test", "protocol": "pop3", "pop3LeaveOnServer": False,
        "imap": {"host": "127.0.0.1", "port": dovecot.imaps_port, "secure": True},
        "pop3": {"host": "127.0.0.1", "port": dovecot.pop3s_port, "secure": True},
        "smtp": {"host": "127.0.0.1", "port": frame.free_port(), "secure": True},
        "auth": {"user": "bob", "pass": "bob-pw"}})
    wait_toast(w, "2 neue Nachrichten abgerufen")
    w.wait_until("fetched rows", lambda: sorted(contents(w, "#rows .row-subject")) == ["Per POP3 abgeholt", "Zweite Post"])
    check(server_mail(dovecot, "bob", "INBOX") == [], "fetched mail deleted on the server")

    # Kept locally: after a lock the list still holds both, now that the server has none.
    relock(w)
    w.wait_until("rows from the local store", lambda: len(contents(w, "#rows .row-subject")) == 2)

    # The account's edit dialog turns on keeping mail on the server.
    w.driver.find_element(By.CSS_SELECTOR, "#accounts button[title='Bearbeiten']").click()
    w.wait_until("edit dialog", lambda: w.overlay_count() == 1)
    check(not part(w, "leaveOnServer").is_selected(), "delete mode shown")
    click(w, "leaveOnServer")
    click(w, "save")
    wait_toast(w, "Konto aktualisiert")
    stored = answered(w, "GET", "/api/accounts")["accounts"]
    check([a["pop3LeaveOnServer"] for a in stored if a["id"] == account["id"]] == [True], repr(stored))

    dovecot.save("bob", "INBOX", THIRD_POP3_MAIL)
    for fetched in (1, 0):
        before = listings(w)
        w.el("btn-refresh").click()
        if fetched:
            wait_toast(w, "1 neue Nachricht abgerufen")
        w.wait_until("list reloaded", lambda: listings(w) > before)
        w.wait_until("three rows", lambda: len(contents(w, "#rows .row-subject")) == 3)
        kept = server_mail(dovecot, "bob", "INBOX")
        check(len(kept) == 1 and parsed(kept[0])["Subject"] == "Dritte Post", f"{len(kept)} left on the server")
    check(contents(w, "#rows .row-subject").count("Dritte Post") == 1, "fetched once")


# ---- identity service ---------------------------------------------------------------------------

def identity_connect_and_login(w):
    """Connect puts the store into the identity; after a reset, login on the unlock screen restores it."""
    certs = os.path.join(w.home, "certs")
    subprocess.run(["bash", os.path.join(PEERS, "make-test-ca.sh"), certs], check=True)
    peer = Https(certs, w.home, os.path.join(w.args.out, f"{w.name}-https.log"))
    os.environ["DRAVENOR_QUELT_URL"] = peer.base + "/api/identity"
    try:
        use_binary(w, types.SimpleNamespace(ca_file=os.path.join(certs, "ca.pem")))
        unlock_fresh(w)
        record(w)
        answered(w, "POST", "/api/accounts", {
            "label": "Alice", "address": "alice@example.test", "protocol": "imap",
            "imap": {"host": "127.0.0.1", "port": frame.free_port(), "secure": True},
            "smtp": {"host": "127.0.0.1", "port": frame.free_port(), "secure": True},
            "auth": {"user": "alice", "pass": "alice-pw"}})
        answered(w, "POST", "/api/contacts", {"name": "Bo", "email": "bo@example.org"})

        w.el("btn-quelt").click()
        w.wait_until("connect dialog", lambda: w.overlay_count() == 1)
        part(w, "email").send_keys(" Anna@Example.org ")
        click(w, "connect")
        wait_toast(w, "Mit Tessmark verbunden (anna@example.org) 🔗")
        check(w.overlay_count() == 0, "connect dialog closed")
        puts = peer.log("/api/identity/put")
        check(len(puts) == 1, f"one upload: {peer.log()!r}")
        # The service sees only ciphertext.
        check(all(secret not in puts[0]["body"] for secret in ("alice-pw", "alice@example.test", "bo@example.org")),
              "the upload holds plain account data")

        # A new start on this machine: the local store goes, the identity brings it back.
        w.el("btn-lock").click()
        w.wait_text("unlock-hint", frame.RETURNING_HINT)
        w.el("btn-reset").click()
        w.wait_until("confirm dialog", lambda: w.overlay_count() == 1)
        w.driver.find_element(By.XPATH, "//div[@class='overlay']//button[text()='Ja, zurücksetzen']").click()
        w.wait_text("unlock-hint", frame.FIRST_HINT)
        record(w)
        w.el("btn-quelt-login").click()
        w.wait_until("login dialog", lambda: w.overlay_count() == 1)
        part(w, "email").send_keys("anna@example.org")
        for passphrase, outcome in (("falsch", "Passphrase passt nicht zur Tessmark-Identität"), (PASSPHRASE, None)):
            part(w, "passphrase").clear()
            part(w, "passphrase").send_keys(passphrase)
            click(w, "login")
            if outcome:
                w.wait_until("login refused", lambda: part(w, "error").text == outcome)
                check(w.el("unlock").is_displayed() and part(w, "login").is_enabled(), "still on the unlock screen")
        wait_toast(w, "Mit Tessmark angemeldet 🔗")
        w.wait_visible("main")
        check(contents(w, "#accounts .account strong") == ["Alice"], repr(contents(w, "#accounts .account strong")))
        check([c["email"] for c in answered(w, "GET", "/api/contacts")["contacts"]] == ["bo@example.org"],
              "contacts restored")
        w.shot("identity-login")
        # The restored store is sealed under the identity's passphrase.
        relock(w)
        w.wait_until("account after unlock", lambda: contents(w, "#accounts .account strong") == ["Alice"])
    finally:
        peer.stop()
        os.environ.pop("DRAVENOR_QUELT_URL", None)
        os.environ.pop("DRAVENOR_TEST_CA_FILE", None)


# ---- calendar feed and event --------------------------------------------------------------------

FEED = """BEGIN:VCALENDAR\r
VERSION:2.0\r
PRODID:-//Dravenor Tests//DE\r
BEGIN:VEVENT\r
UID:elternabend@example.test\r
DTSTAMP:20261201T000000Z\r
DTSTART:{start}\r
DTEND:{end}\r
SUMMARY:Elternabend\r
LOCATION:Schulhaus\r
END:VEVENT\r
END:VCALENDAR\r
"""


@with_peers
def feed_and_event(w, dovecot):
    """A feed subscribed in the calendar dialog shows in the agenda; "📅 Als Termin" posts to its service."""
    peer = Https(dovecot.certs, w.home, os.path.join(w.args.out, f"{w.name}-https.log"))
    try:
        start = datetime.datetime.now(datetime.timezone.utc).replace(minute=0, second=0, microsecond=0) \
            + datetime.timedelta(days=1)
        stamp = "%Y%m%dT%H%M%SZ"
        peer.respond("/ical/familie-tok.ics", FEED.format(start=start.strftime(stamp),
                     end=(start + datetime.timedelta(hours=2)).strftime(stamp)), "text/calendar; charset=utf-8")
        peer.respond("/ical/familie-tok/event", json.dumps({"ok": True}))
        dovecot.save("alice", "INBOX", PLAIN_MAIL)
        unlock_with_account(w, imap_account(dovecot))

        w.el("btn-calendar").click()
        w.wait_until("calendar dialog", lambda: w.overlay_count() == 1)
        w.wait_until("empty agenda", lambda: part(w, "agenda").text == "Keine kommenden Termine.")
        w.driver.find_element(By.CSS_SELECTOR, ".overlay summary").click()
        part(w, "name").send_keys("Familie")
        part(w, "url").send_keys(peer.base + "/ical/familie-tok.ics")
        click(w, "add")
        wait_toast(w, "Kalender „Familie\" hinzugefügt (1 Termine)")
        w.wait_until("subscription listed", lambda: contents(w, ".overlay [data-part='subscriptions'] .grow") == ["Familie"])
        local_start = start.astimezone().strftime("%H:%M")
        w.wait_until("feed event in the agenda", lambda: contents(w, ".overlay .event") ==
                     [local_start + "Elternabend · Schulhaus"])
        w.shot("agenda")
        click(w, "close")

        w.wait_until("inbox row", lambda: contents(w, "#rows .row-subject") == ["Termin & <Plan>"])
        w.driver.find_element(By.CSS_SELECTOR, "#rows .row").click()
        w.wait_until("reader", lambda: contents(w, "#reader .reader-subject") == ["Termin & <Plan>"])
        reader_button(w, "📅 Als Termin").click()
        w.wait_until("event dialog", lambda: w.overlay_count() == 1)
        check(dialog_control(w, "Titel", "input").get_attribute("value") == "Termin & <Plan>", "title from the subject")
        day = datetime.date.today() + datetime.timedelta(days=2)
        set_field(w, dialog_control(w, "Datum", "input"), day.isoformat())
        set_field(w, dialog_control(w, "Uhrzeit", "input"), "14:30")
        Select(dialog_control(w, "Dauer", "select")).select_by_visible_text("1,5 Stunden")
        note = dialog_control(w, "Notiz", "textarea").get_attribute("value")
        check(note.startswith("Aus E-Mail von Bob Beispiel <bob@example.test>\n\nHallo Alice,\nbis morgen."), repr(note))
        w.driver.find_element(By.XPATH, "//div[@class='overlay']//button[text()='In Kalender eintragen']").click()
        wait_toast(w, "Termin in „Familie\" eingetragen")
        check(w.overlay_count() == 0, "event dialog closed")

        posted = [e for e in peer.log("/ical/familie-tok/event") if e["method"] == "POST"]
        check(len(posted) == 1 and posted[0]["headers"].get("content-type") == "application/json", repr(posted))
        start_ms = int(time.mktime((day.year, day.month, day.day, 14, 30, 0, 0, 0, -1))) * 1000
        expected = {"endMs": start_ms + 90 * 60000, "note": note, "startMs": start_ms, "title": "Termin & <Plan>",
                    "tz": "Europe/Zurich"}
        check(posted[0]["body"] == json.dumps(expected, ensure_ascii=False, separators=(",", ":")),
              f"event body: {posted[0]['body']!r}")
    finally:
        peer.stop()


# ---- desktop notification -----------------------------------------------------------------------

def notifications_posted(bus):
    """(summary, body) of every Notify call the mock notification daemon received."""
    answer = bus.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.DBus.Mock", "GetMethodCalls", GLib.Variant("(s)", ("Notify",)),
                           None, Gio.DBusCallFlags.NONE, 5000, None)
    return [(args[3], args[4]) for _, args in answer.unpack()[0]]


@with_peers
def new_mail_notification(w, dovecot):
    """The poll that finds more unseen mail posts a desktop notification on the session bus."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    daemon = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon"],
                              stdout=subprocess.DEVNULL, stderr=open(os.path.join(w.args.out, f"{w.name}-dbusmock.log"), "w"))
    try:
        def owned():
            answer = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                                   GLib.Variant("(s)", ("org.freedesktop.Notifications",)), None,
                                   Gio.DBusCallFlags.NONE, 5000, None)
            return answer.unpack()[0]
        deadline = time.monotonic() + 15
        while not owned():
            check(daemon.poll() is None and time.monotonic() < deadline, "notification daemon did not start")
            time.sleep(0.05)

        dovecot.save("alice", "INBOX", PLAIN_MAIL)
        unlock_with_account(w, imap_account(dovecot))
        # The first poll after unlocking sets the baseline and says nothing.
        w.wait_until("first poll", lambda: contents(w, "#accounts .badge") == ["1"])
        check(notifications_posted(bus) == [], repr(notifications_posted(bus)))

        arrivals = [(1, "1 neue Nachricht"), (2, "2 neue Nachrichten")]
        for seen, (count, text) in enumerate(arrivals, start=1):
            for n in range(count):
                dovecot.save("alice", "INBOX", PLAIN_MAIL.replace("plain-1@", f"new-{count}-{n}@"))
            # The next poll, without waiting out the poll interval.
            w.call("pollNewMail().then(() => done(true), (e) => done(String(e)));")
            w.wait_until(f"notification {text!r}", lambda: len(notifications_posted(bus)) == seen)
        check(notifications_posted(bus) == [("Dravenor", text) for _, text in arrivals], repr(notifications_posted(bus)))
        check(contents(w, "#accounts .badge") == ["4"], "badge follows the poll")
    finally:
        stop_process(daemon)


JOURNEYS = [send_with_bcc_and_attachments, send_encrypted_for_gnupg, draft_lands_in_drafts, pop3_fetch_empties_server,
            identity_connect_and_login, feed_and_event, new_mail_notification]
