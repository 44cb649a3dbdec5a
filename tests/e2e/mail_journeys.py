"""Window journeys of the mail view and the reader.

journeys.py runs them after its own (tests/e2e/run.sh, DRAVENOR_E2E_ONLY=NAME for one). The
journeys that reach mail run the test-only build (dravenor-testbuild beside the app), which also
trusts the CA file named by DRAVENOR_TEST_CA_FILE, against a private Dovecot on loopback made from
tests/peers; they say SKIP while a route they need is not there yet.
"""

import copy
import os
import shutil
import signal
import subprocess
import tempfile
import time

from selenium.webdriver.common.by import By

import journeys as frame
from journeys import Skip, check

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers")
NOT_YET = "Noch nicht verfügbar"


# ---- a private Dovecot ------------------------------------------------------------------------

def listening(port):
    wanted = f":{port:04X}"
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[1].endswith(wanted) and fields[3] == "0A":
                        return True
        except OSError:
            pass
    return False


class Dovecot:
    """Test CA plus Dovecot (IMAPS) in a temp dir, started as our child and stopped by pid."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="dravenor-e2e-dc-", dir="/tmp")
        os.chmod(self.dir, 0o755)
        self.certs = os.path.join(self.dir, "certs")
        self.ca_file = os.path.join(self.certs, "ca.pem")
        self.conf = os.path.join(self.dir, "dovecot", "dovecot.conf")
        self.process = None
        self.imaps_port = frame.free_port()
        self.pop3s_port = frame.free_port()

    def start(self):
        subprocess.run(["bash", os.path.join(PEERS, "make-test-ca.sh"), self.certs], check=True)
        self.log = open(os.path.join(self.dir, "dovecot-stdout.log"), "w")
        self.process = subprocess.Popen(
            ["bash", os.path.join(PEERS, "dovecot.sh"), os.path.join(self.dir, "dovecot"),
             str(self.imaps_port), str(self.pop3s_port), self.certs],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 15
        while not listening(self.imaps_port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("Dovecot did not start")
            time.sleep(0.05)
        return self

    def save(self, user, mailbox, raw):
        doveadm = shutil.which("doveadm") or "/usr/bin/doveadm"
        subprocess.run([doveadm, "-c", self.conf, "save", "-u", user, "-m", mailbox],
                       input=raw.encode(), check=True)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


PLAIN_MAIL = """From: Bob Beispiel <bob@example.test>
To: alice@example.test
Subject: Termin & <Plan>
Date: Mon, 14 Dec 2026 09:15:00 +0100
Message-ID: <plain-1@example.test>
MIME-Version: 1.0
Content-Type: text/plain; charset=utf-8

Hallo Alice,
bis morgen.
"""

HTML_MAIL = """From: Carla Kunde <carla@example.test>
To: alice@example.test
Cc: bob@example.test
Subject: Newsletter mit Bild
Date: Tue, 15 Dec 2026 10:30:00 +0100
Message-ID: <html-1@example.test>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="outer"

--outer
Content-Type: text/html; charset=utf-8

<p>Gr&uuml;&szlig;e <b>aus</b> dem Laden</p><img src="http://127.0.0.1:9/pixel.png" alt="Logo">
--outer
Content-Type: text/plain; name="notiz.txt"
Content-Disposition: attachment; filename="notiz.txt"

Eine kleine Notiz.
--outer--
"""


def alice_form(dovecot):
    return {"label": "Alice", "address": "alice@example.test",
            "imap": {"host": "127.0.0.1", "port": dovecot.imaps_port, "secure": True},
            "smtp": {"host": "127.0.0.1", "port": frame.free_port(), "secure": True},
            "auth": {"user": "alice", "pass": "alice-pw"}, "protocol": "imap"}


def unlock_fresh(w):
    w.start()
    w.wait_text("unlock-hint", frame.FIRST_HINT)
    w.unlock_with("e2e-passphrase")
    w.wait_visible("main")
    w.wait_until("account dialog", lambda: w.overlay_count() == 1)
    close_overlays(w)


POP3_MAIL = """From: Dora Post <dora@example.test>
To: bob@example.test
Subject: Per POP3 abgeholt
Date: Wed, 16 Dec 2026 08:00:00 +0100
Message-ID: <pop-1@example.test>
MIME-Version: 1.0
Content-Type: text/plain; charset=utf-8

Hallo Bob.
"""


def use_binary(w, dovecot, binary="dravenor-testbuild"):
    """Points the window at another build beside the app and names the test CA for it."""
    path = os.path.join(os.path.dirname(w.args.app), binary)
    check(os.access(path, os.X_OK), f"missing {path} (build first)")
    w.args = copy.copy(w.args)
    w.args.app = path
    # The driver hands its environment to the app it starts.
    os.environ["DRAVENOR_TEST_CA_FILE"] = dovecot.ca_file


def answered(w, method, path, body=None):
    got = w.api(method, path, body)
    if got.get("error") == NOT_YET:
        raise Skip(f"{method} {path}: {NOT_YET}")
    check("ok" in got, f"{method} {path}: {got!r}")
    return got["ok"]


def close_overlays(w):
    # A click on the dimmed area outside a dialog closes it.
    w.driver.execute_script("for (const o of document.querySelectorAll('.overlay')) o.click();")
    w.wait_until("dialogs closed", lambda: w.overlay_count() == 0)


def texts(w, selector):
    return [e.text for e in w.driver.find_elements(By.CSS_SELECTOR, selector)]


def contents(w, selector):
    return w.driver.execute_script(
        "return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);", selector)


# ---- journeys ---------------------------------------------------------------------------------

def read_mail_from_dovecot(w):
    """Unlock, an account made through the API, folders and rows, a message in the reader."""
    dovecot = Dovecot().start()
    try:
        dovecot.save("alice", "INBOX", PLAIN_MAIL)
        dovecot.save("alice", "INBOX", HTML_MAIL)
        use_binary(w, dovecot)
        unlock_fresh(w)
        check(texts(w, "#accounts p") == ["Noch kein Konto."], "empty account list")

        account = answered(w, "POST", "/api/accounts", alice_form(dovecot))["account"]
        # The test build trusts the test CA: the connection test reaches Dovecot.
        tested = answered(w, "POST", "/api/accounts/test", {"id": account["id"]})
        check(tested.get("ok") is True, f"connection test: {tested!r}")
        answered(w, "GET", "/api/mailboxes?id=" + account["id"])
        # Lock and unlock again: the account list comes from the unlock answer.
        w.el("btn-lock").click()
        w.wait_text("unlock-hint", frame.RETURNING_HINT)
        w.unlock_with("e2e-passphrase")
        w.wait_visible("main")

        w.wait_until("folder list", lambda: len(contents(w, "#folders .folder")) == 6)
        folders = contents(w, "#folders .folder")
        check(folders == ["📥Posteingang", "📤Gesendet", "📝Entwürfe", "🗄️Archiv", "⚠️Spam", "🗑️Papierkorb"],
              f"folders: {folders!r}")
        check(texts(w, "#accounts .account strong") == ["Alice"], "one account, no unified entry")
        w.wait_until("two rows", lambda: len(w.driver.find_elements(By.CSS_SELECTOR, "#rows .row")) == 2)
        title = w.el("list-title").get_attribute("textContent")
        check(title == "Posteingang · alice@example.test", f"list title: {title!r}")
        senders = contents(w, "#rows .row-from")
        check(senders == ["Carla Kunde", "Bob Beispiel"], f"senders: {senders!r}")
        subjects = contents(w, "#rows .row-subject")
        check(subjects == ["Newsletter mit Bild", "Termin & <Plan>"], f"subjects shown as typed: {subjects!r}")
        check(len(w.driver.find_elements(By.CSS_SELECTOR, "#rows .row.unread")) == 2, "both unread")
        check(not w.driver.find_elements(By.CSS_SELECTOR, "#rows .more"), "no 'Mehr laden' for two rows")
        w.shot("list")

        # The HTML message: sandboxed frame, remote image parked until asked for.
        w.driver.find_elements(By.CSS_SELECTOR, "#rows .row")[0].click()
        w.wait_until("reader", lambda: texts(w, "#reader .reader-subject") == ["Newsletter mit Bild"])
        check(not w.driver.find_elements(By.CSS_SELECTOR, "#rows .row.unread.active"), "opened row is seen")
        frame_el = w.driver.find_element(By.CSS_SELECTOR, "#reader iframe.mail-frame")
        check(frame_el.get_attribute("sandbox") == "allow-same-origin allow-popups", "sandbox")
        remote = w.driver.find_element(By.XPATH, "//button[text()='🖼 Externe Bilder laden']")
        check(remote.is_displayed(), "button for external images")
        frame_image = ("const d = document.querySelector('#reader iframe').contentDocument;"
                       "const i = d && d.querySelector('img');"
                       "return i && {src: i.getAttribute('src'), parked: i.getAttribute('data-remote'),"
                       " text: d.body.textContent};")
        w.wait_until("frame loaded", lambda: w.driver.execute_script(frame_image))
        image = w.driver.execute_script(frame_image)
        check(image and image["src"] is None and image["parked"] == "http://127.0.0.1:9/pixel.png",
              f"image parked: {image!r}")
        check("Grüße aus dem Laden" in image["text"], f"frame text: {image!r}")
        attachments = texts(w, "#reader .attachment-name")
        check(attachments == ["📄 notiz.txt (1 KB)"], f"attachments: {attachments!r}")
        w.shot("reader-html")
        remote.click()
        w.wait_until("image loaded on request", lambda: w.driver.execute_script(
            "const i = document.querySelector('#reader iframe').contentDocument.querySelector('img');"
            "return i.getAttribute('src') === 'http://127.0.0.1:9/pixel.png' && !i.hasAttribute('data-remote');"))
        check(not remote.is_displayed(), "button hidden after loading")

        # The plain message, with the subject as typed and its line breaks kept (as plain text or
        # in the frame, whichever the native side renders).
        w.driver.find_elements(By.CSS_SELECTOR, "#rows .row")[1].click()
        w.wait_until("plain reader", lambda: contents(w, "#reader .reader-subject") == ["Termin & <Plan>"])
        reader_text = ("const plain = document.querySelector('#reader .plain-body');"
                       "if (plain) return plain.textContent;"
                       "const d = document.querySelector('#reader iframe').contentDocument;"
                       "return (d && d.body) ? d.body.innerText : '';")
        w.wait_until("plain body with its line breaks",
                     lambda: "Hallo Alice,\nbis morgen." in w.driver.execute_script(reader_text))
        check(contents(w, "#accounts .badge") == ["2"], "unread badge from the poll")
        w.shot("reader-plain")

        # Actions on the open message reach the server and show in the list at once.
        def reader_button(text):
            return w.driver.find_element(By.XPATH, f"//main[@id='reader']//button[text()='{text}']")

        reader_button("☆ Markieren").click()
        w.wait_until("star toast", lambda: w.el("toast").text == "Markiert ⭐")
        check(contents(w, "#rows .row-from")[1] == "⭐ Bob Beispiel", "star in the list")
        check(reader_button("⭐ Markiert").is_displayed(), "star button follows")
        reader_button("🏷️ Label").click()
        w.wait_until("label dialog", lambda: w.overlay_count() == 1)
        w.driver.find_element(By.XPATH, "//div[@class='overlay']//label[contains(., 'Wichtig')]/input").click()
        w.wait_until("label toast", lambda: w.el("toast").text == '„Wichtig" hinzugefügt')
        w.driver.find_element(By.XPATH, "//div[@class='overlay']//button[text()='Fertig']").click()
        check(contents(w, "#rows .chip") == ["Wichtig"], "keyword chip without a reload")
        reader_button("🗄️ Archivieren").click()
        w.wait_until("archive toast", lambda: w.el("toast").text == "Archiviert")
        check(contents(w, "#rows .row-subject") == ["Newsletter mit Bild"], "archived row left the list")
        check(contents(w, "#reader p") == ["Wähle eine Nachricht."], "reader emptied")

        # The archive folder holds it, starred and labelled.
        w.driver.find_element(By.XPATH, "//div[@id='folders']//div[contains(., 'Archiv')]").click()
        w.wait_until("archive listing", lambda: contents(w, "#rows .row-subject") == ["Termin & <Plan>"])
        title = w.el("list-title").get_attribute("textContent")
        check(title == "Archiv · alice@example.test", f"list title: {title!r}")
        check(contents(w, "#rows .chip") == ["Wichtig"] and contents(w, "#rows .row-from") == ["⭐ Bob Beispiel"],
              "flag and keyword kept on the server")

        # Search in the inbox: one hit, and a query without hits says so.
        w.driver.find_element(By.XPATH, "//div[@id='folders']//div[contains(., 'Posteingang')]").click()
        w.wait_until("inbox again", lambda: contents(w, "#rows .row-subject") == ["Newsletter mit Bild"])
        w.el("search").send_keys("Zebra")
        check(w.el("search-clear").is_displayed(), "clear button shown while searching")
        w.wait_until("no hits", lambda: contents(w, "#rows .rows-note") == ['Keine Treffer für „Zebra".'])
        w.el("search-clear").click()
        w.wait_until("listing after clearing", lambda: contents(w, "#rows .row-subject") == ["Newsletter mit Bild"])
        check(not w.el("search-clear").is_displayed(), "clear button hidden")

        # The attachment of the HTML message is saved into Downloads below HOME.
        w.driver.find_elements(By.CSS_SELECTOR, "#rows .row")[0].click()
        w.wait_until("reader", lambda: contents(w, "#reader .attachment-save") == ["💾"])
        w.driver.find_element(By.CSS_SELECTOR, "#reader .attachment-save").click()
        saved = os.path.join(w.home, "Downloads", "notiz.txt")
        w.wait_until("save toast", lambda: w.el("toast").text == "Gespeichert: " + saved)
        with open(saved) as f:
            check(f.read().startswith("Eine kleine Notiz."), "saved attachment content")
    finally:
        # The runner stops the window afterwards; the app keeps no connection open between requests.
        dovecot.stop()
        os.environ.pop("DRAVENOR_TEST_CA_FILE", None)


def unified_with_pop3(w):
    """An IMAP and a POP3 account: POP3 mail is fetched first, the unified inbox mixes both."""
    dovecot = Dovecot().start()
    try:
        dovecot.save("alice", "INBOX", PLAIN_MAIL)
        dovecot.save("bob", "INBOX", POP3_MAIL)
        use_binary(w, dovecot)
        unlock_fresh(w)
        answered(w, "POST", "/api/accounts", alice_form(dovecot))
        answered(w, "POST", "/api/accounts", {
            "label": "Bob POP", "address": "bob@example.test", "protocol": "pop3",
            "imap": {"host": "127.0.0.1", "port": dovecot.imaps_port, "secure": True},
            "pop3": {"host": "127.0.0.1", "port": dovecot.pop3s_port, "secure": True},
            "smtp": {"host": "127.0.0.1", "port": frame.free_port(), "secure": True},
            "auth": {"user": "bob", "pass": "bob-pw"}})
        w.el("btn-lock").click()
        w.wait_text("unlock-hint", frame.RETURNING_HINT)
        w.unlock_with("e2e-passphrase")
        w.wait_visible("main")
        w.wait_until("alice's inbox", lambda: contents(w, "#rows .row-subject") == ["Termin & <Plan>"])
        check(contents(w, "#accounts .account strong") == ["📥 Alle Konten", "Alice", "Bob POP"], "account list")

        w.driver.find_element(By.XPATH, "//div[@id='accounts']//strong[text()='📥 Alle Konten']").click()
        w.wait_until("fetch toast", lambda: w.el("toast").text == "1 neue Nachricht abgerufen")
        w.wait_until("unified rows", lambda: len(contents(w, "#rows .row")) == 2)
        check(w.el("list-title").get_attribute("textContent") == "📥 Alle Konten", "unified title")
        check(contents(w, "#folders") == [""], "no folders in the unified inbox")
        # Newest first across the accounts: the POP3 message is of 16 December.
        check(contents(w, "#rows .row-account") == ["[Bob POP] ", "[Alice] "], repr(contents(w, "#rows .row-account")))
        check(contents(w, "#rows .row-subject") == ["Per POP3 abgeholt", "Termin & <Plan>"], "unified subjects")
        w.shot("unified")

        # In the unified inbox the reader acts on the row's own account; the move selector is empty.
        w.driver.find_elements(By.CSS_SELECTOR, "#rows .row")[0].click()
        w.wait_until("pop3 message", lambda: contents(w, "#reader .reader-subject") == ["Per POP3 abgeholt"])
        check(contents(w, "#reader select.move option") == ["📁 Verschieben …"], "nothing to move to")
        check(w.driver.find_elements(By.XPATH, "//main[@id='reader']//button[text()='🗑️ Löschen']"), "no permanent delete")

        # The POP3 account alone: one folder, the fetched message, nothing new on the second fetch.
        w.driver.find_element(By.XPATH, "//div[@id='accounts']//strong[text()='Bob POP']").click()
        w.wait_until("pop3 listing", lambda: contents(w, "#rows .row-subject") == ["Per POP3 abgeholt"])
        check(contents(w, "#folders .folder") == ["📥Posteingang"], repr(contents(w, "#folders .folder")))
        check(not w.driver.find_elements(By.CSS_SELECTOR, "#rows .row.unread"), "opened POP3 message is read")
    finally:
        # The runner stops the window afterwards; the app keeps no connection open between requests.
        dovecot.stop()
        os.environ.pop("DRAVENOR_TEST_CA_FILE", None)


def production_ignores_test_ca(w):
    """The production binary trusts only the built-in roots, whatever the environment names."""
    dovecot = Dovecot().start()
    try:
        use_binary(w, dovecot, binary="dravenor")
        unlock_fresh(w)
        account = answered(w, "POST", "/api/accounts", alice_form(dovecot))["account"]
        got = w.api("POST", "/api/accounts/test", {"id": account["id"]})
        if got.get("error") == NOT_YET:
            raise Skip(f"POST /api/accounts/test: {NOT_YET}")
        check("certificate" in got.get("error", ""), f"test CA refused: {got!r}")
    finally:
        # The runner stops the window afterwards; the app keeps no connection open between requests.
        dovecot.stop()
        os.environ.pop("DRAVENOR_TEST_CA_FILE", None)


def page_draws_as_text(w):
    """Rows, folders and the reader draw native values as text, with no routes behind them."""
    unlock_fresh(w)
    result = w.driver.execute_script("""
      accounts = [{id: 'a1', label: 'Privat <i>', address: 'me@example.test', protocol: 'imap'},
                  {id: 'a2', label: 'Arbeit', address: 'work@example.test', protocol: 'imap'}];
      unreadByAccount = {a1: 3, a2: 0};
      currentId = 'a1';
      renderAccounts();
      mailboxes = [{path: 'Zeug', name: 'Zeug', specialUse: null},
                   {path: 'Trash', name: 'Trash', specialUse: '\\\\Trash'},
                   {path: 'INBOX', name: 'INBOX', specialUse: '\\\\Inbox'},
                   {path: 'Akten', name: 'Akten', specialUse: null},
                   {path: 'Sent', name: 'Sent', specialUse: '\\\\Sent'}];
      currentMailbox = 'INBOX';
      renderFolders();
      rows = [];
      for (let i = 0; i < 40; i++) rows.push({uid: i, from: 'A "&" <b>x</b>', subject: '<img src=x>',
          date: '', seen: i > 0, flagged: i === 0, keywords: i === 0 ? ['Wichtig'] : undefined});
      currentLimit = 40;
      renderRows();
      return {
        accounts: [...document.querySelectorAll('#accounts .account strong')].map((e) => e.textContent),
        badges: [...document.querySelectorAll('#accounts .badge')].map((e) => e.textContent),
        folders: [...document.querySelectorAll('#folders .folder')].map((e) => e.textContent),
        activeFolder: document.querySelector('#folders .folder.active').textContent,
        firstFrom: document.querySelector('#rows .row .row-from').textContent,
        subjectMarkup: document.querySelector('#rows .row .row-subject').innerHTML,
        images: document.querySelectorAll('#rows img').length,
        chips: [...document.querySelectorAll('#rows .chip')].map((e) => e.textContent),
        unread: document.querySelectorAll('#rows .row.unread').length,
        more: !!document.querySelector('#rows .more'),
      };""")
    check(result["accounts"] == ["📥 Alle Konten", "Privat <i>", "Arbeit"], repr(result["accounts"]))
    check(result["badges"] == ["3"], repr(result["badges"]))
    check(result["folders"] == ["📥Posteingang", "📤Gesendet", "🗑️Papierkorb", "📁Akten", "📁Zeug"],
          repr(result["folders"]))
    check(result["activeFolder"] == "📥Posteingang", repr(result["activeFolder"]))
    check(result["firstFrom"] == '⭐ A "&" <b>x</b>', repr(result["firstFrom"]))
    check(result["subjectMarkup"] == "&lt;img src=x&gt;" and result["images"] == 0, repr(result))
    check(result["chips"] == ["Wichtig"] and result["unread"] == 1, repr(result))
    check(result["more"], "exactly currentLimit rows offer 'Mehr laden …'")

    # The reader: sizes in KB, no button without parked images, reply to all without the
    # sender and the account's own address.
    reader = w.driver.execute_script("""
      let composed = null;
      window.openCompose = (prefill) => { composed = prefill; };
      const row = rows[0];
      drawMessage(row, {from: 'Bob <BOB@example.test>', to: 'me@example.test',
        recipients: 'me@example.test, bob@example.test, , Carla <carla@example.test>',
        subject: 'Hallo', date: '', body: 'Text', html: '<p>ohne Bilder</p>', encrypted: true,
        attachments: [{name: 'a.bin', size: 100, isImage: false}, {name: 'b.bin', size: 1600, isImage: false},
                      {name: 'c.png', size: 5000, isImage: true}]});
      [...document.querySelectorAll('#reader button')].find((b) => b.textContent === '↩︎↩︎ Allen').click();
      return {
        attachments: [...document.querySelectorAll('#reader .attachment-name')].map((e) => e.textContent),
        remoteButton: [...document.querySelectorAll('#reader button')].some((b) => b.textContent.includes('Externe')),
        badge: document.querySelector('#reader .badge.decrypted').textContent,
        deleteLabel: [...document.querySelectorAll('#reader button')].some((b) => b.textContent === '🗑️ Löschen'),
        moveChoices: [...document.querySelectorAll('#reader select.move option')].map((o) => o.textContent),
        cc: composed && composed.cc, to: composed && composed.to,
      };""")
    check(reader["attachments"] == ["📄 a.bin (1 KB)", "📄 b.bin (2 KB)", "👁 c.png"], repr(reader))
    check(not reader["remoteButton"], "no external-images button without parked images")
    check(reader["badge"] == "🔓 entschlüsselt", repr(reader))
    check(reader["deleteLabel"], "delete moves to the trash outside the trash")
    check(reader["moveChoices"] == ["📁 Verschieben …", "📁 Zeug", "🗑️ Papierkorb", "📁 Akten", "📤 Gesendet"],
          repr(reader["moveChoices"]))
    check(reader["cc"] == "Carla <carla@example.test>" and reader["to"] == "Bob <BOB@example.test>", repr(reader))
    w.shot("drawn")

    # A route that fails keeps the row and says so in a toast.
    w.driver.execute_script(
        "[...document.querySelectorAll('#reader button')].find((b) => b.textContent === '🗄️ Archivieren').click();")
    w.wait_until("failure toast", lambda: w.el("toast").text.startswith("Fehlgeschlagen: "))
    check(w.driver.execute_script("return rows.length;") == 40, "the row stays after a failed action")


JOURNEYS = [page_draws_as_text, read_mail_from_dovecot, unified_with_pop3, production_ignores_test_ca]

