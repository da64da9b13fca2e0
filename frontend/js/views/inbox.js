// Packages inbox: per account of the cloud service or a package server, the inbox's state and an
// immediate check.
import { invoke } from '../bridge.js';
import * as store from '../store.js';
import { accountCards } from './cards.js';
import { h, icon, button, attempt, inlineError, field, writeText } from '../ui.js';
import { t as tr, N_, formatDate, formatNumber } from '../i18n.js';
import { inboxesOf } from './automation.js';
import { editAccount } from './accounts.js';
import { statusLabel } from './transfers.js';

const { state } = store;
const STATUS = { idle: N_('Idle'), checking: N_('Checking'), downloading: N_('Downloading'), errored: N_('Errored') };
const INBOX_KINDS = new Set(['nmx', 'enterprise']);

function statusText(s) {
  if (!s) return tr('Waiting for the first check.');
  let text = STATUS[s.status] ? tr(STATUS[s.status]) : String(s.status || '');
  if (s.last_checked) text += ` · ${tr('last checked {time}', { time: formatDate(s.last_checked) })}`;
  if (s.packages !== undefined) text += ` · ${tr('{count} package(s)', { count: formatNumber(Array.isArray(s.packages) ? s.packages.length : s.packages) })}`;
  return text;
}

const NO_INBOX = N_('This account has no inbox set up.');

// The package downloads of the account: the downloads into its packages folder, which a package
// transfer takes as it is (the page's records carry no application id).
function isPackage(t) {
  const d = t && t.orvane_desktop_settings;
  return Boolean(t && t.transfer_spec && t.transfer_spec.direction === 'receive' && d && d.use_absolute_destination_path);
}
// The name a download got where its package's own was taken (by the person's copy, another
// download): the name, then "_" and the local time, perhaps "_" and a number, or "_" and a UUID.
const TAKEN_SUFFIX = /(?:_\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}-\d{3}(?:_\d{1,2})?|_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})+$/;

// The package's own name for a download's first destination.
function ownName(destination) {
  return typeof destination === 'string' ? destination.replace(TAKEN_SUFFIX, '') : destination;
}

// One package, however often it was downloaded: the same files of the same server into the same
// place, the first under its own name or one made from it. A download by hand repeats its package's
// specification, so it keeps the key; secrets stay out.
function packageKey(t) {
  const s = t.transfer_spec;
  const paths = Array.isArray(s.paths) ? s.paths.map((p, i) => [p && p.source, i === 0 ? ownName(p && p.destination) : p && p.destination]) : [];
  return JSON.stringify([s.remote_host, s.remote_user, s.ssh_port, s.dral_port, s.source_root, s.destination_root, paths]);
}
// The packages of the account, each with its newest download, newest first by each one's first
// download listed: a download by hand adds a newer download of its package and moves no row (from
// under the pointer, before the next click).
function packagesOf(a) {
  const dir = a.automation_settings && a.automation_settings.packages_local_directory;
  if (!dir) return [];
  const found = new Map(); // key -> { newest, oldest (its place in the list, newest first) }
  state.order.forEach((uuid, i) => {
    const t = state.transfers.get(uuid);
    if (!isPackage(t) || t.transfer_spec.destination_root !== dir) return;
    const key = packageKey(t);
    const p = found.get(key);
    if (p) p.oldest = i;
    else found.set(key, { newest: t, oldest: i });
  });
  return [...found.values()].sort((x, y) => x.oldest - y.oldest).map((p) => p.newest);
}

// A package, named by its title, offers its download by hand, as a new package transfer of the
// account; the program gives it a name not in use yet unless the account overwrites packages.
function packageRow(a, t, err) {
  const spec = { ...t.transfer_spec };
  // A new transfer gets its own identifier.
  if (spec.tags && spec.tags.orvane) {
    spec.tags = { ...spec.tags, orvane: { ...spec.tags.orvane } };
    delete spec.tags.orvane.xfer_id;
  }
  // Asked for under the package's own name, whatever name the download shown got.
  if (Array.isArray(spec.paths) && spec.paths[0] && typeof spec.paths[0].destination === 'string')
    spec.paths = [{ ...spec.paths[0], destination: ownName(spec.paths[0].destination) }, ...spec.paths.slice(1)];
  const download = button(tr('Download'), async () => {
    err.hidden = true;
    const r = await attempt(invoke('start_package_transfer', { accountId: a.id, transferSpec: spec }), err,
      tr('Could not download the package'));
    if (r.ok && r.value && r.value.uuid) store.addTransfer(r.value);
  }, { class: 'package-download', 'aria-label': `${tr('Download')} ${t.title}` });
  return h('li', { class: 'package', dataset: { uuid: t.uuid } }, h('span', { class: 'package-title', 'data-tip': t.title }, t.title),
    h('span', { class: 'muted package-state' }, statusLabel(t.status)), savedAs(t), download);
}

// The name the download got when its package's own was taken (beside the person's copy), with the
// whole path as its tooltip; nothing when it kept the package's name.
function savedAs(t) {
  const s = t.transfer_spec;
  const first = Array.isArray(s.paths) && s.paths[0] ? s.paths[0].destination : undefined;
  if (typeof first !== 'string' || ownName(first) === first) return null;
  const name = first.split('/').filter(Boolean).pop() || first;
  const root = String(s.destination_root || '');
  const path = root ? `${root.replace(/\/+$/, '')}/${first.replace(/^\/+/, '')}` : first;
  return h('span', { class: 'package-name muted', 'data-tip': path }, tr('saved as “{name}”', { name }));
}

// What a card's own actions last said, by account: the note beside "Check now" (as a function giving
// the text in the page's language), whether it offers to set the inbox up, and a failure. The cards
// are drawn anew whenever the accounts change (a check stores what it found in its account), and the
// card drawn then says it again.
const said = new Map();

// Forgets the note once a newer state of the inbox came: for a check, the first that is not
// "checking" (that check ended; the state line says how).
function forgetEnded(id) {
  const n = said.get(id);
  const s = state.inbox.get(id);
  if (!n || !s || s === n.state) return;
  if (!n.checking || s.status !== 'checking') said.delete(id);
}

function card(a) {
  const status = h('p', { class: 'inbox-status', role: 'status', 'aria-live': 'polite' });
  // The last check's failure: a line of its own, there while empty and one line high whatever it
  // says (the whole text its tooltip), so a check that fails or succeeds moves no package row.
  const errLine = h('p', { class: 'inbox-error', role: 'status' });
  const err = inlineError();
  const note = h('span', { class: 'muted inbox-note' });
  const setUp = button(tr('Set up the inbox…'), () => editAccount(a), { class: 'inbox-setup', hidden: true });
  // Kept for the account and shown on its card as the page shows it now, which may be a later
  // drawing than this one.
  const say = (text, more = {}) => {
    said.set(a.id, { text, state: state.inbox.get(a.id), ...more });
    const now = document.querySelector(`.view-inbox .card[data-id="${CSS.escape(a.id)}"]`);
    if (now && now.update) now.update();
  };
  const check = button(tr('Check now'), async () => {
    err.hidden = true;
    // The program checks only accounts with an inbox set up and tells nothing otherwise: say why here.
    if (!inboxesOf(a).length) {
      say(() => tr(NO_INBOX), { setUp: true });
      return;
    }
    say(() => tr('Checking…'), { checking: true });
    const r = await attempt(invoke('check_packages', { accountId: a.id }), err, tr('Could not check for packages'));
    if (!r.ok) say(() => '', { error: err.textContent });
  }, { class: 'primary inbox-check' });
  const packages = h('ul', { class: 'package-list', 'aria-label': tr('Packages') });
  const pass = h('input', { type: 'password', name: 'decrypt_password', autocomplete: 'off' });
  const savePass = button(tr('Save passphrase'), async () => {
    err.hidden = true;
    if (!pass.value) return;
    const r = await attempt(invoke('save_secret', { fieldType: 'account.decrypt.password', accountId: a.id, value: pass.value }), err,
      tr('Could not save the passphrase'));
    if (r.ok) {
      pass.value = '';
      say(() => tr('Passphrase saved.'));
    }
  }, { class: 'inbox-save-pass' });
  // Saved before the service said who is signed in: the inbox cannot tell the person's own packages.
  const auto = a.automation_settings || {};
  const userUnknown = auto.skip_my_packages === true && !auto.user_id
    ? h('p', { class: 'hint inbox-user-unknown' },
      tr('The signed-in user is not known yet, so “Skip packages I sent” skips nothing. Open the account’s form and save it once the service names the user.'))
    : null;
  // A check's failure stands below "Check now": coming with the check's end, it moves no button
  // above it (from under the pointer).
  const el = h('li', { class: 'card', dataset: { id: a.id } },
    h('div', { class: 'account-head' }, icon('inbox'), h('h2', null, a.name)),
    status, userUnknown,
    h('div', { class: 'button-row' }, check, note, setUp), errLine,
    packages,
    field(tr('Passphrase for encrypted packages'), pass), h('div', { class: 'button-row' }, savePass), err);
  el.update = () => {
    const s = state.inbox.get(a.id);
    status.textContent = !s && !inboxesOf(a).length ? tr(NO_INBOX) : statusText(s);
    const failure = s && s.error ? `${s.error.message}${s.error.at ? ` (${formatDate(s.error.at)})` : ''}` : '';
    if (errLine.textContent !== failure) errLine.textContent = failure;
    if (failure) errLine.dataset.tip = failure;
    else delete errLine.dataset.tip;
    forgetEnded(a.id);
    const n = said.get(a.id);
    writeText(note, n ? n.text() : '');
    setUp.hidden = !(n && n.setUp);
    if (n && n.error) {
      writeText(err, n.error);
      err.hidden = false;
    }
    packages.replaceChildren(...packagesOf(a).map((t) => packageRow(a, t, err)));
  };
  el.update();
  return el;
}

export function mount(root) {
  const list = h('ul', { class: 'account-list', 'aria-label': tr('Inbox per account') });
  const checkAll = button(tr('Check all'), () => attempt(invoke('check_packages', {}), null, tr('Could not check for packages')));
  root.append(h('section', { class: 'view view-inbox' },
    h('div', { class: 'toolbar' }, h('h1', null, tr('Inbox')), h('span', { class: 'spacer' }), checkAll), h('div', { class: 'scroll' }, list)));
  // The package list follows the transfers.
  const redraw = () => {
    for (const el of list.querySelectorAll('.card')) if (el.update) el.update();
  };
  const offTransfers = [store.on('transfers', redraw), store.on('transfer', (uuid) => {
    const t = state.transfers.get(uuid);
    if (isPackage(t)) redraw();
  })];
  const offCards = accountCards(list, {
    topic: 'inbox',
    filter: (a) => INBOX_KINDS.has(a.type),
    card,
    iconName: 'inbox',
    emptyText: tr('Packages sent to you arrive here. Add a cloud service or package server account to receive them.'),
    onCount: (n) => {
      checkAll.disabled = n === 0;
    },
  });
  return () => {
    offTransfers.forEach((off) => off());
    offCards();
  };
}
