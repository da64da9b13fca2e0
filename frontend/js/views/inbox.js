// Packages inbox: per account of the cloud service or a package server, the inbox's state and an
// immediate check.
import { invoke } from '../bridge.js';
import * as store from '../store.js';
import { accountCards } from './cards.js';
import { h, icon, button, attempt, inlineError, field } from '../ui.js';
import { t as tr, N_ } from '../i18n.js';

const { state } = store;
const STATUS = { idle: N_('Idle'), checking: N_('Checking'), downloading: N_('Downloading'), errored: N_('Errored') };
const INBOX_KINDS = new Set(['nmx', 'enterprise']);

function statusText(s) {
  if (!s) return tr('Waiting for the first check.');
  let text = STATUS[s.status] ? tr(STATUS[s.status]) : String(s.status || '');
  if (s.last_checked) text += ` · ${tr('last checked {time}', { time: new Date(s.last_checked).toLocaleString() })}`;
  if (s.packages !== undefined) text += ` · ${tr('{count} package(s)', { count: Array.isArray(s.packages) ? s.packages.length : s.packages })}`;
  return text;
}

function card(a) {
  const status = h('p', { class: 'inbox-status', role: 'status', 'aria-live': 'polite' });
  const errLine = h('p', { class: 'inline-error inbox-error', hidden: true });
  const err = inlineError();
  const note = h('span', { class: 'muted' });
  const check = button(tr('Check now'), async () => {
    err.hidden = true;
    const r = await attempt(invoke('check_packages', { accountId: a.id }), err, tr('Could not check for packages'));
    if (r.ok) note.textContent = tr('Checking…');
  }, { class: 'primary inbox-check' });
  const pass = h('input', { type: 'password', name: 'decrypt_password', autocomplete: 'off' });
  const savePass = button(tr('Save passphrase'), async () => {
    err.hidden = true;
    if (!pass.value) return;
    const r = await attempt(invoke('save_secret', { fieldType: 'account.decrypt.password', accountId: a.id, value: pass.value }), err,
      tr('Could not save the passphrase'));
    if (r.ok) {
      pass.value = '';
      note.textContent = tr('Passphrase saved.');
    }
  }, { class: 'inbox-save-pass' });
  const el = h('li', { class: 'card', dataset: { id: a.id } },
    h('div', { class: 'account-head' }, icon('inbox'), h('h2', null, a.name)),
    status, errLine,
    h('div', { class: 'button-row' }, check, note),
    field(tr('Passphrase for encrypted packages'), pass), h('div', { class: 'button-row' }, savePass), err);
  el.update = () => {
    const s = state.inbox.get(a.id);
    status.textContent = statusText(s);
    errLine.textContent = s && s.error ? `${s.error.message}${s.error.at ? ` (${new Date(s.error.at).toLocaleString()})` : ''}` : '';
    errLine.hidden = !(s && s.error);
    if (s && s.status !== 'checking') note.textContent = '';
  };
  el.update();
  return el;
}

export function mount(root) {
  const list = h('ul', { class: 'account-list', 'aria-label': tr('Inbox per account') });
  const checkAll = button(tr('Check all'), () => attempt(invoke('check_packages', {}), null, tr('Could not check for packages')));
  root.append(h('section', { class: 'view view-inbox' },
    h('div', { class: 'toolbar' }, h('h1', null, tr('Inbox')), h('span', { class: 'spacer' }), checkAll), h('div', { class: 'scroll' }, list)));
  return accountCards(list, {
    topic: 'inbox',
    filter: (a) => INBOX_KINDS.has(a.type),
    card,
    iconName: 'inbox',
    emptyText: tr('Packages sent to you arrive here. Add a cloud service or package server account to receive them.'),
    onCount: (n) => {
      checkAll.disabled = n === 0;
    },
  });
}
