// Help: the help centre's topics, its search and its articles, with a feedback form per article.
// Articles come as HTML from the documentation service: only a safe copy of their text and simple
// structure is shown.
import { invoke } from '../bridge.js';
import { h, icon, button, attempt, inlineError, textInput, empty, formDialog, field } from '../ui.js';
import { t as tr } from '../i18n.js';

const KEEP = new Set(['P', 'H1', 'H2', 'H3', 'H4', 'H5', 'UL', 'OL', 'LI', 'STRONG', 'B', 'EM', 'I', 'CODE', 'PRE', 'BR',
  'TABLE', 'THEAD', 'TBODY', 'TR', 'TH', 'TD', 'BLOCKQUOTE', 'SPAN', 'DIV', 'SECTION', 'ARTICLE', 'A']);

function safeCopy(node) {
  if (node.nodeType === Node.TEXT_NODE) return document.createTextNode(node.textContent);
  if (node.nodeType !== Node.ELEMENT_NODE) return null;
  if (['SCRIPT', 'STYLE', 'IFRAME', 'OBJECT', 'EMBED', 'TEMPLATE', 'HEAD'].includes(node.tagName)) return null;
  const keep = KEEP.has(node.tagName);
  const out = keep ? document.createElement(node.tagName.toLowerCase()) : document.createDocumentFragment();
  if (node.tagName === 'A') {
    const href = node.getAttribute('href') || '';
    // Web links open in the browser through the program; others are plain text.
    if (/^https?:\/\//i.test(href)) {
      out.setAttribute('href', href);
      out.setAttribute('rel', 'noopener noreferrer'); // text-ok
    }
  }
  for (const c of node.childNodes) {
    const copy = safeCopy(c);
    if (copy) out.append(copy);
  }
  return out;
}

export function render(html) {
  const doc = new DOMParser().parseFromString(String(html || ''), 'text/html');
  const frag = document.createDocumentFragment();
  for (const c of doc.body.childNodes) {
    const copy = safeCopy(c);
    if (copy) frag.append(copy);
  }
  return frag;
}

export function mount(root) {
  const query = textInput('query', '', { type: 'search', placeholder: tr('Search the help'), 'aria-label': tr('Search the help') });
  query.type = 'search';
  const err = inlineError();
  const results = h('div', { class: 'help-results', 'aria-live': 'polite' });
  const article = h('article', { class: 'help-article', tabindex: '-1', hidden: true });
  const home = h('div', { class: 'help-home' });
  const form = h('form', { class: 'help-search', role: 'search' }, query, h('button', { type: 'submit', class: 'primary' }, tr('Search')));
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    search();
  });
  root.append(h('section', { class: 'view view-help' }, h('div', { class: 'toolbar' }, h('h1', null, tr('Help')), h('span', { class: 'spacer' }), form),
    h('div', { class: 'scroll' }, err, results, article, home)));

  async function search() {
    const q = query.value.trim();
    err.hidden = true;
    if (!q) return;
    results.replaceChildren(h('p', { class: 'muted' }, tr('Searching…')));
    const r = await attempt(invoke('search_help_center', { query: q }), err, tr('The search failed'));
    if (!r.ok) {
      empty(results);
      return;
    }
    const topics = (r.value && Array.isArray(r.value.topics)) ? r.value.topics : [];
    results.replaceChildren(h('h2', null, tr('Results for “{q}”', { q })),
      topics.length ? h('ul', { class: 'topic-list' }, ...topics.map((t) => h('li', null,
        h('button', { type: 'button', class: 'link', onclick: () => openTopic(t.path, t.title) }, t.title))))
        : h('p', { class: 'muted' }, tr('Nothing found. Try other words.')));
  }

  // A search hit names its topic ("/help/<topic>"): the article is the one the contents list for it.
  let toc = [];
  function findTopic(list, id) {
    for (const t of Array.isArray(list) ? list : []) {
      if (t && t.topicId === id && t.href) return t;
      const inner = t && findTopic(t.topics, id);
      if (inner) return inner;
    }
    return null;
  }
  function openTopic(path, title) {
    const id = decodeURIComponent(String(path || '').replace(/^\/help\//, ''));
    const t = findTopic(toc, id);
    if (t) open(t.href, title || t.label, t.topicId);
    else {
      err.textContent = tr("The article “{value}” is not in the help centre's contents.", { value: title || id });
      err.hidden = false;
    }
  }

  async function open(href, title, topicId) {
    err.hidden = true;
    article.hidden = false;
    article.replaceChildren(h('p', { class: 'muted' }, tr('Loading…')));
    const r = await attempt(invoke('get_help_center_content', { href }), err, tr('Could not load the article'));
    if (!r.ok) {
      article.hidden = true;
      return;
    }
    const yes = button(tr('Yes'), () => feedback(true));
    const no = button(tr('No'), () => feedback(false));
    const thanks = h('span', { class: 'muted', role: 'status' });
    async function feedback(helpful) {
      const message = h('textarea', { name: 'message', rows: 3 });
      const sent = await formDialog({
        title: helpful ? tr('Glad it helped') : tr('Sorry it did not help'),
        fields: [field(tr('Anything to add? (optional)'), message)],
        submitLabel: tr('Send feedback'),
        // The command answers null: a call that resolves means the feedback went.
        onSubmit: async () => {
          await invoke('submit_help_center_feedback', { data: { message: message.value, helpful, topicId: topicId || href, href, title } });
          return true;
        },
      });
      if (sent) thanks.textContent = tr('Thank you for your feedback.');
    }
    // The article's own first heading is its title: shown once, in the head.
    const body = render(r.value);
    const first = body.querySelector('h1, h2, h3');
    if (first && first.textContent.trim() === String(title || '').trim()) first.remove();
    article.replaceChildren(
      h('div', { class: 'article-head' }, h('h2', null, title || ''), button(tr('Close article'), () => { article.hidden = true; })),
      h('div', { class: 'article-body' }, body),
      h('div', { class: 'feedback' }, h('span', null, tr('Was this helpful?')), yes, no, thanks));
    article.focus();
  }

  function topicList(list, heading) {
    const items = (Array.isArray(list) ? list : []).filter((t) => t && t.topicId !== 'not_found_article');
    if (!items.length) return null;
    return h('section', { class: 'card' }, h('h2', null, heading), h('ul', { class: 'topic-list' },
      ...items.map((t) => h('li', null, t.href
        ? h('button', { type: 'button', class: 'link', onclick: () => open(t.href, t.label, t.topicId) }, t.label)
        : h('span', null, t.label),
      Array.isArray(t.topics) && t.topics.length ? h('ul', null, ...t.topics.map((c) => h('li', null, c.href
        ? h('button', { type: 'button', class: 'link', onclick: () => open(c.href, c.label, c.topicId) }, c.label) : c.label))) : null))));
  }

  (async () => {
    home.replaceChildren(h('p', { class: 'muted' }, tr('Loading the help centre…')));
    const r = await attempt(invoke('load_help_center'), err, tr('Could not load the help centre'));
    if (!r.ok) {
      empty(home);
      return;
    }
    const v = r.value || {};
    toc = [].concat(v.tableOfContents || [], v.popularTopics || [], v.whatsNewTopics || []);
    const parts = [topicList(v.whatsNewTopics, tr('What is new')), topicList(v.popularTopics, tr('Popular topics')), topicList(v.tableOfContents, tr('All topics'))].filter(Boolean);
    home.replaceChildren(...(parts.length ? parts : [h('div', { class: 'empty-note' }, icon('help'), h('p', null, tr('The help centre is not available right now. Search still works when you are online.')))]));
  })();
  return () => {};
}
