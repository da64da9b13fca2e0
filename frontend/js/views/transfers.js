// Transfers (route "/"): the list of every transfer, drawn row by row for the visible part only, and
// the monitor of the selected one. An event changes the one row that shows its transfer.
import { invoke, APP_ID } from '../bridge.js';
import * as store from '../store.js';
import { h, icon, iconButton, button, formatBytes, formatRate, formatDuration, percentOf, attempt, banner,
  formDialog, confirmDialog, field, textInput, numberInput, select, inlineError, empty, pickPaths, setText, setAttr,
  setClass, hideTip, writeText, fieldError, recheckRefusals } from '../ui.js';
import * as monitor from './monitor.js';
import { t as tr, N_ } from '../i18n.js';
import { reloadAccounts } from './cards.js';
import { kindLabel } from './accounts.js';

const { state } = store;
const ROW_HEIGHT = 64;
const OVERSCAN = 6;

const STATUS_LABELS = {
  running: N_('Running'), initiating: N_('Starting'), queued: N_('Queued'), completed: N_('Completed'), failed: N_('Failed'),
  cancelled: N_('Stopped'), paused: N_('Paused'), orphaned: N_('Interrupted'), unknown: N_('Unknown'), willretry: N_('Will retry'),
  removed: N_('Removed'),
};
export function statusLabel(s) {
  return STATUS_LABELS[s] ? tr(STATUS_LABELS[s]) : s ? String(s) : tr('Unknown');
}

export function isDownload(t) {
  return t.transfer_spec && t.transfer_spec.direction === 'receive';
}

// Cancelled, completed and failed transfers have ended: nothing of them is current any more.
export const isEnded = (s) => s === 'completed' || s === 'failed' || s === 'cancelled';

// The transfer's files: those already at the target (skipped) count as done; the total is the one
// announced before the transfer ran (known for the program's current run), or, for a completed
// transfer, the files it attempted, which were all. The files attempted so far are no total otherwise:
// that count grows while a transfer runs and stops short when it is stopped.
// A file the files list showed done counts as done too, before the program's next counts come
// (they come now and then, and none after a file skipped); the list's counts hold while the transfer
// keeps the status it had when they were listed.
export function fileCounts(t) {
  const c = t.file_counts || {};
  let skipped = Number(c.skipped) || 0;
  let done = (Number(c.completed) || 0) + skipped;
  let failed = Number(c.failed) || 0;
  const seen = listedFiles.get(t.uuid);
  if (seen && seen.status === t.status) {
    skipped = Math.max(skipped, seen.skipped);
    done = Math.max(done, seen.done);
    failed = Math.max(failed, seen.failed);
  }
  let total = Number(t.files_expected) || 0;
  if (!total && t.status === 'completed') total = Number(c.attempted) || 0;
  return { done, failed, skipped, total };
}

// uuid -> { status, done, skipped, failed }: what the files list last showed of the transfer.
const listedFiles = new Map();
// Notes what the files list shows of a transfer in `status`; true when that changes a count shown.
export function noteListedFiles(uuid, status, counts) {
  for (const u of listedFiles.keys()) if (!state.transfers.has(u)) listedFiles.delete(u);
  const t = state.transfers.get(uuid);
  if (!t) return false;
  const shown = (c) => `${c.done}|${c.skipped}|${c.failed}`;
  const before = shown(fileCounts(t));
  listedFiles.set(uuid, { status, ...counts });
  return shown(fileCounts(t)) !== before;
}

const canStop = (s) => s === 'running' || s === 'initiating' || s === 'queued' || s === 'willretry';
const canResume = (s) => s === 'failed' || s === 'cancelled';
const canStart = (s) => s === 'queued' || s === 'paused' || s === 'orphaned' || s === 'unknown';

// ---------------------------------------------------------------- actions (shared with the monitor)

export async function stopTransfer(t) {
  await attempt(invoke('stop_transfer', { transferId: t.uuid }), null, tr('Could not stop “{title}”', { title: t.title }));
}

export async function startTransfer(t) {
  await attempt(invoke('start_transfer', { transferId: t.uuid }), null, tr('Could not start “{title}”', { title: t.title }));
}

export async function removeTransfer(t) {
  const ok = await confirmDialog(tr('Remove transfer'), tr('Remove “{title}” from the list? A running transfer is stopped first; files already transferred stay where they are.', { title: t.title }), tr('Remove'));
  if (!ok) return;
  await attempt(invoke('remove_transfer', { transferId: t.uuid }), null, tr('Could not remove “{title}”', { title: t.title }));
}

// A resume may need the credentials again: the dialog asks for those the transfer used.
export async function resumeTransfer(t) {
  const spec = t.transfer_spec || {};
  const user = textInput('remote_user', spec.remote_user || '', { autocomplete: 'off' });
  const password = h('input', { type: 'password', name: 'remote_password', autocomplete: 'off' });
  const token = h('input', { type: 'password', name: 'token', autocomplete: 'off' });
  const passphrase = h('input', { type: 'password', name: 'content_protection_password', autocomplete: 'off' });
  const fields = [
    h('p', { class: 'hint' }, tr('Leave a field empty to use what the transfer already has.')),
    field(tr('User name'), user),
    field(tr('Password'), password),
  ];
  if (usesToken(spec)) fields.push(field(tr('Token'), token));
  if (spec.content_protection) fields.push(field(tr('Encryption passphrase'), passphrase));
  await formDialog({
    title: tr('Resume “{title}”', { title: t.title }),
    fields,
    submitLabel: tr('Resume'),
    onSubmit: async () => {
      const options = {};
      if (user.value && user.value !== spec.remote_user) options.remote_user = user.value;
      if (password.value) options.remote_password = password.value;
      if (token.value) options.token = token.value;
      if (passphrase.value) options.content_protection_password = passphrase.value;
      const args = { transferId: t.uuid };
      if (Object.keys(options).length) args.transferSpec = options;
      const r = await invoke('resume_transfer', args);
      if (r && r.uuid) store.addTransfer(r);
      await reapplyRate(t);
    },
  });
}

// A token only for transfers with one, or with an account of a kind that signs in with one.
function usesToken(spec) {
  if (spec.token !== undefined) return true;
  return state.accounts.some((a) => (a.type === 'nmx' || a.type === 'enterprise') && hostOf(a.url) === spec.remote_host);
}

// Answers true once the resumed transfer runs, false when it ends first (the ended state it was
// resumed from does not count until it has been active again) or after a minute.
function runningAgain(uuid) {
  return new Promise((resolve) => {
    let active = false;
    let off = () => {};
    const done = (v) => {
      off();
      clearTimeout(timer);
      resolve(v);
    };
    const check = () => {
      const cur = state.transfers.get(uuid);
      const s = cur && cur.status;
      if (s === 'running') return done(true);
      if (!cur || s === 'removed') return done(false);
      const ended = s === 'completed' || s === 'failed' || s === 'cancelled';
      if (ended && active) return done(false);
      if (!ended) active = true;
      return undefined;
    };
    const timer = setTimeout(() => done(false), 60000);
    off = store.on('transfer', (u) => {
      if (u === uuid) check();
    });
    check();
  });
}

// The rate a person set changes only the running session, so a resumed one gets it again.
const chosenRates = new Map();
async function reapplyRate(t) {
  const rate = chosenRates.get(t.uuid);
  if (rate === undefined) return;
  // The daemon takes a new rate only for a running session.
  if (!(await runningAgain(t.uuid))) return;
  const r = await attempt(invoke('modify_transfer', { transferId: t.uuid, transferSpec: { target_rate_kbps: rate } }), null,
    tr('Could not set the rate again'));
  if (r.ok && r.value && r.value.uuid) store.addTransfer(r.value);
}

// The highest rate the program accepts for the transfer: the user's target-rate setting for its
// direction when it is on (the rate change checks that one only), or null.
export function rateLimit(t) {
  const b = (state.settings && state.settings.bandwidth) || {};
  if (isDownload(t)) return b.download_target_kbps_enabled ? Number(b.download_target_kbps) : null;
  return b.upload_target_kbps_enabled ? Number(b.upload_target_kbps) : null;
}

export async function modifyTransfer(t) {
  const max = rateLimit(t);
  const rate = numberInput('target_rate_kbps', t.target_rate_kbps || '', { min: 1, step: 1, required: true, max: max === null ? undefined : max });
  const hint = max === null ? tr('Kilobits per second.') : (isDownload(t) ? tr('Kilobits per second, at most {max} (your target rate for downloads, in the settings).', { max })
    : tr('Kilobits per second, at most {max} (your target rate for uploads, in the settings).', { max }));
  const fields = [field(tr('Target rate (kbps)'), rate, hint)];
  if (t.lock_target_rate) fields.unshift(h('p', { class: 'locked-note' }, icon('lock'), ' ', tr('The sender locked the rate of this transfer.')));
  await formDialog({
    title: tr('Change the rate of “{title}”', { title: t.title }),
    fields,
    submitLabel: tr('Apply'),
    onSubmit: async () => {
      const v = Number(rate.value);
      const whole = () => Number.isInteger(Number(rate.value)) && Number(rate.value) > 0;
      if (!whole()) throw fieldError(rate, tr('Enter a whole number of kilobits per second.'), () => !whole());
      if (max !== null && v > max) {
        throw fieldError(rate, tr('The rate cannot exceed your limit of {max} kbps.', { max }), () => Number(rate.value) > max);
      }
      const r = await invoke('modify_transfer', { transferId: t.uuid, transferSpec: { target_rate_kbps: v } });
      chosenRates.set(t.uuid, v);
      if (r && r.uuid) store.addTransfer(r);
    },
  });
}

export async function revealTransfer(t) {
  await attempt(invoke('reveal_path', { path: t.explorer_path }), null, tr('Could not show the files'));
}

export async function openTransfer(t) {
  const found = await attempt(invoke('exists', { path: t.explorer_path }), null, tr('Could not check the file'));
  if (!found.ok) return;
  if (!found.value) {
    banner(tr('“{explorer_path}” no longer exists.', { explorer_path: t.explorer_path }));
    return;
  }
  await attempt(invoke('open_path', { path: t.explorer_path }), null, tr('Could not open the file'));
}

// ---------------------------------------------------------------- new transfer

function hostOf(url) {
  let s = String(url || '').trim();
  s = s.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
  s = s.replace(/[/?#].*$/, '');
  s = s.replace(/^[^@]*@/, '');
  if (s.startsWith('[')) return s.slice(1, s.indexOf(']'));
  return s.replace(/:\d+$/, '');
}

function baseName(p) {
  const parts = String(p).split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(p);
}

// The transfer specification for one of the user's accounts.
export function specFor(account, direction, paths, destinationRoot) {
  const spec = { direction, paths, remote_host: hostOf(account.url), remote_user: account.username || '' };
  if (account.password) spec.remote_password = account.password;
  if (account.type === 'vsrv_ssh') {
    if (account.ssh_port) spec.ssh_port = account.ssh_port;
    if (account.private_key_file) spec.ssh_private_key_path = account.private_key_file;
  }
  if ((account.type === 'nmx' || account.type === 'enterprise') && account.token) spec.token = account.token;
  if (destinationRoot) spec.destination_root = destinationRoot;
  return spec;
}

export async function newTransfer(direction, droppedPaths) {
  await reloadAccounts();
  if (!state.accounts.length) {
    banner(tr('Add an account first: transfers go to one of your accounts.'), 'info');
    store.setRoute('/accounts');
    return;
  }
  const upload = direction === 'send';
  // Several accounts could take the transfer: none is chosen for the person, and the form names the
  // one they choose.
  const several = state.accounts.length > 1;
  const choices = state.accounts.map((a) => [a.id, `${a.name} (${a.url})`]);
  if (several) choices.unshift(['', tr('Choose an account…')]);
  const accountSel = select('account', choices, several ? '' : state.accounts[0].id, { required: true });
  const accountNote = h('p', { class: 'hint account-note', id: `account-note-${direction}`, role: 'status', 'aria-live': 'polite' });
  accountSel.setAttribute('aria-describedby', accountNote.id);
  const nameAccount = () => {
    const a = state.accounts.find((x) => x.id === accountSel.value);
    if (!a) writeText(accountNote, upload ? tr('Choose the account the files go to.') : tr('Choose the account the files come from.'));
    else if (upload) writeText(accountNote, tr('The files go to “{name}” ({kind}, {url}).', { name: a.name, kind: kindLabel(a.type), url: a.url }));
    else writeText(accountNote, tr('The files come from “{name}” ({kind}, {url}).', { name: a.name, kind: kindLabel(a.type), url: a.url }));
  };
  accountSel.addEventListener('input', nameAccount);
  accountSel.addEventListener('change', nameAccount);
  nameAccount();
  const accountField = field(tr('Account'), accountSel);
  accountField.append(accountNote);
  const title = textInput('title', '', { placeholder: tr('Optional') });
  let localPaths = Array.isArray(droppedPaths) ? droppedPaths.slice() : [];
  const pathList = h('ul', { class: 'path-list', 'aria-label': upload ? tr('Files to upload') : tr('Destination folder') });
  const pickError = inlineError();
  const showPaths = () => {
    empty(pathList);
    if (!localPaths.length && upload) pathList.append(h('li', { class: 'muted' }, tr('No files chosen yet.')));
    // A download names the folder its files land in: the chosen one, else the download folder.
    if (!localPaths.length && !upload) {
      const dir = (state.settings && state.settings.download_dir) || '';
      pathList.append(h('li', { class: 'target-folder', dataset: { path: dir } }, dir || tr('The download folder from the settings.')));
    }
    for (const p of localPaths) pathList.append(h('li', upload ? null : { class: 'target-folder', dataset: { path: p } }, p));
  };
  showPaths();
  const pickFiles = button(upload ? tr('Choose files…') : tr('Choose folder…'), async () => {
    pickError.hidden = true;
    const r = await attempt(pickPaths(upload ? 'file' : 'folder', upload), pickError);
    if (r.ok && r.value.length) {
      localPaths = upload ? localPaths.concat(r.value) : [r.value[0]];
      showPaths();
      recheckRefusals();
    }
  }, { class: 'pick-files' });
  const pickFolder = upload ? button(tr('Choose folder…'), async () => {
    pickError.hidden = true;
    const r = await attempt(pickPaths('folder'), pickError);
    if (r.ok && r.value.length) {
      localPaths = localPaths.concat(r.value);
      showPaths();
      recheckRefusals();
    }
  }, { class: 'pick-folder' }) : null;
  const remote = upload
    ? textInput('destination', '/', { required: true })
    : h('textarea', { name: 'sources', rows: 3, required: true, placeholder: '/path/on/server/file.bin' }); // text-ok
  const fields = [
    accountField,
    upload ? field(tr('Files and folders'), h('div', { class: 'pick-row' }, pickFiles, pickFolder)) : field(tr('Remote paths (one per line)'), remote),
    upload ? pathList : null,
    upload ? field(tr('Destination folder on the server'), remote) : field(tr('Save to'), h('div', { class: 'pick-row' }, pickFiles)),
    upload ? null : pathList,
    pickError,
    field(tr('Title'), title),
  ].filter(Boolean);
  await formDialog({
    title: upload ? tr('New upload') : tr('New download'),
    fields,
    submitLabel: upload ? tr('Upload') : tr('Download'),
    wide: true,
    onSubmit: async () => {
      const account = state.accounts.find((a) => a.id === accountSel.value);
      if (!account) throw fieldError(accountSel, tr('Choose an account.'), () => !state.accounts.some((a) => a.id === accountSel.value));
      let paths;
      let root;
      const desktopSpec = {};
      if (upload) {
        if (!localPaths.length) throw fieldError(pickFiles, tr('Choose at least one file or folder.'), () => !localPaths.length);
        paths = localPaths.map((p) => ({ source: p, destination: baseName(p) }));
        root = remote.value.trim() || '/';
      } else {
        const sourcesOf = () => remote.value.split('\n').map((s) => s.trim()).filter(Boolean);
        const sources = sourcesOf();
        if (!sources.length) throw fieldError(remote, tr('Enter at least one remote path.'), () => !sourcesOf().length);
        paths = sources.map((s) => ({ source: s }));
        // Without a root the program saves into the download folder; a chosen folder goes as it is.
        root = localPaths[0] || '';
        if (root) desktopSpec.use_absolute_destination_path = true;
      }
      const spec = specFor(account, direction, paths, root);
      if (title.value.trim()) spec.title = title.value.trim();
      const r = await invoke('queue_transfer', { transferSpec: spec, desktopSpec, appId: APP_ID });
      if (r && r.uuid) {
        store.addTransfer(r);
        store.select(r.uuid);
      }
    },
  });
}

// ---------------------------------------------------------------- row menu

function actionsFor(t) {
  const s = t.status;
  const list = [];
  if (canStart(s)) list.push([tr('Start now'), 'play', () => startTransfer(t)]);
  if (canStop(s)) list.push([tr('Stop'), 'stop', () => stopTransfer(t)]);
  if (canResume(s)) list.push([tr('Resume'), 'resume', () => resumeTransfer(t)]);
  if (s === 'running' || s === 'queued' || s === 'initiating') list.push([tr('Change rate…'), 'gauge', () => modifyTransfer(t)]);
  if (isDownload(t) && s === 'completed') list.push([tr('Open'), 'open', () => openTransfer(t)]);
  list.push([tr('Show in folder'), 'folder', () => revealTransfer(t)]);
  list.push([tr('Details'), 'details', () => store.select(t.uuid)]);
  list.push([tr('Remove…'), 'trash', () => removeTransfer(t)]);
  return list;
}

let openMenu = null;
function closeMenu() {
  if (openMenu) {
    openMenu.remove();
    openMenu = null;
  }
}

function showMenu(t, x, y, returnFocus) {
  closeMenu();
  hideTip();
  const items = actionsFor(t).map(([label, ic, fn]) => h('button', { type: 'button', role: 'menuitem', class: 'menu-item', dataset: { action: ic },
    onclick: () => {
      closeMenu();
      if (returnFocus) returnFocus.focus();
      fn();
    } }, icon(ic), label));
  const menu = h('div', { class: 'menu', role: 'menu', 'aria-label': tr('Actions for {title}', { title: t.title }) }, ...items);
  menu.addEventListener('keydown', (e) => {
    const all = Array.from(menu.querySelectorAll('.menu-item'));
    const i = all.indexOf(document.activeElement);
    if (e.key === 'Escape') {
      e.preventDefault();
      closeMenu();
      if (returnFocus) returnFocus.focus();
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      all[(i + 1) % all.length].focus();
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      all[(i - 1 + all.length) % all.length].focus();
    }
  });
  document.body.append(menu);
  const r = menu.getBoundingClientRect();
  menu.style.setProperty('left', `${Math.max(4, Math.min(x, window.innerWidth - r.width - 4))}px`);
  menu.style.setProperty('top', `${Math.max(4, Math.min(y, window.innerHeight - r.height - 4))}px`);
  items[0].focus();
  openMenu = menu;
}
document.addEventListener('mousedown', (e) => {
  if (openMenu && !openMenu.contains(e.target)) closeMenu();
});

// ---------------------------------------------------------------- rows

function buildRow() {
  const dir = h('span', { class: 'row-dir' });
  const title = h('span', { class: 'row-title' });
  const status = h('span', { class: 'row-status' });
  const meta = h('span', { class: 'row-meta' });
  const error = h('span', { class: 'row-error' });
  const barFill = h('span', { class: 'bar-fill' });
  const bar = h('span', { class: 'bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' }, barFill);
  const pct = h('span', { class: 'row-pct' });
  const actions = h('span', { class: 'row-actions' });
  // The second line (status, sizes, rate, time left, the error) runs under the bar and the buttons
  // too: it needs the width more than the title does.
  const row = h('div', { class: 'trow', role: 'listitem', tabindex: '-1' },
    dir,
    h('span', { class: 'row-line' }, title),
    h('span', { class: 'row-progress' }, bar, pct),
    actions,
    h('span', { class: 'row-line2' }, status, meta, error));
  row._parts = { dir, title, status, meta, error, bar, barFill, pct, actions };
  return row;
}

function metaText(t) {
  const parts = [];
  const written = formatBytes(t.bytes_written);
  parts.push(t.bytes_expected ? tr('{done} of {total}', { done: written, total: formatBytes(t.bytes_expected) }) : written);
  if (t.status === 'running') {
    parts.push(formatRate(t.calculated_rate_kbps));
    const left = formatDuration(t.remaining_usec);
    if (left) parts.push(tr('{time} left', { time: left }));
  }
  // The details say how many were already there: the row's line stays whole beside them.
  const files = fileCounts(t);
  if (files.total > 1) parts.push(tr('{done}/{total} files', { done: files.done, total: files.total }));
  return parts.join(' · ');
}

function patchRow(row, t) {
  const p = row._parts;
  // Only what changed is written: an event changes two or three of these.
  if (row.dataset.uuid !== t.uuid) row.dataset.uuid = t.uuid;
  if (row.dataset.status !== (t.status || '')) row.dataset.status = t.status || '';
  const down = isDownload(t);
  if (p.dirKind !== down) {
    p.dirKind = down;
    p.dir.replaceChildren(icon(down ? 'download' : 'upload', down ? tr('Download') : tr('Upload')));
  }
  setText(p.title, t.title || t.uuid);
  setText(p.status, statusLabel(t.status));
  setClass(p.status, `row-status status-${t.status}`);
  setText(p.meta, metaText(t));
  const err = t.status === 'failed' ? (t.error_desc || tr('The transfer failed.')) : '';
  setText(p.error, err);
  if (p.error.hidden !== !err) p.error.hidden = !err;
  const pct = percentOf(t);
  // A scale, not a width: the bar then moves without a layout of the row.
  const scale = `scaleX(${(pct / 100).toFixed(3)})`;
  if (p.scale !== scale) {
    p.scale = scale;
    p.barFill.style.setProperty('transform', scale);
  }
  setAttr(p.bar, 'aria-valuenow', Math.round(pct));
  setAttr(p.bar, 'aria-label', tr('Progress of {title}', { title: t.title }));
  setText(p.pct, `${Math.floor(pct)}%`);
  row.classList.toggle('selected', state.selected === t.uuid);
  setAttr(row, 'aria-label', `${down ? tr('Download') : tr('Upload')} ${t.title}, ${statusLabel(t.status)}, ${Math.floor(pct)}%`);
  // The buttons change only with the status (and their labels with the title).
  const key = `${t.status}|${down}|${t.title}`;
  if (p.actionsKey !== key) {
    p.actionsKey = key;
    const uuid = t.uuid;
    const cur = () => state.transfers.get(uuid);
    const btns = [];
    const s = t.status;
    if (canStart(s)) btns.push(iconButton('play', tr('Start {title}', { title: t.title }), () => startTransfer(cur())));
    if (canStop(s)) btns.push(iconButton('stop', tr('Stop {title}', { title: t.title }), () => stopTransfer(cur())));
    if (canResume(s)) btns.push(iconButton('resume', tr('Resume {title}', { title: t.title }), () => resumeTransfer(cur())));
    if (down && s === 'completed') btns.push(iconButton('open', tr('Open {title}', { title: t.title }), () => openTransfer(cur())));
    btns.push(iconButton('folder', tr('Show {title} in folder', { title: t.title }), () => revealTransfer(cur())));
    btns.push(iconButton('more', tr('More actions for {title}', { title: t.title }), (e) => {
      const r = e.currentTarget.getBoundingClientRect();
      showMenu(cur(), r.left, r.bottom, e.currentTarget);
    }, { 'aria-haspopup': 'menu' }));
    p.actions.replaceChildren(...btns);
  }
}

// ---------------------------------------------------------------- the view

let view = null;
let listShown = false;

export function mount(root) {
  const list = h('div', { class: 'tlist', role: 'list', 'aria-label': tr('Transfers'), tabindex: '0' });
  const spacer = h('div', { class: 'tlist-spacer' });
  list.append(spacer);
  const emptyText = h('p', null);
  const emptyNote = h('div', { class: 'empty-note' }, icon('transfers'), emptyText);
  const count = h('span', { class: 'muted count' }); // text-ok
  const toolbar = h('div', { class: 'toolbar' },
    h('h1', null, tr('Transfers')), count, h('span', { class: 'spacer' }),
    button('', () => newTransfer('send'), { class: 'primary', 'aria-label': tr('New upload') }),
    button('', () => newTransfer('receive'), { 'aria-label': tr('New download') }));
  toolbar.children[3].append(icon('upload'), ` ${tr('Upload')}`);
  toolbar.children[4].append(icon('download'), ` ${tr('Download')}`);
  const monitorHost = h('aside', { class: 'monitor', 'aria-label': tr('Transfer monitor'), hidden: true });
  const listPane = h('div', { class: 'list-pane' }, list, emptyNote);
  const body = h('div', { class: 'split' }, listPane, monitorHost);
  root.append(h('section', { class: 'view view-transfers' }, toolbar, body));

  const rendered = new Map(); // uuid -> row element
  let scheduled = false;
  let focusIndex = 0;

  function render() {
    scheduled = false;
    const n = state.order.length;
    spacer.style.setProperty('height', `${n * ROW_HEIGHT}px`);
    emptyNote.hidden = n > 0;
    list.hidden = n === 0;
    // Until the first list arrives the list is loading, not empty.
    const loading = !state.transfersLoaded && !state.transfersError;
    emptyNote.classList.toggle('loading', loading);
    listPane.setAttribute('aria-busy', loading ? 'true' : 'false');
    const note = loading ? tr('Loading the transfers…')
      : !state.transfersLoaded ? tr('Could not load the transfers: {error}', { error: state.transfersError })
        : tr('No transfers yet. Add an account, then upload files or drop them here.');
    if (emptyText.textContent !== note) emptyText.textContent = note;
    count.textContent = n ? (n === 1 ? tr('1 transfer') : tr('{count} transfers', { count: n })) : '';
    const top = list.scrollTop;
    const height = list.clientHeight || 600;
    const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(n - 1, Math.ceil((top + height) / ROW_HEIGHT) + OVERSCAN);
    const wanted = new Set();
    for (let i = first; i <= last; i++) wanted.add(state.order[i]);
    const spare = [];
    for (const [uuid, row] of rendered) {
      if (!wanted.has(uuid)) {
        rendered.delete(uuid);
        if (row.contains(document.activeElement)) list.focus();
        spare.push(row);
      }
    }
    for (let i = first; i <= last; i++) {
      const uuid = state.order[i];
      let row = rendered.get(uuid);
      if (!row) {
        row = spare.pop() || buildRow();
        if (!row.parentNode) list.append(row);
        rendered.set(uuid, row);
        patchRow(row, state.transfers.get(uuid));
      }
      if (row._top !== i) {
        row._top = i;
        row.style.setProperty('transform', `translateY(${i * ROW_HEIGHT}px)`);
      }
      row.dataset.index = String(i);
      row.tabIndex = i === focusIndex ? 0 : -1;
    }
    for (const row of spare) row.remove();
    if (n && !listShown) {
      listShown = true;
      performance.mark('transfers-list-shown');
    }
  }

  function schedule() {
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(render);
  }

  function onTransfer(uuid) {
    const row = rendered.get(uuid);
    if (row) patchRow(row, state.transfers.get(uuid));
  }

  let shownInMonitor = null;
  function onSelected(uuid) {
    for (const [u, row] of rendered) row.classList.toggle('selected', u === uuid);
    monitorHost.hidden = !uuid;
    monitor.show(monitorHost, uuid);
    // Another transfer starts at its top (its title and buttons), not where the last one was scrolled to.
    if (uuid !== shownInMonitor) monitorHost.scrollTop = 0;
    shownInMonitor = uuid;
  }

  function focusRow(i) {
    const n = state.order.length;
    if (!n) return;
    focusIndex = Math.max(0, Math.min(n - 1, i));
    const top = focusIndex * ROW_HEIGHT;
    if (top < list.scrollTop) list.scrollTop = top;
    else if (top + ROW_HEIGHT > list.scrollTop + list.clientHeight) list.scrollTop = top + ROW_HEIGHT - list.clientHeight;
    render();
    const row = rendered.get(state.order[focusIndex]);
    if (row) row.focus();
  }

  list.addEventListener('scroll', schedule, { passive: true });
  list.addEventListener('click', (e) => {
    const row = e.target.closest('.trow');
    if (!row || e.target.closest('button')) return;
    focusIndex = Number(row.dataset.index);
    store.select(row.dataset.uuid);
  });
  list.addEventListener('contextmenu', (e) => {
    const row = e.target.closest('.trow');
    if (!row) return;
    e.preventDefault();
    showMenu(state.transfers.get(row.dataset.uuid), e.clientX, e.clientY, row);
  });
  list.addEventListener('keydown', (e) => {
    const row = e.target.closest && e.target.closest('.trow');
    const onRow = row && e.target === row;
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      focusRow(onRow ? Number(row.dataset.index) + 1 : focusIndex);
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      focusRow(onRow ? Number(row.dataset.index) - 1 : focusIndex);
    } else if (e.key === 'Home') {
      e.preventDefault();
      focusRow(0);
    } else if (e.key === 'End') {
      e.preventDefault();
      focusRow(state.order.length - 1);
    } else if (onRow && (e.key === 'Enter' || e.key === ' ')) {
      e.preventDefault();
      store.select(row.dataset.uuid);
    } else if (onRow && (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey))) {
      e.preventDefault();
      const r = row.getBoundingClientRect();
      showMenu(state.transfers.get(row.dataset.uuid), r.left + 40, r.bottom, row);
    } else if (onRow && e.key === 'Delete') {
      e.preventDefault();
      removeTransfer(state.transfers.get(row.dataset.uuid));
    }
  });
  const resize = new ResizeObserver(schedule);
  resize.observe(list);

  const offs = [
    store.on('transfers', () => {
      // Rows keep their element while their transfer stays; the positions move.
      for (const [uuid, row] of rendered) row._top = store.indexOf(uuid) === row._top ? row._top : -1;
      // The first list is drawn at once, later changes with the next frame.
      if (!listShown) render();
      else schedule();
    }),
    store.on('transfer', onTransfer),
    store.on('selected', onSelected),
  ];
  render();
  onSelected(state.selected);
  view = { focusRow };
  return () => {
    offs.forEach((off) => off());
    resize.disconnect();
    monitor.hide();
    closeMenu();
    view = null;
  };
}

// For keyboard users and tests: the row of a transfer, scrolled into view.
export function reveal(uuid) {
  const i = store.indexOf(uuid);
  if (view && i >= 0) view.focusRow(i);
}

