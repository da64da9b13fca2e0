// Packages inbox: per account of the cloud service or a package server, the inbox's state and an
// immediate check.
import { invoke } from '../bridge.js';
import * as store from '../store.js';
import { accountCards } from './cards.js';
import { h, icon, button, attempt, inlineError, field } from '../ui.js';
import { t as tr } from '../i18n.js';

const { state } = store;
const INBOX_KINDS = new Set(['nmx', 'enterprise']);

function statusText(s) {
  if (!s) return 'Waiting for the first check.';
  let text = String(s.status || '');
  text = text.charAt(0).toUpperCase() + text.slice(1);
  if (s.last_checked) text += ` · last checked ${new Date(s.last_checked).toLocaleString()}`;
  if (s.packages !== undefined) text += ` · ${Array.isArray(s.packages) ? s.packages.length : s.packages} package(s)`;
  return text;
}

function card(a) {
  const status = h('p', { class: 'inbox-status', role: 'status', 'aria-live': 'polite' });
  const errLine = h('p', { class: 'inline-error inbox-error', hidden: true });
  const err = inlineError();
  const note = h('span', { class: 'muted' });
  const check = button('Check now', async () => {
    err.hidden = true;
    const r = await attempt(invoke('check_packages', { accountId: a.id }), err, 'Could not check for packages');
    if (r.ok) note.textContent = 'Checking…';
  }, { class: 'primary inbox-check' });
  const pass = h('input', { type: 'password', name: 'decrypt_password', autocomplete: 'off' });
  const savePass = button('Save passphrase', async () => {
    err.hidden = true;
    if (!pass.value) return;
    const r = await attempt(invoke('save_secret', { fieldType: 'account.decrypt.password', accountId: a.id, value: pass.value }), err,
      'Could not save the passphrase');
    if (r.ok) {
      pass.value = '';
      note.textContent = 'Passphrase saved.';
    }
  }, { class: 'inbox-save-pass' });
  const el = h('li', { class: 'card', dataset: { id: a.id } },
    h('div', { class: 'account-head' }, icon('inbox'), h('h2', null, a.name)),
    status, errLine,
    h('div', { class: 'button-row' }, check, note),
    field('Passphrase for encrypted packages', pass), h('div', { class: 'button-row' }, savePass), err);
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
  const list = h('ul', { class: 'account-list', 'aria-label': 'Inbox per account' });
  const checkAll = button('Check all', () => attempt(invoke('check_packages', {}), null, 'Could not check for packages'));
  root.append(h('section', { class: 'view view-inbox' },
    h('div', { class: 'toolbar' }, h('h1', null, tr('Inbox')), h('span', { class: 'spacer' }), checkAll), h('div', { class: 'scroll' }, list)));
  return accountCards(list, {
    topic: 'inbox',
    filter: (a) => INBOX_KINDS.has(a.type),
    card,
    iconName: 'inbox',
    emptyText: 'Packages sent to you arrive here. Add a cloud service or package server account to receive them.',
    onCount: (n) => {
      checkAll.disabled = n === 0;
    },
  });
}
