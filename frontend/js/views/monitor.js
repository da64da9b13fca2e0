// The monitor of one transfer: its details, a live graph of the rate over the last minutes, its
// files page by page and, when it has encrypted files, their decryption.
import { invoke, errorText } from '../bridge.js';
import * as store from '../store.js';
import { h, icon, iconButton, button, formatBytes, formatRate, formatDuration, percentOf, attempt, formDialog, field,
  checkbox, inlineError, empty, banner } from '../ui.js';
import { statusLabel, isDownload, stopTransfer, startTransfer, resumeTransfer, removeTransfer, modifyTransfer,
  revealTransfer, openTransfer } from './transfers.js';

const { state } = store;
const PAGE = 50;
let current = null; // { uuid, host, offs, ... }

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
  const close = iconButton('close', 'Close the monitor', () => store.select(null));
  const statusLine = h('p', { class: 'monitor-status' });
  const actions = h('div', { class: 'monitor-actions' });
  const details = h('dl', { class: 'details' });
  const canvas = h('canvas', { class: 'rate-graph', width: 320, height: 110, role: 'img', 'aria-label': 'Rate over the last minutes' });
  const rateNow = h('span', { class: 'muted' });
  const files = h('div', { class: 'files' });
  const encrypted = h('div', { class: 'encrypted' });
  host.append(
    h('div', { class: 'monitor-head' }, title, close),
    statusLine, actions,
    h('h3', null, 'Rate ', rateNow), canvas,
    h('h3', null, 'Details'), details,
    h('h3', null, 'Files'), files,
    encrypted);

  let actionsKey = '';
  function refresh() {
    const t = state.transfers.get(uuid);
    if (!t) return;
    title.textContent = t.title;
    const pct = percentOf(t);
    statusLine.textContent = `${statusLabel(t.status)} · ${Math.floor(pct)}%` + (t.status === 'failed' && t.error_desc ? ` — ${t.error_desc}` : '');
    statusLine.className = `monitor-status status-${t.status}`;
    rateNow.textContent = t.status === 'running' ? formatRate(t.calculated_rate_kbps) : '';
    const spec = t.transfer_spec || {};
    const rows = [
      ['Direction', isDownload(t) ? 'Download' : 'Upload'],
      ['Server', spec.remote_host ? `${spec.remote_user ? spec.remote_user + '@' : ''}${spec.remote_host}` : ''],
      ['Local path', t.explorer_path],
      ['Transferred', `${formatBytes(t.bytes_written)} of ${formatBytes(t.bytes_expected)}`],
      ['Files', t.file_counts ? `${t.file_counts.completed || 0} done, ${t.file_counts.failed || 0} failed, ${t.file_counts.skipped || 0} skipped of ${t.file_counts.attempted || 0}` : ''],
      ['Current file', t.current_file],
      ['Target rate', t.target_rate_kbps ? formatRate(t.target_rate_kbps) : ''],
      ['Elapsed', formatDuration(t.elapsed_usec)],
      ['Time left', t.status === 'running' ? formatDuration(t.remaining_usec) : ''],
      ['Added', t.add_time],
      ['Ended', t.end_time],
      ['Error', t.error_desc ? `${t.error_desc}${t.error_code ? ` (${t.error_code})` : ''}` : ''],
      ['Identifier', t.uuid],
    ];
    details.replaceChildren(...rows.filter(([, v]) => v).flatMap(([k, v]) => [h('dt', null, k), h('dd', null, String(v))]));
    const key = `${t.status}`;
    if (key !== actionsKey) {
      // The file records change with the status: shown again then.
      if (actionsKey) loadFiles();
      actionsKey = key;
      const s = t.status;
      const cur = () => state.transfers.get(uuid);
      const list = [];
      if (s === 'queued' || s === 'paused' || s === 'orphaned' || s === 'unknown') list.push(button('Start now', () => startTransfer(cur())));
      if (s === 'running' || s === 'initiating' || s === 'queued' || s === 'willretry') list.push(button('Stop', () => stopTransfer(cur())));
      if (s === 'failed' || s === 'cancelled') list.push(button('Resume…', () => resumeTransfer(cur())));
      if (s === 'running' || s === 'queued' || s === 'initiating') list.push(button('Change rate…', () => modifyTransfer(cur())));
      if (isDownload(t) && s === 'completed') {
        const open = button('Open', () => openTransfer(cur()));
        list.push(open);
        // Open stays disabled while the downloaded item is missing.
        invoke('exists', { path: t.explorer_path }).then((found) => {
          open.disabled = !found;
          if (!found) open.title = 'The downloaded item no longer exists';
        }).catch((e) => {
          open.title = `Could not tell whether the downloaded item exists: ${errorText(e)}`;
          banner(open.title);
        });
      }
      list.push(button('Show in folder', () => revealTransfer(cur())));
      list.push(button('Remove…', () => removeTransfer(cur()), { class: 'danger' }));
      actions.replaceChildren(...list);
    }
    // Read once when found and again when the transfer ends, when every file is on disk.
    const ended = t.status === 'completed' || t.status === 'failed' || t.status === 'cancelled';
    if (t.has_encrypted_files && (!encrypted.dataset.loaded || (ended && encrypted.dataset.loaded !== 'final'))) loadEncrypted(ended);
    draw();
  }

  function draw() {
    const ctx = canvas.getContext('2d');
    const w = canvas.width;
    const hgt = canvas.height;
    ctx.clearRect(0, 0, w, hgt);
    const style = getComputedStyle(host);
    const accent = style.getPropertyValue('--accent').trim() || '#2f6fd6';
    const grid = style.getPropertyValue('--border').trim() || '#ccc';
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
    const max = Math.max(1, ...samples.map((s) => s.kbps)) * 1.15;
    ctx.beginPath();
    samples.forEach((s, i) => {
      const x = w - ((now - s.t) / span) * w;
      const y = hgt - (s.kbps / max) * hgt;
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
    canvas.setAttribute('aria-label', `Rate over the last minutes, now ${formatRate(samples[samples.length - 1].kbps)}`);
  }

  // ---- files, page by page
  let offset = 0;
  const fileError = inlineError();
  async function loadFiles() {
    const r = await attempt(invoke('get_files_list', { transferId: uuid, pagination: { limit: PAGE, offset } }), fileError);
    if (!r.ok || !current || current.uuid !== uuid) return;
    const page = r.value || {};
    const entries = Array.isArray(page.entries) ? page.entries : [];
    const total = Number(page.total_count) || 0;
    const table = h('table', { class: 'file-table' },
      h('thead', null, h('tr', null, h('th', { scope: 'col' }, 'File'), h('th', { scope: 'col' }, 'Size'), h('th', { scope: 'col' }, 'Status'))),
      h('tbody', null, entries.map((f) => h('tr', null,
        h('td', { class: 'file-name', title: f.file }, String(f.file || '').split(/[\\/]/).pop()),
        h('td', null, `${formatBytes(f.bytes_written)} / ${formatBytes(f.bytes_expected)}`),
        h('td', null, f.error && f.error.description ? `${f.status}: ${f.error.description}` : String(f.status || ''))))));
    const prev = button('Previous', () => { offset = Math.max(0, offset - PAGE); loadFiles(); }, { disabled: offset === 0, class: 'page-prev' });
    const next = button('Next', () => { offset += PAGE; loadFiles(); }, { disabled: offset + PAGE >= total, class: 'page-next' });
    const label = total ? `${offset + 1}–${Math.min(offset + entries.length, total)} of ${total}` : 'No file records yet.';
    files.replaceChildren(h('div', { class: 'pager' }, prev, h('span', { class: 'page-label' }, label), next, button('Refresh', loadFiles)),
      fileError, entries.length ? table : null);
  }

  // ---- encrypted files
  async function loadEncrypted(final) {
    encrypted.dataset.loaded = final ? 'final' : 'true';
    const err = inlineError();
    encrypted.replaceChildren(h('h3', null, icon('lock'), ' Encrypted files'), err);
    const r = await attempt(invoke('load_encrypted_files', { transferId: uuid }), err);
    if (!r.ok) return;
    const list = (r.value && r.value.files) || [];
    const progress = h('div', { class: 'decrypt-progress', 'aria-live': 'polite' });
    encrypted.append(h('p', null, list.length ? `${list.length} encrypted file${list.length === 1 ? '' : 's'}.` : 'No encrypted files found.'));
    if (list.length) encrypted.append(button('Decrypt…', () => decrypt(list, progress, err), { class: 'decrypt-open' }));
    encrypted.append(progress);
  }

  async function decrypt(list, progress, err) {
    const pass = h('input', { type: 'password', name: 'passphrase', required: true, autocomplete: 'off' });
    const del = checkbox('delete_after_decryption', false);
    const taskId = await formDialog({
      title: 'Decrypt files',
      fields: [field('Passphrase', pass), field('Delete the encrypted files afterwards', del)],
      submitLabel: 'Decrypt',
      onSubmit: () => invoke('decrypt_files', { options: { files: list, passphrase: pass.value, delete_after_decryption: del.checked, transfer_id: uuid } }),
    });
    if (!taskId) return;
    const id = typeof taskId === 'string' ? taskId : String(taskId);
    store.setBusy(`decrypt:${id}`, 'Decrypting');
    const render = () => {
      const d = state.decrypt.get(id);
      if (!d) {
        progress.textContent = 'Decryption started…';
        return;
      }
      const done = Array.from(d.files.values()).filter((f) => f.progress === 1 || f.progress === 100 || f.error).length;
      const failed = Array.from(d.files.values()).filter((f) => f.error);
      let text = `Decrypting: ${done} of ${d.total_files || list.length} files`;
      if (d.event_type === 'task_complete') {
        const s = d.summary || {};
        text = `Decryption finished: ${s.successful || 0} decrypted, ${s.failed || 0} failed.`;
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
  // The graph scrolls with time even when no event comes.
  const timer = setInterval(draw, 2000);
  current.offs.push(() => clearInterval(timer));
  refresh();
  loadFiles();
  title.tabIndex = -1;
}


