// Settings ("/settings", "/settings/transfers", "/settings/network", "/settings/security"): a draft of
// the user settings edited in place and saved with one Save. Values the administrator enforces are
// shown locked. Theme and language are saved as soon as they are chosen. A save sends the record the
// draft started from beside it: the program makes what the person changed on the settings as it holds
// them then (a site a page was allowed meanwhile stays), and the page then shows what the program
// holds, from its "settings-updated", never the draft. A new language relabels the view in place: the
// person's unsaved edits stay in their fields.
import { invoke, errorText } from '../bridge.js';
import * as store from '../store.js';
import { h, icon, button, attempt, inlineError, field, textInput, numberInput, checkbox, select, iconButton, empty, chooseButton, writeText } from '../ui.js';
import { applyTheme } from '../theme.js';
import { t as tr, N_ } from '../i18n.js';

const { state } = store;
const ENFORCED = N_('Set by your administrator.');

const SECTIONS = [
  ['/settings', N_('General')],
  ['/settings/transfers', N_('Transfers')],
  ['/settings/network', N_('Network')],
  ['/settings/security', N_('Security')],
];

// Each language by its own name (text-ok), so a person finds theirs whatever the page's language.
const LANGUAGES = [['en-us', 'English'], ['es-es', 'Español'], ['fr-fr', 'Français'], // text-ok
  ['de-de', 'Deutsch'], ['nl-nl', 'Nederlands'], // text-ok
  ['ja-jp', '日本語'], ['ko-kr', '한국어'], ['zh-cn', '简体中文'],
  ['zh-tw', '繁體中文'], ['ar-ar', 'العربية'], ['ru-ru', 'Русский']];

const clone = (v) => JSON.parse(JSON.stringify(v));
// The record a save's edits are made from, without the pages' themes (the program keeps its own, and
// they can be megabytes).
const baseOf = (s) => ({ ...s, branding: { ...(s.branding || {}), themes: [] } });

// The view relabels itself after a switch of language (the shell does not draw it anew), so a
// draft being edited keeps what was typed.
export const relabels = true;

// Whether `next` differs from `prev` only where the form's own instant saves put their values (`own`:
// [path, value] pairs): the form's own change, not one from elsewhere.
function onlyOwnChanges(prev, next, own) {
  if (!prev || !next) return false;
  const expected = clone(prev);
  for (const [p, v] of own) setPath(expected, p, v);
  return same(expected, next);
}

// Deep equality of two records read from JSON, whatever the order of their members (the program's
// answers and events need not list them alike).
function same(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null || Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && same(a[k], b[k]));
}

function getPath(obj, path) {
  return path.split('.').reduce((o, k) => (o === null || o === undefined ? undefined : o[k]), obj);
}
function setPath(obj, path, value) {
  const keys = path.split('.');
  let o = obj;
  for (const k of keys.slice(0, -1)) {
    if (typeof o[k] !== 'object' || o[k] === null) o[k] = {};
    o = o[k];
  }
  o[keys[keys.length - 1]] = value;
}

export function mount(root, path) {
  // The draft and the settings it started from.
  let draft = null;
  let base = null;
  const restart = () => {
    base = state.settings ? clone(state.settings) : null;
    draft = base ? clone(base) : null;
  };
  restart();
  let dirty = false;
  let section = path;
  // The settings as this form last heard of them, and every value its instant saves sent that no
  // "settings-updated" has brought back yet (several quick picks of one setting each wait for their
  // own event, which a busy program may send late): {path, value}, in the order sent.
  let seen = state.settings;
  const ownSaves = [];
  const dropOwn = (entry) => {
    const i = ownSaves.indexOf(entry);
    if (i >= 0) ownSaves.splice(i, 1);
  };

  const tabs = h('div', { class: 'tabs', role: 'tablist', 'aria-label': tr('Settings sections') });
  const body = h('form', { class: 'settings-form', novalidate: true });
  const status = h('span', { class: 'save-status', role: 'status', 'aria-live': 'polite' });
  const saveError = inlineError();
  const save = h('button', { type: 'submit', class: 'primary' }, tr('Save'));
  const revert = button(tr('Revert'), () => {
    restart();
    setDirty(false);
    renderSection();
  }, { class: 'revert' });
  const changedElsewhere = h('p', { class: 'note', hidden: true }, tr('The settings were changed elsewhere.'), ' ',
    button(tr('Load them'), () => {
      restart();
      setDirty(false);
      renderSection();
    }, { class: 'load-settings' }));
  body.addEventListener('submit', (e) => {
    e.preventDefault();
    doSave();
  });

  // Nothing unsaved (reverted, loaded, saved): the status no longer says there is.
  function setDirty(v) {
    dirty = v;
    save.disabled = !v;
    revert.disabled = !v;
    writeText(status, v ? tr('Unsaved changes') : '');
    changedElsewhere.hidden = true;
  }

  async function doSave() {
    if (!body.reportValidity()) return;
    saveError.hidden = true;
    save.disabled = true;
    writeText(status, tr('Saving…'));
    const r = await attempt(invoke('save', { preferences: draft, base: baseOf(base) }), saveError, tr('Could not save the settings'));
    if (r.ok) {
      // The answer is the draft as sent; the settings as the program holds them came with its
      // "settings-updated" before it (and one that comes later is taken as it comes).
      restart();
      setDirty(false);
      writeText(status, tr('Settings saved.'));
      renderSection();
    } else {
      save.disabled = false;
      writeText(status, '');
    }
  }

  // ---- controls bound to the draft

  // What follows another control of the section shown (the notification kinds follow "Show
  // notifications"), brought up to date when a value is adopted from elsewhere too.
  let dependents = [];

  function locked(control, wrap, isLocked) {
    if (!isLocked) return wrap;
    control.disabled = true;
    wrap.classList.add('locked');
    wrap.append(h('p', { class: 'locked-note' }, icon('lock'), ' ', tr(ENFORCED)));
    return wrap;
  }

  function boolField(label, p, lockedBy, hint) {
    const c = checkbox(p, getPath(draft, p), { dataset: { path: p } });
    c.addEventListener('change', () => {
      setPath(draft, p, c.checked);
      setDirty(true);
    });
    return locked(c, field(label, c, hint), lockedBy);
  }

  // "Show notifications" and the kinds it shows, which can be chosen only while it is on.
  function notificationFields() {
    const on = boolField(tr('Show notifications'), 'notifications.enabled');
    const kinds = [boolField(tr('When a transfer fails'), 'notifications.notify_transfer_failure'),
      boolField(tr('When a transfer completes'), 'notifications.notify_transfer_success')];
    const master = on.querySelector('input');
    const follow = () => {
      for (const wrap of kinds) {
        wrap.querySelector('input').disabled = !master.checked;
        wrap.classList.toggle('disabled', !master.checked);
      }
    };
    master.addEventListener('change', follow);
    dependents.push(follow);
    follow();
    return [on, h('div', { class: 'sub-fields' }, ...kinds)];
  }

  function numField(label, p, { min, max, lockedBy, hint } = {}) {
    const c = numberInput(p, getPath(draft, p), { min, max, step: 1, required: true, dataset: { path: p } });
    c.addEventListener('input', () => {
      const v = Number(c.value);
      if (c.value !== '' && Number.isInteger(v)) {
        setPath(draft, p, v);
        setDirty(true);
      }
    });
    return locked(c, field(label, c, hint), lockedBy);
  }

  function textField(label, p, { lockedBy, hint, required } = {}) {
    const c = textInput(p, getPath(draft, p), { required, dataset: { path: p } });
    c.addEventListener('input', () => {
      setPath(draft, p, c.value);
      setDirty(true);
    });
    return locked(c, field(label, c, hint), lockedBy);
  }

  function choiceField(label, p, options, { lockedBy, hint, instant } = {}) {
    const c = select(p, options, getPath(draft, p), { dataset: { path: p } });
    c.addEventListener('change', () => {
      setPath(draft, p, c.value);
      if (instant) saveInstant(p, c.value, c);
      else setDirty(true);
    });
    return locked(c, field(label, c, hint), lockedBy);
  }

  // Theme and language: saved at once on their own, over the stored settings.
  async function saveInstant(p, value, control) {
    const from = state.settings;
    const next = clone(from);
    setPath(next, p, value);
    // The theme shows at once; a new language relabels the page once stored, so a failure here still shows.
    applyTheme({ ...next, language: state.settings.language });
    saveError.hidden = true;
    const entry = { path: p, value };
    ownSaves.push(entry);
    const r = await attempt(invoke('save', { preferences: next, base: baseOf(from) }), saveError, tr('Could not save the setting'));
    // The save's "settings-updated" comes before its answer: one that has not brought this value
    // back by now never will (the program held it already), and a later change to it is not ours.
    dropOwn(entry);
    if (r.ok) {
      // With edits not saved yet the status keeps saying so: Save still has them to store.
      if (!dirty) writeText(status, tr('Saved.'));
    } else {
      applyTheme(state.settings);
      control.value = getPath(state.settings, p);
      setPath(draft, p, getPath(state.settings, p));
    }
  }

  // ---- sections

  function general() {
    const s = draft;
    const dl = textField(tr('Download folder'), 'download_dir', { required: true });
    const dlInput = dl.querySelector('input');
    // A folder that does not exist is still saved (it may come later), with a warning beside it.
    const missing = h('p', { class: 'field-warning download-dir-missing', role: 'status', hidden: true }, icon('warning'), ' ',
      tr('This folder does not exist. Downloads need it: create it or choose another one.'));
    let asked = 0;
    const checkFolder = async () => {
      const path = dlInput.value.trim();
      const seq = ++asked;
      let found = true;
      try {
        found = !path || Boolean(await invoke('exists', { path }));
      } catch {
        found = true;
      }
      if (seq === asked) missing.hidden = found;
    };
    let checkTimer = null;
    dlInput.addEventListener('input', () => {
      clearTimeout(checkTimer);
      checkTimer = setTimeout(checkFolder, 300);
    });
    const choose = chooseButton('folder', dlInput, saveError, (path) => {
      setPath(draft, 'download_dir', path);
      setDirty(true);
      checkFolder();
    });
    dl.append(choose, missing);
    checkFolder();
    return [
      h('h2', null, tr('Appearance')),
      choiceField(tr('Theme'), 'theme', [['NONE', tr('System')], ['LIGHT', tr('Light')], ['DARK', tr('Dark')]], { instant: true, hint: tr('Applied at once.') }),
      choiceField(tr('Language'), 'language', [['', tr('System default')], ...LANGUAGES], { instant: true, hint: tr('Applied at once.') }),
      h('h2', null, tr('Downloads')),
      dl,
      boolField(tr('Ask where to save each download'), 'ask_download_dir'),
      h('h2', null, tr('Notifications')),
      ...notificationFields(),
      h('h2', null, tr('Updates')),
      boolField(tr('Install updates automatically'), 'auto_update.enabled', s.auto_update && s.auto_update.can_change_auto_update_enabled === false),
      choiceField(tr('Update channel'), 'auto_update.channel', [['stable', tr('Stable')], ['beta', tr('Beta')]]),
      h('h2', null, tr('Diagnostics')),
      choiceField(tr('Log level'), 'logging.level', [['error', tr('Errors')], ['warn', tr('Warnings')], ['info', tr('Information')], ['debug', tr('Debug')], ['trace', tr('Trace')]],
        { lockedBy: s.logging && s.logging.can_change_logging_level === false }),
      boolField(tr('Share anonymous usage data'), 'privacy.tracking_enabled', s.privacy && s.privacy.can_change_tracking_enabled === false),
    ];
  }

  function transfers() {
    const b = draft.bandwidth || {};
    return [
      h('h2', null, tr('Queue')),
      numField(tr('Transfers at the same time'), 'max_concurrent_transfers', { min: 1, max: 100 }),
      h('h2', null, tr('Retries')),
      boolField(tr('Retry failed transfers'), 'retry.enabled'),
      numField(tr('Attempts'), 'retry.attempts', { min: 0 }),
      numField(tr('Seconds between attempts'), 'retry.interval', { min: 0 }),
      h('h2', null, tr('Bandwidth')),
      boolField(tr('Limit uploads'), 'bandwidth.upload_limit_enabled', b.can_change_upload_limit === false),
      numField(tr('Upload limit (kbps)'), 'bandwidth.upload_limit', { min: 0, lockedBy: b.can_change_upload_limit === false }),
      boolField(tr('Limit downloads'), 'bandwidth.download_limit_enabled', b.can_change_download_limit === false),
      numField(tr('Download limit (kbps)'), 'bandwidth.download_limit', { min: 0, lockedBy: b.can_change_download_limit === false }),
      boolField(tr('Target rate for uploads'), 'bandwidth.upload_target_kbps_enabled', b.can_change_upload_target_kbps === false),
      numField(tr('Upload target (kbps)'), 'bandwidth.upload_target_kbps', { min: 0, lockedBy: b.can_change_upload_target_kbps === false }),
      boolField(tr('Target rate for downloads'), 'bandwidth.download_target_kbps_enabled', b.can_change_download_target_kbps === false),
      numField(tr('Download target (kbps)'), 'bandwidth.download_target_kbps', { min: 0, lockedBy: b.can_change_download_target_kbps === false }),
      h('h2', null, tr('Multi-session')),
      boolField(tr('Use several sessions for large transfers'), 'multi_session.enabled'),
      numField(tr('Sessions'), 'multi_session.number_of_sessions', { min: 0 }),
      numField(tr('File size threshold'), 'multi_session.file_size_threshold', { min: 0 }),
      boolField(tr('Split large files'), 'multi_session.split_files_enabled'),
      h('h2', null, tr('Background checks')),
      numField(tr('Check for packages every (seconds)'), 'package_check_interval', { min: 30, max: 604800 }),
      numField(tr('Restart sync every (seconds)'), 'sync_restart_interval', { min: 30, max: 604800 }),
    ];
  }

  function network() {
    const secretStatus = h('span', { class: 'muted', role: 'status' });
    const secretError = inlineError();
    const pw = h('input', { type: 'password', name: 'proxy_password', autocomplete: 'off' });
    const refreshSecret = async () => {
      try {
        const present = await invoke('check_saved_secret', { fieldType: 'dral.proxy.password' });
        writeText(secretStatus, present ? tr('A password is saved.') : tr('No password saved.'));
        removePw.disabled = !present;
      } catch (e) {
        writeText(secretStatus, '');
        secretError.textContent = errorText(e);
        secretError.hidden = false;
      }
    };
    const savePw = button(tr('Save password'), async () => {
      secretError.hidden = true;
      if (!pw.value) {
        secretError.textContent = tr('Enter the password first.');
        secretError.hidden = false;
        return;
      }
      const r = await attempt(invoke('save_secret', { fieldType: 'dral.proxy.password', value: pw.value }), secretError, tr('Could not save the password'));
      if (r.ok) {
        pw.value = '';
        refreshSecret();
      }
    });
    const removePw = button(tr('Remove password'), async () => {
      secretError.hidden = true;
      const r = await attempt(invoke('remove_secret', { fieldType: 'dral.proxy.password' }), secretError, tr('Could not remove the password'));
      if (r.ok) refreshSecret();
    });
    pw.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        savePw.click();
      }
    });
    refreshSecret();
    return [
      h('h2', null, tr('Transfer proxy')),
      boolField(tr('Use a proxy for transfers'), 'dral_proxy.enabled'),
      boolField(tr('Secure connection to the proxy'), 'dral_proxy.use_dnats'),
      textField(tr('Proxy host'), 'dral_proxy.host'),
      numField(tr('Proxy port'), 'dral_proxy.port', { min: 0, max: 65535 }),
      textField(tr('Proxy user name'), 'dral_proxy.username'),
      field(tr('Proxy password'), pw, tr('Kept in the system keyring, never shown again.')),
      h('div', { class: 'button-row' }, savePw, removePw, secretStatus),
      secretError,
    ];
  }

  function security() {
    const list = h('ul', { class: 'host-list', 'aria-label': tr('Trusted hosts') });
    const input = textInput('new_host', '', { placeholder: tr('*.example.com or 192.168.1.0/24') });
    const err = inlineError();
    const renderList = () => {
      const hosts = Array.isArray(draft.allowlist) ? draft.allowlist : [];
      list.replaceChildren(...(hosts.length ? hosts.map((host, i) => h('li', null, h('code', null, host),
        iconButton('trash', tr('Remove {host}', { host }), () => {
          draft.allowlist.splice(i, 1);
          setDirty(true);
          renderList();
        }))) : [h('li', { class: 'muted' }, tr('No trusted hosts.'))]));
    };
    const add = async () => {
      err.hidden = true;
      const host = input.value.trim();
      const r = await attempt(invoke('validate_trusted_host', { host }), err);
      if (!r.ok) return;
      if (!Array.isArray(draft.allowlist)) draft.allowlist = [];
      if (!draft.allowlist.includes(host)) draft.allowlist.push(host);
      input.value = '';
      setDirty(true);
      renderList();
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        add();
      }
    });
    renderList();
    return [
      h('h2', null, tr('Trusted web sites')),
      h('p', { class: 'hint' }, tr('Web pages from these hosts may start transfers without asking.')),
      list,
      field(tr('Add a host'), input),
      h('div', { class: 'button-row' }, button(tr('Add host'), add)),
      err,
    ];
  }

  function renderSection() {
    dependents = [];
    for (const b of tabs.children) {
      const active = b.dataset.route === section;
      b.setAttribute('aria-selected', active ? 'true' : 'false');
      b.tabIndex = active ? 0 : -1;
    }
    empty(body);
    if (!draft) {
      body.append(h('p', { class: 'muted' }, tr('Loading the settings…')));
      return;
    }
    const build = { '/settings': general, '/settings/transfers': transfers, '/settings/network': network, '/settings/security': security }[section] || general;
    body.append(h('div', { class: 'fields' }, ...build()));
    save.disabled = !dirty;
    revert.disabled = !dirty;
  }

  for (const [route, label] of SECTIONS) {
    tabs.append(h('button', { type: 'button', role: 'tab', dataset: { route }, onclick: () => store.setRoute(route) }, tr(label)));
  }
  tabs.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
    const i = SECTIONS.findIndex(([r]) => r === section);
    const next = SECTIONS[(i + (e.key === 'ArrowRight' ? 1 : SECTIONS.length - 1)) % SECTIONS.length][0];
    store.setRoute(next);
    requestAnimationFrame(() => tabs.querySelector(`[data-route="${next}"]`).focus());
  });

  body.id = 'settings-form';
  save.setAttribute('form', 'settings-form');
  root.append(h('section', { class: 'view view-settings' },
    h('div', { class: 'toolbar' }, h('h1', null, tr('Settings')), h('span', { class: 'spacer' }), status, revert, save),
    tabs,
    h('div', { class: 'scroll' }, body, saveError),
    // Below the form: coming while the person edits, it moves none of the form's controls.
    changedElsewhere));

  // Fields the person has not edited (the draft holds what the form started from) show the value the
  // program holds now, focused or not (nothing of the person's is in them); edited ones keep the edit.
  // Controls of the section shown follow at once, and so does what depends on them.
  function adoptUnedited(s) {
    const shownAs = (v) => (v === undefined || v === null ? '' : String(v));
    const leaves = (o, prefix, out) => {
      for (const k of Object.keys(o)) {
        const p = prefix ? `${prefix}.${k}` : k;
        const v = o[k];
        if (v !== null && typeof v === 'object' && !Array.isArray(v)) leaves(v, p, out);
        else out.push(p);
      }
      return out;
    };
    let listChanged = false;
    for (const p of leaves(s, '', [])) {
      if (p.startsWith('branding.')) continue;
      const now = getPath(s, p);
      const from = getPath(base, p);
      if (same(from, now) || !same(getPath(draft, p), from)) continue;
      const control = body.querySelector(`[data-path="${CSS.escape(p)}"]`);
      // A number field emptied or half typed holds no value of the draft yet: that is an edit too.
      if (control && control.tagName === 'INPUT' && control.type !== 'checkbox' && control.value !== shownAs(from)) continue;
      setPath(base, p, clone(now));
      setPath(draft, p, clone(now));
      if (!control) {
        if (p === 'allowlist') listChanged = true;
      } else if (control.type === 'checkbox') {
        control.checked = Boolean(now);
      } else {
        control.value = shownAs(now);
      }
    }
    for (const follow of dependents) follow();
    if (listChanged && section === '/settings/security') renderSection();
  }

  const offs = [store.on('settings', (s) => {
    const landed = [];
    for (const entry of [...ownSaves]) {
      if (getPath(s, entry.path) !== entry.value || landed.some(([p]) => p === entry.path)) continue;
      landed.push([entry.path, entry.value]);
      dropOwn(entry);
    }
    const own = onlyOwnChanges(seen, s, landed);
    seen = s;
    if (!dirty) {
      restart();
      renderSection();
    } else if (own) {
      // The form's own theme or language: the draft's edits stay, and its Save no longer counts
      // these as the person's changes.
      for (const [p, v] of landed) setPath(base, p, v);
    } else {
      // Changed elsewhere: the edits stay, and so does the note that offers to drop them.
      for (const [p, v] of landed) setPath(base, p, v);
      if (s) adoptUnedited(s);
      changedElsewhere.hidden = false;
    }
  })];
  renderSection();
  setDirty(false);
  active = {
    setSection(p) {
      section = p;
      renderSection();
    },
  };
  return () => {
    offs.forEach((off) => off());
    active = null;
  };
}

let active = null;
// A move between the settings sections keeps the draft.
export function route(path) {
  if (active) active.setSection(path);
}
