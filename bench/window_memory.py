"""Memory of the window over a long session: whole-process figures, printed, never asserted.

Run under Xvfb like the window journeys (see bench/README.md):
    DRAVENOR_E2E_EXTRA=bench/window_memory.py bash tests/e2e/run.sh build
    DRAVENOR_E2E_EXTRA=bench/window_memory.py DRAVENOR_E2E_ONLY=app_answers bash tests/e2e/run.sh build

app_answers   resident growth of the app process over 40 answers of 3 MiB through the page's
              call (goal: at most 10 MiB)
web_opens     resident size of the web process after 5 and after 50 opens of 2 MiB HTML mails
              from a private Dovecot (goal: at most 150 MiB more after 50); five mails in turn,
              tables of 17,000 rows, or 2 MiB of paragraphs with DRAVENOR_BENCH_MAIL=text
"""

import os
import time

import journeys as frame
import mail_journeys as mail
import window_journeys as window
from journeys import check

MIB = 1024 * 1024


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def web_processes(w):
    """The WebKit web processes the app started (all of them: WebKit may start a new one)."""
    found = []
    for app in w.app_pids:
        for child in frame.children_of(app):
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().startswith("WebKitWebProces"):
                        found.append(child)
            except OSError:
                pass
    return found


def web_resident_mib(w):
    return sum(resident_kib(pid) for pid in web_processes(w)) / 1024


def app_resident_mib(w):
    return sum(resident_kib(pid) for pid in w.app_pids) / 1024


# One answer of about 3 MiB through the page's call: the router's error for a route it does not
# know names the path, so the answer is as long as the path sent.
ANSWERS = """
const [count, size] = arguments;
const path = '/api/' + 'x'.repeat(size);
let length = 0;
(async () => {
  for (let i = 0; i < count; i++) {
    try { await api('GET', path); } catch (e) { length = e.message.length; }
  }
  done(length);
})();
"""


def app_answers(w):
    """The app process across 40 answers of 3 MiB, after 5 to warm up."""
    w.start()
    w.wait_text("unlock-hint", frame.FIRST_HINT)
    w.driver.set_script_timeout(300)
    size = 3 * MIB
    length = w.call(ANSWERS, 5, size)
    check(length > size, f"answer length {length}")
    time.sleep(1)
    before = app_resident_mib(w)
    started = time.monotonic()
    w.call(ANSWERS, 40, size)
    seconds = time.monotonic() - started
    time.sleep(1)
    after = app_resident_mib(w)
    print(f"  app process: {before:.0f} MiB after 5 answers of 3 MiB, {after:.0f} MiB after 40 more"
          f" ({seconds:.1f} s): growth {after - before:.1f} MiB (goal <= 10); web process {web_resident_mib(w):.0f} MiB",
          flush=True)


def table_mail(number, rows):
    """A 2 MiB invoice like the timing journey's (a table of 17,000 rows), numbered."""
    raw = window.large_html_mail(rows)
    raw = raw.replace("Subject: Große Rechnung", f"Subject: Rundbrief {number}")
    raw = raw.replace("<h1>Rechnung</h1>", f"<h1>Rechnung {number}</h1>")
    raw = raw.replace("Message-ID: <big-1@example.test>", f"Message-ID: <rundbrief-{number}@example.test>")
    return raw.replace("Date: Tue, 15 Dec 2026", f"Date: {number + 1:02d} Dec 2026")


def text_mail(number, size):
    line = ("<p style=\"margin:0 0 6px\">Absatz {i} des Rundbriefs {n}: Neuigkeiten, Termine und "
            "Angebote mit etwas mehr Text, damit der Absatz umbricht. <b>Wichtig</b> ist {i}.</p>\n")
    paragraphs = []
    total = 0
    i = 0
    while total < size:
        text = line.format(i=i, n=number)
        paragraphs.append(text)
        total += len(text)
        i += 1
    html = "<html><body><h1>Rundbrief " + str(number) + "</h1>" + "".join(paragraphs) + "</body></html>"
    return (f"From: Verein <verein@example.test>\nTo: alice@example.test\nSubject: Rundbrief {number}\n"
            f"Date: {number + 1:02d} Dec 2026 10:30:00 +0100\nMessage-ID: <rundbrief-{number}@example.test>\n"
            "MIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n\n" + html + "\n")


# Opens the row at the position and waits until its mail is loaded and its frame sized.
OPEN_ROW = """
const [position, subject] = arguments;
document.querySelectorAll('#rows .row')[position].click();
const wait = () => {
  const heading = document.querySelector('#reader .reader-subject');
  const f = document.querySelector('#reader iframe.mail-frame');
  const d = f && f.contentDocument;
  if (heading && heading.textContent === subject && f.style.height && d && d.readyState === 'complete' &&
      d.querySelector('h1')) {
    requestAnimationFrame(() => done(true));
  } else {
    setTimeout(wait, 20);
  }
};
wait();
"""


def web_opens(w):
    """The web process after 5 and after 50 opens of 2 MiB HTML mails, five mails in turn."""
    dovecot = mail.Dovecot().start()
    try:
        mails = 5
        kind = os.environ.get("DRAVENOR_BENCH_MAIL", "table")
        for number in range(mails):
            raw = text_mail(number, 2 * MIB) if kind == "text" else table_mail(number, 17000)
            dovecot.save("alice", "INBOX", raw)
        window.test_build(w, dovecot.ca_file)
        mail.unlock_fresh(w)
        mail.answered(w, "POST", "/api/accounts", window.imap_form(dovecot, "alice", "Alice"))
        window.relock(w)
        subjects = [f"Rundbrief {n}" for n in reversed(range(mails))]
        w.wait_until("the mails listed", lambda: mail.contents(w, "#rows .row-subject") == subjects)
        w.driver.set_script_timeout(120)
        sizes = {}
        started = time.monotonic()
        for opened in range(1, 51):
            position = (opened - 1) % mails
            w.call(OPEN_ROW, position, subjects[position])
            if opened in (1, 5, 10, 20, 30, 40, 50):
                time.sleep(1)
                sizes[opened] = web_resident_mib(w)
        seconds = time.monotonic() - started
        figures = ", ".join(f"{n}: {mib:.0f}" for n, mib in sizes.items())
        print(f"  {kind} mails: web process after n opens (MiB) {figures}; 50 against 5: +{sizes[50] - sizes[5]:.0f} MiB"
              f" (goal <= 150); app process {app_resident_mib(w):.0f} MiB; {seconds:.0f} s", flush=True)
    finally:
        dovecot.stop()
        window.forget_test_build()


JOURNEYS = [app_answers, web_opens]
