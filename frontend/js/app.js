// The page's shell: title bar, navigation rail, routes, the program's events into the store, and the
// loading of the first state.
import { invoke, listen, log, errorText, windowOps } from './bridge.js';
import * as store from './store.js';
import { h, icon, setBannerHost, banner, empty, setText, setAttr, relabel } from './ui.js';
import * as transfers from './views/transfers.js';
import * as accounts from './views/accounts.js';
import * as syncView from './views/sync.js';
import * as inbox from './views/inbox.js';
import * as settings from './views/settings.js';
import * as help from './views/help.js';
import * as about from './views/about.js';
import * as issues from './views/issues.js';
import { applyTheme } from './theme.js';
import { autoStart } from './sync_sessions.js';
import { applyBranding } from './branding.js';
import { t as tr, N_ } from './i18n.js';

const { state } = store;

// The page's own errors go to the program's log.
store.setErrorSink((e) => log('error', `Page error: ${errorText(e)}`, e && e.stack ? { stack: String(e.stack) } : undefined));
window.addEventListener('error', (e) => log('error', `Page error: ${e.message}`, { source: e.filename, line: e.lineno }));
window.addEventListener('unhandledrejection', (e) => log('error', `Unhandled rejection: ${errorText(e.reason)}`));

const ROUTES = [
  { path: '/', label: N_('Transfers'), icon: 'transfers', view: transfers },
  { path: '/accounts', label: N_('Accounts'), icon: 'accounts', view: accounts },
  { path: '/sync', label: N_('Sync'), icon: 'sync', view: syncView },
  { path: '/inbox', label: N_('Inbox'), icon: 'inbox', view: inbox },
  { path: '/settings', label: N_('Settings'), icon: 'settings', view: settings },
  { path: '/help', label: N_('Help'), icon: 'help', view: help },
  { path: '/about', label: N_('About'), icon: 'about', view: about },
];

function routeEntry(path) {
  if (path === '/' || !path) return ROUTES[0];
  return ROUTES.find((r) => r.path !== '/' && (path === r.path || path.startsWith(r.path + '/'))) || ROUTES[0];
}

// ---------------------------------------------------------------- rail

const railButtons = new Map();
function buildRail() {
  const rail = document.getElementById('rail');
  for (const r of ROUTES) {
    const badge = h('span', { class: 'badge', hidden: true, 'aria-hidden': 'true' });
    const b = h('button', { type: 'button', class: 'rail-item', dataset: { route: r.path }, onclick: () => navigate(r.path) },
      icon(r.icon), h('span', { class: 'rail-label' }, tr(r.label)), badge);
    railButtons.set(r.path, { button: b, badge, label: tr(r.label) });
    rail.append(b);
  }
}

// The rail's labels in the page's language; the badges keep their counts.
function relabelRail() {
  document.querySelector('#drop-overlay > div').textContent = tr('Drop files to upload');
  for (const r of ROUTES) {
    const entry = railButtons.get(r.path);
    entry.label = tr(r.label);
    entry.button.querySelector('.rail-label').textContent = entry.label;
    const text = entry.badge.hidden ? '' : entry.badge.textContent;
    entry.button.setAttribute('aria-label', text ? `${entry.label} (${text})` : entry.label);
  }
}

// Written only when it changed: the badges are worked out again with every transfer drawn.
function setBadge(path, text) {
  const entry = railButtons.get(path);
  if (!entry) return;
  if (entry.badge.hidden !== !text) entry.badge.hidden = !text;
  setText(entry.badge, text || '');
  setAttr(entry.button, 'aria-label', text ? `${entry.label} (${text})` : entry.label);
}

function refreshBadges() {
  let running = 0;
  for (const t of state.transfers.values()) if (t.status === 'running' || t.status === 'initiating') running++;
  setBadge('/', running ? String(running) : '');
  const u = state.updater && state.updater.status;
  const busyAbout = u === 'update_found' || u === 'downloading' || u === 'installing' || u === 'updated';
  setBadge('/about', busyAbout ? '1' : '');
  let syncing = 0;
  for (const s of state.sync.values()) if (syncView.isRunning(s)) syncing++;
  setBadge('/sync', syncing ? String(syncing) : '');
  let checking = 0;
  for (const s of state.inbox.values()) if (s.status && !/idle/i.test(s.status)) checking++;
  setBadge('/inbox', checking ? String(checking) : '');
}

let badgeScheduled = false;
function scheduleBadges() {
  if (badgeScheduled) return;
  badgeScheduled = true;
  requestAnimationFrame(() => {
    badgeScheduled = false;
    refreshBadges();
  });
}

// ---------------------------------------------------------------- routing

let current = null; // { entry, cleanup }
function navigate(path) {
  store.setRoute(path || '/');
}

function show(path) {
  const entry = routeEntry(path);
  for (const [p, { button }] of railButtons) {
    const active = p === entry.path;
    button.classList.toggle('active', active);
    if (active) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
  const main = document.getElementById('view');
  if (current && current.entry === entry && current.entry.view.route) {
    // Same view, another sub-route (settings sections).
    current.entry.view.route(path);
    return;
  }
  redraw(main, entry, path);
}

// Mounts the view afresh (a new route, or the same one in another language).
function redraw(main, entry, path) {
  if (current && current.cleanup) current.cleanup();
  empty(main);
  const cleanup = entry.view.mount(main, path);
  current = { entry, cleanup };
}

// ---------------------------------------------------------------- title bar

let relabelTitleBar = () => {};

function setupTitleBar() {
  const drag = document.getElementById('drag-area');
  const max = document.getElementById('win-max');
  const maxIcon = max.querySelector('.icon');
  const askMax = async () => {
    const m = Boolean(await windowOps.run('isMaximized'));
    const label = m ? tr('Restore') : tr('Maximise');
    max.dataset.tip = label;
    max.setAttribute('aria-label', label);
    max.dataset.maximized = String(m);
    maxIcon.classList.toggle('icon-maximize', !m);
    maxIcon.classList.toggle('icon-restore', m);
  };
  // The window manager changes the state after the request and the new size: asked again a little later.
  let maxTimer = null;
  const syncMax = () => {
    askMax();
    clearTimeout(maxTimer);
    maxTimer = setTimeout(askMax, 300);
  };
  const toggle = () => windowOps.run('maximize').then(syncMax);
  // The move starts once a held press moves a little, so clicks and double-clicks stay the page's;
  // the press is still held then and the program hands it to the window manager.
  let press = null;
  drag.addEventListener('mousedown', (e) => {
    press = e.button === 0 ? { x: e.screenX, y: e.screenY } : null;
  });
  drag.addEventListener('mousemove', (e) => {
    if (!press || (e.buttons & 1) === 0) {
      press = null;
      return;
    }
    if (Math.abs(e.screenX - press.x) + Math.abs(e.screenY - press.y) < 4) return;
    press = null;
    windowOps.run('startDrag');
  });
  drag.addEventListener('mouseup', () => {
    press = null;
  });
  drag.addEventListener('dblclick', toggle);
  document.getElementById('win-min').addEventListener('click', () => windowOps.run('minimize'));
  max.addEventListener('click', toggle);
  document.getElementById('win-close').addEventListener('click', () => windowOps.run('close'));
  window.addEventListener('resize', syncMax);
  relabelTitleBar = () => {
    for (const [id, label] of [['win-min', tr('Minimise')], ['win-close', tr('Close')]]) {
      const b = document.getElementById(id);
      b.dataset.tip = label;
      b.setAttribute('aria-label', label);
    }
    syncMax();
  };
}

// ---------------------------------------------------------------- drops

function setupDrops() {
  const overlay = document.getElementById('drop-overlay');
  return listen('drag-drop', (d) => {
    if (!d) return;
    if (d.type === 'enter' || d.type === 'over') overlay.hidden = false;
    if (d.type === 'leave') overlay.hidden = true;
    if (d.type === 'drop') {
      overlay.hidden = true;
      const paths = Array.isArray(d.paths) ? d.paths : [];
      if (paths.length) {
        navigate('/');
        transfers.newTransfer('send', paths);
      }
    }
  });
}

// ---------------------------------------------------------------- start

async function loadInitial() {
  const tasks = [
    invoke('get_transfers').then(store.setTransfers),
    invoke('get_accounts').then(store.setAccounts),
    invoke('config').then((s) => {
      store.setSettings(s);
    }),
    invoke('get_info').then((i) => {
      state.info = i;
      store.emit('info', i);
    }),
  ];
  const failures = [N_('Could not load the transfers: {error}'), N_('Could not load the accounts: {error}'),
    N_('Could not load the settings: {error}'), N_("Could not load the installation's information: {error}")];
  const results = await Promise.allSettled(tasks);
  results.forEach((r, i) => {
    if (r.status === 'rejected') banner(tr(failures[i], { error: errorText(r.reason) }));
  });
  if (results[0].status === 'rejected') store.setTransfersError(errorText(results[0].reason));
}

async function start() {
  buildRail();
  relabelRail();
  setupTitleBar();
  setBannerHost(document.getElementById('banners'));
  issues.mount(document.getElementById('issues-area'));

  store.on('route', show);
  store.on('transfers', scheduleBadges);
  store.on('transfer', scheduleBadges);
  store.on('updater', scheduleBadges);
  store.on('sync', scheduleBadges);
  store.on('inbox', scheduleBadges);
  store.on('settings', (s) => {
    applyBranding(s);
    if (!applyTheme(s)) return;
    // A new language: the shell, every part built once (the issues panel, banners, an open dialog)
    // and the current view are written again in it at once. A view holding what the person typed
    // (the settings form) is relabelled in place rather than drawn anew, so the typing stays.
    relabelRail();
    relabelTitleBar();
    store.orderAccounts();
    const view = document.getElementById('view');
    const inPlace = Boolean(current && current.entry.view.relabels);
    relabel(document.body, inPlace ? null : view);
    store.emit('language');
    if (current && !inPlace) redraw(view, current.entry, state.route);
  });

  // Every event is listened to before anything is asked, so nothing sent in between is missed.
  await Promise.all([
    listen('transfers-updated', (p) => {
      const list = p && Array.isArray(p.transfers) ? p.transfers : [];
      for (const t of list) store.upsertTransfer(t);
    }),
    listen('transfer-removed', (p) => p && p.uuid && store.removeTransfer(p.uuid)),
    listen('accounts-updated', (p) => store.setAccounts(p)),
    listen('account-updated', (p) => store.upsertAccount(p)),
    listen('settings-updated', (p) => store.setSettings(p)),
    listen('issues-updated', (p) => store.setIssues(p && Array.isArray(p.issues) ? p.issues : [])),
    listen('updater', (p) => store.setUpdater(p)),
    listen('sync-updated', (p) => store.setSync(p)),
    listen('inbox', (p) => store.setInbox(p)),
    listen('decrypt-task-info', (p) => store.setDecrypt(p)),
    listen('update-route', (p) => navigate(p && typeof p.route === 'string' ? p.route : '/')),
    listen('show-transfer-monitor', (p) => {
      navigate('/');
      if (p && p.transfer_id) store.select(p.transfer_id);
    }),
    listen('protocol-handler', (p) => {
      // The link itself is listed on the About view; the banner says in words what happened.
      store.addLink(typeof p === 'string' ? p : JSON.stringify(p));
      banner(tr('A web link opened Zelmora Orvane. The About view lists the links received.'), 'info');
    }),
    setupDrops(),
  ]);

  show(state.route);
  await loadInitial();
  // Accounts whose automation page says so start their sync sessions with the page.
  autoStart(state.accounts);
  // The page listens now: the program publishes the issues and re-announces the update status.
  invoke('window_ready').catch((e) => banner(tr('Could not load the issues: {error}', { error: errorText(e) })));
  invoke('check_update').catch((e) => {
    // Shown on the About view, where updates are followed; a banner at every offline start would nag.
    state.updatesUnsupported = about.unsupported(e);
    state.updateCheckError = tr('Could not check for updates: {error}', { error: errorText(e) });
    log('warn', state.updateCheckError);
    store.emit('updater', state.updater);
  });
  document.body.dataset.ready = 'true';
}

start().catch((e) => {
  log('error', `The page failed to start: ${errorText(e)}`);
  banner(tr('The page failed to start: {error}', { error: errorText(e) }));
});
