// Sync: one session per account, started with a local and a remote folder and followed live.
import { invoke } from '../bridge.js';
import * as store from '../store.js';
import { accountCards } from './cards.js';
import { h, icon, button, attempt, inlineError, field, textInput, select, formatBytes, chooseButton } from '../ui.js';
import { t as tr } from '../i18n.js';

const { state } = store;

function hostOf(url) {
  return String(url || '').replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').replace(/[/?#].*$/, '').replace(/^[^@]*@/, '').replace(/:\d+$/, '');
}

// Whether a session's status is one of a session still at work.
export function isRunning(s) {
  return Boolean(s && s.status) && !/stopped|idle|finished|completed|failed|error/i.test(s.status);
}

function statusText(s) {
  if (!s) return 'Not running';
  let text = String(s.status || '').replace(/_/g, ' ');
  text = text.charAt(0).toUpperCase() + text.slice(1);
  if (s.current_file && isRunning(s)) text += ` — ${s.current_file.path} (${formatBytes(s.current_file.bytes_written)} of ${formatBytes(s.current_file.bytes_expected)})`;
  if (s.total_paths !== undefined) text += ` · ${s.total_paths} items`;
  if (s.total_bytes !== undefined) text += ` · ${formatBytes(s.total_bytes)}`;
  return text;
}

function card(a) {
  const status = h('p', { class: 'sync-status', role: 'status', 'aria-live': 'polite' });
  const errorLine = h('p', { class: 'inline-error', hidden: true });
  const err = inlineError();
  err.classList.add('sync-error');
  // The account's automation page gives the folders and the direction it keeps in sync.
  const auto = a.automation_settings || {};
  const firstRemote = Array.isArray(auto.file_operations) && auto.file_operations[0] ? auto.file_operations[0].path : '';
  const local = textInput('local_dir', auto.files_local_directory || '', { required: true, 'aria-label': `Local folder for ${a.name}` });
  const remote = textInput('remote_dir', firstRemote || '/', { required: true, 'aria-label': `Remote folder for ${a.name}` });
  const direction = select('direction', [['bidi', 'Both ways'], ['push', 'Upload changes'], ['pull', 'Download changes']],
    ({ UP: 'push', DOWN: 'pull', BOTH: 'bidi' })[auto.direction] || 'bidi',
    { 'aria-label': `Direction for ${a.name}` });
  const choose = chooseButton('folder', local, err);
  const localField = field('Local folder', local);
  localField.append(choose);
  const start = button('Start sync', async () => {
    err.hidden = true;
    if (!local.value.trim() || !remote.value.trim()) {
      err.textContent = 'Enter both folders.';
      err.hidden = false;
      return;
    }
    const spec = { account_id: a.id, direction: direction.value, local_dir: local.value.trim(), remote_dir: remote.value.trim(),
      remote_user: a.username || '', remote_host: hostOf(a.url) };
    if (a.password) spec.remote_password = a.password;
    if (a.token) spec.token = a.token;
    await attempt(invoke('start_sync_session', { startSyncSpec: spec }), err, 'Could not start the sync');
  }, { class: 'primary sync-start' });
  const stop = button('Stop sync', () => attempt(invoke('stop_sync_session', { accountId: a.id }), err, 'Could not stop the sync'),
    { class: 'sync-stop' });
  const el = h('li', { class: 'card', dataset: { id: a.id } },
    h('div', { class: 'account-head' }, icon('sync'), h('h2', null, a.name)),
    status, errorLine,
    h('div', { class: 'sync-form' }, localField, field('Remote folder', remote), field('Direction', direction)),
    h('div', { class: 'button-row' }, start, stop), err);
  el.update = () => {
    const s = state.sync.get(a.id);
    status.textContent = statusText(s);
    const desc = s && (s.error_description || s.error_code);
    errorLine.textContent = desc ? `Error: ${s.error_description || ''}${s.error_code ? ` (${s.error_code})` : ''}` : '';
    errorLine.hidden = !desc;
  };
  el.update();
  return el;
}

export function mount(root) {
  const list = h('ul', { class: 'account-list', 'aria-label': 'Sync per account' });
  root.append(h('section', { class: 'view view-sync' }, h('div', { class: 'toolbar' }, h('h1', null, tr('Sync'))), h('div', { class: 'scroll' }, list)));
  return accountCards(list, { topic: 'sync', card, iconName: 'sync', emptyText: 'Add an account to keep a folder in sync with it.' });
}
