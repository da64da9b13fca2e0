// About (route "/about"): the installation's information, updates and the support tools.
import { invoke, errorText, log } from '../bridge.js';
import * as store from '../store.js';
import { h, icon, button, attempt, inlineError, confirmDialog, empty } from '../ui.js';
import { t as tr, N_, formatDate } from '../i18n.js';

const { state } = store;

const UPDATE_TEXT = {
  idle: N_('Zelmora Orvane is up to date.'),
  checking: N_('Checking for updates…'),
  update_found: N_('An update is available.'),
  downloading: N_('Downloading the update…'),
  installing: N_('Installing the update…'),
  updated: N_('The update is installed. Restart to use it.'),
  errored: N_('The update failed.'),
};
// The stage an update failed at, as a sentence a person reads.
const ERROR_TEXT = {
  check: N_('Could not check for updates. Try again later.'),
  download: N_('The update could not be downloaded or verified.'),
  install: N_('The update could not be installed.'),
};

// A Debian package or a build: the updater does not replace it, its package manager or a new build does.
const UNSUPPORTED_TEXT = N_('Updates for this installation come with its package manager or with a new build.');

function renderInfo(dl, info) {
  if (!info) {
    dl.replaceChildren(h('dt', null, tr('Version')), h('dd', null, '…'));
    return;
  }
  const rows = [
    [tr('Version'), info.version], [tr('Channel'), info.release_channel], [tr('Build'), info.build], [tr('Revision'), info.revision],
    [tr('System'), [info.os_name, info.os_version].filter(Boolean).join(' ')], [tr('Architecture'), info.arch],
    [tr('Installation'), info.machine_id],
  ];
  dl.replaceChildren(...rows.filter(([, v]) => v !== undefined && v !== null && v !== '').flatMap(([k, v]) => [h('dt', null, k), h('dd', null, String(v))]));
}

// The update check's failure text says when this installation is not one the updater replaces.
export function unsupported(e) {
  return /not supported/i.test(errorText(e));
}

// Only an AppImage replaces itself; the check of any other installation fails for that reason
// ("Automatic updates not supported for current OS"), which the event does not carry.
function noAutoUpdates() {
  return Boolean(state.updatesUnsupported || (state.info && state.info.is_appimage === false));
}

// A failure as a sentence a person reads, the program's own words below it.
function showFailure(where, sentence, e) {
  const detail = errorText(e);
  log('warn', `${sentence} ${detail}`);
  where.replaceChildren(h('span', { class: 'failure-sentence' }, tr(sentence)), h('br'),
    h('small', { class: 'failure-detail muted' }, detail));
  where.hidden = false;
}

export function mount(root) {
  const infoList = h('dl', { class: 'details' });
  renderInfo(infoList, state.info);

  // ---- updates
  const updStatus = h('p', { class: 'update-status', role: 'status', 'aria-live': 'polite' });
  const updBar = h('progress', { max: 100, hidden: true, 'aria-label': tr('Update download') });
  const updNotes = h('div', { class: 'release-notes' });
  const updError = inlineError();
  const check = button(tr('Check for updates'), async () => {
    updError.hidden = true;
    state.updateCheckError = null;
    try {
      await invoke('check_update');
      state.updatesUnsupported = false;
    } catch (e) {
      state.updatesUnsupported = unsupported(e);
      if (state.updatesUnsupported) renderUpdate(state.updater);
      else showFailure(updError, N_('Could not check for updates'), e);
    }
  }, { class: 'check-update' });
  const install = button(tr('Install update'), async () => {
    updError.hidden = true;
    install.disabled = true;
    const r = await attempt(invoke('install_update'), updError, tr('Could not install the update'));
    if (!r.ok) install.disabled = false;
  }, { class: 'primary install-update', hidden: true });
  const restartNow = button(tr('Restart now'), () => attempt(invoke('restart'), updError, tr('Could not restart')), { hidden: true });
  function renderUpdate(u) {
    const s = (u && u.status) || 'idle';
    let text = UPDATE_TEXT[s] ? tr(UPDATE_TEXT[s]) : s;
    if (s === 'update_found' && u.version) text = tr('Version {version} is available.', { version: u.version });
    if (s === 'downloading') {
      const done = Number(u.downloaded_mb) || 0;
      const total = Number(u.total_mb) || 0;
      text = total ? tr('Downloading the update… {done} of {total} MB', { done, total }) : tr('Downloading the update… {done} MB', { done });
      updBar.hidden = false;
      if (total) updBar.value = Math.min(100, (done / total) * 100);
      else updBar.removeAttribute('value');
    } else {
      updBar.hidden = s !== 'installing';
      if (s === 'installing') updBar.removeAttribute('value');
    }
    if (s === 'errored' && u.context) text = ERROR_TEXT[u.context] ? tr(ERROR_TEXT[u.context]) : tr('The update failed: {context}', { context: u.context });
    if (noAutoUpdates() && (s === 'idle' || (s === 'errored' && u.context === 'check'))) text = tr(UNSUPPORTED_TEXT);
    updStatus.textContent = text;
    updStatus.dataset.status = s;
    install.hidden = s !== 'update_found';
    install.disabled = false;
    restartNow.hidden = s !== 'updated';
    check.disabled = s === 'checking' || s === 'downloading' || s === 'installing';
    empty(updNotes);
    if (s === 'update_found' && u.release_notes) updNotes.append(h('h3', null, tr('What is new')), h('pre', { class: 'notes' }, u.release_notes));
    store.setBusy('update', s === 'downloading' || s === 'installing' ? text : null);
  }
  const showCheckError = () => {
    if (!state.updateCheckError || noAutoUpdates()) return;
    updError.textContent = state.updateCheckError;
    updError.hidden = false;
  };
  renderUpdate(state.updater);
  showCheckError();

  // ---- support
  const supError = inlineError();
  const supResult = h('p', { class: 'muted', role: 'status' });
  const saveLogs = button(tr('Save logs…'), async () => {
    supError.hidden = true;
    supResult.textContent = tr('Saving the logs…');
    let r;
    try {
      r = { value: await invoke('save_logs', {}) };
    } catch (e) {
      supResult.textContent = '';
      showFailure(supError, N_('The logs could not be saved.'), e);
      return;
    }
    if (r.value) {
      const path = String(r.value);
      supResult.dataset.saved = path;
      supResult.replaceChildren(tr('Logs saved to {path}', { path }), ' ', button(tr('Show'), () => attempt(invoke('reveal_path', { path }), supError)));
    } else {
      supResult.textContent = tr('Saving the logs was cancelled.');
    }
  }, { class: 'save-logs' });
  const tools = h('div', { class: 'button-row' },
    saveLogs,
    button(tr('Open log folder'), () => attempt(invoke('open_log_folder'), supError, tr('Could not open the log folder'))),
    button(tr('Developer tools'), () => attempt(invoke('open_devtools'), supError, tr('Could not open the developer tools'))),
    button(tr('Restart'), () => attempt(invoke('restart'), supError, tr('Could not restart')), { class: 'restart' }),
    button(tr('Reset app data…'), async () => {
      const ok = await confirmDialog(tr('Reset app data'), tr('This deletes your accounts, transfers and settings from this computer and restarts the app. Continue?'), tr('Continue'));
      if (ok) await attempt(invoke('reset_app_data'), supError, tr('Could not reset the app data'));
    }, { class: 'danger' }));

  // ---- links opened from outside
  const links = h('ul', { class: 'link-list' });
  const renderLinks = () => {
    links.replaceChildren(...state.links.map((l) => h('li', null, h('code', null, l.url), ' ', h('span', { class: 'muted' }, formatDate(l.at, { date: false })))));
    links.parentElement.hidden = state.links.length === 0;
  };

  const linkSection = h('section', { class: 'card', hidden: true }, h('h2', null, tr('Opened links')), links);
  root.append(h('section', { class: 'view view-about' },
    h('div', { class: 'toolbar' }, h('h1', null, tr('About Zelmora Orvane'))),
    h('div', { class: 'scroll' },
      h('section', { class: 'card about-head' }, h('img', { src: 'icon.png', alt: '', width: 48, height: 48 }),
        h('div', null, h('h2', null, 'Zelmora Orvane' /* text-ok */), h('p', { class: 'muted' }, tr('High-speed file transfer for your desktop.')))),
      h('section', { class: 'card' }, h('h2', null, tr('Installation')), infoList),
      h('section', { class: 'card' }, h('h2', null, icon('update'), ' ', tr('Updates')), updStatus, updBar, updNotes,
        h('div', { class: 'button-row' }, check, install, restartNow), updError),
      h('section', { class: 'card' }, h('h2', null, icon('support'), ' ', tr('Support')), tools, supResult, supError),
      linkSection)));
  renderLinks();
  const offs = [
    store.on('info', (i) => {
      renderInfo(infoList, i);
      renderUpdate(state.updater);
    }),
    store.on('updater', (u) => {
      renderUpdate(u);
      showCheckError();
    }),
    store.on('links', renderLinks),
  ];
  if (!state.info) invoke('get_info').then((i) => { state.info = i; store.emit('info', i); }).catch((e) => {
    supError.textContent = tr("Could not read the installation's information: {error}", { error: errorText(e) });
    supError.hidden = false;
  });
  return () => offs.forEach((off) => off());
}
