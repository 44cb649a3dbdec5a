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
  else openAccountDialog(null);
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

function openAccountDialog(account) { notYetAvailable(account ? 'Konto bearbeiten' : 'Konto hinzufügen'); }
function openComposer() { notYetAvailable('Neue Nachricht'); }
function openContactsDialog() { notYetAvailable('Kontakte'); }
function openCalendarDialog() { notYetAvailable('Kalender'); }
function openQueltLoginDialog() { notYetAvailable('Mit Tessmark anmelden'); }
function openQueltConnectDialog() { notYetAvailable('Tessmark'); }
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
$('btn-quelt-login').addEventListener('click', () => openQueltLoginDialog());
$('btn-reset').addEventListener('click', resetVault);
$('btn-lock').addEventListener('click', lock);
$('btn-add-account').addEventListener('click', () => openAccountDialog(null));
$('btn-compose').addEventListener('click', () => openComposer());
$('btn-contacts').addEventListener('click', () => openContactsDialog());
$('btn-calendar').addEventListener('click', () => openCalendarDialog());
$('btn-quelt').addEventListener('click', () => openQueltConnectDialog());
$('btn-refresh').addEventListener('click', () => loadInbox());
$('search').addEventListener('input', () => runSearch());
$('search-clear').addEventListener('click', () => clearSearch());

init();
