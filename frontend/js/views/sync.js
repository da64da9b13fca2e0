// Sync: a card per account, from which a session between a local and a remote folder starts with the
// choices of the account's automation page, and on which the account's sessions are followed live.
import { invoke } from '../bridge.js';
import * as store from '../store.js';
import { accountCards } from './cards.js';
import { statusLabel } from './transfers.js';
import { h, icon, button, attempt, inlineError, field, textInput, select, formatBytes, chooseButton } from '../ui.js';
import { t as tr, formatNumber } from '../i18n.js';
import { isActive, localDirOf, directionOf, operationFor, startSpec, startSession, sessionLabel, sessionDirection, directionLabel,
  DIRECTION_LABELS } from '../sync_sessions.js';

const { state } = store;

// Whether a session is still at work (only such a session can be stopped).
export const isRunning = isActive;

function statusText(s) {
  if (!s) return tr('Not running');
  let text = statusLabel(s.status);
  if (s.current_file && isRunning(s)) {
    text += ` — ${tr('{path} ({done} of {total})', { path: s.current_file.path, done: formatBytes(s.current_file.bytes_written),
      total: formatBytes(s.current_file.bytes_expected) })}`;
  }
  if (s.total_paths !== undefined) text += ` · ${tr('{count} items', { count: formatNumber(s.total_paths) })}`;
  if (s.total_bytes !== undefined) text += ` · ${formatBytes(s.total_bytes)}`;
  return text;
}

function card(a) {
  const status = h('p', { class: 'sync-status', role: 'status', 'aria-live': 'polite' });
  const sessions = h('ul', { class: 'sync-sessions', hidden: true, 'aria-label': tr('Sync sessions of {name}', { name: a.name }) });
  const errorLine = h('p', { class: 'inline-error', hidden: true });
  const err = inlineError();
  err.classList.add('sync-error');
  // The account's automation page gives the folders, the direction and the other choices; what was
  // typed on the card stays while the page lives, also when another view is shown in between.
  const auto = a.automation_settings || {};
  const firstOp = Array.isArray(auto.file_operations) ? auto.file_operations.find((op) => op && op.path) : null;
  const draft = state.syncDrafts.get(a.id) || {};
  const local = textInput('local_dir', draft.local ?? (firstOp ? localDirOf(auto, firstOp) : auto.files_local_directory || ''),
    { required: true, 'aria-label': tr('Local folder for {name}', { name: a.name }) });
  const remote = textInput('remote_dir', draft.remote ?? (firstOp ? firstOp.path : '/'),
    { required: true, 'aria-label': tr('Remote folder for {name}', { name: a.name }) });
  const direction = select('direction', DIRECTION_LABELS.map(([d, label]) => [d, tr(label)]),
    draft.direction || directionOf(a), { 'aria-label': tr('Direction for {name}', { name: a.name }) });
  // "Enter both folders." goes once both are there.
  let bothAsked = false;
  const keep = () => {
    state.syncDrafts.set(a.id, { local: local.value, remote: remote.value, direction: direction.value });
    if (bothAsked && local.value.trim() && remote.value.trim()) {
      bothAsked = false;
      err.hidden = true;
    }
  };
  for (const el of [local, remote]) el.addEventListener('input', keep);
  direction.addEventListener('change', keep);
  const choose = chooseButton('folder', local, err, keep);
  const localField = field(tr('Local folder'), local);
  localField.append(choose);
  const start = button(tr('Start sync'), async () => {
    err.hidden = true;
    bothAsked = false;
    const localDir = local.value.trim();
    const remoteDir = remote.value.trim();
    if (!localDir || !remoteDir) {
      err.textContent = tr('Enter both folders.');
      err.hidden = false;
      bothAsked = true;
      return;
    }
    const op = operationFor(a, localDir, remoteDir);
    const spec = startSpec(a, { opId: op ? op.id : '', localDir, remoteDir, direction: direction.value });
    const run = startSession(spec);
    if (run) await attempt(run, err, tr('Could not start the sync'));
  }, { class: 'primary sync-start' });
  const stop = button(tr('Stop sync'), () => attempt(invoke('stop_sync_session', { accountId: a.id }), err, tr('Could not stop the sync')),
    { class: 'sync-stop' });
  const el = h('li', { class: 'card', dataset: { id: a.id } },
    h('div', { class: 'account-head' }, icon('sync'), h('h2', null, a.name)),
    status, sessions, errorLine,
    h('div', { class: 'sync-form' }, localField, field(tr('Remote folder'), remote), field(tr('Direction'), direction)),
    h('div', { class: 'button-row' }, start, stop), err);
  el.update = () => {
    const all = store.syncOf(a.id);
    const s = all[all.length - 1];
    // Each line says the direction of its session where the page started it (a session started before
    // the page loaded is known by its name only).
    const shownDirection = s && sessionDirection(s.uuid);
    status.textContent = shownDirection ? `${directionLabel(shownDirection)}: ${statusText(s)}` : statusText(s);
    // With several sessions each has its line, named by its folders and direction where the page knows them.
    sessions.replaceChildren(...(all.length > 1 ? all.map((x) => h('li', { class: 'sync-session', dataset: { name: x.uuid } },
      `${sessionLabel(x.uuid)}: ${statusText(x)}`)) : []));
    sessions.hidden = all.length <= 1;
    const desc = s && (s.error_description || s.error_code);
    errorLine.textContent = desc ? tr('Error: {error}', { error: `${s.error_description || ''}${s.error_code ? ` (${s.error_code})` : ''}` }) : '';
    errorLine.hidden = !desc;
    // Only a session at work can be stopped: not one that ended, was cancelled, paused or orphaned.
    stop.disabled = !all.some(isRunning);
  };
  el.update();
  return el;
}

export function mount(root) {
  const list = h('ul', { class: 'account-list', 'aria-label': tr('Sync per account') });
  root.append(h('section', { class: 'view view-sync' }, h('div', { class: 'toolbar' }, h('h1', null, tr('Sync'))), h('div', { class: 'scroll' }, list)));
  return accountCards(list, { topic: 'sync', card, iconName: 'sync', emptyText: tr('Add an account to keep a folder in sync with it.') });
}
