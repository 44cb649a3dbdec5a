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

// A modal overlay with a dialog box holding `content` (a node, or text); a click on the dimmed
// area removes it. Returns the overlay so that a dialog can remove itself.
function overlay(content) {
  const layer = document.createElement('div');
  layer.className = 'overlay';
  const box = document.createElement('div');
  box.className = 'dialog';
  if (content instanceof Node) box.appendChild(content);
  else box.textContent = content == null ? '' : String(content);
  layer.appendChild(box);
  layer.addEventListener('click', (event) => { if (event.target === layer) layer.remove(); });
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
    const layer = overlay(content);
    const finish = (answer) => {
      if (settled) return;
      settled = true;
      layer.remove();
      resolve(answer);
    };
    cancel.addEventListener('click', () => finish(false));
    confirm.addEventListener('click', () => finish(true));
    layer.addEventListener('click', (event) => { if (event.target === layer) finish(false); });
  });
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

// A dialog with a heading and one line of text, for parts of the window that are not there yet.
function messageDialog(title, text) {
  const content = document.createElement('div');
  const heading = document.createElement('h2');
  heading.textContent = title;
  const body = document.createElement('p');
  body.className = 'message';
  body.textContent = text;
  const buttons = document.createElement('div');
  buttons.className = 'buttons';
  const close = document.createElement('button');
  close.textContent = 'Schließen';
  buttons.appendChild(close);
  content.append(heading, body, buttons);
  const layer = overlay(content);
  close.addEventListener('click', () => layer.remove());
  return layer;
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
  let answer;
  try {
    answer = await api('POST', '/api/unlock', { passphrase });
  } catch (e) {
    $('unlock-err').textContent = 'Passphrase falsch oder Tresor beschädigt.';
    return;
  }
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
  try {
    await api('POST', '/api/lock');
  } finally {
    location.reload();
  }
}

// ---- mail view ------------------------------------------------------------------------------
// The account list, folders, message list, reader, composer and the dialogs grow here; until
// then the controls answer with a short notice.

function renderAccounts() {
  const list = $('accounts');
  list.replaceChildren();
  if (accounts.length === 0) {
    const empty = document.createElement('p');
    empty.className = 'muted';
    empty.textContent = 'Noch kein Konto.';
    list.appendChild(empty);
    return;
  }
  for (const account of accounts) {
    const entry = document.createElement('div');
    entry.className = 'entry' + (account.id === currentId ? ' active' : '');
    const label = document.createElement('strong');
    label.textContent = account.label;
    const address = document.createElement('div');
    address.className = 'muted';
    address.textContent = account.address;
    entry.append(label, address);
    entry.addEventListener('click', () => selectAccount(account.id));
    list.appendChild(entry);
  }
}

function selectAccount(id) {
  currentId = id;
  currentMailbox = 'INBOX';
  currentLimit = 40;
  renderAccounts();
}

function notYetAvailable(title) {
  messageDialog(title, 'Noch nicht verfügbar.');
}

function loadInbox() {}
function runSearch() { $('search-clear').hidden = $('search').value.trim() === ''; }
function clearSearch() {
  $('search').value = '';
  $('search-clear').hidden = true;
}
function startMailPolling() {}

// ---- fixed wiring ---------------------------------------------------------------------------

$('btn-unlock').addEventListener('click', unlock);
$('pp').addEventListener('keydown', (event) => { if (event.key === 'Enter') unlock(); });
$('btn-quelt-login').addEventListener('click', () => openQueltLogin());
$('btn-reset').addEventListener('click', resetVault);
$('btn-lock').addEventListener('click', lock);
$('btn-add-account').addEventListener('click', () => openAddAccount(null));
$('btn-compose').addEventListener('click', () => openCompose());
$('btn-contacts').addEventListener('click', () => openContacts());
$('btn-calendar').addEventListener('click', () => openCalendar());
$('btn-quelt').addEventListener('click', () => openQueltConnect());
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
      remove.addEventListener('click', async () => {
        try {
          await api('DELETE', '/api/contacts', { id: contact.id });
          contacts = contacts.filter((other) => other.id !== contact.id);
          draw();
        } catch (e) {
          toast(e.message);
        }
      });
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
      dot.style.background = event.color || '';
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
      dot.style.background = calendar.color || '';
      const name = document.createElement('span');
      name.className = 'grow';
      name.textContent = calendar.name || '';
      name.title = calendar.name || '';
      const remove = document.createElement('button');
      remove.textContent = 'Entfernen';
      remove.addEventListener('click', async () => {
        try {
          await api('DELETE', '/api/calendars', { id: calendar.id });
        } catch (e) {
          toast('Fehlgeschlagen: ' + e.message);
        }
        reload();
      });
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
