// The window's page: lists the transfers and shows issues, update status, dropped items and the route
// the program asks for. Talks to the program only through window.orvane (invoke, listen, emit).
'use strict';

const api = window.orvane;
const transfers = new Map();

function text(tag, value, cls) {
  const el = document.createElement(tag);
  el.textContent = value;
  if (cls) el.className = cls;
  return el;
}

function renderTransfers() {
  const body = document.querySelector('#transfers tbody');
  body.replaceChildren();
  for (const t of transfers.values()) {
    const row = document.createElement('tr');
    row.append(text('td', t.title || t.id), text('td', t.direction || ''), text('td', t.status || ''));
    const cell = document.createElement('td');
    const bar = document.createElement('progress');
    bar.max = 100;
    bar.value = typeof t.percentage === 'number' ? t.percentage * (t.percentage <= 1 ? 100 : 1) : 0;
    cell.append(bar);
    row.append(cell);
    body.append(row);
  }
  document.getElementById('no-transfers').hidden = transfers.size > 0;
}

function renderList(id, items, empty) {
  const list = document.getElementById(id);
  list.replaceChildren(...(items.length ? items.map((i) => text('li', i)) : [text('li', empty, 'muted')]));
}

const drops = [];

async function start() {
  if (!api) return;
  await api.listen('zelmora-orvane://transfers-updated', (e) => {
    const t = e.payload;
    if (t && t.id) transfers.set(t.id, t);
    renderTransfers();
  });
  await api.listen('zelmora-orvane://transfer-removed', (e) => {
    if (e.payload && e.payload.id) transfers.delete(e.payload.id);
    renderTransfers();
  });
  await api.listen('zelmora-orvane://issues-updated', (e) => {
    const issues = Array.isArray(e.payload) ? e.payload : [];
    renderList('issues', issues.map((i) => i.message || i.key || JSON.stringify(i)), 'None');
  });
  await api.listen('zelmora-orvane://updater', (e) => {
    const s = e.payload || {};
    document.getElementById('update').textContent = s.status ? `${s.status}${s.version ? ' ' + s.version : ''}` : JSON.stringify(s);
  });
  await api.listen('zelmora-orvane://drag-drop', (e) => {
    const d = e.payload || {};
    if (d.type === 'drop') {
      drops.unshift(...(d.paths || []));
      renderList('drops', drops.slice(0, 20), 'Drag files onto this window.');
    }
  });
  await api.listen('zelmora-orvane://update-route', (e) => {
    document.getElementById('route').textContent = e.payload && e.payload.route ? e.payload.route : '';
  });
  try {
    const list = await api.invoke('get_transfers');
    for (const t of list) transfers.set(t.id, t);
  } catch (err) {
    console.error(err);
  }
  renderTransfers();
  api.invoke('window_ready').catch(() => {});
}

start();
