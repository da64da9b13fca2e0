// The page's state: filled by the get_* answers at load and kept by the program's events afterwards.
// Views read from here and subscribe to the topics they show; nothing here polls.

const subscribers = new Map();

export function on(topic, fn) {
  if (!subscribers.has(topic)) subscribers.set(topic, new Set());
  subscribers.get(topic).add(fn);
  return () => subscribers.get(topic).delete(fn);
}

export function emit(topic, detail) {
  const set = subscribers.get(topic);
  if (!set) return;
  for (const fn of Array.from(set)) {
    try {
      fn(detail);
    } catch (e) {
      reportError(e);
    }
  }
}

let errorSink = (e) => console.error(e);
export function setErrorSink(fn) {
  errorSink = fn;
}
export function reportError(e) {
  errorSink(e);
}

export const state = {
  route: '/',
  transfers: new Map(), // uuid -> record
  order: [], // uuids, newest first
  accounts: [],
  settings: null,
  issues: [],
  updater: null,
  updateCheckError: null, // the text of the load-time update check's failure
  sync: new Map(), // account_id -> sync status
  inbox: new Map(), // account_id -> inbox status
  decrypt: new Map(), // task_id -> latest progress
  info: null,
  links: [], // protocol-handler links, newest first
  selected: null, // uuid shown in the monitor
  rates: new Map(), // uuid -> [{t, kbps}] for the rate graph
  busy: new Map(), // badge key -> text of long work in progress
};

// ---------------------------------------------------------------- transfers

const RATE_WINDOW_MS = 5 * 60 * 1000;
let orderIndex = null;

function addTimeKey(t) {
  return typeof t.add_time === 'string' ? t.add_time : '';
}

export function indexOf(uuid) {
  if (!orderIndex) {
    orderIndex = new Map();
    state.order.forEach((u, i) => orderIndex.set(u, i));
  }
  const i = orderIndex.get(uuid);
  return i === undefined ? -1 : i;
}

export function setTransfers(list) {
  state.transfers.clear();
  for (const t of list) if (t && t.uuid) state.transfers.set(t.uuid, t);
  const sorted = Array.from(state.transfers.values());
  // Newest first; the sort is stable, so equal times keep the program's order.
  sorted.sort((a, b) => (addTimeKey(a) < addTimeKey(b) ? 1 : addTimeKey(a) > addTimeKey(b) ? -1 : 0));
  state.order = sorted.map((t) => t.uuid);
  orderIndex = null;
  emit('transfers', null);
}

function sampleRate(t) {
  if (t.status !== 'running') return;
  let samples = state.rates.get(t.uuid);
  if (!samples) {
    samples = [];
    state.rates.set(t.uuid, samples);
  }
  const now = Date.now();
  samples.push({ t: now, kbps: Number(t.calculated_rate_kbps) || 0 });
  while (samples.length && now - samples[0].t > RATE_WINDOW_MS) samples.shift();
}

// One changed record: the one row that shows it changes; a new one goes on top.
export function upsertTransfer(t) {
  if (!t || !t.uuid) return;
  const added = !state.transfers.has(t.uuid);
  state.transfers.set(t.uuid, t);
  sampleRate(t);
  if (added) {
    state.order.unshift(t.uuid);
    orderIndex = null;
    emit('transfers', null);
  } else {
    emit('transfer', t.uuid);
  }
}

export function removeTransfer(uuid) {
  if (!state.transfers.delete(uuid)) return;
  const i = indexOf(uuid);
  if (i >= 0) state.order.splice(i, 1);
  orderIndex = null;
  state.rates.delete(uuid);
  if (state.selected === uuid) state.selected = null;
  emit('transfers', null);
  emit('selected', state.selected);
}

export function select(uuid) {
  state.selected = uuid;
  emit('selected', uuid);
}

// ---------------------------------------------------------------- other records

export function setAccounts(list) {
  state.accounts = Array.isArray(list) ? list : [];
  emit('accounts', null);
}

export function upsertAccount(a) {
  if (!a || !a.id) return;
  const i = state.accounts.findIndex((x) => x.id === a.id);
  if (i >= 0) state.accounts[i] = a;
  else state.accounts.push(a);
  emit('accounts', null);
}

export function setSettings(s) {
  if (!s || typeof s !== 'object') return;
  state.settings = s;
  emit('settings', s);
}

export function setIssues(list) {
  state.issues = Array.isArray(list) ? list : [];
  emit('issues', state.issues);
}

export function setUpdater(u) {
  state.updater = u;
  emit('updater', u);
}

export function setSync(s) {
  if (!s || !s.account_id) return;
  state.sync.set(s.account_id, s);
  emit('sync', s.account_id);
}

export function setInbox(s) {
  if (!s || !s.account_id) return;
  state.inbox.set(s.account_id, s);
  emit('inbox', s.account_id);
}

export function setDecrypt(info) {
  if (!info || !info.task_id) return;
  const prev = state.decrypt.get(info.task_id) || { task_id: info.task_id, files: new Map() };
  prev.event_type = info.event_type;
  if (info.total_files !== undefined) prev.total_files = info.total_files;
  if (info.file && info.file.path) prev.files.set(info.file.path, info.file);
  if (info.summary) prev.summary = info.summary;
  state.decrypt.set(info.task_id, prev);
  emit('decrypt', info.task_id);
}

export function setRoute(route) {
  state.route = route;
  emit('route', route);
}

export function addLink(url) {
  state.links.unshift({ url: String(url), at: new Date() });
  emit('links', null);
}

export function setBusy(key, text) {
  if (text) state.busy.set(key, text);
  else state.busy.delete(key);
  emit('busy', key);
}
