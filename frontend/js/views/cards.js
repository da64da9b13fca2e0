// A list of one card per account, kept in step with the accounts and with the per-account state
// that `topic` announces (the sync and inbox views).
import { invoke, errorText } from '../bridge.js';
import * as store from '../store.js';
import { h, icon, banner } from '../ui.js';
import { t as tr } from '../i18n.js';

// Adding an account sends no event: a view that shows the accounts asks for them again.
export async function reloadAccounts() {
  try {
    store.setAccounts(await invoke('get_accounts'));
  } catch (e) {
    banner(tr('Could not load the accounts: {error}', { error: errorText(e) }));
  }
}

export function accountCards(list, { topic, filter, card, iconName, emptyText, onCount }) {
  const cards = new Map();
  const render = () => {
    cards.clear();
    const accounts = store.state.accounts.filter(filter || (() => true));
    if (onCount) onCount(accounts.length);
    if (!accounts.length) {
      list.replaceChildren(h('li', { class: 'empty-note' }, icon(iconName), h('p', null, tr(emptyText))));
      return;
    }
    list.replaceChildren(...accounts.map((a) => {
      const c = card(a);
      cards.set(a.id, c);
      return c;
    }));
  };
  const offs = [store.on('accounts', render), store.on(topic, (id) => cards.get(id) && cards.get(id).update())];
  render();
  reloadAccounts();
  return () => offs.forEach((off) => off());
}
