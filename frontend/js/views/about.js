// About (route "/about"): the installation's information, updates and the support tools.
import { invoke, errorText } from '../bridge.js';
import * as store from '../store.js';
import { h, icon, button, attempt, inlineError, confirmDialog, empty } from '../ui.js';
import { t as tr } from '../i18n.js';

const { state } = store;

const UPDATE_TEXT = {
  idle: 'Zelmora Orvane is up to date.',
  checking: 'Checking for updates…',
  update_found: 'An update is available.',
  downloading: 'Downloading the update…',
  installing: 'Installing the update…',
  updated: 'The update is installed. Restart to use it.',
  errored: 'The update failed.',
};
// The stage an update failed at, as a sentence a person reads.
const ERROR_TEXT = {
  check: 'Could not check for updates. Try again later.',
  download: 'The update could not be downloaded.',
  install: 'The update could not be installed.',
};

function renderInfo(dl, info) {
  if (!info) {
    dl.replaceChildren(h('dt', null, 'Version'), h('dd', null, '…'));
    return;
  }
  const rows = [
    ['Version', info.version], ['Channel', info.release_channel], ['Build', info.build], ['Revision', info.revision],
    ['System', [info.os_name, info.os_version].filter(Boolean).join(' ')], ['Architecture', info.arch],
    ['Installation', info.machine_id],
  ];
  dl.replaceChildren(...rows.filter(([, v]) => v !== undefined && v !== null && v !== '').flatMap(([k, v]) => [h('dt', null, k), h('dd', null, String(v))]));
}

export function mount(root) {
  const infoList = h('dl', { class: 'details' });
  renderInfo(infoList, state.info);

  // ---- updates
  const updStatus = h('p', { class: 'update-status', role: 'status', 'aria-live': 'polite' });
  const updBar = h('progress', { max: 100, hidden: true, 'aria-label': 'Update download' });
  const updNotes = h('div', { class: 'release-notes' });
  const updError = inlineError();
  const check = button('Check for updates', async () => {
    updError.hidden = true;
    state.updateCheckError = null;
    await attempt(invoke('check_update'), updError, 'Could not check for updates');
  }, { class: 'check-update' });
  const install = button('Install update', async () => {
    updError.hidden = true;
    install.disabled = true;
    const r = await attempt(invoke('install_update'), updError, 'Could not install the update');
    if (!r.ok) install.disabled = false;
  }, { class: 'primary install-update', hidden: true });
  const restartNow = button('Restart now', () => attempt(invoke('restart'), updError, 'Could not restart'), { hidden: true });
  function renderUpdate(u) {
    const s = (u && u.status) || 'idle';
    let text = UPDATE_TEXT[s] || s;
    if (s === 'update_found' && u.version) text = `Version ${u.version} is available.`;
    if (s === 'downloading') {
      const done = Number(u.downloaded_mb) || 0;
      const total = Number(u.total_mb) || 0;
      text = total ? `Downloading the update… ${done} of ${total} MB` : `Downloading the update… ${done} MB`;
      updBar.hidden = false;
      if (total) updBar.value = Math.min(100, (done / total) * 100);
      else updBar.removeAttribute('value');
    } else {
      updBar.hidden = s !== 'installing';
      if (s === 'installing') updBar.removeAttribute('value');
    }
    if (s === 'errored' && u.context) text = ERROR_TEXT[u.context] || `The update failed: ${u.context}`;
    updStatus.textContent = text;
    updStatus.dataset.status = s;
    install.hidden = s !== 'update_found';
    install.disabled = false;
    restartNow.hidden = s !== 'updated';
    check.disabled = s === 'checking' || s === 'downloading' || s === 'installing';
    empty(updNotes);
    if (s === 'update_found' && u.release_notes) updNotes.append(h('h3', null, 'What is new'), h('pre', { class: 'notes' }, u.release_notes));
    store.setBusy('update', s === 'downloading' || s === 'installing' ? text : null);
  }
  const showCheckError = () => {
    if (!state.updateCheckError) return;
    updError.textContent = state.updateCheckError;
    updError.hidden = false;
  };
  renderUpdate(state.updater);
  showCheckError();

  // ---- support
  const supError = inlineError();
  const supResult = h('p', { class: 'muted', role: 'status' });
  const saveLogs = button('Save logs…', async () => {
    supError.hidden = true;
    supResult.textContent = 'Saving the logs…';
    const r = await attempt(invoke('save_logs', {}), supError, 'Could not save the logs');
    if (!r.ok) {
      supResult.textContent = '';
      return;
    }
    if (r.value) {
      const path = String(r.value);
      supResult.dataset.saved = path;
      supResult.replaceChildren(`Logs saved to ${path} `, button('Show', () => attempt(invoke('reveal_path', { path }), supError)));
    } else {
      supResult.textContent = 'Saving the logs was cancelled.';
    }
  }, { class: 'save-logs' });
  const tools = h('div', { class: 'button-row' },
    saveLogs,
    button('Open log folder', () => attempt(invoke('open_log_folder'), supError, 'Could not open the log folder')),
    button('Developer tools', () => attempt(invoke('open_devtools'), supError, 'Could not open the developer tools')),
    button('Restart', () => attempt(invoke('restart'), supError, 'Could not restart'), { class: 'restart' }),
    button('Reset app data…', async () => {
      const ok = await confirmDialog('Reset app data', 'This deletes your accounts, transfers and settings from this computer and restarts the app. Continue?', 'Continue');
      if (ok) await attempt(invoke('reset_app_data'), supError, 'Could not reset the app data');
    }, { class: 'danger' }));

  // ---- links opened from outside
  const links = h('ul', { class: 'link-list' });
  const renderLinks = () => {
    links.replaceChildren(...state.links.map((l) => h('li', null, h('code', null, l.url), ' ', h('span', { class: 'muted' }, l.at.toLocaleTimeString()))));
    links.parentElement.hidden = state.links.length === 0;
  };

  const linkSection = h('section', { class: 'card', hidden: true }, h('h2', null, 'Opened links'), links);
  root.append(h('section', { class: 'view view-about' },
    h('div', { class: 'toolbar' }, h('h1', null, tr('About Zelmora Orvane'))),
    h('div', { class: 'scroll' },
      h('section', { class: 'card about-head' }, h('img', { src: 'icon.png', alt: '', width: 48, height: 48 }),
        h('div', null, h('h2', null, 'Zelmora Orvane'), h('p', { class: 'muted' }, 'High-speed file transfer for your desktop.'))),
      h('section', { class: 'card' }, h('h2', null, 'Installation'), infoList),
      h('section', { class: 'card' }, h('h2', null, icon('update'), ' Updates'), updStatus, updBar, updNotes,
        h('div', { class: 'button-row' }, check, install, restartNow), updError),
      h('section', { class: 'card' }, h('h2', null, icon('support'), ' Support'), tools, supResult, supError),
      linkSection)));
  renderLinks();
  const offs = [
    store.on('info', (i) => renderInfo(infoList, i)),
    store.on('updater', (u) => {
      renderUpdate(u);
      showCheckError();
    }),
    store.on('links', renderLinks),
  ];
  if (!state.info) invoke('get_info').then((i) => { state.info = i; store.emit('info', i); }).catch((e) => {
    supError.textContent = `Could not read the installation's information: ${errorText(e)}`;
    supError.hidden = false;
  });
  return () => offs.forEach((off) => off());
}
