// The sync sessions an account's automation page asks for: one per remote folder it lists, with the
// page's direction, mode, deletions and mount signatures. The automatic start and the sync view's
// Start build their requests here, so both send the same choices under the same session names.
import { invoke, errorText } from './bridge.js';
import * as store from './store.js';
import { banner } from './ui.js';
import { t as tr } from './i18n.js';

// The statuses of a session still at work: a session with one of them can be stopped, and a start of
// its name would be skipped by the program.
const ACTIVE = new Set(['initiating', 'queued', 'running']);
export function isActive(s) {
  return Boolean(s && ACTIVE.has(String(s.status).toLowerCase()));
}

export const DIRECTION_OF = { UP: 'push', DOWN: 'pull', BOTH: 'bidi' };

function hostOf(url) {
  return String(url || '').replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').replace(/[/?#].*$/, '').replace(/^[^@]*@/, '').replace(/:\d+$/, '');
}

export function isAbsolutePath(p) {
  return typeof p === 'string' && p.startsWith('/');
}

function joinPath(dir, rel) {
  const tail = String(rel || '').replace(/^\/+|\/+$/g, '');
  if (!tail) return dir;
  return `${dir.replace(/\/+$/, '') || ''}/${tail}`;
}

// The local folder of one remote folder: the page's local folder itself when it lists one remote
// folder; with several, each in a subfolder that mirrors its remote path.
export function localDirOf(auto, op) {
  const dir = auto && typeof auto.files_local_directory === 'string' ? auto.files_local_directory : '';
  const ops = auto && Array.isArray(auto.file_operations) ? auto.file_operations : [];
  if (!dir || ops.length <= 1) return dir;
  return joinPath(dir, op && op.path);
}

// FNV-1a, 32 bits, as 8 hexadecimal digits.
function digest(text) {
  let h = 0x811c9dc5;
  for (const ch of text) {
    h ^= ch.codePointAt(0);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(16).padStart(8, '0');
}

// A session's name is stable for one account, folder pair and direction, so a second start finds the
// running session; a changed pair or direction is another session, with a snapshot of its own (the
// old snapshot would take files it never saw for deleted ones).
export function sessionName(accountId, opId, localDir, remoteDir, direction) {
  return `sync-${digest([accountId, opId || '', localDir, remoteDir, direction].join('\n'))}`;
}

// The start request of one session of `account` between `localDir` and `remoteDir`.
export function startSpec(account, { opId, localDir, remoteDir, direction }) {
  const auto = account.automation_settings || {};
  const deletions = auto.remove_deleted_items_from_target === true;
  const spec = {
    name: sessionName(account.id, opId, localDir, remoteDir, direction),
    account_id: account.id,
    direction,
    local_dir: localDir,
    remote_dir: remoteDir,
    remote_user: account.username || '',
    remote_host: hostOf(account.url),
    mode: auto.continuous_mode === true ? 'continuous' : 'one_time',
    // What was deleted at the source goes from the target too only when the page says so.
    ignore_delete: !deletions,
  };
  if (deletions) {
    for (const key of ['local_mount_signature', 'remote_mount_signature']) {
      if (typeof auto[key] === 'string' && auto[key].trim()) spec[key] = auto[key].trim();
    }
  }
  if (account.password) spec.remote_password = account.password;
  if (account.token) spec.token = account.token;
  return spec;
}

// The direction the page keeps, as the sync commands name it.
export function directionOf(account) {
  const auto = account.automation_settings || {};
  return DIRECTION_OF[auto.direction] || 'bidi';
}

// The file automation entry a typed pair belongs to, when it is one of the page's.
export function operationFor(account, localDir, remoteDir) {
  const auto = account.automation_settings || {};
  const ops = Array.isArray(auto.file_operations) ? auto.file_operations : [];
  return ops.find((op) => op && op.path === remoteDir && localDirOf(auto, op) === localDir) || null;
}

// Every session the account's automation page lists.
export function automationSpecs(account) {
  const auto = account.automation_settings || {};
  const ops = Array.isArray(auto.file_operations) ? auto.file_operations : [];
  if (!isAbsolutePath(auto.files_local_directory)) return [];
  const direction = directionOf(account);
  return ops.filter((op) => op && typeof op.path === 'string' && op.path)
    .map((op) => startSpec(account, { opId: op.id, localDir: localDirOf(auto, op), remoteDir: op.path, direction }));
}

const starting = new Set(); // names whose start this page is waiting for
const folders = new Map(); // name -> "remote · local" of the sessions this page started

// How the page names a session to a person: its folders, when the page knows them.
export function sessionLabel(name) {
  return folders.get(name) || name;
}

// Starts one session unless the page knows it at work; answers the command's promise (or null).
export function startSession(spec) {
  const known = store.state.sync.get(spec.name);
  if (isActive(known) || starting.has(spec.name)) return null;
  starting.add(spec.name);
  folders.set(spec.name, `${spec.remote_dir} · ${spec.local_dir}`);
  return invoke('start_sync_session', { startSyncSpec: spec }).finally(() => starting.delete(spec.name));
}

// The sessions of every account whose page says to start them by itself (or of `only`).
export async function autoStart(accounts, only) {
  const list = (Array.isArray(accounts) ? accounts : []).filter((a) => !only || a.id === only);
  const runs = [];
  for (const a of list) {
    const auto = a.automation_settings;
    if (!auto || auto.files_auto_start !== true) continue;
    for (const spec of automationSpecs(a)) {
      const p = startSession(spec);
      if (!p) continue;
      runs.push(p.catch((e) => banner(tr('Could not start the sync of “{name}”: {error}', { name: a.name, error: errorText(e) }))));
    }
  }
  await Promise.all(runs);
}
