// The sync sessions an account's automation page asks for: one per remote folder it lists, with the
// page's direction, mode, deletions and mount signatures. The automatic start and the sync view's
// Start build their requests here, so both send the same choices under the same session names. A
// saved change that alters what the account's sessions do stops them and starts the saved ones.
import { invoke, errorText } from './bridge.js';
import * as store from './store.js';
import { banner, dropBanners } from './ui.js';
import { t as tr, N_ } from './i18n.js';

// The statuses of a session still at work: a session with one of them can be stopped, and a start of
// its name would be skipped by the program.
const ACTIVE = new Set(['initiating', 'queued', 'running']);
export function isActive(s) {
  return Boolean(s && ACTIVE.has(String(s.status).toLowerCase()));
}

export const DIRECTION_OF = { UP: 'push', DOWN: 'pull', BOTH: 'bidi' };
// The sync directions as the sync view names them.
export const DIRECTION_LABELS = [['bidi', N_('Both ways')], ['push', N_('Upload changes')], ['pull', N_('Download changes')]];
export function directionLabel(direction) {
  const found = DIRECTION_LABELS.find(([d]) => d === direction);
  return found ? tr(found[1]) : String(direction || '');
}

// A banner about an account's sync: it goes when the account goes, and one about an account that is
// gone already is not shown (a save's stops and starts may end after the account was removed).
function accountBanner(account, text, kind = 'error', key = null) {
  if (!store.state.accounts.some((a) => a.id === account.id)) return;
  banner(text, kind, key, account.id);
}
store.on('accounts', () => {
  const ids = new Set(store.state.accounts.map((a) => a.id));
  dropBanners((owner) => !ids.has(owner));
});

function hostOf(url) {
  return String(url || '').replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').replace(/[/?#].*$/, '').replace(/^[^@]*@/, '').replace(/:\d+$/, '');
}

export function isAbsolutePath(p) {
  return typeof p === 'string' && p.startsWith('/');
}

// A path with a ".." component: mirrored below the local folder it would lead out of it.
export function climbsOut(path) {
  return String(path || '').split('/').includes('..');
}

function joinPath(dir, rel) {
  const tail = String(rel || '').replace(/^\/+|\/+$/g, '');
  if (!tail) return dir;
  return `${dir.replace(/\/+$/, '') || ''}/${tail}`;
}

// Whether the page keeps each remote folder in a subfolder that mirrors its path: as the person set it
// (`files_local_subfolders`), else as a page stored without that choice did: with several folders only.
// The choice, not the number of folders, decides, so adding or removing one moves no other folder.
export function inSubfolders(auto) {
  const ops = auto && Array.isArray(auto.file_operations) ? auto.file_operations : [];
  // Several folders in the local folder itself would overlap: each has its subfolder however stored.
  return Boolean(auto && auto.files_local_subfolders === true) || ops.length > 1;
}

// The local folder of one remote folder: a subfolder of the page's local folder that mirrors its
// remote path, or the local folder itself when the page keeps its one remote folder there. A remote
// path that climbs out ("..") has no subfolder: it would lie outside the chosen folder.
export function localDirOf(auto, op) {
  const dir = auto && typeof auto.files_local_directory === 'string' ? auto.files_local_directory : '';
  if (!dir || !inSubfolders(auto)) return dir;
  if (climbsOut(op && op.path)) return '';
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
  // The account's SSH port and key file, as its connection test uses them.
  if (Number.isInteger(account.ssh_port)) spec.tcp_port = account.ssh_port;
  if (typeof account.private_key_file === 'string' && account.private_key_file) spec.remote_private_key = account.private_key_file;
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

// Every session the account's automation page lists, and why a listed folder starts none: a local
// folder that is missing or not a full path starts nothing, a remote folder that climbs out of the
// local one ("..") is left out.
export function automationPlan(account) {
  const auto = account.automation_settings || {};
  const ops = (Array.isArray(auto.file_operations) ? auto.file_operations : []).filter((op) => op && typeof op.path === 'string' && op.path);
  const plan = { specs: [], problems: [] };
  if (!ops.length) return plan;
  const dir = auto.files_local_directory;
  if (typeof dir !== 'string' || !dir.trim()) {
    plan.problems.push(tr('The sync of “{name}” did not start: its automation page has no local folder.', { name: account.name }));
    return plan;
  }
  if (!isAbsolutePath(dir)) {
    plan.problems.push(tr('The sync of “{name}” did not start: its local folder “{folder}” is not a full path that starts with /.',
      { name: account.name, folder: dir }));
    return plan;
  }
  const direction = directionOf(account);
  for (const op of ops) {
    const localDir = localDirOf(auto, op);
    if (!localDir || climbsOut(op.path)) {
      plan.problems.push(tr('The sync of “{name}” leaves out the remote folder “{folder}”: a folder with “..” in its path could lead outside the local folder.',
        { name: account.name, folder: op.path }));
      continue;
    }
    plan.specs.push(startSpec(account, { opId: op.id, localDir, remoteDir: op.path, direction }));
  }
  return plan;
}

// Every session the account's automation page lists.
export function automationSpecs(account) {
  return automationPlan(account).specs;
}

const starting = new Set(); // names whose start this page is waiting for
const started = new Map(); // name -> the specification of the session this page started last under it

// How the page names a session to a person: its folders and direction, when the page started it.
export function sessionLabel(name) {
  const spec = started.get(name);
  return spec ? `${spec.remote_dir} · ${spec.local_dir} · ${directionLabel(spec.direction)}` : name;
}

// The direction of a session this page started ('push', 'pull', 'bidi'), or null.
export function sessionDirection(name) {
  const spec = started.get(name);
  return spec ? spec.direction : null;
}

// Starts one session unless the page knows it at work (`stopped`: the page has just stopped it, and
// what it last heard of it may be older than the stop); answers the command's promise (or null).
export function startSession(spec, { stopped = false } = {}) {
  const known = store.state.sync.get(spec.name);
  if ((!stopped && isActive(known)) || starting.has(spec.name)) return null;
  starting.add(spec.name);
  started.set(spec.name, { remote_dir: spec.remote_dir, local_dir: spec.local_dir, direction: spec.direction });
  return invoke('start_sync_session', { startSyncSpec: spec }).finally(() => starting.delete(spec.name));
}

function startFailed(account, e) {
  accountBanner(account, tr('Could not start the sync of “{name}”: {error}', { name: account.name, error: errorText(e) }));
}

// The sessions of every account whose page says to start them by itself (or of `only`).
export async function autoStart(accounts, only) {
  const list = (Array.isArray(accounts) ? accounts : []).filter((a) => !only || a.id === only);
  const runs = [];
  for (const a of list) {
    const auto = a.automation_settings;
    if (!auto || auto.files_auto_start !== true) continue;
    const { specs, problems } = automationPlan(a);
    for (const text of problems) accountBanner(a, text);
    for (const spec of specs) {
      const p = startSession(spec);
      if (!p) continue;
      runs.push(p.catch((e) => startFailed(a, e)));
    }
  }
  await Promise.all(runs);
}

// JSON with the members of each object in name order, so equal values give equal texts.
function canonical(v) {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (v && typeof v === 'object') return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  return JSON.stringify(v === undefined ? null : v);
}

// What an account's sessions do: the request of each session its page lists, the choices a session
// started on the sync view takes, and the custom sync parameters the program lays over them. The
// token is left out: the program refreshes it by itself, which changes no choice of the person.
function sessionsKey(account) {
  const strip = (spec) => {
    const { token, ...rest } = spec;
    return rest;
  };
  const auto = account.automation_settings || {};
  const choices = startSpec(account, { opId: '', localDir: '', remoteDir: '', direction: directionOf(account) });
  delete choices.name;
  return canonical([strip(choices), automationSpecs(account).map(strip), auto.files_custom_transfer_args]);
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// The start of a session whose name was just stopped: the daemon may still be ending the old one and
// refuse the name meanwhile (the answer does not say why), so a refused start is tried again for up
// to a minute (a busy machine may take a while to end it), at first quickly, then every two seconds.
async function restartSession(spec) {
  const until = Date.now() + 60000;
  for (let attempt = 1; ; attempt++) {
    const run = startSession(spec, { stopped: true });
    if (!run) return;
    try {
      await run;
      return;
    } catch (e) {
      if (Date.now() >= until) throw e;
    }
    await sleep(Math.min(250 * attempt, 2000));
  }
}

const following = new Map(); // account id -> the handling of its last save, so saves are followed in order

// After the account form saved `before` (undefined for a new account) as `after`: when the change
// alters what any of the account's sessions do, all of them are stopped, the stop is waited for, and
// the sessions the saved page lists start again when it says to start them by itself; the person is
// told. An account whose change alters no session keeps its sessions running.
export function followSave(before, after) {
  if (!after || !after.id) return Promise.resolve();
  const next = (following.get(after.id) || Promise.resolve()).then(() => followOne(before, after));
  following.set(after.id, next);
  return next;
}

async function followOne(before, after) {
  if (!before || sessionsKey(before) === sessionsKey(after)) {
    await autoStart([after]);
    return;
  }
  const atWork = store.syncOf(after.id).some(isActive);
  const names = new Set([...store.syncOf(after.id).map((s) => s.uuid), ...automationSpecs(before).map((s) => s.name)]);
  try {
    await invoke('stop_sync_session', { accountId: after.id });
  } catch (e) {
    accountBanner(after, tr('Could not stop the sync of “{name}”: {error}', { name: after.name, error: errorText(e) }));
    return;
  }
  const auto = after.automation_settings || {};
  let restarted = 0;
  if (auto.files_auto_start === true) {
    const { specs, problems } = automationPlan(after);
    for (const text of problems) accountBanner(after, text);
    await Promise.all(specs.map((spec) => {
      const run = names.has(spec.name) ? restartSession(spec) : startSession(spec, { stopped: true });
      return Promise.resolve(run).then(() => { restarted++; }, (e) => startFailed(after, e));
    }));
  }
  // One banner per account says what the last save did: it takes the place of the one before.
  const said = `sync-saved:${after.id}`;
  if (restarted && atWork) accountBanner(after, tr('The sync of “{name}” was stopped and started again with the saved choices.', { name: after.name }), 'info', said);
  else if (restarted) accountBanner(after, tr('The sync of “{name}” was started with the saved choices.', { name: after.name }), 'info', said);
  else if (atWork) accountBanner(after, tr('The sync of “{name}” was stopped: the saved choices change what it does.', { name: after.name }), 'info', said);
}
