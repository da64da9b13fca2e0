// The program's issues: a panel below every view while there are any, with one Dismiss for all.
// Built once: its texts keep their keys (ui.js relabel) and the list is drawn again after a language
// switch, so it follows the page's language.
import { invoke } from '../bridge.js';
import * as store from '../store.js';
import { h, icon, button, attempt, inlineError } from '../ui.js';
import { t as tr, N_, formatDate } from '../i18n.js';

// The messages the program raises issues with: shown in the page's language. Another message (a newer
// program's) is shown as it came.
const KNOWN_ISSUES = new Set([
  N_('Failed to load the database file. Restart the app. If the problem continues, make a backup before resetting the app, or contact support.'),
  N_('Failed to refresh account credentials. Check the account URL or your network connection.'),
  N_('Failed to check for new packages'),
  N_('Failed to sync files'),
]);

export function issueText(message) {
  const m = message || '';
  return KNOWN_ISSUES.has(m) ? tr(m) : m;
}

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
      h('span', { class: 'issue-primary' }, issueText(i.primary_message)), accountOf(i),
      i.secondary_message ? h('span', { class: 'issue-secondary' }, i.secondary_message) : null,
      i.created_at ? h('time', { class: 'issue-time', datetime: i.created_at }, formatDate(i.created_at)) : null)));
    panel.hidden = issues.length === 0;
  };
  store.on('issues', render);
  store.on('accounts', () => render(store.state.issues));
  // The times are written for the page's language too.
  store.on('language', () => render(store.state.issues));
  render(store.state.issues);
}
