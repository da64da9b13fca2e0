// Sync: one session per account, started with a local and a remote folder and followed live.
import { invoke } from '../bridge.js';
import * as store from '../store.js';
import { accountCards } from './cards.js';
import { statusLabel } from './transfers.js';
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
  if (!s) return tr('Not running');
  let text = statusLabel(s.status);
  if (s.current_file && isRunning(s)) {
    text += ` — ${tr('{path} ({done} of {total})', { path: s.current_file.path, done: formatBytes(s.current_file.bytes_written),
      total: formatBytes(s.current_file.bytes_expected) })}`;
  }
  if (s.total_paths !== undefined) text += ` · ${tr('{count} items', { count: s.total_paths })}`;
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
  const local = textInput('local_dir', auto.files_local_directory || '', { required: true, 'aria-label': tr('Local folder for {name}', { name: a.name }) });
  const remote = textInput('remote_dir', firstRemote || '/', { required: true, 'aria-label': tr('Remote folder for {name}', { name: a.name }) });
  const direction = select('direction', [['bidi', tr('Both ways')], ['push', tr('Upload changes')], ['pull', tr('Download changes')]],
    ({ UP: 'push', DOWN: 'pull', BOTH: 'bidi' })[auto.direction] || 'bidi',
    { 'aria-label': tr('Direction for {name}', { name: a.name }) });
  const choose = chooseButton('folder', local, err);
  const localField = field(tr('Local folder'), local);
  localField.append(choose);
  const start = button(tr('Start sync'), async () => {
    err.hidden = true;
    if (!local.value.trim() || !remote.value.trim()) {
      err.textContent = tr('Enter both folders.');
      err.hidden = false;
      return;
    }
    const spec = { account_id: a.id, direction: direction.value, local_dir: local.value.trim(), remote_dir: remote.value.trim(),
      remote_user: a.username || '', remote_host: hostOf(a.url) };
    if (a.password) spec.remote_password = a.password;
    if (a.token) spec.token = a.token;
    await attempt(invoke('start_sync_session', { startSyncSpec: spec }), err, tr('Could not start the sync'));
  }, { class: 'primary sync-start' });
  const stop = button(tr('Stop sync'), () => attempt(invoke('stop_sync_session', { accountId: a.id }), err, tr('Could not stop the sync')),
    { class: 'sync-stop' });
  const el = h('li', { class: 'card', dataset: { id: a.id } },
    h('div', { class: 'account-head' }, icon('sync'), h('h2', null, a.name)),
    status, errorLine,
    h('div', { class: 'sync-form' }, localField, field(tr('Remote folder'), remote), field(tr('Direction'), direction)),
    h('div', { class: 'button-row' }, start, stop), err);
  el.update = () => {
    const s = state.sync.get(a.id);
    status.textContent = statusText(s);
    const desc = s && (s.error_description || s.error_code);
    errorLine.textContent = desc ? tr('Error: {error}', { error: `${s.error_description || ''}${s.error_code ? ` (${s.error_code})` : ''}` }) : '';
    errorLine.hidden = !desc;
    // Only a session at work can be stopped.
    stop.disabled = !isRunning(s);
  };
  el.update();
  return el;
}

export function mount(root) {
  const list = h('ul', { class: 'account-list', 'aria-label': tr('Sync per account') });
  root.append(h('section', { class: 'view view-sync' }, h('div', { class: 'toolbar' }, h('h1', null, tr('Sync'))), h('div', { class: 'scroll' }, list)));
  return accountCards(list, { topic: 'sync', card, iconName: 'sync', emptyText: tr('Add an account to keep a folder in sync with it.') });
}
