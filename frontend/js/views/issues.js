// The program's issues: a panel above every view while there are any, with one Dismiss for all.
import { invoke } from '../bridge.js';
import * as store from '../store.js';
import { h, icon, button, attempt, inlineError } from '../ui.js';
import { t as tr, formatDate } from '../i18n.js';

export function mount(host) {
  const list = h('ul', { class: 'issue-list' });
  const error = inlineError();
  const dismiss = button(tr('Dismiss'), async () => {
    dismiss.disabled = true;
    await attempt(invoke('dismiss_app_issues'), error, tr('Could not dismiss the issues'));
    dismiss.disabled = false;
  }, { 'aria-label': tr('Dismiss all issues') });
  const panel = h('section', { class: 'issues', role: 'region', 'aria-label': tr('Issues'), hidden: true },
    h('div', { class: 'issues-head' }, icon('warning'), h('h2', null, tr('Issues')), h('span', { class: 'spacer' }), dismiss),
    list, error);
  host.append(panel);
  // An issue about one account (a sync, an inbox check, a sign-in) names it.
  const accountOf = (i) => {
    const id = i.metadata && i.metadata.account_id;
    const a = id ? store.state.accounts.find((x) => x.id === id) : null;
    return a ? h('span', { class: 'issue-account' }, tr('Account: {name}', { name: a.name })) : null;
  };
  const render = (issues) => {
    list.replaceChildren(...issues.map((i) => h('li', { class: 'issue' },
      h('span', { class: 'issue-primary' }, i.primary_message || ''), accountOf(i),
      i.secondary_message ? h('span', { class: 'issue-secondary' }, i.secondary_message) : null,
      i.created_at ? h('time', { class: 'issue-time', datetime: i.created_at }, formatDate(i.created_at)) : null)));
    panel.hidden = issues.length === 0;
  };
  store.on('issues', render);
  store.on('accounts', () => render(store.state.issues));
  render(store.state.issues);
}
