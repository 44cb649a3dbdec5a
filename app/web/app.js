'use strict';
// The page of Dravenor. It reaches the native side only through the global that the shell
// installs (window.dravenor): invoke('api_call', …), invoke('account_logo', …) and the three
// notification calls. Every value from the native side reaches the DOM as text.

// ---- shared state -------------------------------------------------------------------------

let accounts = [];
let currentId = null;
let currentMailbox = 'INBOX';
let mailboxes = [];
let rows = [];
let currentLimit = 40;
let unreadByAccount = {};
let lastUnseen = null;
let mailPollTimer = null;
let searchTimer = null;

const $ = (id) => document.getElementById(id);

// ---- helpers ------------------------------------------------------------------------------

async function api(method, path, body) {
  try {
    return await window.dravenor.invoke('api_call', { method, path, body: body === undefined ? null : body });
  } catch (e) {
    let message = 'Fehler';
    if (typeof e === 'string') message = e;
    else if (e && e.message) message = e.message;
    throw new Error(message);
  }
}

let toastTimer = null;
function toast(message) {
  const box = $('toast');
  box.textContent = message;
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { box.hidden = true; }, 2600);
}

// The second click of a double click is not a click of its own: on a button that opens a dialog
// it would open a second one, and on the dimmed area around the dialog that the first click
// opened it would close that dialog again.
function repeatedClick(event) {
  return !!event && event.detail > 1;
}

// A modal overlay with a dialog box holding `content` (a node, or text); a click on the dimmed
// area removes it, or calls `dismiss` when given. Returns the overlay so that a dialog can remove
// itself.
function overlay(content, dismiss) {
  const layer = document.createElement('div');
  layer.className = 'overlay';
  const box = document.createElement('div');
  box.className = 'dialog';
  if (content instanceof Node) box.appendChild(content);
  else box.textContent = content == null ? '' : String(content);
  layer.appendChild(box);
  layer.addEventListener('click', (event) => {
    if (event.target !== layer || repeatedClick(event)) return;
    if (dismiss) dismiss();
    else layer.remove();
  });
  document.body.appendChild(layer);
  return layer;
}

// The page's own yes/no dialog; resolves once, true only for the confirm button.
function confirmDialog(message, confirmLabel = 'Löschen') {
  return new Promise((resolve) => {
    let settled = false;
    const content = document.createElement('div');
    const text = document.createElement('p');
    text.className = 'message';
    text.textContent = message;
    const buttons = document.createElement('div');
    buttons.className = 'buttons';
    const cancel = document.createElement('button');
    cancel.textContent = 'Abbrechen';
    const confirm = document.createElement('button');
    confirm.className = 'danger';
    confirm.textContent = confirmLabel;
    buttons.append(cancel, confirm);
    content.append(text, buttons);
    const layer = overlay(content, () => finish(false));
    function finish(answer) {
      if (settled) return;
      settled = true;
      layer.remove();
      resolve(answer);
    }
    cancel.addEventListener('click', () => finish(false));
    confirm.addEventListener('click', () => finish(true));
  });
}

// Runs the work of a button that starts something: the button stays disabled until the work is
// done, so a double click starts it once.
async function whileBusy(button, work) {
  if (button.disabled) return undefined;
  button.disabled = true;
  try {
    return await work();
  } finally {
    button.disabled = false;
  }
}

function esc(text) {
  if (text === undefined || text === null) return '';
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function fmtDate(value) {
  if (!value) return '';
  const date = new Date(value);
  if (isNaN(date.getTime())) return '';
  const now = new Date();
  const today = date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() &&
    date.getDate() === now.getDate();
  if (today) return date.toLocaleTimeString('de-CH', { hour: '2-digit', minute: '2-digit' });
  return date.toLocaleDateString('de-CH', { day: '2-digit', month: '2-digit', year: '2-digit' });
}

// ---- unlock screen --------------------------------------------------------------------------

async function init() {
  let status;
  try {
    status = await api('GET', '/api/status');
  } catch (e) {
    return;
  }
  if (status.hasStore) {
    $('unlock-hint').textContent = 'Gib deine Master-Passphrase ein, um deine Konten zu entsperren.';
    $('pp-label').textContent = 'Master-Passphrase';
    $('btn-reset').hidden = false;
  } else {
    $('unlock-hint').textContent = 'Erstes Mal? Wähle jetzt eine Master-Passphrase — sie verschlüsselt alle Konten.';
    $('pp-label').textContent = 'Neue Master-Passphrase';
    $('btn-reset').hidden = true;
  }
}

async function unlock() {
  $('unlock-err').textContent = '';
  const passphrase = $('pp').value;
  if (!passphrase) return;
  // Enter in the field goes through the button too, so one unlock runs at a time.
  const answer = await whileBusy($('btn-unlock'), async () => {
    try {
      return await api('POST', '/api/unlock', { passphrase });
    } catch (e) {
      $('unlock-err').textContent = 'Passphrase falsch oder Tresor beschädigt.';
      return null;
    }
  });
  if (!answer) return;
  $('pp').value = '';
  accounts = answer.accounts || [];
  $('unlock').hidden = true;
  $('main').hidden = false;
  renderAccounts();
  if (accounts.length > 0) selectAccount(accounts[0].id);
  else openAddAccount(null);
  startMailPolling();
}

async function resetVault() {
  const confirmed = await confirmDialog(
    'Neu anfangen?\n\nDeine lokale Konto-Konfiguration wird gelöscht (Zero-Access: eine vergessene Passphrase ' +
    'kann NICHT wiederhergestellt werden). Deine Postfächer auf den Servern bleiben — du richtest die Konten ' +
    'danach neu ein.', 'Ja, zurücksetzen');
  if (!confirmed) return;
  try {
    await api('POST', '/api/reset');
    location.reload();
  } catch (e) {
    toast('Zurücksetzen fehlgeschlagen: ' + e.message);
  }
}

async function lock() {
  await whileBusy($('btn-lock'), async () => {
    try {
      await api('POST', '/api/lock');
    } finally {
      location.reload();
    }
  });
}

// ---- fixed wiring ---------------------------------------------------------------------------

$('btn-unlock').addEventListener('click', unlock);
$('pp').addEventListener('keydown', (event) => { if (event.key === 'Enter') unlock(); });
// A button that opens a dialog opens it once for a double click.
const opens = (open) => (event) => { if (!repeatedClick(event)) open(); };
$('btn-quelt-login').addEventListener('click', opens(() => openQueltLogin()));
$('btn-reset').addEventListener('click', opens(resetVault));
$('btn-lock').addEventListener('click', lock);
$('btn-add-account').addEventListener('click', opens(() => openAddAccount(null)));
$('btn-compose').addEventListener('click', opens(() => openCompose()));
$('btn-contacts').addEventListener('click', opens(() => openContacts()));
$('btn-calendar').addEventListener('click', opens(() => openCalendar()));
$('btn-quelt').addEventListener('click', opens(() => openQueltConnect()));
$('btn-refresh').addEventListener('click', () => loadInbox());
$('search').addEventListener('input', () => runSearch());
$('search-clear').addEventListener('click', () => clearSearch());

init();

// ===== dialogs =====
// The composer, the account dialog, the contacts and calendar dialogs and the two dialogs of the
// identity service. Each dialog is a clone of its template in index.html; its controls are found
// by their data-part names, so two clones never share an element id.

function fromTemplate(templateId) {
  const node = document.getElementById(templateId).content.firstElementChild.cloneNode(true);
  const parts = {};
  for (const element of node.querySelectorAll('[data-part]')) parts[element.dataset.part] = element;
  return { node, parts };
}

// An error line doubles as the place for progress and success texts; only success is green.
function setLine(line, text, kind) {
  line.textContent = text;
  line.classList.toggle('ok', kind === 'ok');
}

function textLine(text, className) {
  const line = document.createElement('p');
  line.className = className;
  line.textContent = text;
  return line;
}

// A file's whole content as a data URL; a read failure rejects with the file's name.
function readDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(new Error(file.name));
    reader.readAsDataURL(file);
  });
}

// ---- composer ----

// A subject that already carries the prefix, in any letter case, keeps its own.
function prefixSubject(subject, prefix) {
  const bare = prefix.trim().toLowerCase();
  return subject.toLowerCase().startsWith(bare) ? subject : prefix + subject;
}

function composeSubject(prefill) {
  const subject = prefill.subject || '';
  if (!subject) return '';
  return prefill.forward ? prefixSubject(subject, 'Fwd: ') : prefixSubject(subject, 'Re: ');
}

function composeText(prefill) {
  const quote = prefill.quote || '';
  const author = prefill.from || '';
  if (prefill.forward) {
    return '\n\n---------- Weitergeleitete Nachricht ----------\nVon: ' + author + '\nBetreff: ' +
      (prefill.subject || '') + '\n\n' + quote;
  }
  if (!quote) return '';
  const written = new Date().toLocaleString('de-CH');
  const quoted = quote.split(/\r\n|\r|\n/).map((line) => '> ' + line).join('\n');
  return '\n\n----- Am ' + written + ' schrieb ' + author + ': -----\n' + quoted;
}

// The pre-fill may name the account by its view or by its id.
function composeAccount(given) {
  if (given && typeof given === 'object') return given;
  const byId = (id) => accounts.find((account) => account.id === id);
  return (given && byId(given)) || byId(currentId) || accounts[0] || null;
}

let composeSerial = 0;

function openCompose(prefill) {
  prefill = prefill || {};
  const account = composeAccount(prefill.account);
  if (!account) {
    toast('Zuerst ein Konto hinzufügen.');
    return;
  }
  const { node, parts } = fromTemplate('tpl-compose');
  parts.title.textContent = 'Verfassen — ' + account.address;
  parts.to.value = prefill.to || '';
  parts.cc.value = prefill.cc || '';
  parts.subject.value = composeSubject(prefill);
  parts.body.value = composeText(prefill);

  const suggestions = document.createElement('datalist');
  suggestions.id = 'compose-contacts-' + (++composeSerial);
  node.appendChild(suggestions);
  for (const field of [parts.to, parts.cc, parts.bcc]) field.setAttribute('list', suggestions.id);
  api('GET', '/api/contacts').then((answer) => {
    for (const contact of Array.isArray(answer && answer.contacts) ? answer.contacts : []) {
      const option = document.createElement('option');
      option.value = contact.email || '';
      option.label = contact.name || '';
      suggestions.appendChild(option);
    }
  }, () => {});

  // Each choice of files replaces the previous one once all of its files are read. Sending
  // waits for the latest choice, so a message never leaves without files the user chose.
  let attachmentList = [];
  let attachmentError = '';
  let choice = 0;
  let reading = Promise.resolve();
  parts.files.addEventListener('change', () => {
    const mine = ++choice;
    const files = Array.from(parts.files.files || []);
    reading = Promise.all(files.map(async (file) => ({
      name: file.name,
      contentType: file.type || 'application/octet-stream',
      base64: await readDataUrl(file),
    }))).then((list) => {
      if (mine !== choice) return;
      attachmentList = list;
      attachmentError = '';
      parts.fileList.textContent = list.length ? '📎 ' + list.map((item) => item.name).join(', ') : '';
    }, (error) => {
      if (mine !== choice) return;
      attachmentList = [];
      attachmentError = 'Anhang nicht lesbar: ' + error.message;
      parts.files.value = '';
      parts.fileList.textContent = '';
      setLine(parts.error, attachmentError);
    });
  });

  parts.encrypt.addEventListener('change', () => { parts.keyBox.hidden = !parts.encrypt.checked; });

  const layer = overlay(node);
  parts.cancel.addEventListener('click', () => layer.remove());

  parts.draft.addEventListener('click', async () => {
    setLine(parts.error, '');
    parts.draft.disabled = true;
    try {
      await api('POST', '/api/draft/save', {
        id: account.id,
        to: parts.to.value.trim(),
        cc: parts.cc.value,
        subject: parts.subject.value,
        body: parts.body.value,
      });
      layer.remove();
      toast('Als Entwurf gespeichert');
    } catch (e) {
      setLine(parts.error, 'Entwurf fehlgeschlagen: ' + e.message);
    }
    parts.draft.disabled = false;
  });

  parts.send.addEventListener('click', async () => {
    setLine(parts.error, '');
    const to = parts.to.value.trim();
    if (!to) {
      setLine(parts.error, 'Empfänger fehlt.');
      return;
    }
    parts.send.textContent = 'Sende …';
    parts.send.disabled = true;
    const restore = () => {
      parts.send.textContent = 'Senden';
      parts.send.disabled = false;
    };
    await reading;
    if (attachmentError) {
      setLine(parts.error, attachmentError);
      restore();
      return;
    }
    const key = parts.key.value.trim();
    try {
      const answer = await api('POST', '/api/send', {
        id: account.id,
        to,
        cc: parts.cc.value,
        bcc: parts.bcc.value,
        subject: parts.subject.value,
        body: parts.body.value,
        attachments: attachmentList,
        encrypt: parts.encrypt.checked,
        recipientPublicKeyArmored: key || null,
      });
      layer.remove();
      toast(answer && answer.encrypted === true ? '🔒 Verschlüsselt gesendet (PGP)' : 'Gesendet');
    } catch (e) {
      restore();
      setLine(parts.error, 'Senden fehlgeschlagen: ' + e.message);
    }
  });

  parts.to.focus();
  return layer;
}

// ---- account dialog ----

// The connection test answers the server's capabilities (IMAP) or the number of messages
// waiting (POP3); the confirmation says only what the answer shows.
function accountTestReport(result) {
  if (result && typeof result.count === 'number') {
    const count = result.count;
    return 'Verbindung OK (' + count + (count === 1 ? ' Nachricht' : ' Nachrichten') +
      ' im POP3-Postfach). Gespeichert.';
  }
  return 'Verbindung OK (Anmeldung am IMAP-Server erfolgreich). Gespeichert.';
}

function openAddAccount(view) {
  const editing = !!view;
  const { node, parts } = fromTemplate('tpl-account');
  parts.title.textContent = editing ? 'Konto bearbeiten' : 'Konto hinzufügen';
  let rememberedId = editing ? view.id : null;
  let logoChoice;  // undefined: unchanged; '': remove; else the new data URL
  let busy = false;

  const entry = (server, defaultPort) => ({
    host: server && server.host ? String(server.host) : '',
    port: server && server.port != null ? String(server.port) : defaultPort,
  });
  const isPop3 = () => parts.protocol.value === 'pop3';

  parts.label.value = editing ? view.label || '' : '';
  parts.address.value = editing ? view.address || '' : '';
  parts.protocol.value = editing && view.protocol === 'pop3' ? 'pop3' : 'imap';
  const incoming = isPop3() ? entry(view && view.pop3, '995') : entry(view && view.imap, '993');
  parts.incomingHost.value = incoming.host;
  parts.incomingPort.value = incoming.port;
  parts.leaveOnServer.checked = editing && view.pop3LeaveOnServer === true;
  const smtp = entry(view && view.smtp, '587');
  parts.smtpHost.value = smtp.host;
  parts.smtpPort.value = smtp.port;
  parts.user.value = editing ? view.user || '' : '';
  if (editing) parts.pass.placeholder = 'leer lassen = unverändert';
  parts.signature.value = editing ? view.signature || '' : '';
  const hasPgp = editing && view.hasPgp === true;
  parts.pgpNote.hidden = !hasPgp;
  parts.pgpBox.hidden = hasPgp;

  const showProtocol = () => {
    parts.incomingLabel.textContent = isPop3() ? 'POP3-Server (Posteingang)' : 'IMAP-Server (Posteingang)';
    parts.pop3Box.hidden = !isPop3();
  };
  showProtocol();
  parts.protocol.addEventListener('change', () => {
    const port = parts.incomingPort.value.trim();
    if (port === '' || port === '993' || port === '995') parts.incomingPort.value = isPop3() ? '995' : '993';
    showProtocol();
  });

  const showLogo = (shown) => {
    parts.logoPreview.hidden = !shown;
    parts.logoRemove.hidden = !shown;
  };
  if (editing && view.hasLogo) {
    showLogo(true);
    parts.logoNote.textContent = 'Logo vorhanden.';
    window.dravenor.invoke('account_logo', { id: view.id }).then((uri) => {
      if (logoChoice === undefined && typeof uri === 'string' && uri.startsWith('data:')) parts.logoImage.src = uri;
    }, () => {});
  }
  parts.logoFile.addEventListener('change', async () => {
    const file = parts.logoFile.files && parts.logoFile.files[0];
    if (!file) return;
    if (file.size > 300 * 1024) {
      parts.logoFile.value = '';
      setLine(parts.error, 'Logo zu groß (max. 300 KB).');
      return;
    }
    try {
      const url = await readDataUrl(file);
      logoChoice = url;
      parts.logoImage.src = url;
      showLogo(true);
      parts.logoNote.textContent = 'Neues Logo gewählt.';
    } catch (e) {
      parts.logoFile.value = '';
      setLine(parts.error, 'Logo nicht lesbar: ' + e.message);
    }
  });
  parts.logoRemove.addEventListener('click', () => {
    logoChoice = '';
    showLogo(false);
    parts.logoImage.removeAttribute('src');
    parts.logoFile.value = '';
    parts.logoNote.textContent = 'Logo wird entfernt.';
  });

  const requestBody = () => {
    const address = parts.address.value.trim();
    const host = parts.incomingHost.value.trim();
    const port = parts.incomingPort.value.trim();
    const smtpPort = parts.smtpPort.value.trim();
    const body = {};
    if (rememberedId) body.id = rememberedId;
    body.label = parts.label.value.trim();
    body.address = address;
    body.protocol = isPop3() ? 'pop3' : 'imap';
    body.smtp = { host: parts.smtpHost.value.trim(), port: smtpPort, secure: smtpPort === '465' };
    body.auth = { user: parts.user.value.trim() || address, pass: parts.pass.value };
    body.generatePgp = !parts.pgpBox.hidden && parts.generatePgp.checked;
    body.signature = parts.signature.value;
    if (logoChoice !== undefined) body.logo = logoChoice;
    if (isPop3()) {
      body.pop3 = { host, port, secure: port !== '110' };
      body.pop3LeaveOnServer = parts.leaveOnServer.checked;
      // The native side wants an IMAP host for every account.
      body.imap = { host, port: '993', secure: true };
    } else {
      body.imap = { host, port, secure: port !== '143' };
    }
    return body;
  };

  // Every later save or test of this dialog updates the account that the first save made.
  const keepSaved = (answer) => {
    const saved = answer.account;
    rememberedId = saved.id;
    const index = accounts.findIndex((account) => account.id === saved.id);
    if (index >= 0) accounts[index] = saved;
    else accounts.push(saved);
    return saved;
  };

  const layer = overlay(node);

  parts.save.addEventListener('click', async () => {
    if (busy) return;
    busy = true;
    parts.save.disabled = true;
    setLine(parts.error, '');
    try {
      const saved = keepSaved(await api('POST', '/api/accounts', requestBody()));
      layer.remove();
      renderAccounts();
      selectAccount(saved.id);
      toast(editing ? 'Konto aktualisiert' : 'Konto hinzugefügt');
    } catch (e) {
      setLine(parts.error, e.message);
      busy = false;
      parts.save.disabled = false;
    }
  });

  parts.test.addEventListener('click', async () => {
    if (busy) return;
    busy = true;
    parts.test.disabled = true;
    setLine(parts.error, 'Teste …');
    try {
      keepSaved(await api('POST', '/api/accounts', requestBody()));
      renderAccounts();
      const result = await api('POST', '/api/accounts/test', { id: rememberedId });
      setLine(parts.error, accountTestReport(result), 'ok');
      parts.save.textContent = 'Fertig';
    } catch (e) {
      setLine(parts.error, 'Verbindung fehlgeschlagen: ' + e.message);
    }
    busy = false;
    parts.test.disabled = false;
  });

  (editing ? parts.label : parts.address).focus();
  return layer;
}

// ---- contacts ----

async function loadContactList() {
  try {
    const answer = await api('GET', '/api/contacts');
    return Array.isArray(answer && answer.contacts) ? answer.contacts : [];
  } catch (e) {
    return [];
  }
}

async function openContacts() {
  let contacts = await loadContactList();
  const { node, parts } = fromTemplate('tpl-contacts');

  const draw = () => {
    parts.list.replaceChildren();
    if (contacts.length === 0) {
      parts.list.appendChild(textLine('Noch keine Kontakte.', 'muted'));
      return;
    }
    for (const contact of contacts) {
      const item = document.createElement('div');
      item.className = 'item';
      const text = document.createElement('div');
      text.className = 'grow';
      const name = document.createElement('div');
      name.textContent = contact.name || '';
      const address = document.createElement('div');
      address.className = 'muted small';
      address.textContent = contact.email || '';
      text.append(name, address);
      const remove = document.createElement('button');
      remove.textContent = '🗑';
      remove.title = 'Löschen';
      remove.addEventListener('click', () => whileBusy(remove, async () => {
        try {
          await api('DELETE', '/api/contacts', { id: contact.id });
          contacts = contacts.filter((other) => other.id !== contact.id);
          draw();
        } catch (e) {
          toast(e.message);
        }
      }));
      item.append(text, remove);
      parts.list.appendChild(item);
    }
  };
  draw();

  const layer = overlay(node);
  parts.close.addEventListener('click', () => layer.remove());
  parts.add.addEventListener('click', async () => {
    const email = parts.email.value.trim();
    if (!email) {
      setLine(parts.error, 'E-Mail fehlt.');
      return;
    }
    parts.add.disabled = true;
    try {
      await api('POST', '/api/contacts', { name: parts.name.value.trim(), email });
      contacts = await loadContactList();
      parts.name.value = '';
      parts.email.value = '';
      setLine(parts.error, '');
      draw();
    } catch (e) {
      setLine(parts.error, e.message);
    }
    parts.add.disabled = false;
  });
  parts.email.focus();
  return layer;
}

// ---- calendar ----

function dayKey(date) {
  return date.getFullYear() + '-' + date.getMonth() + '-' + date.getDate();
}

// The agenda as a node: feed errors first, then the events grouped by local day in the order
// the router gave them.
function renderAgenda(events, errors) {
  const box = document.createElement('div');
  box.className = 'agenda';
  for (const text of Array.isArray(errors) ? errors : []) box.appendChild(textLine(text, 'danger-text small'));
  const list = Array.isArray(events) ? events : [];
  if (list.length === 0) {
    box.appendChild(textLine('Keine kommenden Termine.', 'muted'));
    return box;
  }
  const days = new Map();
  for (const event of list) {
    const start = new Date(event.start);
    const key = dayKey(start);
    if (!days.has(key)) days.set(key, { start, events: [] });
    days.get(key).events.push(event);
  }
  for (const day of days.values()) {
    const heading = document.createElement('div');
    heading.className = 'day';
    heading.textContent = day.start.toLocaleDateString('de-CH', { weekday: 'long', day: '2-digit', month: 'long' });
    box.appendChild(heading);
    for (const event of day.events) {
      const row = document.createElement('div');
      row.className = 'event';
      const dot = document.createElement('span');
      dot.className = 'dot';
      // A colour only: backgroundColor takes no url(), so a stored value can load nothing.
      dot.style.backgroundColor = event.color || '';
      const time = document.createElement('span');
      time.className = 'time';
      time.textContent = event.allDay === true ? 'ganztägig'
        : new Date(event.start).toLocaleTimeString('de-CH', { hour: '2-digit', minute: '2-digit' });
      const title = document.createElement('span');
      title.textContent = event.title || '';
      row.append(dot, time, title);
      if (event.location) {
        const location = document.createElement('span');
        location.className = 'muted small';
        location.textContent = ' · ' + event.location;
        row.appendChild(location);
      }
      box.appendChild(row);
    }
  }
  return box;
}

function openCalendar() {
  const { node, parts } = fromTemplate('tpl-calendar');
  const layer = overlay(node);
  parts.close.addEventListener('click', () => layer.remove());

  // Only the latest load of each area may draw, whichever answer comes last.
  let subscriptionLoad = 0;
  let agendaLoad = 0;

  const drawSubscriptions = (calendars) => {
    parts.subscriptions.replaceChildren();
    if (calendars.length === 0) {
      parts.subscriptions.appendChild(textLine('Noch kein Kalender abonniert.', 'muted'));
      return;
    }
    for (const calendar of calendars) {
      const item = document.createElement('div');
      item.className = 'item';
      const dot = document.createElement('span');
      dot.className = 'dot';
      dot.style.backgroundColor = calendar.color || '';
      const name = document.createElement('span');
      name.className = 'grow';
      name.textContent = calendar.name || '';
      name.title = calendar.name || '';
      const remove = document.createElement('button');
      remove.textContent = 'Entfernen';
      remove.addEventListener('click', () => whileBusy(remove, async () => {
        try {
          await api('DELETE', '/api/calendars', { id: calendar.id });
        } catch (e) {
          toast('Fehlgeschlagen: ' + e.message);
        }
        reload();
      }));
      item.append(dot, name, remove);
      parts.subscriptions.appendChild(item);
    }
  };

  const loadSubscriptions = async () => {
    const mine = ++subscriptionLoad;
    let answer;
    try {
      answer = await api('GET', '/api/calendars');
    } catch (e) {
      if (mine === subscriptionLoad) parts.subscriptions.replaceChildren(textLine(e.message, 'danger-text'));
      return;
    }
    if (mine === subscriptionLoad) drawSubscriptions(Array.isArray(answer && answer.calendars) ? answer.calendars : []);
  };

  const loadAgenda = async () => {
    const mine = ++agendaLoad;
    parts.agenda.replaceChildren(textLine('Lade …', 'muted'));
    let answer;
    try {
      answer = await api('GET', '/api/agenda');
    } catch (e) {
      if (mine === agendaLoad) parts.agenda.replaceChildren(textLine(e.message, 'danger-text'));
      return;
    }
    if (mine === agendaLoad) parts.agenda.replaceChildren(renderAgenda(answer && answer.events, answer && answer.errors));
  };

  const reload = () => {
    loadSubscriptions();
    loadAgenda();
  };
  reload();

  parts.add.addEventListener('click', async () => {
    setLine(parts.error, '');
    const name = parts.name.value.trim();
    const url = parts.url.value.trim();
    if (!name || !url) {
      setLine(parts.error, 'Name und Link nötig.');
      return;
    }
    parts.add.textContent = 'Prüfe …';
    parts.add.disabled = true;
    try {
      const answer = await api('POST', '/api/calendars', { name, url });
      parts.name.value = '';
      parts.url.value = '';
      const added = answer && answer.calendar && answer.calendar.name != null ? answer.calendar.name : name;
      toast('Kalender „' + added + '" hinzugefügt (' + (answer && answer.events) + ' Termine)');
      reload();
    } catch (e) {
      setLine(parts.error, 'Fehlgeschlagen: ' + e.message);
    }
    parts.add.textContent = 'Abo hinzufügen';
    parts.add.disabled = false;
  });
  return layer;
}

// ---- identity service ----

function openQueltConnect() {
  const { node, parts } = fromTemplate('tpl-quelt-connect');
  const layer = overlay(node);
  parts.cancel.addEventListener('click', () => layer.remove());
  parts.connect.addEventListener('click', async () => {
    const email = parts.email.value.trim();
    if (!email) {
      setLine(parts.error, 'E-Mail fehlt.');
      return;
    }
    parts.connect.disabled = true;
    setLine(parts.error, 'Verbinde …');
    try {
      const answer = await api('POST', '/api/quelt/connect', { email });
      layer.remove();
      toast('Mit Tessmark verbunden (' + (answer && answer.accountId) + ') 🔗');
    } catch (e) {
      parts.connect.disabled = false;
      setLine(parts.error, e.message);
    }
  });
  parts.email.focus();
  return layer;
}

function openQueltLogin() {
  const { node, parts } = fromTemplate('tpl-quelt-login');
  const layer = overlay(node);
  parts.cancel.addEventListener('click', () => layer.remove());
  parts.login.addEventListener('click', async () => {
    const email = parts.email.value.trim();
    const passphrase = parts.passphrase.value;
    if (!email || !passphrase) {
      setLine(parts.error, 'E-Mail und Passphrase nötig.');
      return;
    }
    parts.login.disabled = true;
    setLine(parts.error, 'Hole Identität …');
    let answer;
    try {
      answer = await api('POST', '/api/quelt/login', { email, passphrase });
    } catch (e) {
      parts.login.disabled = false;
      setLine(parts.error, e.message);
      return;
    }
    parts.passphrase.value = '';
    accounts = Array.isArray(answer && answer.accounts) ? answer.accounts : [];
    layer.remove();
    $('unlock').hidden = true;
    $('main').hidden = false;
    renderAccounts();
    if (accounts.length > 0) selectAccount(accounts[0].id);
    else openAddAccount(null);
    startMailPolling();
    toast('Mit Tessmark angemeldet 🔗');
  });
  parts.email.focus();
  return layer;
}
// ===== end dialogs =====

// ===== mail view and reader =====
// The account list with the unified inbox, the folders, the message list with paging and
// search, the new-mail poll, and the reading pane with its actions and dialogs. Every value from
// the native side goes into the DOM as text or as a property; the one exception is the sanitised
// HTML of a mail, which only ever reaches the document of a sandboxed frame.

const ALL_ACCOUNTS = '__all__';
const LIST_STEP = 40;
const POLL_INTERVAL_MS = 180000;
const SEARCH_DELAY_MS = 350;

const FOLDER_META = {
  '\\Inbox': { name: 'Posteingang', icon: '📥', order: 0 },
  '\\Sent': { name: 'Gesendet', icon: '📤', order: 1 },
  '\\Drafts': { name: 'Entwürfe', icon: '📝', order: 2 },
  '\\Archive': { name: 'Archiv', icon: '🗄️', order: 3 },
  '\\Junk': { name: 'Spam', icon: '⚠️', order: 4 },
  '\\Trash': { name: 'Papierkorb', icon: '🗑️', order: 5 },
};

const LABEL_KEYWORDS = ['Wichtig', 'Spaeter', 'Erledigt', 'Privat', 'Geschaeftlich'];

// Each list load and each opened message takes a new number; an answer that arrives after a
// newer request was started is dropped, so a slow folder never overwrites the one now shown.
let listGeneration = 0;
let readerGeneration = 0;
// The row whose message the reading pane shows; it keeps its highlight across redraws.
let openedRow = null;
// Whether a poll for new mail is still waiting for its answer.
let pollRunning = false;
// Each account selection takes a new number, so that only the last one goes on to list mail.
let selectGeneration = 0;

// An element with text content, class and properties; children are nodes or texts.
function mailNode(tag, props, ...children) {
  const node = document.createElement(tag);
  if (props) {
    for (const [key, value] of Object.entries(props)) {
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else node[key] = value;
    }
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

function plural(count, word) {
  return count + ' ' + word + (count === 1 ? '' : 'en');
}

function accountById(id) {
  return accounts.find((account) => account.id === id) || null;
}

// Everything the reader shows goes through here: the mail it showed before lets go of its frame,
// so that nothing keeps that frame's document, and a large mail's memory, alive.
function showInReader(...nodes) {
  if (readerSizeWatch) readerSizeWatch.disconnect();
  readerSizeWatch = null;
  $('reader').replaceChildren(...nodes);
}

function showReaderText(text, className) {
  showInReader(mailNode('p', { class: className || 'muted', text }));
}

function showRowsText(text, className) {
  $('rows').replaceChildren(mailNode('p', { class: 'rows-note ' + (className || 'muted'), text }));
}

function showRowsLoading(text) {
  $('rows').replaceChildren(mailNode('p', { class: 'rows-note muted' }, mailNode('span', { class: 'spinner' }), text));
}

function showReaderLoading(text) {
  showInReader(mailNode('p', { class: 'muted' }, mailNode('span', { class: 'spinner' }), text));
}

function resetSearchField() {
  clearTimeout(searchTimer);
  searchTimer = null;
  $('search').value = '';
  $('search-clear').hidden = true;
}

// ---- accounts ----

function renderAccounts() {
  const list = $('accounts');
  list.replaceChildren();
  if (accounts.length === 0) {
    list.appendChild(mailNode('p', { class: 'muted', text: 'Noch kein Konto.' }));
    return;
  }
  if (accounts.length > 1) {
    const all = mailNode('div', { class: 'entry account' + (currentId === ALL_ACCOUNTS ? ' active' : '') },
      mailNode('div', { class: 'account-text' }, mailNode('strong', { text: '📥 Alle Konten' }),
        mailNode('div', { class: 'muted small', text: 'Vereinter Posteingang' })));
    all.addEventListener('click', () => loadUnified());
    list.appendChild(all);
  }
  for (const account of accounts) {
    const unread = Number(unreadByAccount[account.id]) || 0;
    const head = mailNode('div', { class: 'account-head' }, mailNode('strong', { text: account.label }));
    if (unread > 0) head.appendChild(mailNode('span', { class: 'badge', text: String(unread) }));
    const edit = mailNode('button', { class: 'link tool', text: '✎', title: 'Bearbeiten' });
    edit.addEventListener('click', (event) => {
      event.stopPropagation();
      if (!repeatedClick(event)) openAddAccount(account);
    });
    const remove = mailNode('button', { class: 'link tool', text: '🗑', title: 'Entfernen' });
    remove.addEventListener('click', (event) => {
      event.stopPropagation();
      if (!repeatedClick(event)) deleteAccount(account.id);
    });
    const entry = mailNode('div', { class: 'entry account' + (account.id === currentId ? ' active' : '') },
      mailNode('div', { class: 'account-text' }, head, mailNode('div', { class: 'muted small', text: account.address })),
      mailNode('div', { class: 'account-tools' }, edit, remove));
    entry.addEventListener('click', () => selectAccount(account.id));
    list.appendChild(entry);
  }
}

async function deleteAccount(id) {
  const account = accountById(id);
  const address = account ? account.address : '';
  const confirmed = await confirmDialog('Konto „' + address + '" wirklich entfernen?\n' +
    '(Nur die lokale Konfiguration — dein Postfach auf dem Server bleibt.)', 'Entfernen');
  if (!confirmed) return;
  try {
    await api('DELETE', '/api/accounts', { id });
  } catch (e) {
    toast('Entfernen fehlgeschlagen: ' + e.message);
    return;
  }
  accounts = accounts.filter((entry) => entry.id !== id);
  if (currentId === id) {
    listGeneration++;
    readerGeneration++;
    currentId = null;
    mailboxes = [];
    rows = [];
    openedRow = null;
    $('rows').replaceChildren();
    $('folders').replaceChildren();
    showReaderText('Konto entfernt.');
    $('list-title').textContent = 'Posteingang';
  }
  renderAccounts();
  toast('Konto entfernt');
}

// The list and the message of the account left behind go at once; their answers, should they
// still come, are dropped.
function leaveView() {
  listGeneration++;
  readerGeneration++;
  openedRow = null;
  rows = [];
}

async function selectAccount(id) {
  currentId = id;
  currentMailbox = 'INBOX';
  currentLimit = LIST_STEP;
  mailboxes = [];
  leaveView();
  renderAccounts();
  resetSearchField();
  $('list-title').textContent = 'Posteingang · ' + (accountById(id) ? accountById(id).address : '');
  showReaderText('Wähle eine Nachricht.');
  showRowsLoading('Nachrichten werden geladen …');
  const generation = ++selectGeneration;
  $('folders').replaceChildren(mailNode('h3', { text: 'Ordner' }), mailNode('p', { class: 'muted', text: 'Lade …' }));
  let found;
  try {
    const answer = await api('GET', '/api/mailboxes?id=' + encodeURIComponent(id));
    found = Array.isArray(answer.mailboxes) ? answer.mailboxes : [];
  } catch (e) {
    found = [{ path: 'INBOX', name: 'Posteingang', specialUse: '\\Inbox' }];
  }
  if (generation !== selectGeneration || currentId !== id) return;
  mailboxes = found;
  renderFolders();
  await syncIfPop3(id);
  if (generation !== selectGeneration || currentId !== id) return;
  loadMessages();
}

// ---- folders ----

function folderLabel(entry) {
  const meta = FOLDER_META[entry.specialUse];
  if (meta) return { icon: meta.icon, name: meta.name, order: meta.order };
  return { icon: '📁', name: entry.name, order: 10 };
}

function currentFolderName() {
  const entry = mailboxes.find((box) => box.path === currentMailbox);
  return entry ? folderLabel(entry).name : 'Posteingang';
}

function renderFolders() {
  const area = $('folders');
  area.replaceChildren();
  if (!currentId || currentId === ALL_ACCOUNTS) return;
  area.appendChild(mailNode('h3', { text: 'Ordner' }));
  const sorted = mailboxes.map((box) => ({ box, label: folderLabel(box) }));
  sorted.sort((a, b) => (a.label.order - b.label.order) || String(a.label.name).localeCompare(String(b.label.name)));
  for (const { box, label } of sorted) {
    const entry = mailNode('div', { class: 'entry folder' + (box.path === currentMailbox ? ' active' : '') },
      mailNode('span', { class: 'folder-icon', text: label.icon }), mailNode('span', { text: label.name }));
    entry.addEventListener('click', () => selectMailbox(box.path));
    area.appendChild(entry);
  }
}

function selectMailbox(path) {
  currentMailbox = path;
  currentLimit = LIST_STEP;
  renderFolders();
  loadMessages();
}

// ---- message list ----

async function loadMessages() {
  if (!currentId) return;
  if (currentId === ALL_ACCOUNTS) return loadUnified();
  resetSearchField();
  const account = accountById(currentId);
  $('list-title').textContent = currentFolderName() + ' · ' + (account ? account.address : '');
  readerGeneration++;
  openedRow = null;
  showReaderText('Wähle eine Nachricht.');
  showRowsLoading('Nachrichten werden geladen …');
  const generation = ++listGeneration;
  const [id, mailbox] = [currentId, currentMailbox];
  const path = '/api/inbox?id=' + encodeURIComponent(id) + '&mailbox=' + encodeURIComponent(mailbox) +
    '&limit=' + encodeURIComponent(String(currentLimit));
  try {
    const answer = await api('GET', path);
    if (generation !== listGeneration) return;
    rows = listedRows(answer, id, mailbox);
    renderRows();
  } catch (e) {
    if (generation !== listGeneration) return;
    rows = [];
    showRowsText(e.message, 'error');
  }
}

// Each row keeps the account and mailbox it was listed from, so that whatever is done with it
// later goes there, wherever the view has moved on to.
function listedRows(answer, id, mailbox) {
  const found = Array.isArray(answer && answer.messages) ? answer.messages : [];
  for (const row of found) row.listedIn = { id, mailbox };
  return found;
}

function loadInbox() {
  return refreshList();
}

async function refreshList() {
  if (!currentId) return;
  if (currentId === ALL_ACCOUNTS) return loadUnified();
  const id = currentId;
  await syncIfPop3(id);
  if (currentId !== id) return;
  return loadMessages();
}

function renderRows(emptyText) {
  const area = $('rows');
  area.replaceChildren();
  if (rows.length === 0) {
    area.appendChild(mailNode('p', { class: 'rows-note muted', text: emptyText || 'Keine Nachrichten.' }));
  }
  const unified = currentId === ALL_ACCOUNTS;
  rows.forEach((row, position) => {
    const sender = mailNode('span', { class: 'row-from', text: (row.flagged ? '⭐ ' : '') + (row.from || '') });
    const first = mailNode('div', { class: 'row-line' }, sender, mailNode('span', { class: 'row-date muted', text: fmtDate(row.date) }));
    const second = mailNode('div', { class: 'row-line second' });
    if (unified) second.appendChild(mailNode('span', { class: 'row-account muted', text: '[' + (row.acctLabel || '') + '] ' }));
    second.appendChild(mailNode('span', { class: 'row-subject', text: row.subject || '' }));
    for (const keyword of Array.isArray(row.keywords) ? row.keywords : []) {
      second.appendChild(mailNode('span', { class: 'chip', text: keyword }));
    }
    const element = mailNode('div', { class: 'row' + (row.seen ? '' : ' unread') + (row === openedRow ? ' active' : '') }, first, second);
    element.addEventListener('click', () => openMessage(position, element));
    area.appendChild(element);
  });
  if (currentId && !unified && rows.length >= currentLimit) {
    const more = mailNode('button', { class: 'more', text: 'Mehr laden …' });
    more.addEventListener('click', () => {
      currentLimit += LIST_STEP;
      loadMessages();
    });
    area.appendChild(more);
  }
}

function dateValue(text) {
  const value = Date.parse(text || '');
  return isNaN(value) ? 0 : value;
}

async function loadUnified() {
  currentId = ALL_ACCOUNTS;
  currentMailbox = 'INBOX';
  mailboxes = [];
  leaveView();
  renderAccounts();
  $('folders').replaceChildren();
  resetSearchField();
  $('list-title').textContent = '📥 Alle Konten';
  showReaderText('Wähle eine Nachricht.');
  showRowsLoading('Nachrichten werden geladen …');
  const generation = listGeneration;
  await Promise.all(accounts.filter((account) => account.protocol === 'pop3').map((account) => syncIfPop3(account.id)));
  if (generation !== listGeneration) return;
  try {
    const answer = await api('GET', '/api/unified');
    if (generation !== listGeneration) return;
    const found = Array.isArray(answer.messages) ? answer.messages : [];
    // Array sort is stable: rows of equal date keep the router's order.
    rows = found.map((row) => ({ row, when: dateValue(row.date) }))
      .sort((a, b) => b.when - a.when)
      .map((entry) => entry.row);
    renderRows();
  } catch (e) {
    if (generation !== listGeneration) return;
    rows = [];
    showRowsText(e.message, 'error');
  }
}

async function syncIfPop3(id) {
  const account = accountById(id);
  if (!account || account.protocol !== 'pop3') return;
  try {
    const answer = await api('POST', '/api/pop3/sync', { id });
    const count = Number(answer && answer.new) || 0;
    if (count > 0) toast(plural(count, 'neue Nachricht') + ' abgerufen');
  } catch (e) {
    toast('Abrufen fehlgeschlagen: ' + e.message);
  }
}

// ---- search ----

function runSearch() {
  const text = $('search').value.trim();
  $('search-clear').hidden = text === '';
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    searchTimer = null;
    searchNow(text);
  }, SEARCH_DELAY_MS);
}

async function searchNow(text) {
  if (!currentId) return;
  if (text === '') return loadMessages();
  readerGeneration++;
  openedRow = null;
  showReaderText('Wähle eine Nachricht.');
  showRowsText('Suche …');
  const generation = ++listGeneration;
  const [id, mailbox] = [currentId, currentMailbox];
  const path = '/api/search?id=' + encodeURIComponent(id) + '&mailbox=' + encodeURIComponent(mailbox) +
    '&q=' + encodeURIComponent(text);
  try {
    const answer = await api('GET', path);
    if (generation !== listGeneration) return;
    rows = listedRows(answer, id, mailbox);
    renderRows('Keine Treffer für „' + text + '".');
  } catch (e) {
    if (generation !== listGeneration) return;
    rows = [];
    showRowsText(e.message, 'error');
  }
}

function clearSearch() {
  resetSearchField();
  loadMessages();
}

// ---- new mail and notifications ----

function notificationApi() {
  return (window.dravenor && window.dravenor.notification) || null;
}

function startMailPolling() {
  if (mailPollTimer) return;
  ensureNotifyPermission();
  mailPollTimer = setInterval(pollNewMail, POLL_INTERVAL_MS);
  pollNewMail();
}

async function ensureNotifyPermission() {
  const service = notificationApi();
  if (!service) return false;
  try {
    if (await service.isPermissionGranted()) return true;
    return (await service.requestPermission()) === 'granted';
  } catch (e) {
    return false;
  }
}

async function pollNewMail() {
  // A poll that waits for a slow server is not joined by the next tick's.
  if (pollRunning) return;
  pollRunning = true;
  let answer;
  try {
    answer = await api('GET', '/api/newmail');
  } catch (e) {
    return;
  } finally {
    pollRunning = false;
  }
  const total = Number(answer && answer.unseen) || 0;
  unreadByAccount = (answer && answer.perAccount && typeof answer.perAccount === 'object') ? answer.perAccount : {};
  renderAccounts();
  if (lastUnseen !== null && total > lastUnseen) notify('Dravenor', plural(total - lastUnseen, 'neue Nachricht'));
  lastUnseen = total;
}

async function notify(title, body) {
  const service = notificationApi();
  if (!service) return;
  try {
    if (await service.isPermissionGranted()) await service.sendNotification({ title, body });
  } catch (e) {
    // A desktop without a notification service simply shows nothing.
  }
}

// ---- reader ----

// The address part of a mailbox text: inside the first angle brackets when there are any.
function addressOf(text) {
  const value = String(text || '');
  const open = value.indexOf('<');
  if (open >= 0) {
    const close = value.indexOf('>', open + 1);
    if (close >= 0) return value.slice(open + 1, close).trim().toLowerCase();
  }
  return value.trim().toLowerCase();
}

// Where the message of a row lives: the unified inbox names it in the row, a folder listing in
// the place the row was listed from.
function messagePlace(row) {
  const listed = row.listedIn || { id: currentId, mailbox: currentMailbox };
  return { id: row.acct || listed.id, mailbox: row.mailbox || listed.mailbox, uid: row.uid };
}

function readerDocument(html) {
  return '<!DOCTYPE html><html><head><meta charset="utf-8"><base target="_blank"><style>' +
    'html{background:#fff}' +
    'body{margin:10px;color:#111;background:#fff;font:14px/1.55 system-ui,-apple-system,"Segoe UI",Cantarell,"Noto Sans",sans-serif;' +
    // Long words break where they would overflow. Breaking anywhere would also shrink what a
    // table cell may be narrowed to, to a letter, and squeeze a large table unreadable.
    'overflow-wrap:break-word}' +
    'img,table{max-width:100%}img{height:auto}a{color:#2f9e57}' +
    'blockquote{margin:0 0 0 4px;padding-left:10px;border-left:3px solid #d0d4da}' +
    // Held back until the whole mail is parsed: WebKit would otherwise lay out what has arrived
    // again and again while it parses, and each layout of a large table costs more than the last.
    '</style><style data-until-load>html{display:none}</style></head><body>' + html + '</body></html>';
}

// Watches the size of the mail on view; at most one, disconnected when the reader changes.
let readerSizeWatch = null;

// Shows the loaded document and sizes the frame to it: one layout of the whole mail. Whatever
// changes the mail's height later (remote images as they arrive, however slowly, fonts) sizes
// the frame again, once per frame drawn.
function showLoaded(frame) {
  let doc = null;
  try {
    doc = frame.contentDocument;
    for (const hold of doc.head.querySelectorAll('style[data-until-load]')) hold.remove();
  } catch (e) {
    // A document without its head shows as it is.
  }
  fitFrame(frame);
  if (!doc || !doc.documentElement || !frame.isConnected || typeof ResizeObserver !== 'function') return;
  if (readerSizeWatch) readerSizeWatch.disconnect();
  const watch = new ResizeObserver(() => {
    const height = fitFrame(frame);
    // A mail whose height follows the frame's own (100vh) would grow with every fit, without
    // end: it keeps the size it has now.
    if (height !== null && documentHeight(doc) !== height) watch.disconnect();
  });
  watch.observe(doc.documentElement);
  readerSizeWatch = watch;
}

function documentHeight(doc) {
  return Math.ceil(doc.documentElement.getBoundingClientRect().height);
}

// Sizes the frame to its document: the document's own height, which unlike the scroll height
// also shrinks when a wider window lets the text flow in fewer lines. Returns that height, null
// when there is no document to measure.
function fitFrame(frame) {
  try {
    const doc = frame.contentDocument;
    if (!doc || !doc.documentElement) return null;
    const height = documentHeight(doc);
    frame.style.height = (height + 24) + 'px';
    return height;
  } catch (e) {
    // The frame keeps its minimum height.
    return null;
  }
}

// A change of the window's size refits the frame on view, once per frame drawn.
let refitPending = false;
window.addEventListener('resize', () => {
  if (refitPending) return;
  refitPending = true;
  requestAnimationFrame(() => {
    refitPending = false;
    const frame = $('reader').querySelector('iframe.mail-frame');
    if (frame) fitFrame(frame);
  });
});

function loadRemoteImages(frame, button) {
  try {
    const doc = frame.contentDocument;
    for (const element of doc.querySelectorAll('[data-remote]')) {
      element.setAttribute('src', element.getAttribute('data-remote'));
      element.removeAttribute('data-remote');
    }
    for (const element of doc.querySelectorAll('[data-remote-bg]')) {
      element.setAttribute('background', element.getAttribute('data-remote-bg'));
      element.removeAttribute('data-remote-bg');
    }
  } catch (e) {
    // Nothing more to load.
  }
  // The frame follows the images as they load (showLoaded).
  button.hidden = true;
}

function messageBody(message) {
  const html = typeof message.html === 'string' ? message.html : '';
  if (!html) return [mailNode('div', { class: 'plain-body', text: message.body || '' })];
  // Scripts, forms and navigation of the page stay off; same-origin lets the page size the frame
  // and swap in remote images; pop-ups let a clicked link reach the shell, which hands it to the
  // desktop's browser and never opens a window of its own.
  const frame = mailNode('iframe', { class: 'mail-frame', title: 'Nachricht' });
  frame.setAttribute('sandbox', 'allow-same-origin allow-popups');
  frame.addEventListener('load', () => showLoaded(frame));
  frame.srcdoc = readerDocument(html);
  const parts = [];
  if (html.includes('data-remote')) {
    const button = mailNode('button', { class: 'remote-images', text: '🖼 Externe Bilder laden' });
    button.addEventListener('click', () => loadRemoteImages(frame, button));
    parts.push(button);
  }
  parts.push(frame);
  return parts;
}

function attachmentList(row, attachments) {
  const place = messagePlace(row);
  const preview = mailNode('div', { class: 'attachment-preview' });
  const list = mailNode('div', { class: 'attachment-list' });
  attachments.forEach((attachment, index) => {
    const name = attachment.name || '';
    let label;
    if (attachment.isImage) {
      label = mailNode('button', { class: 'attachment-name', text: '👁 ' + name });
      label.addEventListener('click', () => previewAttachment(place, index, preview));
    } else {
      const kb = Math.max(1, Math.round((Number(attachment.size) || 0) / 1024));
      label = mailNode('span', { class: 'attachment-name', text: '📄 ' + name + ' (' + kb + ' KB)' });
    }
    const save = mailNode('button', { class: 'attachment-save', text: '💾', title: 'Speichern' });
    save.addEventListener('click', () => saveAttachment(place, index, save));
    list.appendChild(mailNode('div', { class: 'attachment' }, label, save));
  });
  return mailNode('div', { class: 'attachments' }, mailNode('h4', { text: '📎 Anhänge' }), list, preview);
}

async function saveAttachment(place, index, button) {
  button.textContent = '💾 Speichere …';
  button.disabled = true;
  try {
    const answer = await api('POST', '/api/attachment/save', { ...place, index });
    toast('Gespeichert: ' + answer.path);
  } catch (e) {
    toast('Fehlgeschlagen: ' + e.message);
  }
  button.textContent = '💾';
  button.disabled = false;
}

async function previewAttachment(place, index, area) {
  area.replaceChildren(mailNode('p', { class: 'muted', text: 'Lade Vorschau …' }));
  try {
    const answer = await api('POST', '/api/attachment/data', { ...place, index });
    const image = mailNode('img', { class: 'preview-image', alt: '' });
    // Set as the element's source: the content type inside the URI comes from the message.
    image.src = String(answer.dataUri || '');
    area.replaceChildren(image);
  } catch (e) {
    area.replaceChildren(mailNode('p', { class: 'error', text: e.message }));
  }
}

async function openMessage(position, element) {
  const row = rows[position];
  if (!row) return;
  openedRow = row;
  for (const other of $('rows').querySelectorAll('.row.active')) other.classList.remove('active');
  if (element) element.classList.add('active');
  showReaderLoading('Nachricht wird geöffnet …');
  const generation = ++readerGeneration;
  const place = messagePlace(row);
  let message;
  try {
    const answer = await api('GET', '/api/message?id=' + encodeURIComponent(place.id) + '&mailbox=' +
      encodeURIComponent(place.mailbox) + '&uid=' + encodeURIComponent(String(place.uid)));
    message = (answer && answer.message) || {};
  } catch (e) {
    if (generation === readerGeneration) showReaderText(e.message, 'error');
    return;
  }
  if (generation !== readerGeneration) return;
  row.seen = true;
  if (element) element.classList.remove('unread');
  drawMessage(row, message);
}

function drawMessage(row, message) {
  const place = messagePlace(row);
  const folder = mailboxes.find((box) => box.path === place.mailbox);
  const inTrash = !!folder && folder.specialUse === '\\Trash';
  const account = accountById(place.id);

  const button = (text, handler, className) => {
    const node = mailNode('button', { text, class: className || '' });
    node.addEventListener('click', handler);
    return node;
  };
  // A button that sends a request stays disabled until it is answered.
  const work = (text, handler) => {
    const node = mailNode('button', { text });
    node.addEventListener('click', () => whileBusy(node, handler));
    return node;
  };
  const star = work(row.flagged ? '⭐ Markiert' : '☆ Markieren', () => toggleStar(row, star));
  const move = mailNode('select', { class: 'move' }, mailNode('option', { value: '', text: '📁 Verschieben …' }));
  for (const box of mailboxes) {
    if (box.path === place.mailbox) continue;
    const label = folderLabel(box);
    move.appendChild(mailNode('option', { value: box.path, text: label.icon + ' ' + label.name }));
  }
  move.addEventListener('change', () => {
    if (move.value) whileBusy(move, () => msgAction(row, 'move', move.value));
  });
  const actions = mailNode('div', { class: 'reader-actions' },
    button('↩︎ Antworten', () => replyTo(row, message, 'one'), 'primary'),
    button('↩︎↩︎ Allen', () => replyTo(row, message, 'all')),
    button('↪️ Weiterleiten', () => openCompose({ account, subject: message.subject || '', quote: message.body || '',
      from: message.from || '', forward: true })),
    button('📅 Als Termin', () => openEventFromMessage(message)),
    button('☑ Als Aufgabe', () => openTaskFromMessage(message)),
    star,
    work('🚫 Junk', () => msgAction(row, 'junk')),
    button('🏷️ Label', () => openLabelDialog(row)),
    work('＋ Kontakt', () => addSenderToContacts(message)),
    work('Als ungelesen', () => toggleSeen(row)),
    work('🗄️ Archivieren', () => msgAction(row, 'archive')),
    work(inTrash ? '❌ Endgültig löschen' : '🗑️ Löschen', () => msgAction(row, 'delete', inTrash)),
    move);

  const subject = mailNode('h2', { class: 'reader-subject', text: message.subject || '(kein Betreff)' });
  if (message.encrypted === true) subject.appendChild(mailNode('span', { class: 'badge decrypted', text: '🔓 entschlüsselt' }));
  const meta = mailNode('div', { class: 'reader-meta' },
    mailNode('div', null, 'Von: ', mailNode('strong', { text: message.from || '' })),
    mailNode('div', null, 'An: ' + (message.to || '')));
  if (message.date) {
    const when = new Date(message.date);
    meta.appendChild(mailNode('div', { class: 'muted', text: isNaN(when.getTime()) ? message.date : when.toLocaleString('de-CH') }));
  }
  const parts = [actions, subject, meta, mailNode('div', { class: 'reader-body' }, ...messageBody(message))];
  const attachments = Array.isArray(message.attachments) ? message.attachments : [];
  if (attachments.length > 0) parts.push(attachmentList(row, attachments));
  showInReader(...parts);
}

function replyTo(row, message, who) {
  const place = messagePlace(row);
  const account = accountById(place.id);
  const prefill = { account, to: message.from || '', subject: message.subject || '', quote: message.body || '',
    from: message.from || '' };
  if (who === 'all') {
    const own = addressOf(account ? account.address : '');
    const sender = addressOf(message.from);
    prefill.cc = String(message.recipients || '').split(',').map((part) => part.trim())
      .filter((part) => part !== '' && addressOf(part) !== own && addressOf(part) !== sender)
      .join(', ');
  }
  openCompose(prefill);
}

async function toggleStar(row, starButton) {
  const flagged = !row.flagged;
  try {
    await api('POST', '/api/message/star', { ...messagePlace(row), flagged });
  } catch (e) {
    toast('Fehlgeschlagen: ' + e.message);
    return;
  }
  row.flagged = flagged;
  if (rows.includes(row)) renderRows();
  starButton.textContent = flagged ? '⭐ Markiert' : '☆ Markieren';
  toast(flagged ? 'Markiert ⭐' : 'Markierung entfernt');
}

async function toggleSeen(row) {
  const seen = !row.seen;
  try {
    await api('POST', '/api/message/flag', { ...messagePlace(row), seen });
  } catch (e) {
    toast('Fehlgeschlagen: ' + e.message);
    return;
  }
  row.seen = seen;
  if (rows.includes(row)) renderRows();
  toast(seen ? 'Als gelesen markiert' : 'Als ungelesen markiert');
}

async function addSenderToContacts(message) {
  const email = addressOf(message.from);
  if (!email) {
    toast('Keine Adresse gefunden');
    return;
  }
  const name = String(message.from || '').replace(/<[^>]*>/, '').trim();
  try {
    await api('POST', '/api/contacts', { name, email });
    toast('Zu Kontakten hinzugefügt 👤');
  } catch (e) {
    toast('Fehlgeschlagen: ' + e.message);
  }
}

// Archive, delete (permanently when `argument` is true), move (to the path `argument`) or junk
// of the message of `row`.
async function msgAction(row, kind, argument) {
  const place = messagePlace(row);
  let path;
  let body;
  let done;
  if (kind === 'archive') {
    [path, body, done] = ['/api/message/archive', place, 'Archiviert'];
  } else if (kind === 'delete') {
    const permanent = argument === true;
    [path, body, done] = ['/api/message/delete', { ...place, permanent },
      permanent ? 'Endgültig gelöscht' : 'In den Papierkorb verschoben'];
  } else if (kind === 'move') {
    [path, body, done] = ['/api/message/move', { ...place, target: argument }, 'Verschoben'];
  } else if (kind === 'junk') {
    [path, body, done] = ['/api/message/junk', place, 'Als Junk verschoben'];
  } else {
    return;
  }
  try {
    await api('POST', path, body);
  } catch (e) {
    toast('Fehlgeschlagen: ' + e.message);
    return;
  }
  toast(done);
  // The view may have moved on to another list while the request ran; that one stays as it is.
  if (!rows.includes(row)) return;
  rows = rows.filter((entry) => entry !== row);
  if (openedRow === row) {
    openedRow = null;
    readerGeneration++;
    showReaderText('Wähle eine Nachricht.');
  }
  renderRows();
}

function openLabelDialog(row) {
  const content = mailNode('div', null, mailNode('h2', { text: '🏷️ Schlagwörter' }));
  const keywords = () => (Array.isArray(row.keywords) ? row.keywords : []);
  for (const keyword of LABEL_KEYWORDS) {
    const box = mailNode('input', { type: 'checkbox', checked: keywords().includes(keyword) });
    box.addEventListener('change', async () => {
      const on = box.checked;
      try {
        await api('POST', '/api/message/label', { ...messagePlace(row), label: keyword, on });
      } catch (e) {
        toast('Fehlgeschlagen: ' + e.message);
        box.checked = !on;
        return;
      }
      const rest = keywords().filter((entry) => entry !== keyword);
      row.keywords = on ? keywords().concat(keywords().includes(keyword) ? [] : [keyword]) : rest;
      if (rows.includes(row)) renderRows();
      toast('„' + keyword + '"' + (on ? ' hinzugefügt' : ' entfernt'));
    });
    content.appendChild(mailNode('label', { class: 'check' }, box, ' ' + keyword));
  }
  const finish = mailNode('button', { class: 'primary', text: 'Fertig' });
  content.appendChild(mailNode('div', { class: 'buttons' }, finish));
  const layer = overlay(content);
  finish.addEventListener('click', () => layer.remove());
}

// ---- event and task dialogs ----

function twoDigits(number) {
  return String(number).padStart(2, '0');
}

function dateFieldValue(date) {
  return date.getFullYear() + '-' + twoDigits(date.getMonth() + 1) + '-' + twoDigits(date.getDate());
}

// Milliseconds of a local date ("YYYY-MM-DD") and time ("HH:MM"), or NaN when they name no
// real moment (a 31 February does not roll over into March).
function localMs(dateText, timeText) {
  const date = /^(\d{4})-(\d{2})-(\d{2})$/.exec(dateText);
  const time = /^(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(timeText);
  if (!date || !time) return NaN;
  const [year, month, day] = [Number(date[1]), Number(date[2]), Number(date[3])];
  const [hour, minute, second] = [Number(time[1]), Number(time[2]), Number(time[3] || 0)];
  if (hour > 23 || minute > 59 || second > 59) return NaN;
  const moment = new Date(year, month - 1, day, hour, minute, second);
  if (moment.getFullYear() !== year || moment.getMonth() !== month - 1 || moment.getDate() !== day) return NaN;
  return moment.getTime();
}

function noteFromMessage(message) {
  return 'Aus E-Mail von ' + (message.from || '') + '\n\n' + Array.from(String(message.body || '')).slice(0, 600).join('');
}

function dialogField(labelText, control) {
  return [mailNode('label', { text: labelText }), control];
}

function openEventFromMessage(message) {
  const now = new Date();
  const title = mailNode('input', { type: 'text', value: message.subject || '' });
  const date = mailNode('input', { type: 'date', value: dateFieldValue(now) });
  const time = mailNode('input', { type: 'time', value: twoDigits((now.getHours() + 1) % 24) + ':00' });
  const duration = mailNode('select');
  for (const [text, minutes] of [['30 Minuten', 30], ['1 Stunde', 60], ['1,5 Stunden', 90], ['2 Stunden', 120],
    ['Ganzer Arbeitstag', 480]]) {
    duration.appendChild(mailNode('option', { value: String(minutes), text }));
  }
  duration.value = '60';
  const note = mailNode('textarea', { rows: 5, value: noteFromMessage(message) });
  const error = mailNode('div', { class: 'error' });
  const cancel = mailNode('button', { text: 'Abbrechen' });
  const submit = mailNode('button', { class: 'primary', text: 'In Kalender eintragen' });
  const content = mailNode('div', null, mailNode('h2', { text: '📅 Als Termin in den Kalender' }),
    ...dialogField('Titel', title), ...dialogField('Datum', date), ...dialogField('Uhrzeit', time),
    ...dialogField('Dauer', duration), ...dialogField('Notiz', note),
    mailNode('p', { class: 'muted small', text: 'Wird in deinen abonnierten Familienkalender eingetragen (📅 Kalender-Abo nötig).' }),
    error, mailNode('div', { class: 'buttons' }, cancel, submit));
  const layer = overlay(content);
  cancel.addEventListener('click', () => layer.remove());
  submit.addEventListener('click', async () => {
    error.textContent = '';
    const titleText = title.value.trim();
    if (!titleText || !date.value || !time.value) {
      error.textContent = 'Titel, Datum und Uhrzeit nötig.';
      return;
    }
    const startMs = localMs(date.value, time.value);
    if (isNaN(startMs)) {
      error.textContent = 'Ungültiges Datum/Uhrzeit.';
      return;
    }
    const endMs = startMs + Number(duration.value) * 60000;
    submit.disabled = true;
    submit.textContent = 'Trage ein …';
    try {
      const answer = await api('POST', '/api/calendar/event', { title: titleText, startMs, endMs, note: note.value });
      layer.remove();
      toast('Termin in „' + (answer && answer.calendar) + '" eingetragen');
    } catch (e) {
      submit.disabled = false;
      submit.textContent = 'In Kalender eintragen';
      error.textContent = e.message;
    }
  });
}

function openTaskFromMessage(message) {
  const title = mailNode('input', { type: 'text', value: '☑ ' + (message.subject || 'Aufgabe') });
  const date = mailNode('input', { type: 'date', value: dateFieldValue(new Date()) });
  const note = mailNode('textarea', { rows: 5, value: noteFromMessage(message) });
  const error = mailNode('div', { class: 'error' });
  const cancel = mailNode('button', { text: 'Abbrechen' });
  const submit = mailNode('button', { class: 'primary', text: 'Eintragen' });
  const content = mailNode('div', null, mailNode('h2', { text: '☑ Als Aufgabe in den Kalender' }),
    ...dialogField('Titel', title), ...dialogField('Fällig am', date), ...dialogField('Notiz', note),
    error, mailNode('div', { class: 'buttons' }, cancel, submit));
  const layer = overlay(content);
  cancel.addEventListener('click', () => layer.remove());
  submit.addEventListener('click', async () => {
    error.textContent = '';
    if (!date.value) {
      error.textContent = 'Datum fehlt.';
      return;
    }
    const startMs = localMs(date.value, '09:00:00');
    if (isNaN(startMs)) {
      error.textContent = 'Datum fehlt.';
      return;
    }
    submit.disabled = true;
    try {
      const answer = await api('POST', '/api/calendar/event', { title: title.value, startMs, endMs: startMs + 3600000,
        note: note.value });
      layer.remove();
      toast('Aufgabe in „' + (answer && answer.calendar) + '" eingetragen');
    } catch (e) {
      submit.disabled = false;
      error.textContent = e.message;
    }
  });
}
