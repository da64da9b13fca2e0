// The monitor of one transfer: its details, a live graph of the rate over the last minutes, its
// files page by page and, when it has encrypted files, their decryption.
import { invoke, errorText, log } from '../bridge.js';
import * as store from '../store.js';
import { h, icon, iconButton, button, formatBytes, formatRate, formatDuration, percentOf, attempt, formDialog, field,
  checkbox, inlineError, empty, banner, setText, setClass } from '../ui.js';
import { statusLabel, isDownload, isEnded, fileCounts, noteListedFiles, stopTransfer, startTransfer, resumeTransfer, removeTransfer,
  modifyTransfer, revealTransfer, openTransfer } from './transfers.js';
import { t as tr, N_, formatDate } from '../i18n.js';

const { state } = store;
const PAGE = 50;
const FILES_REFRESH_MS = 2000;
// A page asked for with the progress is drawn with the next progress (or after this long without one):
// drawn on its own it would be a frame of its own, and each frame has the window composited anew.
const FILES_HOLD_MS = 1500;
// The rate graph moves with time: drawn at least this often while events come.
const GRAPH_STEP_MS = 1000;
// Without events, the graph scrolls every GRAPH_IDLE_MS.
const GRAPH_IDLE_MS = 2000;
let current = null; // { uuid, host, offs, ... }
// A file's state in the files list; "running" and "failed" read as the transfer's. A file last
// reported running in a transfer that has ended was cut short with it: it shows the transfer's end.
const FILE_STATUS = { finished: N_('Finished'), skipped: N_('Skipped') };
function fileStatus(s, transferStatus) {
  if (FILE_STATUS[s]) return tr(FILE_STATUS[s]);
  return statusLabel(s === 'running' && isEnded(transferStatus) ? transferStatus : s);
}

// "12 of 30 done, 1 failed, 2 already there": the total only once it is known.
function filesText(f) {
  const parts = [f.total ? tr('{done} of {total} done', { done: f.done, total: f.total }) : tr('{done} done', { done: f.done })];
  if (f.failed) parts.push(tr('{count} failed', { count: f.failed }));
  if (f.skipped) parts.push(tr('{count} already there', { count: f.skipped }));
  return parts.join(', ');
}

export function hide() {
  if (!current) return;
  current.offs.forEach((off) => off());
  current = null;
}

export function show(host, uuid) {
  hide();
  empty(host);
  if (!uuid || !state.transfers.has(uuid)) return;
  const t0 = state.transfers.get(uuid);
  const title = h('h2', { id: 'monitor-title' }, t0.title);
  const close = iconButton('close', tr('Close the monitor'), () => store.select(null));
  const statusLine = h('p', { class: 'monitor-status' });
  const actions = h('div', { class: 'monitor-actions' });
  const details = h('dl', { class: 'details' });
  const canvas = h('canvas', { class: 'rate-graph', width: 320, height: 110, role: 'img', 'aria-label': tr('Rate over the last minutes') });
  const rateNow = h('span', { class: 'muted' });
  // Until its first page comes the list says it is loading (after a view switch it takes a moment).
  const files = h('div', { class: 'files', 'aria-busy': 'true' }, h('p', { class: 'muted files-loading' }, tr('Loading the files…')));
  const encrypted = h('div', { class: 'encrypted' });
  host.append(
    h('div', { class: 'monitor-head' }, title, close),
    statusLine, actions,
    h('h3', null, tr('Rate'), ' ', rateNow), canvas,
    h('h3', null, tr('Details')), details,
    h('h3', null, tr('Files')), files,
    encrypted);

  let actionsKey = '';
  let detailsKey = '';
  let detailValues = [];
  let colours = null;
  let graphWidth = 0;
  function refresh() {
    const t = state.transfers.get(uuid);
    if (!t) return;
    drawHeldFiles();
    setText(title, t.title);
    const pct = percentOf(t);
    setText(statusLine, `${statusLabel(t.status)} · ${Math.floor(pct)}%` + (t.status === 'failed' && t.error_desc ? ` — ${t.error_desc}` : ''));
    setClass(statusLine, `monitor-status status-${t.status}`);
    setText(rateNow, t.status === 'running' ? formatRate(t.calculated_rate_kbps) : '');
    const spec = t.transfer_spec || {};
    const rows = [
      [tr('Direction'), isDownload(t) ? tr('Download') : tr('Upload')],
      [tr('Server'), spec.remote_host ? `${spec.remote_user ? spec.remote_user + '@' : ''}${spec.remote_host}` : ''],
      [tr('Local path'), t.explorer_path],
      [tr('Transferred'), tr('{done} of {total}', { done: formatBytes(t.bytes_written), total: formatBytes(t.bytes_expected) })],
      [tr('Files'), t.file_counts ? filesText(fileCounts(t)) : ''],
      // The record keeps the last file it worked on; an ended transfer has none current.
      [tr('Current file'), isEnded(t.status) ? '' : t.current_file],
      [tr('Target rate'), t.target_rate_kbps ? formatRate(t.target_rate_kbps) : ''],
      [tr('Elapsed'), formatDuration(t.elapsed_usec)],
      [tr('Time left'), t.status === 'running' ? formatDuration(t.remaining_usec) : ''],
      [tr('Added'), formatDate(t.add_time)],
      [tr('Ended'), formatDate(t.end_time)],
      [tr('Error'), t.error_desc ? `${t.error_desc}${t.error_code ? ` (${t.error_code})` : ''}` : ''],
      [tr('Identifier'), t.uuid],
    ];
    // Drawn again only when a shown value changed: most events change two or three of them.
    const shown = rows.filter(([, v]) => v);
    const key = shown.map(([k]) => k).join('|');
    if (key !== detailsKey) {
      detailsKey = key;
      detailValues = shown.map(() => h('dd'));
      details.replaceChildren(...shown.flatMap(([k], i) => [h('dt', null, k), detailValues[i]]));
    }
    shown.forEach(([, v], i) => setText(detailValues[i], v));
    // Asked for again with the progress, and drawn with the next: no frame of its own.
    if (t.status === 'running' && filesShown && !filesLoading && Date.now() - filesAt >= FILES_REFRESH_MS) loadFiles(true);
    const statusKey = `${t.status}`;
    if (statusKey !== actionsKey) {
      // The file records change with the status: shown again then.
      if (actionsKey) loadFiles();
      actionsKey = statusKey;
      const s = t.status;
      const cur = () => state.transfers.get(uuid);
      const list = [];
      if (s === 'queued' || s === 'paused' || s === 'orphaned' || s === 'unknown') list.push(button(tr('Start now'), () => startTransfer(cur())));
      if (s === 'running' || s === 'initiating' || s === 'queued' || s === 'willretry') list.push(button(tr('Stop'), () => stopTransfer(cur())));
      if (s === 'failed' || s === 'cancelled') list.push(button(tr('Resume…'), () => resumeTransfer(cur())));
      if (s === 'running' || s === 'queued' || s === 'initiating') list.push(button(tr('Change rate…'), () => modifyTransfer(cur())));
      if (isDownload(t) && s === 'completed') {
        const open = button(tr('Open'), () => openTransfer(cur()));
        list.push(open);
        // Open stays disabled while the downloaded item is missing.
        invoke('exists', { path: t.explorer_path }).then((found) => {
          open.disabled = !found;
          if (!found) open.dataset.tip = tr('The downloaded item no longer exists');
        }).catch((e) => {
          open.dataset.tip = tr('Could not tell whether the downloaded item exists: {error}', { error: errorText(e) });
          banner(open.dataset.tip);
        });
      }
      list.push(button(tr('Show in folder'), () => revealTransfer(cur())));
      list.push(button(tr('Remove…'), () => removeTransfer(cur()), { class: 'danger' }));
      actions.replaceChildren(...list);
    }
    // Read once when found and again when the transfer ends, when every file is on disk.
    const ended = t.status === 'completed' || t.status === 'failed' || t.status === 'cancelled';
    // Listed again when the mark goes (a decryption deleted the envelopes), so no "Decrypt…" is left
    // that names files no longer there.
    if (t.has_encrypted_files && (!encrypted.dataset.loaded || (ended && encrypted.dataset.loaded !== 'final'))) loadEncrypted(ended ? 'final' : 'true');
    else if (!t.has_encrypted_files && encrypted.dataset.loaded && encrypted.dataset.loaded !== 'cleared') loadEncrypted('cleared');
    // The graph holds one point a second: drawn again when a point was added or the transfer's state
    // changed, not for every event (a transfer of many small files sends hundreds a second).
    if (graphKey() !== drawnKey || Date.now() - drawnAt >= GRAPH_STEP_MS) draw();
  }

  let drawnKey = '';
  let drawnAt = 0;
  function graphKey() {
    const t = state.transfers.get(uuid);
    const samples = state.rates.get(uuid) || [];
    return `${t ? t.status : ''}|${samples.length}|${samples.length ? samples[0].t : 0}`;
  }
  function draw() {
    drawnKey = graphKey();
    drawnAt = Date.now();
    if (graphWidth > 0 && canvas.width !== graphWidth) canvas.width = graphWidth;
    const ctx = canvas.getContext('2d');
    const w = canvas.width;
    const hgt = canvas.height;
    ctx.clearRect(0, 0, w, hgt);
    if (!colours) {
      const style = getComputedStyle(host);
      colours = { accent: style.getPropertyValue('--accent').trim() || '#2f6fd6', grid: style.getPropertyValue('--border').trim() || '#ccc' };
    }
    const { accent, grid } = colours;
    ctx.strokeStyle = grid;
    ctx.lineWidth = 1;
    for (let i = 1; i < 4; i++) {
      ctx.beginPath();
      ctx.moveTo(0, Math.round((hgt * i) / 4) + 0.5);
      ctx.lineTo(w, Math.round((hgt * i) / 4) + 0.5);
      ctx.stroke();
    }
    const samples = state.rates.get(uuid) || [];
    if (!samples.length) return;
    const now = Date.now();
    const span = 5 * 60 * 1000;
    // The first point of a run is the average of its first moments, often a spike far above the rest:
    // it would set the scale for minutes. It stays out of the scale and is cut at the top.
    let top = 1;
    for (const s of samples) if (!s.first && s.kbps > top) top = s.kbps;
    const max = top * 1.15;
    ctx.beginPath();
    samples.forEach((s, i) => {
      const x = w - ((now - s.t) / span) * w;
      const y = Math.max(1, hgt - (s.kbps / max) * hgt);
      if (i === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    });
    ctx.strokeStyle = accent;
    ctx.lineWidth = 2;
    ctx.stroke();
    // The area under the line, lightly filled.
    const lastX = w - ((now - samples[samples.length - 1].t) / span) * w;
    const firstX = w - ((now - samples[0].t) / span) * w;
    ctx.lineTo(lastX, hgt);
    ctx.lineTo(firstX, hgt);
    ctx.closePath();
    ctx.globalAlpha = 0.15;
    ctx.fillStyle = accent;
    ctx.fill();
    ctx.globalAlpha = 1;
    canvas.setAttribute('aria-label', tr('Rate over the last minutes, now {rate}', { rate: formatRate(samples[samples.length - 1].kbps) }));
  }

  // ---- files, page by page: only the shown page is asked for, again every few seconds while the
  // transfer runs and the list is on screen (never two requests at a time).
  let offset = 0;
  let filesLoading = false;
  let filesAgain = null; // null, or whether the page asked for meanwhile may wait for the progress
  let filesAt = 0;
  // Asked for again only while the list is on screen: a page of files no one sees costs a request and
  // a drawing of the panel every few seconds.
  let filesShown = false;
  // A page that could not be had: a sentence, with the program's detail below it when there is one.
  // Cleared by the next page that comes.
  const fileError = inlineError();
  function showFileError(err) {
    const detail = err === null || err === undefined ? '' : errorText(err);
    fileError.replaceChildren(h('span', null, tr('Could not load the list of files.')));
    if (detail) fileError.append(h('br'), h('span', { class: 'error-detail' }, detail));
    fileError.hidden = false;
    log('warn', `The files list of ${uuid} could not be loaded: ${detail}`);
  }
  let heldFiles = null; // the answer of a request made with the progress, drawn with the next
  let heldTimer = null;
  function drawHeldFiles() {
    clearTimeout(heldTimer);
    heldTimer = null;
    const r = heldFiles;
    heldFiles = null;
    if (r && current && current.uuid === uuid) showFiles(r);
  }
  // `withProgress`: asked for with a progress update, drawn with the next one.
  async function loadFiles(withProgress = false) {
    if (filesLoading) {
      // Drawn at once if any of the requests meanwhile wanted it so.
      filesAgain = withProgress && filesAgain !== false;
      return;
    }
    // A page asked for now is newer than one held back.
    if (!withProgress) {
      clearTimeout(heldTimer);
      heldFiles = null;
    }
    filesLoading = true;
    filesAt = Date.now();
    let r;
    try {
      r = { ok: true, value: await invoke('get_files_list', { transferId: uuid, pagination: { limit: PAGE, offset } }) };
    } catch (error) {
      r = { ok: false, error };
    } finally {
      filesLoading = false;
    }
    if (!current || current.uuid !== uuid) return;
    if (filesAgain !== null) {
      const later = filesAgain;
      filesAgain = null;
      loadFiles(later);
      return;
    }
    if (withProgress && r.ok) {
      heldFiles = r;
      clearTimeout(heldTimer);
      heldTimer = setTimeout(drawHeldFiles, FILES_HOLD_MS);
      return;
    }
    showFiles(r);
  }
  function showFiles(r) {
    files.removeAttribute('aria-busy');
    if (!r.ok) {
      showFileError(r.error);
      // A first page that failed has no list to stand beside: the error takes the loading text's place.
      if (!fileError.isConnected) files.replaceChildren(fileError);
      return;
    }
    fileError.hidden = true;
    fileError.replaceChildren();
    const page = r.value || {};
    const entries = Array.isArray(page.entries) ? page.entries : [];
    const total = Number(page.total_count) || 0;
    const t = state.transfers.get(uuid);
    const status = t ? t.status : '';
    // The files this page shows done count as done in the details and the row at once: the program's
    // counts of the transfer's files come only now and then (none after a skipped file).
    const listed = { done: 0, skipped: 0, failed: 0 };
    for (const f of entries) {
      if (f.status === 'finished' || f.status === 'skipped') listed.done++;
      if (f.status === 'skipped') listed.skipped++;
      if (f.status === 'failed') listed.failed++;
    }
    const table = h('table', { class: 'file-table' },
      h('thead', null, h('tr', null, h('th', { scope: 'col' }, tr('File')), h('th', { scope: 'col' }, tr('Size')), h('th', { scope: 'col' }, tr('Status')))),
      h('tbody', null, entries.map((f) => h('tr', null,
        h('td', { class: 'file-name', 'data-tip': f.file }, String(f.file || '').split(/[\\/]/).pop()),
        h('td', null, `${formatBytes(f.bytes_written)} / ${formatBytes(f.bytes_expected)}`),
        h('td', null, f.error && f.error.description ? `${fileStatus(f.status, status)}: ${f.error.description}` : fileStatus(f.status, status))))));
    const prev = button(tr('Previous'), () => { offset = Math.max(0, offset - PAGE); loadFiles(); }, { disabled: offset === 0, class: 'page-prev' });
    const next = button(tr('Next'), () => { offset += PAGE; loadFiles(); }, { disabled: offset + PAGE >= total, class: 'page-next' });
    const label = total ? tr('{first}–{last} of {total}', { first: offset + 1, last: Math.min(offset + entries.length, total), total }) : tr('No file records yet.');
    const shown = [h('div', { class: 'pager' }, prev, h('span', { class: 'page-label' }, label), next, button(tr('Refresh'), () => loadFiles())), fileError];
    // Only nodes: replaceChildren writes anything else as its text ("null").
    if (entries.length) shown.push(table);
    files.replaceChildren(...shown);
    if (t && noteListedFiles(uuid, status, listed)) store.emit('transfer', uuid);
  }

  // ---- encrypted files
  // The decryption's progress outlives a new listing of the envelopes.
  const decryptProgress = h('div', { class: 'decrypt-progress', 'aria-live': 'polite' });
  async function loadEncrypted(stage) {
    encrypted.dataset.loaded = stage;
    const err = inlineError();
    encrypted.replaceChildren(h('h3', null, icon('lock'), ' ', tr('Encrypted files')), err);
    const r = await attempt(invoke('load_encrypted_files', { transferId: uuid }), err);
    if (!r.ok) return;
    const list = (r.value && r.value.files) || [];
    const progress = decryptProgress;
    encrypted.append(h('p', null, list.length ? (list.length === 1 ? tr('1 encrypted file.') : tr('{count} encrypted files.', { count: list.length })) : tr('No encrypted files found.')));
    if (list.length) encrypted.append(button(tr('Decrypt…'), () => decrypt(list, progress, err), { class: 'decrypt-open' }));
    encrypted.append(progress);
  }

  async function decrypt(list, progress, err) {
    const pass = h('input', { type: 'password', name: 'passphrase', required: true, autocomplete: 'off' });
    const del = checkbox('delete_after_decryption', false);
    const taskId = await formDialog({
      title: tr('Decrypt files'),
      fields: [field(tr('Passphrase'), pass), field(tr('Delete the encrypted files afterwards'), del)],
      submitLabel: tr('Decrypt'),
      onSubmit: () => invoke('decrypt_files', { options: { files: list, passphrase: pass.value, delete_after_decryption: del.checked, transfer_id: uuid } }),
    });
    if (!taskId) return;
    const id = typeof taskId === 'string' ? taskId : String(taskId);
    store.setBusy(`decrypt:${id}`, tr('Decrypting'));
    const render = () => {
      const d = state.decrypt.get(id);
      if (!d) {
        progress.textContent = tr('Decryption started…');
        return;
      }
      const done = Array.from(d.files.values()).filter((f) => f.progress === 1 || f.progress === 100 || f.error).length;
      const failed = Array.from(d.files.values()).filter((f) => f.error);
      let text = tr('Decrypting: {done} of {total} files', { done, total: d.total_files || list.length });
      if (d.event_type === 'task_complete') {
        const s = d.summary || {};
        text = tr('Decryption finished: {done} decrypted, {failed} failed.', { done: s.successful || 0, failed: s.failed || 0 });
        store.setBusy(`decrypt:${id}`, null);
      }
      progress.replaceChildren(h('p', null, text), ...failed.map((f) => h('p', { class: 'inline-error' }, `${f.path}: ${f.error}`)));
    };
    render();
    current.offs.push(store.on('decrypt', (tid) => { if (tid === id) render(); }));
    err.hidden = true;
  }

  current = {
    uuid,
    offs: [
      store.on('transfer', (u) => { if (u === uuid) refresh(); }),
    ],
  };
  // The graph scrolls with time even when no event comes, and follows the panel's width (the panel
  // widens with the window) without asking for a layout while it draws. While events come it is drawn
  // with them: a drawing of its own between two would be a frame of its own.
  const timer = setInterval(() => {
    if (Date.now() - drawnAt >= GRAPH_IDLE_MS - 100) draw();
  }, GRAPH_IDLE_MS);
  const seenFiles = new IntersectionObserver((entries) => {
    // Shown again, the list is asked for with the next progress when it is due.
    filesShown = entries[entries.length - 1].isIntersecting;
  }, { root: host });
  seenFiles.observe(files);
  const resized = new ResizeObserver((entries) => {
    graphWidth = Math.round(entries[entries.length - 1].contentRect.width);
    colours = null;
    draw();
  });
  resized.observe(canvas);
  current.offs.push(() => {
    resized.disconnect();
    seenFiles.disconnect();
    clearInterval(timer);
    clearTimeout(heldTimer);
  });
  refresh();
  loadFiles();
  title.tabIndex = -1;
}


