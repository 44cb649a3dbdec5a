"""Journeys through the composer, the account dialog, the contacts and calendar dialogs and the
identity-service dialogs, in the real Dravenor window (WebKitWebDriver).

journeys.py runs them after its own (run.sh, DRAVENOR_E2E_ONLY=NAME for one); each starts its own
driver and app with a fresh HOME.

The page's request helper `api` is wrapped in a recorder before a journey clicks, so the journey
can check the exact bodies the dialogs send; every request still reaches the real router.
A journey whose next step needs a route that still answers "Noch nicht verfügbar" ends as SKIP
naming that route, never as a pass.
"""

import copy
import email
import email.policy
import json
import os
import subprocess

from selenium.webdriver.common.by import By
from selenium.webdriver.remote.file_detector import UselessFileDetector
from selenium.webdriver.support.ui import Select

from journeys import Skip, check

NOT_YET = "Noch nicht verfügbar"


RECORD = """
if (!window.__calls) {
  window.__calls = [];
  const real = api;
  api = (method, path, body) => {
    window.__calls.push({method, path, body: body === undefined ? null : JSON.parse(JSON.stringify(body))});
    return real(method, path, body);
  };
}
if (!window.__toasts) {
  // Every toast shown, so a later one (a POP3 fetch that fails, say) cannot hide an earlier one.
  window.__toasts = [];
  const shown = toast;
  toast = (...args) => {
    window.__toasts.push(String(args[0]));
    return shown(...args);
  };
}
"""


def record(w):
    # File paths go to the driver as typed text: WebKitWebDriver has no upload command.
    w.driver.file_detector = UselessFileDetector()
    w.driver.execute_script(RECORD)


def calls(w, path, method=None):
    return [c for c in w.driver.execute_script("return window.__calls || [];")
            if c["path"] == path and method in (None, c["method"])]


def route_ready(w, method, path, body=None):
    got = w.api(method, path, body)
    return got.get("error") != NOT_YET


def require_route(w, method, path, body=None):
    if not route_ready(w, method, path, body):
        raise Skip(f"{method} {path} answers {NOT_YET!r}")


def part(w, name):
    """The control with this data-part in the topmost dialog."""
    found = w.driver.find_elements(By.CSS_SELECTOR, f".overlay:last-of-type [data-part='{name}']")
    check(found, f"no [data-part={name}] in the dialog")
    return found[-1]


def click(w, name):
    """Clicks a control of the topmost dialog; dialogs scroll inside, so bring it to the middle."""
    element = part(w, name)
    w.driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", element)
    element.click()


def dialog_text(w):
    layers = w.driver.find_elements(By.CSS_SELECTOR, ".overlay")
    return layers[-1].text if layers else ""


def wait_part_text(w, name, predicate, what):
    w.wait_until(what, lambda: predicate(part(w, name).text))


def toast_text(w):
    return w.el("toast").get_attribute("textContent")


def wait_toast(w, text):
    w.wait_until(f"toast {text!r}", lambda: text in (w.driver.execute_script("return window.__toasts || [];") or [])
                 or (w.el("toast").is_displayed() and toast_text(w) == text))


def fresh_unlocked(w):
    """A new store, unlocked; the account dialog that opens without accounts stays open."""
    w.start()
    w.wait_visible("pp")
    w.unlock_with("dialoge")
    w.wait_visible("main")
    w.wait_until("account dialog", lambda: w.overlay_count() == 1)
    record(w)


def close_dialogs(w):
    w.driver.execute_script("document.querySelectorAll('.overlay').forEach((o) => o.remove());")


def temp_file(w, name, data):
    path = os.path.join(w.home, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


FAKE_ACCOUNT = {
    "id": "acct1", "label": "Anna", "address": "anna@example.org", "protocol": "imap",
    "imap": {"host": "127.0.0.1", "port": 1, "secure": True}, "pop3": None,
    "smtp": {"host": "127.0.0.1", "port": 1, "secure": True}, "user": "anna", "hasPgp": False,
    "signature": "", "hasLogo": False, "pop3LeaveOnServer": False,
}


# ---- composer ---------------------------------------------------------------------------------

def composer_form(w):
    fresh_unlocked(w)
    close_dialogs(w)
    w.el("btn-compose").click()
    wait_toast(w, "Zuerst ein Konto hinzufügen.")
    check(w.overlay_count() == 0, "no composer without an account")

    # The account list is the page's own state; an account view placed there is enough for
    # everything the composer does before it sends.
    w.driver.execute_script("accounts.push(arguments[0]);", FAKE_ACCOUNT)

    subjects = [
        ({"subject": "RE: Termin", "quote": "x", "from": "Bo"}, "RE: Termin"),
        ({"subject": "AW: Termin", "quote": "x", "from": "Bo"}, "Re: AW: Termin"),
        ({"subject": "Re: Termin", "quote": "x", "from": "Bo", "forward": True}, "Fwd: Re: Termin"),
        ({"subject": "fwd: alt", "forward": True}, "fwd: alt"),
        ({}, ""),
    ]
    for prefill, expected in subjects:
        w.driver.execute_script("openCompose(arguments[0]);", prefill)
        got = part(w, "subject").get_attribute("value")
        check(got == expected, f"subject of {prefill!r}: {got!r}")
        close_dialogs(w)

    w.driver.execute_script("openCompose(arguments[0]);", {
        "to": "Bo <bo@example.org>", "subject": "Plan", "quote": "Zeile 1\nZeile 2", "from": "Bo <bo@example.org>"})
    check(part(w, "title").text == "Verfassen — anna@example.org", "composer title")
    check(part(w, "to").get_attribute("value") == "Bo <bo@example.org>", "reply To")
    body = part(w, "body").get_attribute("value")
    check(body.startswith("\n\n----- Am ") and " schrieb Bo <bo@example.org>: -----\n> Zeile 1\n> Zeile 2" in body,
          f"reply quote: {body!r}")
    close_dialogs(w)

    w.driver.execute_script("openCompose(arguments[0]);", {"subject": "Leer", "quote": "", "from": "Bo"})
    check(part(w, "body").get_attribute("value") == "", "reply to an empty body starts empty")
    close_dialogs(w)

    w.driver.execute_script("openCompose(arguments[0]);", {
        "subject": "Bericht", "quote": "Inhalt", "from": "Bo", "forward": True})
    check(part(w, "body").get_attribute("value") ==
          "\n\n---------- Weitergeleitete Nachricht ----------\nVon: Bo\nBetreff: Bericht\n\nInhalt",
          "forward text")
    close_dialogs(w)

    # Blanks in "An" send nothing.
    w.el("btn-compose").click()
    w.wait_until("composer", lambda: w.overlay_count() == 1)
    part(w, "to").send_keys("   ")
    click(w, "send")
    check(part(w, "error").text == "Empfänger fehlt.", "missing recipient")
    check(calls(w, "/api/send") == [], "nothing sent without a recipient")

    # The key field shows only with the encryption box ticked.
    check(not part(w, "keyBox").is_displayed(), "key field hidden")
    click(w, "encrypt")
    check(part(w, "keyBox").is_displayed(), "key field shown")

    # A second choice of files replaces the first.
    first = [temp_file(w, "eins.txt", b"eins"), temp_file(w, "zwei.txt", b"zwei")]
    part(w, "files").send_keys("\n".join(first))
    w.wait_until("first choice", lambda: part(w, "fileList").text == "📎 eins.txt, zwei.txt")
    # Typing file names into a multiple chooser adds to its selection; clearing it first stands
    # for the user's second choice.
    part(w, "files").clear()
    part(w, "files").send_keys(temp_file(w, "drei.txt", b"Hi"))
    w.wait_until("second choice", lambda: part(w, "fileList").text == "📎 drei.txt")

    part(w, "to").clear()
    part(w, "to").send_keys(" bo@example.org ")
    part(w, "cc").send_keys("a@example.org, ,b@example.org")
    part(w, "bcc").send_keys("geheim@example.org")
    part(w, "subject").send_keys("Hallo")
    part(w, "body").send_keys("Text")
    click(w, "send")
    wait_part_text(w, "error", lambda t: t.startswith("Senden fehlgeschlagen: "), "send failure shown")
    check(part(w, "send").text == "Senden" and part(w, "send").is_enabled(), "send button back")
    sent = calls(w, "/api/send")
    check(len(sent) == 1, f"one send: {sent!r}")
    check(sent[0]["body"] == {
        "id": "acct1", "to": "bo@example.org", "cc": "a@example.org, ,b@example.org", "bcc": "geheim@example.org",
        "subject": "Hallo", "body": "Text",
        "attachments": [{"name": "drei.txt", "contentType": "text/plain", "base64": "data:text/plain;base64,SGk="}],
        "encrypt": True, "recipientPublicKeyArmored": None,
    }, f"send body: {sent[0]['body']!r}")
    # The account does not exist in the store, so the router refuses it (or the route is not there).
    error = part(w, "error").text
    check(error in ("Senden fehlgeschlagen: Konto unbekannt", "Senden fehlgeschlagen: " + NOT_YET), error)

    click(w, "draft")
    wait_part_text(w, "error", lambda t: t.startswith("Entwurf fehlgeschlagen: "), "draft failure shown")
    drafts = calls(w, "/api/draft/save")
    check(drafts and drafts[-1]["body"] == {
        "id": "acct1", "to": "bo@example.org", "cc": "a@example.org, ,b@example.org", "subject": "Hallo",
        "body": "Text"}, f"draft body: {drafts!r}")
    w.shot("composer")
    click(w, "cancel")
    check(w.overlay_count() == 0, "Abbrechen closes")


# ---- account dialog -----------------------------------------------------------------------------

def fill_account(w, address, host="127.0.0.1", port=None, smtp_port=None, password="pw"):
    part(w, "address").send_keys(address)
    part(w, "incomingHost").send_keys(host)
    if port is not None:
        part(w, "incomingPort").clear()
        part(w, "incomingPort").send_keys(port)
    part(w, "smtpHost").send_keys(host)
    if smtp_port is not None:
        part(w, "smtpPort").clear()
        part(w, "smtpPort").send_keys(smtp_port)
    part(w, "pass").send_keys(password)


def account_form(w):
    fresh_unlocked(w)
    check(part(w, "title").text == "Konto hinzufügen", "add title")
    check(part(w, "incomingPort").get_attribute("value") == "993", "IMAP default port")
    check(part(w, "smtpPort").get_attribute("value") == "587", "SMTP default port")
    check(part(w, "generatePgp").is_selected(), "key-pair box ticked")
    check(not part(w, "pop3Box").is_displayed(), "POP3 box hidden for IMAP")

    protocol = Select(part(w, "protocol"))
    protocol.select_by_value("pop3")
    check(part(w, "incomingPort").get_attribute("value") == "995", "993 becomes 995")
    check(part(w, "incomingLabel").text == "POP3-Server (Posteingang)", "POP3 label")
    check(part(w, "pop3Box").is_displayed(), "POP3 box shown")
    part(w, "incomingPort").clear()
    part(w, "incomingPort").send_keys("1993")
    protocol.select_by_value("imap")
    check(part(w, "incomingPort").get_attribute("value") == "1993", "a typed port stays")
    check(part(w, "incomingLabel").text == "IMAP-Server (Posteingang)", "IMAP label")
    protocol.select_by_value("pop3")
    part(w, "incomingPort").clear()
    part(w, "incomingPort").send_keys("110")
    click(w, "leaveOnServer")

    # Logo: too large is refused, a small one shown, "Entfernen" sends the empty text.
    part(w, "logoFile").send_keys(temp_file(w, "gross.png", b"\0" * (300 * 1024 + 1)))
    w.wait_until("logo refused", lambda: part(w, "error").text == "Logo zu groß (max. 300 KB).")
    check(not part(w, "logoPreview").is_displayed(), "no preview for a refused logo")
    part(w, "logoFile").send_keys(temp_file(w, "klein.png", b"\x89PNG\r\n\x1a\n" + b"\0" * 100))
    w.wait_until("logo chosen", lambda: part(w, "logoNote").text == "Neues Logo gewählt.")
    check(part(w, "logoPreview").is_displayed() and part(w, "logoRemove").is_displayed(), "preview shown")
    click(w, "logoRemove")
    check(part(w, "logoNote").text == "Logo wird entfernt.", "remove note")
    check(not part(w, "logoPreview").is_displayed(), "preview hidden")

    part(w, "label").send_keys("  Privat  ")
    fill_account(w, " pop@example.org ", smtp_port="465")
    # The driver drops typed line breaks in a text area.
    w.driver.execute_script("arguments[0].value = 'Gruss\\nPop';", part(w, "signature"))
    click(w, "save")
    w.wait_until("save sent", lambda: len(calls(w, "/api/accounts")) == 1)
    body = calls(w, "/api/accounts")[0]["body"]
    check(body == {
        "label": "Privat", "address": "pop@example.org", "protocol": "pop3",
        "smtp": {"host": "127.0.0.1", "port": "465", "secure": True},
        "auth": {"user": "pop@example.org", "pass": "pw"},
        "generatePgp": True, "signature": "Gruss\nPop", "logo": "",
        "pop3": {"host": "127.0.0.1", "port": "110", "secure": False}, "pop3LeaveOnServer": True,
        "imap": {"host": "127.0.0.1", "port": "993", "secure": True},
    }, f"POP3 account body: {json.dumps(body)}")

    if not route_ready(w, "GET", "/api/accounts"):
        w.wait_until("save failure", lambda: part(w, "error").text == NOT_YET)
        check(part(w, "save").is_enabled(), "save enabled again after a failure")
        raise Skip(f"POST /api/accounts answers {NOT_YET!r}; the body was checked")

    # The dialog closes, the account is in the list and selected.
    w.wait_until("dialog closed", lambda: w.overlay_count() == 0)
    wait_toast(w, "Konto hinzugefügt")
    w.wait_until("account listed", lambda: "pop@example.org" in w.el("accounts").get_attribute("textContent"))
    stored = w.api("GET", "/api/accounts")["ok"]["accounts"]
    check(len(stored) == 1 and stored[0]["protocol"] == "pop3" and stored[0]["hasPgp"], f"stored: {stored!r}")
    check(stored[0]["pop3"] == {"host": "127.0.0.1", "port": 110, "secure": False}, "POP3 server stored")
    w.shot("account-saved")

    # Edit form: filled from the view, no password, no logo key unless touched.
    w.driver.execute_script("openAddAccount(accounts[0]);")
    w.wait_until("edit dialog", lambda: w.overlay_count() >= 1)
    check(part(w, "title").text == "Konto bearbeiten", "edit title")
    check(part(w, "pass").get_attribute("placeholder") == "leer lassen = unverändert", "password placeholder")
    check(part(w, "pass").get_attribute("value") == "", "password empty")
    check(part(w, "pgpNote").is_displayed() and not part(w, "pgpBox").is_displayed(), "key-pair note")
    check(part(w, "incomingPort").get_attribute("value") == "110", "POP3 port shown")
    check(part(w, "leaveOnServer").is_selected(), "leave-on-server shown")
    check(part(w, "signature").get_attribute("value") == "Gruss\nPop", "signature shown")
    click(w, "save")
    wait_toast(w, "Konto aktualisiert")
    body = calls(w, "/api/accounts")[-1]["body"]
    check(body["id"] == stored[0]["id"] and "logo" not in body and body["auth"]["pass"] == "" and
          body["generatePgp"] is False, f"edit body: {json.dumps(body)}")
    check(len(w.api("GET", "/api/accounts")["ok"]["accounts"]) == 1, "edit keeps one account")


def account_test_then_save(w):
    fresh_unlocked(w)
    # Nothing listens on port 1: the test fails, but the account was saved first.
    fill_account(w, "imap@example.org", port="1")
    part(w, "user").send_keys("login-name")
    click(w, "test")
    wait_part_text(w, "error", lambda t: t.startswith("Verbindung fehlgeschlagen: "), "test failure")
    check(part(w, "test").is_enabled(), "test button enabled again")
    first = calls(w, "/api/accounts")
    check(len(first) == 1 and "id" not in first[0]["body"], f"first save without id: {first!r}")
    check(first[0]["body"]["imap"] == {"host": "127.0.0.1", "port": "1", "secure": True}, "IMAP entry")
    check(first[0]["body"]["auth"]["user"] == "login-name", "typed login name")
    if part(w, "error").text == "Verbindung fehlgeschlagen: " + NOT_YET:
        raise Skip(f"POST /api/accounts answers {NOT_YET!r}; the failure text was checked")
    check(len(calls(w, "/api/accounts/test")) == 1, "the test ran after the save")
    w.wait_until("listed after the test", lambda: "imap@example.org" in w.el("accounts").text)
    w.shot("account-test-failed")

    click(w, "save")
    wait_toast(w, "Konto hinzugefügt")
    saves = calls(w, "/api/accounts")
    stored = w.api("GET", "/api/accounts")["ok"]["accounts"]
    check(len(stored) == 1, f"stored once: {stored!r}")
    check(saves[1]["body"].get("id") == stored[0]["id"], "the save sent the id of the test's save")


# ---- contacts -----------------------------------------------------------------------------------

def contacts(w):
    fresh_unlocked(w)
    close_dialogs(w)
    w.el("btn-contacts").click()
    w.wait_until("contacts dialog", lambda: w.overlay_count() == 1)
    check("Noch keine Kontakte." in part(w, "list").text, "empty list")
    part(w, "email").send_keys("   ")
    click(w, "add")
    check(part(w, "error").text == "E-Mail fehlt.", "missing address")
    check(calls(w, "/api/contacts", "POST") == [], "nothing sent")
    part(w, "email").clear()
    part(w, "name").send_keys(" Bo <b> & \"Co\" ")
    part(w, "email").send_keys("bo@example.org")
    click(w, "add")
    w.wait_until("add sent", lambda: calls(w, "/api/contacts", "POST"))
    posted = calls(w, "/api/contacts", "POST")
    check(posted[0]["body"] == {"name": "Bo <b> & \"Co\"", "email": "bo@example.org"}, repr(posted))
    if part(w, "error").text == NOT_YET or not route_ready(w, "GET", "/api/contacts"):
        w.wait_until("add failure", lambda: part(w, "error").text == NOT_YET)
        raise Skip(f"POST /api/contacts answers {NOT_YET!r}; the body was checked")

    w.wait_until("contact listed", lambda: "bo@example.org" in part(w, "list").text)
    check("Bo <b> & \"Co\"" in part(w, "list").text, "a name with markup shows as typed")
    check(part(w, "name").get_attribute("value") == "" and part(w, "email").get_attribute("value") == "",
          "fields emptied")
    part(w, "email").send_keys("ohne@example.org")
    click(w, "add")
    w.wait_until("second contact", lambda: "ohne@example.org" in part(w, "list").text)
    stored = w.api("GET", "/api/contacts")["ok"]["contacts"]
    check([c["name"] for c in stored] == ["Bo <b> & \"Co\"", ""], f"stored: {stored!r}")
    w.shot("contacts")

    # Delete asks nothing.
    items = w.driver.find_elements(By.CSS_SELECTOR, ".overlay .item button")
    items[0].click()
    w.wait_until("contact removed", lambda: "bo@example.org" not in part(w, "list").text)
    check(w.overlay_count() == 1, "no question asked")
    check([c["email"] for c in w.api("GET", "/api/contacts")["ok"]["contacts"]] == ["ohne@example.org"], "deleted")
    click(w, "close")
    check(w.overlay_count() == 0, "Schließen closes")


# ---- calendar -----------------------------------------------------------------------------------

def calendar(w):
    fresh_unlocked(w)
    close_dialogs(w)
    w.el("btn-calendar").click()
    w.wait_until("calendar dialog", lambda: w.overlay_count() == 1)
    w.wait_until("agenda loaded", lambda: part(w, "agenda").text != "Lade …")
    w.driver.find_element(By.CSS_SELECTOR, ".overlay summary").click()
    part(w, "name").send_keys("Familie")
    click(w, "add")
    check(part(w, "error").text == "Name und Link nötig.", "missing link")
    check(calls(w, "/api/calendars", "POST") == [], "nothing sent")

    # The agenda groups by local day in the router's order; errors come first.
    rendered = w.driver.execute_script("""
      const at = (h, m) => new Date(2031, 4, 6, h, m).getTime();
      const one = renderAgenda([
        {start: at(18, 0), allDay: false, color: '#f00', title: 'Spät <b>', location: 'Saal & Bühne'},
        {start: at(9, 30), allDay: false, color: '#0f0', title: 'Früh', location: ''},
        {start: new Date(2031, 4, 7).getTime(), allDay: true, color: '#00f', title: 'Feiertag'}], ['Feed kaputt']);
      const two = renderAgenda([], ['A', 'B']);
      return {
        days: Array.from(one.querySelectorAll('.day')).map((d) => d.textContent),
        events: Array.from(one.querySelectorAll('.event')).map((e) => e.textContent),
        first: one.firstChild.textContent, markup: one.querySelectorAll('b').length,
        empty: two.textContent};
    """)
    check(rendered["days"] == ["Dienstag, 06. Mai", "Mittwoch, 07. Mai"], repr(rendered["days"]))
    check(rendered["events"] == ["18:00Spät <b> · Saal & Bühne", "09:30Früh", "ganztägigFeiertag"],
          repr(rendered["events"]))
    check(rendered["first"] == "Feed kaputt" and rendered["markup"] == 0, repr(rendered))
    check(rendered["empty"] == "ABKeine kommenden Termine.", repr(rendered["empty"]))

    if not route_ready(w, "GET", "/api/calendars"):
        check(part(w, "agenda").text == NOT_YET, "agenda failure shown")
        raise Skip(f"GET /api/calendars answers {NOT_YET!r}")
    check(part(w, "subscriptions").text == "Noch kein Kalender abonniert.", "no subscription")
    check(part(w, "agenda").text == "Keine kommenden Termine.", "empty agenda")
    part(w, "url").send_keys("ftp://example.org/kalender.ics")
    click(w, "add")
    wait_part_text(w, "error", lambda t: t == "Fehlgeschlagen: Name und gültige iCal-URL nötig", "refused link")
    check(part(w, "add").text == "Abo hinzufügen" and part(w, "add").is_enabled(), "button back")
    w.shot("calendar")


# ---- identity service ---------------------------------------------------------------------------

def identity_dialogs(w):
    w.start()
    w.wait_visible("pp")
    record(w)
    w.el("btn-quelt-login").click()
    w.wait_until("login dialog", lambda: w.overlay_count() == 1)
    part(w, "email").send_keys(" anna@example.org ")
    click(w, "login")
    check(part(w, "error").text == "E-Mail und Passphrase nötig.", "passphrase missing")
    check(calls(w, "/api/quelt/login") == [], "nothing sent")
    part(w, "passphrase").send_keys(" ")
    click(w, "login")
    w.wait_until("login answered", lambda: part(w, "error").text not in ("", "Hole Identität …"))
    check(calls(w, "/api/quelt/login")[0]["body"] == {"email": "anna@example.org", "passphrase": " "},
          "login body")
    # No identity service answers on this machine: the router's text shows, the button is back.
    check(part(w, "login").is_enabled(), "login button enabled again")
    check(w.el("unlock").is_displayed(), "still on the unlock screen")
    click(w, "cancel")

    w.unlock_with("dialoge")
    w.wait_visible("main")
    w.wait_until("account dialog", lambda: w.overlay_count() == 1)
    close_dialogs(w)
    w.el("btn-quelt").click()
    w.wait_until("connect dialog", lambda: w.overlay_count() == 1)
    click(w, "connect")
    check(part(w, "error").text == "E-Mail fehlt.", "address missing")
    part(w, "email").send_keys("Anna@Example.org ")
    click(w, "connect")
    w.wait_until("connect answered", lambda: part(w, "error").text not in ("", "Verbinde …"))
    check(calls(w, "/api/quelt/connect")[0]["body"] == {"email": "Anna@Example.org"}, "connect body")
    check(part(w, "connect").is_enabled(), "connect button enabled again")


JOURNEYS = [composer_form, account_form, account_test_then_save, contacts, calendar, identity_dialogs]


# ---- sending to a real SMTP peer ------------------------------------------------------------

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers")


class SmtpPeer:
    """The aiosmtpd peer of tests/peers on loopback with a throw-away CA; stopped by its pid."""

    def __init__(self, directory, log_path):
        self.certs = os.path.join(directory, "ca")
        self.spool = os.path.join(directory, "spool")
        os.makedirs(self.spool)
        subprocess.run(["bash", os.path.join(PEERS, "make-test-ca.sh"), self.certs], check=True,
                       stdout=subprocess.DEVNULL)
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(PEERS, "smtp_server.py"), os.path.join(self.certs, "server.pem"),
             os.path.join(self.certs, "server.key"), self.spool, "anna:anna-pw"],
            stdout=subprocess.PIPE, stderr=open(log_path, "w"), text=True)
        ready = self.process.stdout.readline().split()
        check(len(ready) == 2 and ready[0] == "READY", f"SMTP peer did not start: {ready!r}")
        # Any port but 465 is sent as STARTTLS, so the account uses that listener.
        with open(os.path.join(self.spool, "ports.json")) as f:
            self.port = json.load(f)["starttls"]

    def messages(self):
        return [name for name in os.listdir(self.spool) if name.endswith(".json") and name[:-5].isdigit()]

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def composer_reaches_smtp_peer(w):
    fresh_unlocked(w)
    if not route_ready(w, "GET", "/api/accounts"):
        raise Skip(f"POST /api/accounts answers {NOT_YET!r}")
    peer = SmtpPeer(w.home, os.path.join(w.args.out, f"{w.name}-smtp.log"))
    try:
        fill_account(w, "anna@example.org", port="1", smtp_port=str(peer.port), password="anna-pw")
        part(w, "user").send_keys("anna")
        click(w, "generatePgp")
        click(w, "save")
        wait_toast(w, "Konto hinzugefügt")
        w.wait_until("dialog closed", lambda: w.overlay_count() == 0)
        # The app trusts only the built-in roots, so the peer's test certificate is refused: the
        # composer shows the native text and stays open, and nothing reaches the peer.
        w.el("btn-compose").click()
        w.wait_until("composer", lambda: w.overlay_count() == 1)
        check(part(w, "title").text == "Verfassen — anna@example.org", "sending account")
        part(w, "to").send_keys("bo@example.org")
        part(w, "subject").send_keys("Hallo")
        part(w, "body").send_keys("Text")
        click(w, "send")
        wait_part_text(w, "error", lambda t: t.startswith("Senden fehlgeschlagen: "), "send failure")
        error = part(w, "error").text
        check("certificate verify failed" in error, error)
        check(part(w, "send").text == "Senden" and part(w, "send").is_enabled(), "send button back")
        check(part(w, "to").get_attribute("value") == "bo@example.org", "the text stays")
        check(peer.messages() == [], "nothing submitted")
        w.shot("smtp-refused")
    finally:
        peer.stop()


JOURNEYS.append(composer_reaches_smtp_peer)


def composer_sends_through_smtp_peer(w):
    # The test-only build also trusts the peer's CA, so the message really goes out.
    peer = SmtpPeer(w.home, os.path.join(w.args.out, f"{w.name}-smtp.log"))
    testbuild = os.path.join(os.path.dirname(w.args.app), "dravenor-testbuild")
    check(os.access(testbuild, os.X_OK), f"missing {testbuild} (build first)")
    w.args = copy.copy(w.args)
    w.args.app = testbuild
    # The driver hands its environment to the app it starts.
    os.environ["DRAVENOR_TEST_CA_FILE"] = os.path.join(peer.certs, "ca.pem")
    try:
        fresh_unlocked(w)
        fill_account(w, "anna@example.org", port="1", smtp_port=str(peer.port), password="anna-pw")
        part(w, "user").send_keys("anna")
        click(w, "save")
        wait_toast(w, "Konto hinzugefügt")
        w.wait_until("dialog closed", lambda: w.overlay_count() == 0)

        w.el("btn-compose").click()
        w.wait_until("composer", lambda: w.overlay_count() == 1)
        part(w, "to").send_keys("bo@example.org")
        part(w, "cc").send_keys("cy@example.org, , dee@example.org")
        part(w, "subject").send_keys("Grüße aus dem Büro")
        part(w, "body").send_keys("Hallo Bo, bis morgen.")
        click(w, "send")
        wait_toast(w, "Gesendet")
        w.wait_until("composer closed", lambda: w.overlay_count() == 0)
        w.wait_until("message spooled", lambda: len(peer.messages()) == 1)

        name = peer.messages()[0]
        with open(os.path.join(peer.spool, name)) as f:
            envelope = json.load(f)
        check(sorted(envelope["rcpt_tos"]) == ["bo@example.org", "cy@example.org", "dee@example.org"],
              f"envelope: {envelope!r}")
        with open(os.path.join(peer.spool, name[:-5] + ".eml"), "rb") as f:
            message = email.message_from_bytes(f.read(), policy=email.policy.default)
        check(message["Subject"] == "Grüße aus dem Büro", f"subject: {message['Subject']!r}")
        check(message.get_content().strip() == "Hallo Bo, bis morgen.", "body as typed")
        w.shot("sent")
    finally:
        peer.stop()
        os.environ.pop("DRAVENOR_TEST_CA_FILE", None)


JOURNEYS.append(composer_sends_through_smtp_peer)
