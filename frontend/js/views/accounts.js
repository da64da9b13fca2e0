// Accounts: the list, a form per account kind, connection tests and token refreshes, the import of
// the browser-side client's preferences, and remote browsing of SSH servers.
import { invoke, errorText, log } from '../bridge.js';
import * as store from '../store.js';
import { h, icon, iconButton, button, attempt, inlineError, formDialog, confirmDialog, field, textInput, numberInput,
  select, empty, formatBytes, chooseButton, pickPaths, fieldError, showFieldError, clearFieldError, afterPress, writeText } from '../ui.js';
import { t as tr, N_, formatDate, formatNumber, compareText } from '../i18n.js';
import { reloadAccounts } from './cards.js';
import { automationPage, INBOX_KINDS, signInKey } from './automation.js';
import { followSave } from '../sync_sessions.js';

const { state } = store;

export const KINDS = [
  ['vsrv_ssh', N_('Transfer server (SSH)')],
  ['vsrv', N_('Transfer server (node API)')],
  ['vaultry', N_('File-sharing server')],
  ['nmx', N_('Cloud service')],
  ['enterprise', N_('Package server')],
];
export const kindLabel = (t) => tr((KINDS.find(([k]) => k === t) || [t, t])[1]);
const LOGIN_KINDS = new Set(['vsrv_ssh', 'vsrv', 'vaultry']);
const TOKEN_KINDS = new Set(['nmx', 'enterprise']);

// The text without white space and control characters at either end, in one pass from each end (a
// pattern anchored at the end would try again from every blank inside: an address of many blanks held
// the window for seconds).
function trimEnds(text) {
  const blank = (c) => c <= 0x20 || /\s/.test(String.fromCharCode(c));
  let start = 0;
  let end = text.length;
  while (start < end && blank(text.charCodeAt(start))) start += 1;
  while (end > start && blank(text.charCodeAt(end - 1))) end -= 1;
  return text.slice(start, end);
}

// Whether an address holds a password, as any reader of it could take one. The window's own reading:
// the text as a URL, alone and against a page of a special scheme (a backslash read as "/", tabs and
// line breaks dropped, any run of slashes leading to the host), with a password or a user name
// holding ":" (also written %3A). And the program's reading as a person reads it: in the text trimmed
// (white space and controls at either end) and also without tabs and line breaks, the part that names
// the host starts after a scheme and the slashes or backslashes after it, or after those starting the
// text, else at its start (a file URL names none); a user part there (before its last "@") holding ":"
// (also written %3A) holds a password. The program refuses such an address as well; the form refuses
// it first, so that nothing is sent with it.
export function holdsPassword(url) {
  const text = trimEnds(String(url || ''));
  const asUrl = (base) => {
    try {
      const u = new URL(text, base);
      return u.password !== '' || /:|%3a/i.test(u.username);
    } catch {
      return false;
    }
  };
  if (asUrl(undefined) || asUrl('http://localhost/')) return true;
  const joined = text.replace(/[\t\n\r]/g, '');
  return [text, joined].some((t) => {
    const parts = addressParts(t);
    return parts !== null && parts.colon >= 0;
  });
}

const SPECIAL_SCHEMES = new Set(['http', 'https', 'ws', 'wss', 'ftp', 'file']);

// Where the authority starts: after a scheme and the slashes or backslashes after it (a special scheme
// written again after it counts once), after those starting a text without one, else at its start (also after
// "bob:" not followed by a slash); -1 for a file URL, which names no host.
function authorityStart(t) {
  const [all, scheme, slashes] = /^(?:([a-z][a-z0-9+.-]*):)?([/\\]*)/i.exec(t);
  if (scheme && scheme.toLowerCase() === 'file') return -1;
  if (scheme && !slashes) return 0;
  let from = all.length;
  while (scheme) {
    const again = /^([a-z][a-z0-9+.-]*):([/\\]+)/i.exec(t.slice(from));
    if (!again || !SPECIAL_SCHEMES.has(again[1].toLowerCase())) return from;
    from += again[0].length;
  }
  return from;
}

// The first ':' (or "%3A") of t[from, to) that a password begins with, past an IPv6 address in
// brackets that opens the host a browser reads (just after the "@" at hostAt); [index, length], or null.
function userinfoColon(t, from, to, hostAt) {
  for (let i = from; i < to; i += 1) {
    if (t[i] === '[' && i === hostAt + 1) {
      const close = t.indexOf(']', i);
      if (close >= 0 && close < to) {
        i = close;
        continue;
      }
    }
    if (t[i] === ':') return [i, 1];
    if (t[i] === '%' && i + 2 < to && t[i + 1] === '3' && (t[i + 2] === 'A' || t[i + 2] === 'a')) return [i, 3];
  }
  return null;
}

// Whether a host and port text reads as one without a password: a host, then a port of digits or none.
function hostAndPort(h) {
  let port = h.lastIndexOf(':');
  if (h.startsWith('[')) {
    const close = h.indexOf(']');
    if (close < 0) return false;
    if (close + 1 < h.length && h[close + 1] !== ':') return false;
    port = close + 1 < h.length ? close + 1 : -1;
  }
  if (port === 0) return false;
  // A host's name: letters (any past ASCII), digits, ".", "-", "_", "~" ("corp.example%3apw" is none).
  if (!h.startsWith('[') && !/^[A-Za-z0-9._~\u0080-\u{10FFFF}-]*$/u.test(port < 0 ? h : h.slice(0, port))) return false;
  if (port < 0) return h.length > 0;
  return /^\d*$/.test(h.slice(port + 1));
}

// The parts of a written address as the program reads them: the authority's start, the "@" ending
// the user information (-1: none), where its password begins (-1: none), and whether the text also
// reads as an address without a password. When an "@" comes before the first "/", "?" or "#" after
// the start (a user is written), a ':' (or "%3A") anywhere before the text's last "@" begins a
// password that runs to that "@"; without one the user ends at the last "@" before that "/", "?" or
// "#". When no "@" comes before it, a ':' followed by more than a port's digits, by digits and then
// "#", or by nothing and then "?" or "/" begins a password running to the last "@"; digits and then
// "/" or "?" are a port. Null for a file URL.
function addressParts(t) {
  const from = authorityStart(t);
  if (from < 0) return null;
  const end = t.slice(from).search(/[/?#]/);
  const stop = end < 0 ? t.length : from + end;
  const head = t.slice(from, stop);
  let lastAt = t.lastIndexOf('@');
  if (lastAt < from) lastAt = -1;
  const parts = { from, at: -1, colon: -1, ambiguous: false };
  const shortAt = head.lastIndexOf('@');
  if (shortAt >= 0) {
    const colon = userinfoColon(t, from, lastAt, from + shortAt);
    if (colon) {
      parts.at = lastAt;
      [parts.colon] = colon;
      parts.ambiguous = lastAt > stop && !userinfoColon(t, from, from + shortAt, from + shortAt)
        && hostAndPort(head.slice(shortAt + 1));
    } else {
      parts.at = from + shortAt;
    }
  } else if (lastAt > stop) {
    // A "]" ends an IPv6 address only in a host that opens with "["; the ':' may be written "%3A".
    const hostEnd = head.startsWith('[') ? Math.max(head.indexOf(']'), 0) : 0;
    const found = /:|%3a/i.exec(head.slice(hostEnd));
    if (found) {
      const colon = hostEnd + found.index;
      const after = head.slice(colon + found[0].length);
      const next = t.charAt(stop);
      const digits = /^\d*$/.test(after);
      if (!digits || next === '#' || (after === '' && (next === '?' || next === '/'))) {
        parts.at = lastAt;
        parts.colon = from + colon;
        parts.ambiguous = digits && after !== '' && next === '#' && colon > 0 && found[0] === ':';
      }
    }
  }
  return parts;
}

// Compatibility forms of "@" and ":" (full-width, small, vertical), which a host's reading folds into
// the characters they look like.
const LOOK_ALIKES = ['\uFF20', '\uFE6B', '\uFF1A', '\uFE55', '\uFE13'];

// The form's refusal of an address, in the program's words; null for an address it takes.
export function addressRefusal(kind, url) {
  const text = String(url || '');
  const lookAlike = LOOK_ALIKES.find((c) => text.includes(c));
  if (lookAlike) return tr('The address must not contain "{char}", which only looks like "@" or ":": type "@" or ":" itself.', { char: lookAlike });
  const trimmed = trimEnds(text);
  if ([trimmed, trimmed.replace(/[\t\n\r]/g, '')].some((t) => addressParts(t)?.ambiguous)) {
    return tr('The address can be read as holding a password: write each "@" after the host as "%40".');
  }
  if (!holdsPassword(url)) return null;
  return LOGIN_KINDS.has(kind) ? tr('The address must not contain a password: enter it in the Password field.')
    : tr('The address must not contain a password: this account signs in with its token.');
}

// The record the commands take, from the form's values, with only the members the kind keeps. A
// token goes only when the person entered one: without it the program keeps the account's current
// token, which a refresh may have replaced while the form was open.
function recordFrom(form, kind, base) {
  const v = (n) => (form.elements[n] ? form.elements[n].value.trim() : '');
  const rec = { name: v('name'), url: v('url'), type: kind };
  if (base && base.id) rec.id = base.id;
  if (base && base.automation_settings !== undefined) rec.automation_settings = base.automation_settings;
  if (base && base.client_settings !== undefined) rec.client_settings = base.client_settings;
  if (LOGIN_KINDS.has(kind)) {
    rec.username = v('username');
    const pw = form.elements.password ? form.elements.password.value : '';
    if (pw) rec.password = pw;
    else if (base && base.password) rec.password = base.password;
  }
  if (kind === 'vsrv_ssh') {
    if (v('ssh_port')) rec.ssh_port = Number(v('ssh_port'));
    if (v('private_key_file')) rec.private_key_file = v('private_key_file');
  }
  if (TOKEN_KINDS.has(kind)) {
    if (v('token')) rec.token = v('token');
    if (v('image_path')) rec.image_path = v('image_path');
  }
  return rec;
}

// The record to ask the service with (the connection test, the signed-in user): with no token
// entered, the account's token as the program holds it now.
function askingRecord(form, kind, base) {
  const rec = recordFrom(form, kind, base);
  if (TOKEN_KINDS.has(kind) && !rec.token && base) {
    const now = state.accounts.find((a) => a.id === base.id) || base;
    if (now.token) rec.token = now.token;
  }
  return rec;
}

// What the service is asked with, as the person set it: the signed-in user it names holds for these.
function signInOf(form) {
  const value = (n) => (form.elements[n] ? form.elements[n].value : '');
  return signInKey(value('url'), value('token'));
}

export async function editAccount(base) {
  let kind = base ? base.type : 'vsrv_ssh';
  const kindSel = select('type', KINDS.map(([k, label]) => [k, tr(label)]), kind, { disabled: Boolean(base) });
  const kindFields = h('div', { class: 'kind-fields' });
  const testResult = h('p', { class: 'muted test-result', role: 'status', 'aria-live': 'polite' });
  const testError = inlineError();
  const automationHost = h('div', { class: 'automation-host' });
  let automation = null;
  let formRef = null;
  // What was typed into the kind's fields, kept when another kind is chosen.
  const typed = {};
  const urlInput = () => {
    const form = kindFields.closest('form');
    return form && form.elements.url ? form.elements.url : null;
  };

  // The address is checked when it is committed (changed and left), as is the token, and the kind
  // when it is chosen; a token kind then asks its service who is signed in with them, never with an
  // address the form refuses, never per key pressed.
  const commitAddress = () => {
    const form = kindFields.closest('form');
    const url = urlInput();
    if (!form || !form.isConnected || !url) return;
    const refusal = addressRefusal(kind, url.value.trim());
    if (refusal) showFieldError(url, refusal);
    else clearFieldError(url);
    if (INBOX_KINDS.has(kind)) automation.identify(refusal ? null : askingRecord(form, kind, base), signInOf(form));
  };
  // Left with a press of the pointer, the field's message waits for the press's click (see afterPress).
  const onCommit = () => afterPress(commitAddress);
  const onRefusal = (e) => {
    const url = urlInput();
    if (url) showFieldError(url, errorText(e));
  };

  function renderKind() {
    empty(kindFields);
    const b = base || {};
    if (automation) automation.close();
    automation = automationPage(kind, b.automation_settings, { onRefusal, signedInWith: base ? signInKey(base.url, '') : null });
    automationHost.replaceChildren(automation.element);
    const urlLabel = kind === 'vsrv_ssh' ? tr('Host (host or host:port)') : tr('Address');
    const url = textInput('url', typed.url ?? b.url, { required: true, placeholder: kind === 'vsrv_ssh' ? 'server.example.com' : 'https://…' /* text-ok */ });
    url.addEventListener('change', onCommit);
    kindFields.append(field(urlLabel, url));
    if (LOGIN_KINDS.has(kind)) {
      kindFields.append(field(tr('User name'), textInput('username', typed.username ?? b.username, { required: true, autocomplete: 'off' })));
      kindFields.append(field(tr('Password'), h('input', { type: 'password', name: 'password', autocomplete: 'off', placeholder: b.password ? tr('Unchanged') : '' })));
    }
    if (kind === 'vsrv_ssh') {
      kindFields.append(field(tr('SSH port'), numberInput('ssh_port', b.ssh_port || 33001, { min: 1, max: 65535 })));
      const key = textInput('private_key_file', b.private_key_file, { placeholder: tr('Optional') });
      const chooseKey = chooseButton('file', key, testError);
      const wrap = field(tr('Private key file'), key);
      wrap.append(chooseKey);
      kindFields.append(wrap);
    }
    if (kind === 'nmx' || kind === 'enterprise') {
      const token = h('textarea', { name: 'token', rows: 3, placeholder: b.token ? tr('Unchanged') : tr('The token the service issued') });
      if (typed.token) token.value = typed.token;
      kindFields.append(field(tr('Token (JSON)'), token));
      // The automation page learns who is signed in from the service, with the token the form holds.
      token.addEventListener('change', onCommit);
    }
    // The form is on the page once the dialog has opened.
    setTimeout(commitAddress, 0);
  }
  kindSel.addEventListener('change', () => {
    const form = kindFields.closest('form');
    for (const n of ['url', 'username', 'token']) if (form && form.elements[n]) typed[n] = form.elements[n].value;
    kind = kindSel.value;
    renderKind();
  });
  renderKind();

  // The test's line: under way, then how it ended, a failed test in the colour a card gives it.
  const showTest = (text, failed = false) => {
    writeText(testResult, text);
    testResult.classList.toggle('failed', failed);
  };
  // Only the newest test of what the form shows says how it ended: a value the test goes with that
  // changes (typed, picked, another kind) drops the answer shown and any answer still to come, so a
  // server that answers late (or never, for 20 s) cannot overwrite the test of the corrected address.
  let testSeq = 0;
  const testedOf = (form) => JSON.stringify(recordFrom(form, kind, base), TESTED_MEMBERS);
  const dropTest = () => {
    testSeq += 1;
    showTest('');
    testError.hidden = true;
  };
  kindFields.addEventListener('input', dropTest);
  kindSel.addEventListener('change', dropTest);

  const test = button(tr('Test connection'), async () => {
    const seq = ++testSeq;
    testError.hidden = true;
    const form = test.closest('form');
    formRef = form;
    const refusal = addressRefusal(kind, form.elements.url.value.trim());
    if (refusal) {
      showTest('');
      showFieldError(form.elements.url, refusal, { focus: true });
      return;
    }
    showTest(tr('Testing…'));
    const tested = testedOf(form);
    let answer;
    let failure = null;
    try {
      answer = await testServer(askingRecord(form, kind, base));
    } catch (e) {
      failure = e;
    }
    if (seq !== testSeq || !form.isConnected || testedOf(form) !== tested) return;
    if (failure === null) {
      showTest(describeTest(answer), testFailed(answer));
      return;
    }
    showTest('');
    const text = tr('{context}: {error}', { context: tr('The test failed'), error: errorText(failure) });
    log('warn', text);
    writeText(testError, text);
    testError.hidden = false;
  }, { class: 'test-connection' });

  const id = await formDialog({
    title: base ? tr('Edit “{name}”', { name: base.name }) : tr('Add an account'),
    fields: [
      field(tr('Kind'), kindSel),
      field(tr('Name'), textInput('name', base ? base.name : '', { required: true })),
      kindFields,
      h('div', { class: 'button-row' }, test), testResult, testError,
      automationHost,
    ],
    submitLabel: base ? tr('Save') : tr('Add account'),
    wide: true,
    onSubmit: async (form) => {
      formRef = form;
      const rec = recordFrom(form, kind, base);
      const refusal = addressRefusal(kind, rec.url);
      if (refusal) throw fieldError(form.elements.url, refusal);
      // Never waits for the service to say who is signed in: the user already known for the address
      // and token saved goes with them, and none when they changed and the service has not named one.
      const auto = automation.read(signInOf(form));
      if (auto === undefined) delete rec.automation_settings;
      else rec.automation_settings = auto;
      if (base) {
        await invoke('update_account', { account: rec });
        return base.id;
      }
      return invoke('create_account', { account: rec });
    },
  });
  automation.close();
  if (id) {
    await reload();
    // The account's sessions follow the saved page: started by itself, or stopped and started again
    // when the change alters what they do.
    followSave(base, state.accounts.find((a) => a.id === id));
  }
  return id;
}

// The test of an account's server: an SSH account's login by the program's own check; any other
// server by one request the program makes for the page (the page reaches no network itself), which
// says only what it saw.
function testServer(account) {
  return account.type === 'vsrv_ssh' ? invoke('test_connection', { account }) : invoke('test_account_server', { account });
}

// Why a server was not reached, as the program's request tells it.
const UNREACHED = {
  name: N_('its name was not found'),
  refused: N_('it refused the connection'),
  timed_out: N_('it did not answer within 20 seconds'),
  certificate: N_('its certificate was not accepted'),
};

// The members of an account its test goes with: an answer belongs to these values.
const TESTED_MEMBERS = ['type', 'url', 'username', 'password', 'ssh_port', 'private_key_file', 'token'];

// Whether the test's answer says the server was not reached or refused the credentials.
const testFailed = (v) => Boolean(v && typeof v === 'object' &&
  (('result' in v && !v.result) || v.outcome === 'unreached' || v.outcome === 'refused'));

// The test's answer: {result, error} of an SSH login, else {outcome, reason, detail, status} of the
// request. A server that does not answer is an answer, not a failure of the command.
function describeTest(v) {
  if (v && typeof v === 'object' && 'result' in v) {
    return v.result ? tr('The server answered and accepted the credentials.') : tr('The connection failed: {value}', { value: v.error || tr('no reason given') });
  }
  const outcome = v && typeof v === 'object' ? v.outcome : undefined;
  if (outcome === 'accepted') return tr('The server answered and accepted the credentials.');
  if (outcome === 'refused') return tr('The server answered but refused the credentials.');
  if (outcome === 'unreached') {
    const reason = UNREACHED[v.reason] ? tr(UNREACHED[v.reason]) : (v.detail || tr('no reason given'));
    return tr('The server could not be reached: {reason}.', { reason });
  }
  return tr('The server answered.');
}

const reload = reloadAccounts;

// The members of an account its card shows or acts with: a message of the card's action belongs to
// these values (a refreshed token keeps it).
const SHOWN_MEMBERS = ['type', 'url', 'username', 'password', 'ssh_port', 'private_key_file'];

// The card's user and address: "user@host:port" for an SSH server; an address with a scheme takes the
// user in its own place, after the scheme ("http://me@host:9092"), rather than before it.
function whereOf(a) {
  const url = String(a.url || '');
  const port = a.type === 'vsrv_ssh' && a.ssh_port ? `:${a.ssh_port}` : '';
  if (!a.username) return `${url}${port}`;
  const scheme = /^[a-z][a-z0-9+.-]*:\/\//i.exec(url);
  return scheme ? `${scheme[0]}${a.username}@${url.slice(scheme[0].length)}${port}` : `${a.username}@${url}${port}`;
}

// The browser client's preferences file, picked in the native dialog (JSON files only); the page
// loads again after the import, so every view shows the imported accounts and settings.
async function importLinkor(err) {
  err.hidden = true;
  const picked = await attempt(pickPaths('file', false, [{ name: tr('Preferences (JSON)'), extensions: ['json'] }]), err,
    tr('Could not open the file chooser'));
  if (!picked.ok || !picked.value.length) return;
  const r = await attempt(invoke('import_from_linkor', { path: picked.value[0] }), err, tr('The import failed'));
  if (r.ok) window.location.reload();
}

// ---------------------------------------------------------------- remote browser (SSH accounts)

function joinPath(dir, name) {
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}
function parentOf(dir) {
  if (dir === '/' || !dir) return '/';
  const i = dir.replace(/\/+$/, '').lastIndexOf('/');
  return i <= 0 ? '/' : dir.slice(0, i);
}

function browser(account, host) {
  let dir = '/';
  let entries = [];
  const err = inlineError();
  const crumbs = h('nav', { class: 'crumbs', 'aria-label': tr('Remote folder') });
  const go = textInput('remote_path', '/', { 'aria-label': tr('Go to folder'), class: 'go-path' });
  go.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      if (go.value.trim()) list(go.value.trim());
    }
  });
  const table = h('table', { class: 'file-table remote' });
  const note = h('p', { class: 'muted', role: 'status', 'aria-live': 'polite' });
  const action = (name, options) => invoke('account_action', { accountId: account.id, options: { action: name, options } });

  async function list(path) {
    err.hidden = true;
    note.textContent = tr('Loading…');
    const r = await attempt(action('ls', { path }), err);
    note.textContent = '';
    if (!r.ok) return;
    dir = path;
    go.value = path;
    entries = (r.value && Array.isArray(r.value.result)) ? r.value.result : [];
    entries.sort((a, b) => (a.file_type === 'folder') === (b.file_type === 'folder') ? compareText(a.name, b.name) : a.file_type === 'folder' ? -1 : 1);
    render();
  }

  function render() {
    const parts = dir.split('/').filter(Boolean);
    crumbs.replaceChildren(button('/', () => list('/'), { 'aria-label': tr('Root folder') }),
      ...parts.map((p, i) => button(p, () => list('/' + parts.slice(0, i + 1).join('/')))));
    const rows = entries.map((e) => {
      const path = joinPath(dir, e.name);
      const nameCell = e.file_type === 'folder'
        ? h('td', null, h('button', { type: 'button', class: 'link', onclick: () => list(path) }, icon('folder'), ' ', e.name))
        : h('td', null, icon('file'), ' ', e.name);
      return h('tr', null, nameCell,
        h('td', null, e.file_type === 'folder' ? '' : formatBytes(e.size)),
        h('td', null, e.modified_time ? formatDate(e.modified_time) : ''),
        h('td', { class: 'cell-actions' },
          iconButton('rename', tr('Rename or move {name}', { name: e.name }), () => moveOrCopy('mv', e, path)),
          iconButton('copy', tr('Copy {name}', { name: e.name }), () => moveOrCopy('cp', e, path)),
          iconButton('info', tr('Properties of {name}', { name: e.name }), () => properties(e, path)),
          iconButton('trash', tr('Delete {name}', { name: e.name }), () => remove(e, path))));
    });
    table.replaceChildren(
      h('thead', null, h('tr', null, ...[tr('Name'), tr('Size'), tr('Modified'), tr('Actions')].map((x) => h('th', { scope: 'col' }, x)))),
      h('tbody', null, dir !== '/' ? h('tr', null, h('td', { colspan: 4 }, h('button', { type: 'button', class: 'link', onclick: () => list(parentOf(dir)) }, icon('up'), ' ', tr('Up one folder')))) : null,
        rows.length ? rows : h('tr', null, h('td', { colspan: 4, class: 'muted' }, tr('This folder is empty.')))));
  }

  async function newFolder() {
    const name = textInput('folder', '', { required: true, 'aria-label': tr('Folder name') });
    const ok = await formDialog({
      title: tr('New folder'),
      fields: [field(tr('Folder name'), name)],
      submitLabel: tr('Create'),
      onSubmit: () => action('mkdir', { path: joinPath(dir, name.value.trim()) }),
    });
    if (ok) list(dir);
  }

  async function moveOrCopy(kind, e, path) {
    const dest = textInput('destination', kind === 'mv' ? path : tr('{path} copy', { path }), { required: true });
    const ok = await formDialog({
      title: kind === 'mv' ? tr('Rename or move “{name}”', { name: e.name }) : tr('Copy “{name}”', { name: e.name }),
      fields: [field(tr('New path'), dest)],
      submitLabel: kind === 'mv' ? tr('Move') : tr('Copy'),
      onSubmit: () => action(kind, { source: path, destination: dest.value.trim() }),
    });
    if (ok) list(dir);
  }

  async function remove(e, path) {
    const ok = await confirmDialog(tr('Delete'), tr('Delete “{name}” from the server? This cannot be undone.', { name: e.name }), tr('Delete'));
    if (!ok) return;
    const r = await attempt(action('rm', { path }), err);
    if (r.ok) list(dir);
  }

  async function properties(e, path) {
    const r = await attempt(action('properties', { path }), err);
    if (!r.ok) return;
    const p = (r.value && r.value.result) || {};
    await formDialog({
      title: tr('Properties of “{name}”', { name: e.name }),
      fields: [h('dl', { class: 'details' },
        h('dt', null, tr('Path')), h('dd', null, path),
        h('dt', null, tr('Size')), h('dd', null, tr('{size} ({bytes} bytes)', { size: formatBytes(p.size), bytes: formatNumber(p.size) })),
        h('dt', null, tr('Files')), h('dd', null, String(p.file_count || 0)),
        h('dt', null, tr('Folders')), h('dd', null, String(p.dir_count || 0)),
        h('dt', null, tr('Mode')), h('dd', null, e.mode || ''))],
      submitLabel: tr('Close'),
      cancelLabel: tr('Back'),
    });
  }

  host.replaceChildren(
    h('div', { class: 'browser-head' }, h('h2', null, tr('Files on {name}', { name: account.name })), h('span', { class: 'spacer' }),
      button(tr('New folder…'), newFolder, { class: 'new-folder' }), button(tr('Refresh'), () => list(dir)), iconButton('close', tr('Close the file browser'), () => host.replaceChildren())),
    h('div', { class: 'go-row' }, go, button(tr('Go'), () => go.value.trim() && list(go.value.trim()))),
    crumbs, note, err, table);
  list('/');
}

// ---------------------------------------------------------------- the view

export function mount(root) {
  const list = h('ul', { class: 'account-list', 'aria-label': tr('Accounts') });
  const browse = h('div', { class: 'browser' });
  // The import's own refusal: it goes once the person adds an account (or an import succeeds, which
  // loads the page again).
  const importErr = inlineError();
  importErr.classList.add('import-error');
  const add = async () => {
    if (await editAccount()) importErr.hidden = true;
  };
  root.append(h('section', { class: 'view view-accounts' },
    h('div', { class: 'toolbar' }, h('h1', null, tr('Accounts')), h('span', { class: 'spacer' }),
      button(tr('Import…'), () => importLinkor(importErr), { class: 'import-linkor' }), button(tr('Add account'), add, { class: 'primary' })),
    h('div', { class: 'scroll' }, importErr, list, browse)));

  // What each card's last action said (under way, then how it ended, a failure too), by account: a
  // function giving the text in the page's language, whether it failed, and what the card showed when
  // the action began. The list is drawn anew whenever the accounts change (a refreshed sign-in changes
  // its account), and the card drawn then says it again while it still shows the same server; an
  // action answers only while it is the card's newest one and the card still shows what it acted on
  // (a test of an address edited since, which answers late, says nothing). The message stands on the
  // card's own line, one line high whatever it says (the whole text as its tooltip), so a message that
  // comes or goes moves no other card's buttons.
  const said = new Map();
  const newest = new Map();
  let actions = 0;
  const shownOf = (a) => JSON.stringify(a, SHOWN_MEMBERS);
  const begin = (a) => {
    actions += 1;
    newest.set(a.id, actions);
    return { id: a.id, seq: actions, shown: shownOf(a) };
  };
  const show = (line, n) => {
    const text = n ? n.text() : '';
    writeText(line, text);
    line.classList.toggle('failed', Boolean(n && n.failed));
    if (text) line.dataset.tip = text;
    else delete line.dataset.tip;
  };
  const say = (act, text, failed = false) => {
    if (newest.get(act.id) !== act.seq) return;
    const now = state.accounts.find((a) => a.id === act.id);
    if (text && now && shownOf(now) === act.shown) said.set(act.id, { text, failed, shown: act.shown });
    else said.delete(act.id);
    const shown = list.querySelector(`li.account[data-id="${CSS.escape(act.id)}"] .account-result`);
    if (shown) show(shown, said.get(act.id));
  };
  // A card's command: its failure, with the program's words, is said in the card.
  const run = async (act, promise, context) => {
    try {
      return { ok: true, value: await promise };
    } catch (e) {
      const error = errorText(e);
      log('warn', `${context()}: ${error}`);
      say(act, () => tr('{context}: {error}', { context: context(), error }), true);
      return { ok: false };
    }
  };

  const render = () => {
    if (!state.accounts.length) {
      list.replaceChildren(h('li', { class: 'empty-note' }, icon('accounts'), h('p', null, tr('No accounts yet. Add the server or service you transfer with.'))));
      return;
    }
    list.replaceChildren(...state.accounts.map((a) => {
      const result = h('p', { class: 'muted account-result', role: 'status' });
      const before = said.get(a.id);
      if (before && before.shown !== shownOf(a)) said.delete(a.id);
      show(result, said.get(a.id));
      const test = button(tr('Test'), async () => {
        const act = begin(a);
        say(act, () => tr('Testing…'));
        const r = await run(act, testServer(a), () => tr('Test of “{name}” failed', { name: a.name }));
        if (r.ok) say(act, () => describeTest(r.value), testFailed(r.value));
      });
      const acts = [test, button(tr('Edit'), () => editAccount(a), { class: 'edit-account' })];
      if (a.type === 'vsrv_ssh') acts.unshift(button(tr('Browse'), () => browser(a, browse), { class: 'primary' }));
      if (a.type === 'nmx' || a.type === 'enterprise') {
        acts.push(button(tr('Refresh sign-in'), async () => {
          const act = begin(a);
          say(act, () => tr('Refreshing…'));
          const r = await run(act, invoke('refresh_token', { id: a.id }), () => tr('Could not refresh the sign-in'));
          if (r.ok) say(act, r.value ? () => tr('Sign-in refreshed.') : () => tr('The sign-in could not be refreshed.'), !r.value);
        }, { class: 'refresh-token' }));
      }
      acts.push(button(tr('Remove'), async () => {
        const ok = await confirmDialog(tr('Remove account'), tr('Remove “{name}” and its saved password?', { name: a.name }), tr('Remove'));
        if (!ok) return;
        const act = begin(a);
        const r = await run(act, invoke('remove_account', { id: a.id }), () => tr('Could not remove “{name}”', { name: a.name }));
        if (r.ok) reload();
      }, { class: 'danger' }));
      return h('li', { class: 'account card', dataset: { id: a.id } }, // text-ok
        h('div', { class: 'account-head' }, icon(a.type === 'vsrv_ssh' ? 'server' : 'cloud'),
          h('div', null, h('h2', null, a.name), h('p', { class: 'muted account-where' }, `${kindLabel(a.type)} · ${whereOf(a)}`))),
        h('div', { class: 'button-row' }, ...acts), result);
    }));
  };
  const offs = [store.on('accounts', render)];
  render();
  // Accounts added elsewhere send no event: the view asks for the list when it opens.
  reload();
  return () => offs.forEach((off) => off());
}
