"""Journeys through the real Dravenor window, driven by WebKitWebDriver.

Called by run.sh inside Xvfb and a private session bus:
    journeys.py --app BIN --seed BIN --out DIR
Each journey starts its own driver and app with a fresh HOME, and stops both by pid.
"""

import argparse
import importlib
import importlib.util
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

from selenium import webdriver
from selenium.common.exceptions import NoSuchElementException, NoSuchFrameException, StaleElementReferenceException, TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

APP_ID = "ch.brevant.dravenor.app"
FIRST_HINT = "Erstes Mal? Wähle jetzt eine Master-Passphrase — sie verschlüsselt alle Konten."
RETURNING_HINT = "Gib deine Master-Passphrase ein, um deine Konten zu entsperren."
WRONG_PASSPHRASE = "Passphrase falsch oder Tresor beschädigt."
RESET_MESSAGE = (
    "Neu anfangen?\n\nDeine lokale Konto-Konfiguration wird gelöscht (Zero-Access: eine vergessene "
    "Passphrase kann NICHT wiederhergestellt werden). Deine Postfächer auf den Servern bleiben — du "
    "richtest die Konten danach neu ein."
)
WAIT = 20
# A reload replaces every node; a wait goes on across it.
# While the page reloads (lock, reset) the driver may also lose the frame it was asking.
RELOAD_NOISE = (NoSuchElementException, StaleElementReferenceException, NoSuchFrameException)

# A hung app makes New Session hang without an error; the client gives up instead.
RemoteConnection.set_timeout(60)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as status:
                for line in status:
                    if line.startswith("PPid:") and int(line.split()[1]) == pid:
                        found.append(int(entry))
        except OSError:
            pass
    return found


def wait_for_port(port, process, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("WebKitWebDriver ended early")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError("WebKitWebDriver did not listen")


class Window:
    """One driver, one app, one temporary HOME."""

    def __init__(self, args, name):
        self.args = args
        self.name = name
        self.home = tempfile.mkdtemp(prefix="dravenor-e2e-")
        self.data_dir = os.path.join(self.home, ".local", "share", APP_ID)
        self.store = os.path.join(self.data_dir, "accounts.json")
        self.driver_process = None
        self.driver = None
        self.app_pids = []

    def seed(self, passphrase):
        os.makedirs(self.data_dir, exist_ok=True)
        subprocess.run([self.args.seed, self.store, passphrase], check=True)

    def start(self):
        env = dict(os.environ)
        # With compositing off, screenshots on this WebKit wait for a paint that never comes.
        env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
        env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        })
        port = free_port()
        log = open(os.path.join(self.args.out, f"{self.name}-driver.log"), "w")
        self.driver_process = subprocess.Popen(
            ["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"],
            env=env, stdout=log, stderr=subprocess.STDOUT)
        wait_for_port(port, self.driver_process)
        options = webdriver.WebKitGTKOptions()
        options.binary_location = self.args.app
        options.add_argument("--automation")
        # The driver matches "browserName" against the app's own name; Selenium's default is
        # another browser's.
        options.set_capability("browserName", "Dravenor")
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
        self.app_pids = children_of(self.driver_process.pid)
        self.wait_visible("unlock")
        return self

    def stop(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
        if self.driver_process is not None:
            self.app_pids = self.app_pids or children_of(self.driver_process.pid)
            self.driver_process.terminate()
            try:
                self.driver_process.wait(10)
            except subprocess.TimeoutExpired:
                self.driver_process.kill()
                self.driver_process.wait()
        # Ending the driver does not end the app it launched.
        for pid in self.app_pids:
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and os.path.exists(f"/proc/{pid}"):
                time.sleep(0.05)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.home, ignore_errors=True)

    # -- helpers --

    def el(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def wait_visible(self, element_id):
        return WebDriverWait(self.driver, WAIT, ignored_exceptions=RELOAD_NOISE).until(EC.visibility_of_element_located((By.ID, element_id)))

    def wait_text(self, element_id, text):
        try:
            WebDriverWait(self.driver, WAIT, ignored_exceptions=RELOAD_NOISE).until(lambda d: d.find_element(By.ID, element_id).text == text)
        except TimeoutException:
            raise AssertionError(f"#{element_id}: {self.el(element_id).text!r} != {text!r}")

    def wait_until(self, what, condition):
        try:
            WebDriverWait(self.driver, WAIT, ignored_exceptions=RELOAD_NOISE).until(lambda d: condition())
        except TimeoutException:
            raise AssertionError(f"timed out waiting for {what}")

    def shot(self, label):
        # WebDriver's own screenshot of this WebKit repeats the first frame it painted, so the
        # picture is taken from the X screen, cut to the window.
        time.sleep(0.4)
        rect = self.driver.get_window_rect()
        Gdk.Display.get_default().sync()
        root = Gdk.get_default_root_window()
        picture = Gdk.pixbuf_get_from_window(root, rect["x"], rect["y"], rect["width"], rect["height"])
        if picture is None:
            raise AssertionError("screenshot failed")
        picture.savev(os.path.join(self.args.out, f"{self.name}-{label}.png"), "png", [], [])

    def call(self, script, *args):
        """Runs an async page script; it gets `done` as its last argument."""
        # A script that starts while a reload is still under way is cut off by it; run it again
        # in the new page.
        for attempt in range(3):
            try:
                return self.driver.execute_async_script(
                    "const done = arguments[arguments.length - 1];" + script, *args)
            except NoSuchFrameException:
                if attempt == 2:
                    raise
                time.sleep(0.5)

    def api(self, method, path, body=None):
        return self.call(
            "api(arguments[0], arguments[1], arguments[2]).then("
            "(v) => done({ok: v}), (e) => done({error: e.message}));", method, path, body)

    def overlay_count(self):
        return len(self.driver.find_elements(By.CSS_SELECTOR, ".overlay"))

    def unlock_with(self, passphrase):
        field = self.el("pp")
        field.clear()
        field.send_keys(passphrase)
        self.el("btn-unlock").click()


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Skip(Exception):
    """A journey that cannot run yet (a route still missing) says why instead of passing."""


# ---- journeys -------------------------------------------------------------------------------

def first_start(w):
    w.start()
    w.wait_text("unlock-hint", FIRST_HINT)
    check(w.el("pp-label").text == "Neue Master-Passphrase", "first-time label")
    check(not w.el("btn-reset").is_displayed(), "reset hidden without a store")
    w.shot("first-start")
    # Enter on an empty field sends nothing and shows nothing.
    w.el("pp").send_keys(Keys.ENTER)
    check(w.el("unlock-err").text == "", "no error for an empty passphrase")
    check(w.api("GET", "/api/status")["ok"] == {"hasStore": False, "unlocked": False}, "still locked")

    w.el("pp").send_keys(" neue Passphrase ")
    w.el("pp").send_keys(Keys.ENTER)
    w.wait_visible("main")
    check(not w.el("unlock").is_displayed(), "unlock screen hidden")
    # Without accounts the account dialog opens at once.
    w.wait_until("account dialog", lambda: w.overlay_count() == 1)
    w.shot("mail-view")
    check(w.api("GET", "/api/status")["ok"] == {"hasStore": False, "unlocked": True}, "unlocked")
    # With a session the store routes answer instead of saying "locked".
    check(w.api("GET", "/api/accounts") == {"ok": {"accounts": []}}, "open session")


def wrong_passphrase(w):
    w.seed("richtig")
    w.start()
    w.wait_text("unlock-hint", RETURNING_HINT)
    check(w.el("pp-label").text == "Master-Passphrase", "returning label")
    check(w.el("btn-reset").is_displayed(), "reset shown with a store")
    w.shot("returning")
    w.unlock_with("falsch")
    w.wait_text("unlock-err", WRONG_PASSPHRASE)
    check(w.el("unlock").is_displayed(), "still on the unlock screen")
    w.shot("wrong-passphrase")
    w.unlock_with("richtig")
    w.wait_visible("main")
    check(w.el("unlock-err").text == "", "error cleared on unlock")


def lock_reloads(w):
    w.seed("richtig")
    w.start()
    w.wait_text("unlock-hint", RETURNING_HINT)
    w.unlock_with("richtig")
    w.wait_visible("main")
    w.wait_until("account dialog", lambda: w.overlay_count() == 1)
    # The account dialog has no close button; a click on the dimmed area around it closes it.
    w.driver.execute_script("document.querySelector('.overlay').click();")
    w.wait_until("dialog closed", lambda: w.overlay_count() == 0)
    w.el("btn-lock").click()
    w.wait_visible("unlock")
    w.wait_text("unlock-hint", RETURNING_HINT)
    check(not w.el("main").is_displayed(), "mail view hidden after lock")
    check(w.api("GET", "/api/status")["ok"] == {"hasStore": True, "unlocked": False}, "locked")
    w.shot("after-lock")


def reset_asks(w):
    w.seed("richtig")
    w.start()
    w.wait_text("unlock-hint", RETURNING_HINT)
    w.el("btn-reset").click()
    w.wait_until("confirm dialog", lambda: w.overlay_count() == 1)
    message = w.driver.find_element(By.CSS_SELECTOR, ".overlay .message").get_attribute("textContent")
    check(message == RESET_MESSAGE, f"reset question: {message!r}")
    w.shot("reset-question")
    w.driver.find_element(By.XPATH, "//div[@class='overlay']//button[text()='Abbrechen']").click()
    w.wait_until("dialog closed", lambda: w.overlay_count() == 0)
    check(os.path.exists(w.store), "cancel keeps the store")

    w.el("btn-reset").click()
    w.wait_until("confirm dialog", lambda: w.overlay_count() == 1)
    w.driver.find_element(By.XPATH, "//div[@class='overlay']//button[text()='Ja, zurücksetzen']").click()
    w.wait_text("unlock-hint", FIRST_HINT)
    check(not os.path.exists(w.store), "reset deletes the store")
    check(not w.el("btn-reset").is_displayed(), "reset hidden again")
    w.shot("after-reset")


def bridge_answers(w):
    w.start()
    w.wait_text("unlock-hint", FIRST_HINT)
    cases = [
        ("GET", "/api/nope?x=1", None, "Unbekannte Route: GET /api/nope"),
        ("GET", "/api/status/", None, "Unbekannte Route: GET /api/status/"),
        ("PUT", "/api/status", None, "Unbekannte Route: PUT /api/status"),
        ("GET", "/api/inbox?id=a", None, "locked"),
        ("POST", "/api/unlock", {"passphrase": 1234}, "Passphrase fehlt"),
    ]
    for method, path, body, expected in cases:
        got = w.api(method, path, body)
        check(got == {"error": expected}, f"{method} {path}: {got!r}")
    raw = w.call(
        "const r = (p) => p.then((v) => ({ok: v}), (e) => ({error: e}));"
        "Promise.all([r(window.dravenor.invoke('api_call', {method: 'GET'})),"
        "  r(window.dravenor.invoke('nope', {})),"
        "  r(window.dravenor.invoke('account_logo', {id: 'x'})),"
        "  r(window.dravenor.invoke('api_call', {method: 'GET', path: '/api/status'}))]).then(done);")
    check(raw[0] == {"error": "Ungültige Argumente für api_call: „path“ fehlt oder ist kein Text"}, repr(raw[0]))
    check(raw[1] == {"error": "Unbekannter Befehl: nope"}, repr(raw[1]))
    check(raw[2] == {"error": "locked"}, repr(raw[2]))
    check(raw[3] == {"ok": {"hasStore": False, "unlocked": False}}, repr(raw[3]))
    # The run has a session bus, so notifications are granted and posting one answers.
    notes = w.call(
        "const n = window.dravenor.notification;"
        "Promise.all([n.isPermissionGranted(), n.requestPermission(),"
        "  n.sendNotification({title: 'Dravenor', body: '1 neue Nachricht'})]).then(done, (e) => done(String(e)));")
    check(notes == [True, "granted", None], f"notifications: {notes!r}")
    w.shot("bridge")


def foreign_pages_refused(w):
    w.start()
    w.wait_text("unlock-hint", FIRST_HINT)
    # A frame of another origin inside the page reaches the message channel but gets no answer
    # from it, and cannot reach the page's global either. The page's content policy lets no
    # script run in a frame; the driver runs one there all the same.
    w.driver.execute_script(
        "const f = document.createElement('iframe');"
        "f.id = 'foreign-frame';"
        "f.sandbox = 'allow-scripts';"
        "f.srcdoc = '<p>fremd</p>';"
        "document.body.appendChild(f);")
    w.wait_until("foreign frame", lambda: w.driver.execute_script(
        "const f = document.getElementById('foreign-frame'); return !!f && f.contentWindow.length === 0;"))
    w.driver.switch_to.frame(w.el("foreign-frame"))
    result = w.call(
        "const out = [];"
        "try { parent.dravenor.invoke('api_call', {method: 'GET', path: '/api/status'}); out.push('global reached'); }"
        "catch (e) { out.push('global refused'); }"
        "window.webkit.messageHandlers.dravenor.postMessage("
        "  {command: 'api_call', args: {method: 'POST', path: '/api/reset'}})"
        ".then((v) => done(out.concat(['answered'])),"
        "      (e) => done(out.concat([e && e.message ? e.message : String(e)])));")
    w.driver.switch_to.default_content()
    check(result == ["global refused", "Zugriff verweigert"], f"sandboxed frame: {result!r}")

    # Top-level navigation away from the app and new windows are refused.
    foreign = os.path.join(w.home, "foreign.html")
    with open(foreign, "w") as f:
        f.write("<p id='foreign'>fremd</p>")
    opened = w.call(
        "const before = location.href;"
        "const handle = window.open('file://' + arguments[0]);"
        "location.href = 'file://' + arguments[0];"
        "setTimeout(() => done({before, after: location.href, opened: handle === null}), 1500);", foreign)
    check(opened["after"] == opened["before"] == "dravenor://app/index.html", f"navigation: {opened!r}")
    check(opened["opened"], "window.open refused")
    check(w.driver.find_elements(By.ID, "foreign") == [], "foreign page not shown")
    check(w.api("GET", "/api/status")["ok"] == {"hasStore": False, "unlocked": False}, "bridge still there")


JOURNEYS = [first_start, wrong_passphrase, lock_reloads, reset_asks, bridge_answers, foreign_pages_refused]


def all_journeys(extra=""):
    """These journeys, then those of every *_journeys.py beside this file, in name order; with
    extra (the path of a Python file), only the journeys of that file."""
    # The other files import this one as the module `journeys`; they share its Window and Skip.
    sys.modules.setdefault("journeys", sys.modules[__name__])
    here = os.path.dirname(os.path.abspath(__file__))
    if extra:
        sys.path.insert(0, here)
        loaded_spec = importlib.util.spec_from_file_location(os.path.basename(extra)[:-3], extra)
        module = importlib.util.module_from_spec(loaded_spec)
        loaded_spec.loader.exec_module(module)
        return list(module.JOURNEYS)
    found = list(JOURNEYS)
    for name in sorted(os.listdir(here)):
        if name.endswith("_journeys.py"):
            found.extend(importlib.import_module(name[:-3]).JOURNEYS)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--seed", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--only", default="")
    parser.add_argument("--extra", default="")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    journeys = all_journeys(args.extra)
    failures = 0
    for journey in journeys:
        if args.only and journey.__name__ != args.only:
            continue
        window = Window(args, journey.__name__)
        try:
            journey(window)
            print(f"PASS {journey.__name__}", flush=True)
        except Skip as reason:
            print(f"SKIP {journey.__name__}: {reason}", flush=True)
        except Exception:
            failures += 1
            print(f"FAIL {journey.__name__}", flush=True)
            traceback.print_exc()
            try:
                window.shot("failure")
            except Exception:
                pass
        finally:
            window.stop()
    print(f"{failures} of {len(journeys)} journeys failed" if failures else "all journeys passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
