// The page's state: filled by the get_* answers at load and kept by the program's events afterwards.
// Views read from here and subscribe to the topics they show; nothing here polls.
import { compareText } from './i18n.js';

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
  sync: new Map(), // session name (uuid) -> its newest sync status
  syncDrafts: new Map(), // account_id -> the folders typed on its sync card, kept while the page lives
  inbox: new Map(), // account_id -> inbox status
  decrypt: new Map(), // task_id -> latest progress
  info: null,
  links: [], // protocol-handler links, newest first
  selected: null, // uuid shown in the monitor
  rates: new Map(), // uuid -> [{t, kbps}] for the rate graph, one point per second at most
  transfersLoaded: false, // the first list has arrived (until then the list shows a loading state)
  transfersError: null, // the text of a failed first load
  busy: new Map(), // badge key -> text of long work in progress
};

// ---------------------------------------------------------------- transfers

const RATE_WINDOW_MS = 5 * 60 * 1000;
// One point per second over the window: the graph never holds more than this many points.
const RATE_STEP_MS = 1000;
export const RATE_POINTS = RATE_WINDOW_MS / RATE_STEP_MS + 1;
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
  for (const uuid of announced.keys()) if (!state.transfers.has(uuid)) announced.delete(uuid);
  const sorted = Array.from(state.transfers.values());
  // Newest first; the sort is stable, so equal times keep the program's order.
  sorted.sort((a, b) => (addTimeKey(a) < addTimeKey(b) ? 1 : addTimeKey(a) > addTimeKey(b) ? -1 : 0));
  state.order = sorted.map((t) => t.uuid);
  orderIndex = null;
  state.transfersLoaded = true;
  state.transfersError = null;
  emit('transfers', null);
}

export function setTransfersError(text) {
  state.transfersError = text;
  emit('transfers', null);
}

// `started`: the transfer has just begun to run. The first rate a run reports is the average of its
// first moments, often far above what follows: that point is marked `first` (and the points before it,
// which have no rate yet), and the graph leaves it out of its scale.
function sampleRate(t, now, started) {
  if (t.status !== 'running') return;
  let samples = state.rates.get(t.uuid);
  if (!samples) {
    samples = [];
    state.rates.set(t.uuid, samples);
  }
  if (started) samples.firstToCome = true;
  const kbps = Number(t.calculated_rate_kbps) || 0;
  const last = samples[samples.length - 1];
  // Within one step the newest rate replaces the point: the count is bounded whatever the event rate.
  if (samples.firstToCome) {
    samples.push({ t: now, kbps, first: true });
    if (kbps > 0) samples.firstToCome = false;
  } else if (last && now - last.t < RATE_STEP_MS && samples.length > 1) {
    last.kbps = kbps;
    last.t = now;
    last.first = false;
  } else {
    samples.push({ t: now, kbps });
  }
  let drop = 0;
  while (drop < samples.length && now - samples[drop].t > RATE_WINDOW_MS) drop++;
  if (samples.length - drop > RATE_POINTS) drop = samples.length - RATE_POINTS;
  if (drop) samples.splice(0, drop);
}

// Events are applied once per frame: a record changed many times between two frames is drawn once,
// from its newest copy. The store itself holds the newest copy at once, so commands see it.
// A change that keeps the status (progress of a running transfer) is drawn at most every
// PROGRESS_STEP_MS: a transfer of many small files changes hundreds of times a second, and each drawing
// has the whole window composited anew, which on a machine without a GPU costs the processor far more
// than the page's own work; no one reads numbers faster anyway. A held-back change waits on a timer,
// not on frames: a frame asked for and left empty still costs a drawing. A new record and a status
// change are drawn with the next frame.
const PROGRESS_STEP_MS = 1000;
const pending = new Map(); // uuid -> newest record not yet announced
const announced = new Map(); // uuid -> { at, status } of the copy drawn last
let added = false;
let flushScheduled = false;
let laterTimer = null;
let laterAt = 0;

function scheduleFlush() {
  if (flushScheduled) return;
  flushScheduled = true;
  requestAnimationFrame(flush);
}

// How long the newest copy of `t` waits before it is drawn (0: with the next frame).
function holdFor(t, now) {
  const last = announced.get(t.uuid);
  if (!last || last.status !== t.status) return 0;
  return Math.max(0, last.at + PROGRESS_STEP_MS - now);
}

function scheduleLater(wait) {
  const at = Date.now() + wait;
  if (laterTimer && laterAt <= at) return;
  clearTimeout(laterTimer);
  laterAt = at;
  laterTimer = setTimeout(() => {
    laterTimer = null;
    scheduleFlush();
  }, wait);
}

function flush() {
  flushScheduled = false;
  const now = Date.now();
  const changed = [];
  let wait = Infinity;
  for (const [uuid, t] of pending) {
    const hold = holdFor(t, now);
    if (hold > 0) {
      wait = Math.min(wait, hold);
      continue;
    }
    const before = announced.get(uuid);
    announced.set(uuid, { at: now, status: t.status });
    sampleRate(t, now, !before || before.status !== 'running');
    changed.push(uuid);
  }
  for (const uuid of changed) pending.delete(uuid);
  if (pending.size) scheduleLater(wait);
  if (added) {
    added = false;
    emit('transfers', null);
  }
  for (const uuid of changed) if (state.transfers.has(uuid)) emit('transfer', uuid);
}

// One changed record: the one row that shows it changes, with the next frame (new records and new
// states) or when its step is over (progress); a new one goes on top.
export function upsertTransfer(t) {
  if (!t || !t.uuid) return;
  if (!state.transfers.has(t.uuid)) {
    state.order.unshift(t.uuid);
    orderIndex = null;
    added = true;
  }
  state.transfers.set(t.uuid, t);
  pending.set(t.uuid, t);
  const hold = added ? 0 : holdFor(t, Date.now());
  if (hold > 0) scheduleLater(hold);
  else scheduleFlush();
}

// A command's answer is the record as it was when the program answered. The program announces every
// change as an event as well, and an event can reach the page first (the two can come in one batch,
// where the answer's await resumes only after the batch). So an answer only adds a transfer the page
// has not heard of; it never replaces, or brings back, what events said.
const gone = new Set();
export function addTransfer(t) {
  if (!t || !t.uuid || state.transfers.has(t.uuid) || gone.has(t.uuid)) return;
  upsertTransfer(t);
}

export function removeTransfer(uuid) {
  gone.add(uuid);
  if (!state.transfers.delete(uuid)) return;
  pending.delete(uuid);
  announced.delete(uuid);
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

// The program lists its accounts in no particular order (another after each start): the page keeps
// them by name in the page's language, whatever the case, then by identifier, so every view shows them
// in one order that a restart keeps.
function ordered(list) {
  const id = (a) => String(a.id || '');
  return list.sort((a, b) => compareText(a.name || '', b.name || '') || (id(a) < id(b) ? -1 : id(a) > id(b) ? 1 : 0));
}

// After a switch of language: the accounts in its order (the views are drawn anew after it).
export function orderAccounts() {
  ordered(state.accounts);
}

export function setAccounts(list) {
  state.accounts = ordered(Array.isArray(list) ? list.filter((a) => a && typeof a === 'object') : []);
  emit('accounts', null);
}

export function upsertAccount(a) {
  if (!a || !a.id) return;
  const i = state.accounts.findIndex((x) => x.id === a.id);
  if (i >= 0) state.accounts[i] = a;
  else state.accounts.push(a);
  ordered(state.accounts);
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
  if (!s || !s.account_id || !s.uuid) return;
  // Re-inserted, so the map's order is the order of the newest announcements.
  state.sync.delete(s.uuid);
  state.sync.set(s.uuid, s);
  emit('sync', s.account_id);
}

// The sessions of one account, the most recently announced last.
export function syncOf(accountId) {
  return Array.from(state.sync.values()).filter((s) => s.account_id === accountId);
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
