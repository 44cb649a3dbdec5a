"""Window journeys of the shell and the page as a whole: the answer path under lock/unlock
cycles, answers while the page animates, actions after an account switch, the poll, navigation,
the page's content policy, legible and German controls, glyphs, busy buttons and colours.

journeys.py runs them after its own (run.sh, DRAVENOR_E2E_ONLY=NAME for one). The journeys that
count router calls run the test-only build, which writes one line per call start and end to the
file named by DRAVENOR_TEST_ROUTE_LOG.
"""

import copy
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from gi.repository import Gdk
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.file_detector import UselessFileDetector

import journeys as frame
import mail_journeys as mail
from journeys import check

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.join(HERE, "..", "..", "app", "web")
PASSPHRASE = "e2e-passphrase"


# ---- helpers ----------------------------------------------------------------------------------

def test_build(w, ca_file=None):
    """The test-only build beside the app, logging its router calls into the window's HOME."""
    path = os.path.join(os.path.dirname(w.args.app), "dravenor-testbuild")
    check(os.access(path, os.X_OK), f"missing {path} (build first)")
    w.args = copy.copy(w.args)
    w.args.app = path
    log = os.path.join(w.home, "routes.log")
    # The driver hands its environment to the app it starts.
    os.environ["DRAVENOR_TEST_ROUTE_LOG"] = log
    if ca_file:
        os.environ["DRAVENOR_TEST_CA_FILE"] = ca_file
    return log


def forget_test_build():
    os.environ.pop("DRAVENOR_TEST_ROUTE_LOG", None)
    os.environ.pop("DRAVENOR_TEST_CA_FILE", None)


def route_calls(log):
    """(milliseconds, "+" or "-", "METHOD /path") for every logged start and end."""
    found = []
    if not os.path.exists(log):
        return found
    with open(log) as f:
        for line in f:
            fields = line.split(" ", 2)
            if len(fields) == 3:
                found.append((int(fields[0]), fields[1], fields[2].rstrip("\n")))
    return found


def most_in_flight(log, call):
    running = most = 0
    for _, sign, name in route_calls(log):
        if name != call:
            continue
        running += 1 if sign == "+" else -1
        most = max(most, running)
    return most


def numbered_mail(sender, subject, day):
    return (f"From: {sender}\nTo: someone@example.test\nSubject: {subject}\n"
            f"Date: {day:02d} Dec 2026 09:00:00 +0100\nMessage-ID: <{subject.replace(' ', '-')}@example.test>\n"
            "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\nText.\n")


def imap_form(dovecot, user, label):
    form = mail.alice_form(dovecot)
    form.update({"label": label, "address": f"{user}@example.test",
                 "auth": {"user": user, "pass": f"{user}-pw"}})
    return form


def pop3_form(dovecot):
    return {"label": "Bob POP", "address": "bob@example.test", "protocol": "pop3", "pop3LeaveOnServer": True,
            "imap": {"host": "127.0.0.1", "port": dovecot.imaps_port, "secure": True},
            "pop3": {"host": "127.0.0.1", "port": dovecot.pop3s_port, "secure": True},
            "smtp": {"host": "127.0.0.1", "port": frame.free_port(), "secure": True},
            "auth": {"user": "bob", "pass": "bob-pw"}}


def relock(w):
    w.el("btn-lock").click()
    w.wait_text("unlock-hint", frame.RETURNING_HINT)
    w.unlock_with(PASSPHRASE)
    w.wait_visible("main")


def app_alive(w):
    return any(os.path.exists(f"/proc/{pid}") and "Z" not in open(f"/proc/{pid}/stat").read().split()[2]
               for pid in w.app_pids)


class SilentServer:
    """Accepts every connection on loopback and never says a word."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.port = self.socket.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.held.append(self.socket.accept()[0])
            except OSError:
                return

    def stop(self):
        self.socket.close()
        for connection in self.held:
            connection.close()


class CountingHttp:
    """A plain HTTP listener on loopback that counts what reaches it."""

    def __init__(self):
        hits = self.hits = []

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(b"window.__remote = true;")

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# ---- the answer path under load -----------------------------------------------------------------

# Keeps a spinner turning on the page and sends status calls; every one must answer.
STATUS_BURST = """
if (!document.getElementById('stress-spinner')) {
  const spin = document.createElement('span');
  spin.id = 'stress-spinner';
  spin.className = 'spinner';
  document.body.appendChild(spin);
}
const sent = 5;
let answered = 0;
let worst = 0;
const calls = [];
for (let i = 0; i < sent; i++) {
  const start = performance.now();
  calls.push(api('GET', '/api/status').then(() => {
    answered++;
    worst = Math.max(worst, performance.now() - start);
  }));
}
Promise.allSettled(calls).then(() => done({sent, answered, worst}));
"""

# What each cycle leaves loading when it locks: a folder list with its POP3 fetch, a message, a
# POP3 account's fetch and list.
LEAVE_LOADING = [
    "[...document.querySelectorAll('#accounts .account')].find((e) => e.textContent.includes('Alle Konten')).click();",
    "const r = document.querySelector('#rows .row'); if (r) r.click();",
    "[...document.querySelectorAll('#accounts .account')].find((e) => e.textContent.includes('Bob POP')).click();",
]


def lock_unlock_stress(w):
    """30 lock/unlock cycles with an IMAP and a POP3 account while lists and messages load."""
    dovecot = mail.Dovecot().start()
    try:
        for day in range(1, 6):
            dovecot.save("alice", "INBOX", numbered_mail("Bob <bob@example.test>", f"Alice {day}", day))
        for day in range(1, 4):
            dovecot.save("bob", "INBOX", numbered_mail("Alice <alice@example.test>", f"Bob {day}", day))
        test_build(w, dovecot.ca_file)
        mail.unlock_fresh(w)
        mail.answered(w, "POST", "/api/accounts", imap_form(dovecot, "alice", "Alice"))
        mail.answered(w, "POST", "/api/accounts", pop3_form(dovecot))
        w.driver.set_script_timeout(60)
        sent = answered = 0
        worst = 0.0
        started = time.monotonic()
        for cycle in range(30):
            try:
                relock(w)
            except Exception as error:
                raise AssertionError(f"cycle {cycle + 1}: {error!r}") from error
            try:
                burst = w.call(STATUS_BURST)
                sent += burst["sent"]
                answered += burst["answered"]
                worst = max(worst, burst["worst"])
            except TimeoutException:
                sent += 5
            w.driver.execute_script(LEAVE_LOADING[cycle % len(LEAVE_LOADING)])
            check(app_alive(w), f"the app ended in cycle {cycle + 1}")
        relock(w)
        w.wait_until("alice's inbox", lambda: len(mail.contents(w, "#rows .row")) == 5)
        check(app_alive(w), "the app ended")
        print(f"  30 cycles in {time.monotonic() - started:.0f} s; status calls {answered}/{sent} answered, "
              f"slowest {worst:.0f} ms with a spinner running", flush=True)
        check(answered == sent, f"status calls answered: {answered} of {sent}")
    finally:
        dovecot.stop()
        forget_test_build()


def account_switch_race(w):
    """After a switch to another account, the reader's buttons still act on the message shown."""
    dovecot = mail.Dovecot().start()
    try:
        for day in range(1, 4):
            dovecot.save("alice", "INBOX", numbered_mail("Bob <bob@example.test>", f"Alice {day}", day))
            dovecot.save("bob", "INBOX", numbered_mail("Alice <alice@example.test>", f"Bob {day}", day))
        test_build(w, dovecot.ca_file)
        mail.unlock_fresh(w)
        alice = mail.answered(w, "POST", "/api/accounts", imap_form(dovecot, "alice", "Alice"))["account"]["id"]
        bob = mail.answered(w, "POST", "/api/accounts", imap_form(dovecot, "bob", "Bob"))["account"]["id"]
        relock(w)
        w.wait_until("alice's inbox", lambda: mail.contents(w, "#rows .row-subject") == ["Alice 3", "Alice 2", "Alice 1"])
        w.driver.find_elements(By.CSS_SELECTOR, "#rows .row")[0].click()
        w.wait_until("reader", lambda: mail.contents(w, "#reader .reader-subject") == ["Alice 3"])

        # A click on Bob, then at once on the delete button of the message still in view.
        w.driver.execute_script("""
          const remove = [...document.querySelectorAll('#reader button')].find((b) => b.textContent === '🗑️ Löschen');
          [...document.querySelectorAll('#accounts .account')].find((e) => e.textContent.includes('Bob')).click();
          remove.click();""")
        w.wait_until("delete toast", lambda: w.el("toast").text == "In den Papierkorb verschoben")
        w.wait_until("bob's inbox", lambda: mail.contents(w, "#rows .row-subject") == ["Bob 3", "Bob 2", "Bob 1"])

        def subjects(account, mailbox):
            answer = mail.answered(w, "GET", f"/api/inbox?id={account}&mailbox={mailbox}")
            return [row["subject"] for row in answer["messages"]]

        check(subjects(bob, "INBOX") == ["Bob 3", "Bob 2", "Bob 1"], f"bob's inbox: {subjects(bob, 'INBOX')!r}")
        check(subjects(bob, "Trash") == [], f"bob's trash: {subjects(bob, 'Trash')!r}")
        check(subjects(alice, "Trash") == ["Alice 3"], f"alice's trash: {subjects(alice, 'Trash')!r}")

        # A message opened just before the switch does not show up in the other account's view,
        # and neither does the list of the account left behind.
        w.driver.execute_script("""
          [...document.querySelectorAll('#accounts .account')].find((e) => e.textContent.includes('Alice')).click();""")
        w.wait_until("alice again", lambda: mail.contents(w, "#rows .row-subject") == ["Alice 2", "Alice 1"])
        w.driver.execute_script("""
          document.querySelector('#rows .row').click();
          [...document.querySelectorAll('#accounts .account')].find((e) => e.textContent.includes('Bob')).click();""")
        w.wait_until("bob again", lambda: mail.contents(w, "#rows .row-subject") == ["Bob 3", "Bob 2", "Bob 1"])
        time.sleep(1.5)
        check(mail.contents(w, "#rows .row-subject") == ["Bob 3", "Bob 2", "Bob 1"], "bob's list stays")
        check(mail.contents(w, "#reader .reader-subject") == [], "no message of alice in bob's view")
        w.shot("after-switch")
    finally:
        dovecot.stop()
        forget_test_build()


def polls_never_overlap(w):
    """A poll does not start while the previous one still waits for a silent server."""
    silent = SilentServer()
    try:
        log = test_build(w)
        mail.unlock_fresh(w)
        form = {"label": "Stumm", "address": "stumm@example.test",
                "imap": {"host": "127.0.0.1", "port": silent.port, "secure": True},
                "smtp": {"host": "127.0.0.1", "port": frame.free_port(), "secure": True},
                "auth": {"user": "stumm", "pass": "pw"}, "protocol": "imap"}
        mail.answered(w, "POST", "/api/accounts", form)
        # The timer's ticks, one after the other, while the first poll hangs.
        w.driver.execute_script("pollNewMail();")
        w.wait_until("first poll running", lambda: most_in_flight(log, "GET /api/newmail") == 1)
        for _ in range(3):
            time.sleep(0.5)
            w.driver.execute_script("pollNewMail();")
        time.sleep(1)
        check(most_in_flight(log, "GET /api/newmail") == 1,
              f"polls in flight at once: {most_in_flight(log, 'GET /api/newmail')}")
    finally:
        silent.stop()
        forget_test_build()


def polls_once_across_lock_unlock(w):
    """Five lock and unlock cycles against a silent server: one poll and one folder list run."""
    silent = SilentServer()
    try:
        log = test_build(w)
        mail.unlock_fresh(w)
        form = {"label": "Stumm", "address": "stumm@example.test",
                "imap": {"host": "127.0.0.1", "port": silent.port, "secure": True},
                "smtp": {"host": "127.0.0.1", "port": frame.free_port(), "secure": True},
                "auth": {"user": "stumm", "pass": "pw"}, "protocol": "imap"}
        mail.answered(w, "POST", "/api/accounts", form)
        for _ in range(5):
            relock(w)
        # Each new page asks at once; its calls join the ones still waiting for the server.
        w.wait_until("the last page's poll", lambda: sum(1 for _, sign, name in route_calls(log)
                                                         if name == "GET /api/newmail") >= 6)
        most = {call: most_in_flight(log, call) for call in ("GET /api/newmail", "GET /api/mailboxes")}
        check(most == {"GET /api/newmail": 1, "GET /api/mailboxes": 1}, f"most in flight at once: {most!r}")
    finally:
        silent.stop()
        forget_test_build()


class LatinImap:
    """IMAP on implicit TLS that refuses every LOGIN with a Latin-1 text, as some servers do."""

    def __init__(self, certs):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(os.path.join(certs, "chain.pem"), os.path.join(certs, "server.key"))
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.port = self.socket.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection = self.socket.accept()[0]
            except OSError:
                return
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        try:
            with self.context.wrap_socket(connection, server_side=True) as tls:
                tls.sendall(b"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] bereit\r\n")
                reader = tls.makefile("rb")
                for line in reader:
                    tag, _, command = line.decode("latin-1").strip().partition(" ")
                    verb = command.split(" ")[0].upper()
                    if verb == "LOGIN":
                        tls.sendall(tag.encode() + b" NO Anmeldung f\xfcr M\xfcller\r\n")
                    elif verb == "LOGOUT":
                        tls.sendall(b"* BYE\r\n" + tag.encode() + b" OK\r\n")
                        return
                    else:
                        tls.sendall(tag.encode() + b" BAD\r\n")
        except (OSError, ssl.SSLError):
            pass

    def stop(self):
        self.socket.close()


def latin1_error_reaches_page(w):
    """A server's Latin-1 error text reaches the page, with U+FFFD for what is not UTF-8."""
    certs = tempfile.mkdtemp(prefix="dravenor-e2e-ca-")
    subprocess.run(["bash", os.path.join(mail.PEERS, "make-test-ca.sh"), certs], check=True,
                   stdout=subprocess.DEVNULL)
    server = LatinImap(certs)
    expected = "No Response: Anmeldung f\ufffdr M\ufffdller"
    try:
        test_build(w, os.path.join(certs, "ca.pem"))
        mail.unlock_fresh(w)
        form = {"label": "Latin", "address": "latin@example.test",
                "imap": {"host": "127.0.0.1", "port": server.port, "secure": True},
                "smtp": {"host": "127.0.0.1", "port": frame.free_port(), "secure": True},
                "auth": {"user": "latin", "pass": "pw"}, "protocol": "imap"}
        mail.answered(w, "POST", "/api/accounts", form)
        relock(w)
        try:
            w.wait_until("the list's error", lambda: mail.contents(w, "#rows .rows-note") == [expected])
        finally:
            w.shot("latin1-list")
        w.driver.execute_script("openAddAccount(accounts[0]);")
        w.wait_until("account dialog", lambda: w.overlay_count() == 1)
        # No key pair to make on the way: the save before the test stays quick.
        w.driver.execute_script("document.querySelector(\".overlay [data-part='generatePgp']\").checked = false;")
        test = w.driver.find_element(By.CSS_SELECTOR, ".overlay [data-part='test']")
        test.click()
        note = w.driver.find_element(By.CSS_SELECTOR, ".overlay [data-part='error']")
        w.wait_until("the test's error", lambda: note.text == "Verbindung fehlgeschlagen: " + expected)
        check(test.is_enabled(), "Verbindung testen enabled again")
    finally:
        server.stop()
        forget_test_build()
        subprocess.run(["rm", "-rf", certs])


# ---- navigation and the page's content policy ---------------------------------------------------

def blank_refused_at_top(w):
    """about:blank and about:srcdoc serve frames; the window itself never goes there."""
    w.start()
    w.wait_text("unlock-hint", frame.FIRST_HINT)
    frames = w.call("""
      const blank = document.createElement('iframe');
      blank.src = 'about:blank';
      const srcdoc = document.createElement('iframe');
      srcdoc.srcdoc = '<p>im Rahmen</p>';
      srcdoc.addEventListener('load', () => done({blank: blank.contentDocument !== null,
        srcdoc: srcdoc.contentDocument.body.textContent}));
      document.body.append(blank, srcdoc);""")
    check(frames == {"blank": True, "srcdoc": "im Rahmen"}, f"frames: {frames!r}")
    w.driver.execute_script("window.__page = 'still here'; location.href = 'about:blank';")
    time.sleep(1.5)
    check(w.driver.execute_script("return window.__page;") == "still here", "about:blank refused, the page stays")
    for target in ("about:blank", "about:srcdoc"):
        w.driver.execute_script("location.href = arguments[0];", target)
        time.sleep(1.5)
        check(w.driver.current_url == "dravenor://app/index.html", f"{target}: {w.driver.current_url}")
        check(w.el("unlock").is_displayed(), f"{target}: the unlock screen stays")
    # The empty page is refused before it starts; a srcdoc document in the window is stopped once
    # it shows, and the app's page comes back.
    check(w.driver.execute_script("return window.__page;") is None, "the page came back after about:srcdoc")
    check(w.api("GET", "/api/status")["ok"] == {"hasStore": False, "unlocked": False}, "bridge still there")


SLIPPED_IN = """
const port = arguments[0];
const out = {violations: []};
document.addEventListener('securitypolicyviolation', (e) => out.violations.push(e.violatedDirective));
window.__inline = false;
window.__remote = false;
const inline = document.createElement('script');
inline.textContent = 'window.__inline = true;';
document.body.appendChild(inline);
document.body.insertAdjacentHTML('beforeend', '<img src="x" onerror="window.__inline = true">');
try { out.eval = String(window['ev' + 'al']('1 + 1')); } catch (e) { out.eval = 'refused'; }
try { out.fn = String(new Function('return 2')()); } catch (e) { out.fn = 'refused'; }
const remote = document.createElement('script');
remote.src = 'http://127.0.0.1:' + port + '/remote.js';
document.body.appendChild(remote);
const object = document.createElement('object');
object.data = 'http://127.0.0.1:' + port + '/object';
document.body.appendChild(object);
const foreign = document.createElement('iframe');
foreign.src = 'http://127.0.0.1:' + port + '/frame';
document.body.appendChild(foreign);
const sheet = document.createElement('link');
sheet.rel = 'stylesheet';
sheet.href = 'http://127.0.0.1:' + port + '/sheet.css';
document.head.appendChild(sheet);
fetch('http://127.0.0.1:' + port + '/fetch').then(() => { out.fetch = 'loaded'; }, () => { out.fetch = 'refused'; });
setTimeout(() => {
  out.inline = window.__inline;
  out.remote = window.__remote;
  done(out);
}, 2000);
"""


def page_policy_refuses(w):
    """The page's content policy refuses inline and remote scripts, eval, connections, objects,
    foreign frames and style sheets slipped into the page itself."""
    listener = CountingHttp()
    try:
        w.start()
        w.wait_text("unlock-hint", frame.FIRST_HINT)
        got = w.call(SLIPPED_IN, listener.port)
        check(got["inline"] is False and got["remote"] is False, f"scripts ran: {got!r}")
        check(got["eval"] == "refused" and got["fn"] == "refused", f"eval: {got!r}")
        check(got["fetch"] == "refused", f"fetch: {got!r}")
        check(listener.hits == [], f"requests reached the listener: {listener.hits!r}")
        refused = {"script-src", "script-src-elem", "script-src-attr", "connect-src", "object-src", "frame-src",
                   "style-src-elem"}
        check(refused <= set(got["violations"]),
              f"violations: {got['violations']!r}")
        # The page's own script still runs and reaches the router.
        check(w.api("GET", "/api/status")["ok"] == {"hasStore": False, "unlocked": False}, "bridge still there")
    finally:
        listener.stop()


# ---- legible, German controls and glyphs --------------------------------------------------------

# Every visible control of the topmost dialog: its text colour, the colour it is drawn on (the
# first opaque background among it and its ancestors) and where it is on the screen.
CONTROLS = """
const layer = [...document.querySelectorAll('.overlay')].pop();
const root = layer ? layer.querySelector('.dialog') : document.body;
const rgba = (text) => (text.match(/[\\d.]+/g) || []).map(Number);
const ground = (element) => {
  for (let e = element; e; e = e.parentElement) {
    const c = rgba(getComputedStyle(e).backgroundColor);
    if (c.length === 3 || (c.length === 4 && c[3] === 1)) return c.slice(0, 3);
  }
  return [255, 255, 255];
};
return [...root.querySelectorAll('input, select, textarea, button')]
  .filter((e) => e.offsetParent !== null && !['checkbox', 'radio'].includes(e.type))
  .map((e) => {
    const r = e.getBoundingClientRect();
    const style = getComputedStyle(e);
    // Only what the dialog's scrolled box shows is on the screen.
    const area = layer ? root.getBoundingClientRect() : {top: 0, left: 0, bottom: innerHeight, right: innerWidth};
    const shown = r.top >= area.top && r.left >= area.left && r.bottom <= area.bottom && r.right <= area.right;
    return {what: e.tagName.toLowerCase() + (e.type ? '[' + e.type + ']' : '') + ' ' +
              (e.dataset.part || e.textContent.trim().slice(0, 24)),
            text: rgba(style.color).slice(0, 3), ground: ground(e), appearance: style.webkitAppearance || style.appearance,
            x: r.left, y: r.top, width: r.width, height: r.height, shown};
  });
"""


# The window's own ground, seen before the page has painted.
UNPAINTED = (246, 245, 244)


def luminance(rgb):
    def channel(value):
        value /= 255
        return value / 12.92 if value <= 0.03928 else ((value + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(v) for v in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(one, two):
    light, dark = sorted((luminance(one), luminance(two)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


def screen(w):
    rect = w.driver.get_window_rect()
    Gdk.Display.get_default().sync()
    picture = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), rect["x"], rect["y"],
                                         rect["width"], rect["height"])
    check(picture is not None, "screenshot failed")
    return picture


def drawn_ground(picture, control):
    """The most frequent colour inside the control, a few pixels in from its border."""
    pixels = picture.get_pixels()
    stride, channels = picture.get_rowstride(), picture.get_n_channels()
    counts = {}
    x0, y0 = int(control["x"]) + 3, int(control["y"]) + 3
    x1 = min(int(control["x"] + control["width"]) - 3, picture.get_width())
    y1 = min(int(control["y"] + control["height"]) - 3, picture.get_height())
    for y in range(max(y0, 0), y1):
        for x in range(max(x0, 0), x1):
            at = y * stride + x * channels
            colour = (pixels[at], pixels[at + 1], pixels[at + 2])
            counts[colour] = counts.get(colour, 0) + 1
    return max(counts, key=counts.get) if counts else None


def check_legible(w, label):
    """Every control: at least 4.5:1 between its text and its ground, and drawn on that ground
    (a natively themed control would show the theme's colour instead). A dialog is looked at
    from its top down to its end."""
    seen = set()
    problems = []
    for part in range(10):
        problems += check_shown(w, f"{label}-{part}" if part else label, seen)
        more = w.driver.execute_script("""
          const layer = [...document.querySelectorAll('.overlay')].pop();
          const box = layer && layer.querySelector('.dialog');
          if (!box || box.scrollTop + box.clientHeight >= box.scrollHeight) return false;
          box.scrollTop += box.clientHeight - 40;
          return true;""")
        if not more:
            break
    unseen = {control["what"] for control in w.driver.execute_script(CONTROLS)} - seen
    check(not problems and not unseen, f"{label}: " + "; ".join(problems + [f"{what}: never on screen" for what in unseen]))


def check_shown(w, label, seen):
    # The window shows nothing until its first input event: a move of the pointer over it.
    for _ in range(20):
        if tuple(screen(w).get_pixels()[:3]) != UNPAINTED:
            break
        ActionChains(w.driver).move_to_element_with_offset(w.driver.find_element(By.TAG_NAME, "body"), 1, 1).perform()
        time.sleep(0.2)
    time.sleep(0.5)
    picture = screen(w)
    picture.savev(os.path.join(w.args.out, f"{w.name}-{label}.png"), "png", [], [])
    problems = []
    for control in w.driver.execute_script(CONTROLS):
        if not control["shown"] or control["what"] in seen:
            continue
        seen.add(control["what"])
        ratio = contrast(control["text"], control["ground"])
        if ratio < 4.5:
            problems.append(f"{control['what']}: contrast {ratio:.2f}")
        drawn = drawn_ground(picture, control)
        if drawn is None or max(abs(a - b) for a, b in zip(drawn, control["ground"])) > 24:
            problems.append(f"{control['what']}: drawn on {drawn}, styled {control['ground']} ({control['appearance']})")
    return problems


def dialogs_legible_and_german(w):
    """Every dialog's controls are legible in the dark style, and WebKit's own controls speak
    German although the process runs under the C locale."""
    os.environ["LC_ALL"] = "C"
    try:
        mail.unlock_fresh(w)
    finally:
        os.environ.pop("LC_ALL", None)
    languages = w.driver.execute_script(
        "return [navigator.language, Intl.DateTimeFormat().resolvedOptions().locale];")
    check(all(value.startswith("de") for value in languages), f"UI language: {languages!r}")
    w.driver.execute_script("accounts.push(arguments[0]);", {
        "id": "a1", "label": "Anna", "address": "anna@example.org", "protocol": "imap"})
    message = {"subject": "Plan", "from": "Bo <bo@example.org>", "body": "Text"}
    row = {"uid": 1, "keywords": ["Wichtig"]}
    openers = [
        ("account", "openAddAccount(null);"),
        ("compose", "openCompose();"),
        ("contacts", "openContacts();"),
        ("calendar", "openCalendar(); document.querySelector('.overlay details').open = true;"),
        ("quelt-connect", "openQueltConnect();"),
        ("event", "openEventFromMessage(arguments[0]);"),
        ("task", "openTaskFromMessage(arguments[0]);"),
        ("label", "openLabelDialog(arguments[1], {id: 'a1', mailbox: 'INBOX', uid: 1});"),
        ("confirm", "confirmDialog('Wirklich?', 'Entfernen');"),
    ]
    for label, script in openers:
        w.driver.execute_script(script, message, row)
        w.wait_until(f"{label} dialog", lambda: w.overlay_count() == 1)
        time.sleep(0.5)
        check_legible(w, f"dialog-{label}")
        mail.close_overlays(w)
    check_legible(w, "mail-view")


def unlock_dialogs_legible(w):
    """The unlock screen and its identity-service dialog."""
    w.start()
    w.wait_text("unlock-hint", frame.FIRST_HINT)
    check_legible(w, "unlock")
    w.el("btn-quelt-login").click()
    w.wait_until("login dialog", lambda: w.overlay_count() == 1)
    check_legible(w, "dialog-quelt-login")


def page_glyphs_covered(w):
    """Every character of the page's markup and script has a font on this machine."""
    used = set()
    for name in ("index.html", "app.js"):
        with open(os.path.join(WEB, name), encoding="utf-8") as f:
            used |= {c for c in f.read() if ord(c) >= 0x80}
    # Variation selectors and the zero-width joiner pick a presentation; they have no glyph.
    used -= {"\ufe0e", "\ufe0f", "\u200d"}
    listing = subprocess.run(["fc-list", "--format=%{charset}\\n"], capture_output=True, text=True, check=True)
    covered = set()
    for line in listing.stdout.splitlines():
        for span in line.split():
            first, _, last = span.partition("-")
            covered.update(range(int(first, 16), int(last or first, 16) + 1))
    missing = sorted(f"U+{ord(c):04X} {c}" for c in used if ord(c) not in covered)
    check(not missing, f"characters without a font: {missing}")


# ---- busy buttons and colours -------------------------------------------------------------------

def unlock_double_click(w):
    """A double click on "Entsperren" unlocks once and opens one account dialog."""
    w.start()
    w.wait_text("unlock-hint", frame.FIRST_HINT)
    w.el("pp").send_keys(PASSPHRASE)
    ActionChains(w.driver).double_click(w.el("btn-unlock")).perform()
    w.wait_visible("main")
    time.sleep(2)
    check(w.overlay_count() == 1, f"account dialogs open: {w.overlay_count()}")


def badge_legible(w):
    """The unread count on its accent-green badge reaches 4.5:1."""
    mail.unlock_fresh(w)
    colours = w.driver.execute_script("""
      accounts.push({id: 'a1', label: 'Anna', address: 'anna@example.org', protocol: 'imap'});
      unreadByAccount = {a1: 7};
      renderAccounts();
      const badge = document.querySelector('#accounts .badge');
      const style = getComputedStyle(badge);
      const rgb = (text) => (text.match(/[\\d.]+/g) || []).map(Number).slice(0, 3);
      return {text: badge.textContent, color: rgb(style.color), ground: rgb(style.backgroundColor)};""")
    ratio = contrast(colours["color"], colours["ground"])
    check(colours["text"] == "7" and ratio >= 4.5, f"badge: {colours!r}, contrast {ratio:.2f}")


def double_click_keeps_dialog(w):
    """A double click on a button that opens a dialog leaves that one dialog open."""
    mail.unlock_fresh(w)
    w.driver.execute_script("accounts.push(arguments[0]); currentId = 'a1'; renderAccounts();", {
        "id": "a1", "label": "Anna", "address": "anna@example.org", "protocol": "imap"})
    opened = {}
    for button in ("btn-compose", "btn-contacts", "btn-calendar", "btn-add-account"):
        ActionChains(w.driver).double_click(w.el(button)).perform()
        # Long enough for a dialog that loads first (contacts) and for a second one.
        time.sleep(1.2)
        opened[button] = w.overlay_count()
        w.driver.execute_script("document.querySelectorAll('.overlay').forEach((o) => o.remove());")
    check(all(count == 1 for count in opened.values()), f"dialogs open after a double click: {opened!r}")
    # A single click on the dimmed area still closes a dialog.
    w.el("btn-compose").click()
    w.wait_until("composer", lambda: w.overlay_count() == 1)
    time.sleep(0.6)
    layer = w.driver.find_element(By.CSS_SELECTOR, ".overlay")
    # Offsets count from the element's middle: this is its top left corner, outside the dialog.
    ActionChains(w.driver).move_to_element_with_offset(
        layer, -layer.rect["width"] // 2 + 10, -layer.rect["height"] // 2 + 10).click().perform()
    w.wait_until("composer closed", lambda: w.overlay_count() == 0)


def bright_runs(picture, box):
    """Runs of columns inside the box that hold light text, split by gaps of 14 px or more."""
    pixels = picture.get_pixels()
    stride, channels = picture.get_rowstride(), picture.get_n_channels()
    columns = []
    top, bottom = int(box["y"]) + 3, int(box["y"] + box["height"]) - 3
    for x in range(int(box["x"]) + 3, int(box["x"] + box["width"]) - 3):
        columns.append(any(luminance(pixels[at:at + 3]) > 0.45
                           for at in (y * stride + x * channels for y in range(top, bottom))))
    runs, gap = 0, 99
    for bright in columns:
        if bright:
            runs += gap >= 14
            gap = 0
        else:
            gap += 1
    return runs


def german_controls_without_locale(w):
    """LANG names a locale this machine does not have: WebKit's own texts stay German, and a
    choice of several files shows the page's own note only."""
    os.environ["LANG"] = "en_US.UTF-8"
    try:
        mail.unlock_fresh(w)
    finally:
        os.environ.pop("LANG", None)
    message = w.driver.execute_script(
        "const i = document.createElement('input'); i.required = true; return i.validationMessage;")
    check(message == "Bitte geben Sie Informationen in dieses Feld ein", f"WebKit's own text: {message!r}")
    w.driver.execute_script("accounts.push(arguments[0]); currentId = 'a1'; openCompose();", {
        "id": "a1", "label": "Anna", "address": "anna@example.org", "protocol": "imap"})
    w.wait_until("composer", lambda: w.overlay_count() == 1)
    files = []
    for name in ("eins.txt", "zwei.txt"):
        files.append(os.path.join(w.home, name))
        with open(files[-1], "w") as f:
            f.write("Hallo")
    chooser = w.driver.find_element(By.CSS_SELECTOR, ".overlay [data-part='files']")
    # File paths go to the driver as typed text: WebKitWebDriver has no upload command.
    w.driver.file_detector = UselessFileDetector()
    chooser.send_keys("\n".join(files))
    note = w.driver.find_element(By.CSS_SELECTOR, ".overlay [data-part='fileList']")
    w.wait_until("the page's note", lambda: note.text == "📎 eins.txt, zwei.txt")
    # The window draws what changed once the pointer moves over it.
    body = w.driver.find_element(By.TAG_NAME, "body")
    for offset in (1, 3, 1):
        ActionChains(w.driver).move_to_element_with_offset(body, offset, offset).perform()
        time.sleep(0.3)
    box = w.driver.execute_script("const r = arguments[0].getBoundingClientRect();"
                                  "return {x: r.left, y: r.top, width: r.width, height: r.height};", chooser)
    picture = screen(w)
    picture.savev(os.path.join(w.args.out, f"{w.name}-files.png"), "png", [], [])
    # The button's label and nothing beside it.
    check(bright_runs(picture, box) == 1, f"texts drawn in the file choice: {bright_runs(picture, box)}")


def colours_only_as_colours(w):
    """A calendar colour that is not a colour loads nothing and paints nothing."""
    listener = CountingHttp()
    try:
        mail.unlock_fresh(w)
        bad = f"url(http://127.0.0.1:{listener.port}/dot.png)"
        got = w.driver.execute_script("""
          const box = renderAgenda([{start: Date.now(), allDay: true, color: arguments[0], title: 'A'},
                                    {start: Date.now(), allDay: true, color: '#ff0000', title: 'B'}], []);
          document.body.appendChild(box);
          const dots = [...box.querySelectorAll('.dot')].map((d) => [d.style.backgroundImage, d.style.backgroundColor]);
          box.remove();
          return dots;""", bad)
        check(got == [["", ""], ["", "rgb(255, 0, 0)"]], f"agenda dots: {got!r}")
        # The subscription list of the calendar dialog, with its answer replaced.
        w.driver.execute_script("""
          const real = api;
          api = (method, path, body) => path === '/api/calendars' && method === 'GET'
            ? Promise.resolve({calendars: [{id: 'c1', name: 'Feed', url: 'https://x.invalid/a.ics', color: arguments[0]}]})
            : real(method, path, body);
          openCalendar();""", bad)
        w.wait_until("subscription drawn", lambda: w.driver.execute_script(
            "return !!document.querySelector('.overlay .item .dot');"))
        dot = w.driver.execute_script(
            "const d = document.querySelector('.overlay .item .dot'); return [d.style.backgroundImage, d.style.cssText];")
        check(dot == ["", ""], f"subscription dot: {dot!r}")
        time.sleep(1)
        check(listener.hits == [], f"requests reached the listener: {listener.hits!r}")
    finally:
        listener.stop()


# ---- a large HTML mail (a measurement, printed) -------------------------------------------------

def large_html_mail(rows):
    cells = "".join(f"<tr><td>Posten {i}</td><td>Beschreibung des Postens Nummer {i} mit etwas Text</td>"
                    f"<td style=\"text-align:right\">{i * 3}.50 CHF</td></tr>\n" for i in range(rows))
    html = f"<html><body><h1>Rechnung</h1><table border=\"1\">{cells}</table></body></html>"
    return ("From: Shop <shop@example.test>\nTo: alice@example.test\nSubject: Große Rechnung\n"
            "Date: Tue, 15 Dec 2026 10:30:00 +0100\nMessage-ID: <big-1@example.test>\nMIME-Version: 1.0\n"
            "Content-Type: text/html; charset=utf-8\n\n" + html + "\n")


OPEN_AND_TIME = """
const row = document.querySelector('#rows .row');
const real = api;
const fit = fitFrame;
let answered = 0, fitted = 0, fitting = 0;
api = (...args) => real(...args).then((value) => { answered = performance.now(); return value; });
// Showing the loaded mail sizes its frame: the time spent there is WebKit's style and layout.
fitFrame = (frame) => { const begin = performance.now(); fit(frame); fitted = performance.now(); fitting += fitted - begin; };
const start = performance.now();
row.click();
const wait = () => {
  const f = document.querySelector('#reader iframe.mail-frame');
  const d = f && f.contentDocument;
  if (f && f.style.height && d && d.readyState === 'complete' && d.querySelector('table')) {
    api = real;
    fitFrame = fit;
    // Content is on screen once the sized frame has been drawn: one more frame.
    requestAnimationFrame(() => done({ms: performance.now() - start, answered: answered - start,
      loaded: fitted - fitting - start, fitting, rows: d.querySelectorAll('tr').length,
      shown: getComputedStyle(d.documentElement).display !== 'none',
      table: d.querySelector('table').getBoundingClientRect().height, frame: f.getBoundingClientRect().height}));
  } else {
    requestAnimationFrame(wait);
  }
};
requestAnimationFrame(wait);
"""


def large_html_mail_timing(w):
    """Click to content of a 2 MiB HTML mail beside the router's fetch and render of it."""
    dovecot = mail.Dovecot().start()
    try:
        raw = large_html_mail(17000)
        dovecot.save("alice", "INBOX", raw)
        log = test_build(w, dovecot.ca_file)
        mail.unlock_fresh(w)
        mail.answered(w, "POST", "/api/accounts", imap_form(dovecot, "alice", "Alice"))
        relock(w)
        w.wait_until("the big mail listed", lambda: mail.contents(w, "#rows .row-subject") == ["Große Rechnung"])
        w.driver.set_script_timeout(120)
        shown = w.call(OPEN_AND_TIME)
        # Held back while it loads, the mail shows in full afterwards, in a frame as tall as it.
        check(shown["shown"] and shown["rows"] == 17000 and 0 < shown["table"] < shown["frame"],
              f"the mail in its frame: {shown!r}")
        calls = [entry for entry in route_calls(log) if entry[2] == "GET /api/message"]
        check(len(calls) == 2, f"one message call: {calls!r}")
        routed = calls[1][0] - calls[0][0]
        print(f"  {len(raw) / 1048576:.1f} MiB HTML mail, {shown['rows']} rows: click to content {shown['ms']:.0f} ms,"
              f" (answer in the page after {shown['answered']:.0f} ms, frame loaded after {shown['loaded']:.0f} ms,"
              f" style and layout {shown['fitting']:.0f} ms), router fetch + render {routed} ms,"
              f" ratio {shown['ms'] / max(routed, 1):.2f}", flush=True)
        w.shot("large-mail")
    finally:
        dovecot.stop()
        forget_test_build()


JOURNEYS = [lock_unlock_stress, account_switch_race, polls_never_overlap, polls_once_across_lock_unlock,
            latin1_error_reaches_page, blank_refused_at_top, page_policy_refuses, dialogs_legible_and_german,
            unlock_dialogs_legible, page_glyphs_covered, unlock_double_click, badge_legible,
            double_click_keeps_dialog, german_controls_without_locale, colours_only_as_colours,
            large_html_mail_timing]
