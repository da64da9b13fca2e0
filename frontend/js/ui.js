// Small DOM helpers shared by the views: elements, icons, formatting, banners and dialogs.
// Everything is built with DOM calls, so the page needs no inline script or style.
import { invoke, errorText, log, APP_ID } from './bridge.js';
import { t as tr, N_, formatNumber, toldAs } from './i18n.js';

// h('button', {class: 'x', onclick: fn, 'aria-label': 'Stop'}, 'text', child, ...)
// A text or attribute given as a text just looked up (tr) keeps its key: relabel() writes it again in
// another language.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
      else if (k === 'class') el.className = v;
      else if (k === 'dataset') Object.assign(el.dataset, v);
      else if (k in el && typeof v !== 'string') el[k] = v;
      else {
        el.setAttribute(k, v === true ? '' : String(v));
        if (SAID_ATTRIBUTES.has(k)) keepKey(el, k, v);
      }
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : textNode(String(c)));
  }
}

// ---------------------------------------------------------------- texts after a language switch

// The attributes a person reads or hears. Never a field's value: that is the person's, or stored.
const SAID_ATTRIBUTES = new Set(['aria-label', 'data-tip', 'placeholder', 'title', 'alt']);
// Nodes built from a looked-up text: its key and places, and what the node said then.
const saidTexts = new WeakMap(); // Text -> { told, said }
const saidAttributes = new WeakMap(); // Element -> Map(attribute -> { told, said })

function textNode(text) {
  const node = document.createTextNode(text);
  const told = toldAs(text);
  if (told) saidTexts.set(node, { told, said: text });
  return node;
}

function keepKey(el, name, text) {
  const told = toldAs(text);
  if (!told) return;
  let m = saidAttributes.get(el);
  if (!m) saidAttributes.set(el, (m = new Map()));
  m.set(name, { told, said: text });
}

// Replaces the element's text; one just looked up keeps its key.
export function writeText(el, text) {
  el.replaceChildren(textNode(String(text)));
}

// Writes every text under `root` that was built from a looked-up text again in the page's language
// (after a switch), but for the subtree `skip` (a view drawn anew anyway). A text changed since it was
// built (a status written later) is no longer the key's and stays.
export function relabel(root, skip = null) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT,
    (n) => (n === skip ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT));
  for (let n = walker.currentNode; n; n = walker.nextNode()) {
    if (n.nodeType === Node.TEXT_NODE) {
      const said = saidTexts.get(n);
      if (!said) continue;
      if (n.data !== said.said || (n.parentNode && n.parentNode.nodeName === 'TEXTAREA')) {
        saidTexts.delete(n);
        continue;
      }
      said.said = String(said.told);
      n.data = said.said;
      continue;
    }
    const attributes = saidAttributes.get(n);
    if (!attributes) continue;
    for (const [name, said] of attributes) {
      if (n.getAttribute(name) !== said.said) {
        attributes.delete(name);
        continue;
      }
      said.said = String(said.told);
      n.setAttribute(name, said.said);
    }
  }
}

// An icon drawn from icons/<name>.svg through a CSS mask, so it takes the text colour.
export function icon(name, label) {
  const el = h('span', { class: `icon icon-${name}` });
  if (label) {
    el.setAttribute('role', 'img');
    el.setAttribute('aria-label', label);
  } else {
    el.setAttribute('aria-hidden', 'true');
  }
  return el;
}

// `label` is already in the page's language (tr); it is the button's name and its tooltip.
export function iconButton(name, label, onclick, extra) {
  return h('button', { type: 'button', class: 'icon-button', 'data-tip': label, 'aria-label': label, onclick, ...extra }, icon(name));
}

// ---------------------------------------------------------------- tooltips

// A control's short help (`data-tip`), drawn by the page rather than by the toolkit: it goes with a
// press, a key, a scroll, a menu or dialog opening and any change of the window (hidden, resized,
// maximised, left), so it never stays on the screen over something it no longer points at.
const TIP_DELAY_MS = 600;
let tipEl = null;
let tipTarget = null;
let tipTimer = null;
let tipWatch = null;

export function hideTip() {
  clearTimeout(tipTimer);
  clearInterval(tipWatch);
  tipTimer = null;
  tipWatch = null;
  tipTarget = null;
  if (tipEl && !tipEl.hidden) tipEl.hidden = true;
}

function showTip() {
  tipTimer = null;
  const target = tipTarget;
  const text = target && target.isConnected && document.visibilityState === 'visible' ? target.dataset.tip : '';
  if (!text) {
    hideTip();
    return;
  }
  if (!tipEl) tipEl = h('div', { class: 'tooltip', id: 'tooltip', role: 'tooltip', hidden: true });
  // A modal dialog is drawn above the page: the tip of a control inside one goes into it.
  const host = target.closest('dialog[open]') || document.body;
  if (tipEl.parentNode !== host) host.append(tipEl);
  tipEl.textContent = text;
  tipEl.hidden = false;
  const r = target.getBoundingClientRect();
  const t = tipEl.getBoundingClientRect();
  const x = Math.max(4, Math.min(r.left + r.width / 2 - t.width / 2, window.innerWidth - t.width - 4));
  const below = r.bottom + 6;
  const y = below + t.height <= window.innerHeight - 4 ? below : Math.max(4, r.top - t.height - 6);
  tipEl.style.setProperty('left', `${Math.round(x)}px`);
  tipEl.style.setProperty('top', `${Math.round(y)}px`);
  // A control drawn anew (a row whose status changed) leaves without a mouseout.
  tipWatch = setInterval(() => {
    if (!tipTarget || !tipTarget.isConnected) hideTip();
  }, 250);
}

document.addEventListener('mouseover', (e) => {
  const target = e.target instanceof Element ? e.target.closest('[data-tip]') : null;
  if (target === tipTarget) return;
  hideTip();
  if (!target) return;
  tipTarget = target;
  tipTimer = setTimeout(showTip, TIP_DELAY_MS);
});
document.addEventListener('mouseout', (e) => {
  if (tipTarget && !(e.relatedTarget instanceof Node && tipTarget.contains(e.relatedTarget))) hideTip();
});
for (const type of ['pointerdown', 'keydown', 'wheel', 'scroll']) document.addEventListener(type, hideTip, true);
document.addEventListener('visibilitychange', hideTip);
window.addEventListener('blur', hideTip);
window.addEventListener('resize', hideTip);

// `text` and an aria-label come in the page's language (tr).
export function button(text, onclick, extra) {
  return h('button', { type: 'button', onclick, ...extra }, text);
}

// ---------------------------------------------------------------- formatting

// Sizes and rates in the page's language: its decimal mark and its names of the units.
const SIZE_UNITS = [N_('{value} B'), N_('{value} KB'), N_('{value} MB'), N_('{value} GB'), N_('{value} TB')];
export function formatBytes(n) {
  const v = Number(n) || 0;
  let i = 0;
  let x = v;
  while (x >= 1024 && i < SIZE_UNITS.length - 1) {
    x /= 1024;
    i++;
  }
  return tr(SIZE_UNITS[i], { value: formatNumber(x, i === 0 || x >= 10 ? 0 : 1) });
}

export function formatRate(kbps) {
  const v = Number(kbps) || 0;
  if (v >= 1000000) return tr('{value} Gbps', { value: formatNumber(v / 1000000, 1) });
  if (v >= 1000) return tr('{value} Mbps', { value: formatNumber(v / 1000, 1) });
  return tr('{value} kbps', { value: formatNumber(v) });
}

export function formatDuration(usec) {
  let s = Math.round((Number(usec) || 0) / 1e6);
  if (s <= 0) return '';
  const hrs = Math.floor(s / 3600);
  s -= hrs * 3600;
  const min = Math.floor(s / 60);
  s -= min * 60;
  if (hrs) return tr('{hours} h {minutes} min', { hours: hrs, minutes: min });
  if (min) return tr('{minutes} min {seconds} s', { minutes: min, seconds: s });
  return tr('{seconds} s', { seconds: s });
}

// The share of the transfer done, 0 to 100. The record keeps it as a fraction, and sets it whole when
// the transfer ends, failed ones too: a failed transfer shows the share of its bytes it moved.
export function percentOf(t) {
  if (t.status === 'completed') return 100;
  let p;
  if (t.status === 'failed') {
    const expected = Number(t.bytes_expected) || 0;
    p = expected > 0 ? ((Number(t.bytes_written) || 0) / expected) * 100 : 0;
  } else {
    p = typeof t.percentage === 'number' ? t.percentage : 0;
    if (p <= 1) p *= 100;
  }
  if (!(p >= 0)) p = 0;
  return Math.min(100, p);
}

// ---------------------------------------------------------------- feedback

let bannerHost = null;
export function setBannerHost(el) {
  bannerHost = el;
}

const bannerKeys = new WeakMap(); // banner -> its key
const bannerOwners = new WeakMap(); // banner -> what it is about (an account's id), when given

// A banner that stays until dismissed. A banner of the same `key` (by default, of the same text) takes
// the place of the one shown, so a message said again is never stacked. `owner` names what the
// message is about, so it can go when that does (dropBanners).
export function banner(text, kind = 'error', key = null, owner = null) {
  if (!bannerHost) return;
  const item = h('div', { class: `banner banner-${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    h('span', { class: 'banner-text' }, text));
  item.append(iconButton('close', tr('Dismiss message'), () => item.remove()));
  const said = key === null ? `${kind}\n${text}` : String(key);
  bannerKeys.set(item, said);
  if (owner !== null) {
    bannerOwners.set(item, owner);
    item.dataset.owner = String(owner);
  }
  const shown = Array.from(bannerHost.children).find((b) => bannerKeys.get(b) === said);
  if (shown) shown.replaceWith(item);
  else bannerHost.append(item);
}

// Removes the banners whose owner `gone(owner)` answers true for; banners without an owner stay.
export function dropBanners(gone) {
  if (!bannerHost) return;
  for (const b of Array.from(bannerHost.children)) {
    if (bannerOwners.has(b) && gone(bannerOwners.get(b))) b.remove();
  }
}

// Runs a command-like promise; a failure shows its text in `where` (an element) or in a banner.
export async function attempt(promise, where, context) {
  // The context's key, while it is known (before the wait).
  const said = toldAs(context) || context;
  try {
    return { ok: true, value: await promise };
  } catch (err) {
    const text = context ? tr('{context}: {error}', { context: said, error: errorText(err) }) : errorText(err);
    if (where) {
      writeText(where, text);
      where.hidden = false;
    } else {
      banner(text);
    }
    log('warn', text);
    return { ok: false, error: err };
  }
}

export function inlineError() {
  return h('p', { class: 'inline-error', role: 'alert', hidden: true });
}

export function toast(text) {
  banner(text, 'info');
}

// ---------------------------------------------------------------- a press under way

// A check run when a field is left (its `change`) may add or take away a message, and so move what
// lies below it. When a press of the pointer left the field, that press is still under way: its
// release would land on whatever moved under the pointer, and the click would act on another control
// or on none. Such a change waits until the press is over and its click handled.
let pressing = false;
let afterRelease = [];

function pressEnds() {
  if (!pressing) return;
  pressing = false;
  // The release's click is handled in this same turn: what waited comes after it.
  setTimeout(() => {
    if (pressing) return; // a new press holds them again
    const due = afterRelease;
    afterRelease = [];
    for (const fn of due) fn();
  }, 0);
}
for (const type of ['pointerdown', 'mousedown']) document.addEventListener(type, () => { pressing = true; }, true);
for (const type of ['pointerup', 'mouseup', 'pointercancel', 'keydown', 'dragend']) document.addEventListener(type, pressEnds, true);
// A release the page never saw (on a list a <select> opened): the pointer moves with no button down.
document.addEventListener('pointermove', (e) => {
  if (e.buttons === 0) pressEnds();
}, true);
window.addEventListener('blur', pressEnds);

// Runs `fn` now, or once the press under way is over.
export function afterPress(fn) {
  if (pressing) afterRelease.push(fn);
  else fn();
}

// ---------------------------------------------------------------- a field's own message

const fieldMessages = new WeakMap(); // control -> the message shown beside it
// Controls whose message goes once what it names is put right: control -> whether it is still wrong.
const stillWrong = new Map();

// A refusal that concerns one control of a form: `field` is the control, or its name in the form.
// `holds()`, when given, answers whether what it names is still wrong: the message goes once not.
export function fieldError(field, text, holds) {
  const e = new Error(text);
  e.field = field;
  if (holds) e.holds = holds;
  return e;
}

// Takes away the messages whose cause was put right (or whose control left the page). Runs after
// every edit of a control; a change that something else makes (a path picked in a dialog) calls it.
export function recheckRefusals() {
  afterPress(() => {
    for (const [input, holds] of Array.from(stillWrong)) {
      if (!fieldMessages.has(input)) stillWrong.delete(input);
      else if (!input.isConnected || !holds()) clearFieldError(input);
    }
  });
}
for (const type of ['input', 'change', 'click']) document.addEventListener(type, () => {
  if (stillWrong.size) recheckRefusals();
});

// The control a failure names, in `form`: the page's own refusals carry it (`field`), a command's
// error object carries its name (`data.field`). Null when it names none the form shows.
export function fieldOf(form, err) {
  if (!err || typeof err !== 'object') return null;
  let f = err.field;
  if (f === undefined && err.data && typeof err.data === 'object') f = err.data.field;
  if (typeof f === 'string') {
    const named = form.elements.namedItem(f);
    f = named instanceof RadioNodeList ? named[0] : named;
  }
  if (!(f instanceof HTMLElement) || !form.contains(f) || f.disabled || f.closest('[hidden]')) return null;
  return f;
}

// Shows `text` beside the control, tied to it (`aria-describedby`, `aria-invalid`) so that it is said
// with the control. `focus`: the control gets the focus, with its message in view (the form's
// refusal); otherwise the message is announced where it stands (a check on leaving the field).
// `holds`: see fieldError.
export function showFieldError(input, text, { focus = false, holds = null } = {}) {
  clearFieldError(input);
  if (!input.id) input.id = `f${++fieldSeq}`;
  const msg = h('p', { class: 'inline-error field-error', id: `${input.id}-error`, role: focus ? null : 'alert' });
  writeText(msg, text);
  // In the control's field, below it; a control outside a field (a row of a list) has it below its row.
  const wrap = input.closest('.field');
  const host = wrap || input.closest('li') || input;
  if (wrap) wrap.append(msg);
  else host.after(msg);
  fieldMessages.set(input, msg);
  if (holds) stillWrong.set(input, holds);
  const described = (input.getAttribute('aria-describedby') || '').split(/\s+/).filter(Boolean);
  input.setAttribute('aria-describedby', [...described, msg.id].join(' '));
  input.setAttribute('aria-invalid', 'true');
  if (focus) {
    host.scrollIntoView({ block: 'center' });
    input.focus({ preventScroll: true });
  }
}

export function clearFieldError(input) {
  const msg = fieldMessages.get(input);
  if (!msg) return;
  fieldMessages.delete(input);
  stillWrong.delete(input);
  msg.remove();
  const described = (input.getAttribute('aria-describedby') || '').split(/\s+/).filter((id) => id && id !== msg.id);
  if (described.length) input.setAttribute('aria-describedby', described.join(' '));
  else input.removeAttribute('aria-describedby');
  input.removeAttribute('aria-invalid');
}

function clearFieldErrors(form) {
  for (const el of Array.from(form.elements)) clearFieldError(el);
}

// ---------------------------------------------------------------- dialogs

// A modal form. `fields` are elements; `onSubmit(form)` may return false or throw to keep it open.
// Enter submits (the form's own behaviour), Escape closes. Resolves with the submit's result or null.
// A refusal that names its control (fieldOf) stands beside it, which gets the focus; any other stands
// above the buttons, scrolled into view.
export function formDialog({ title, fields, submitLabel = null, cancelLabel = null, onSubmit, danger = false, wide = false }) {
  return new Promise((resolve) => {
    const error = inlineError();
    const submit = h('button', { type: 'submit', class: danger ? 'danger' : 'primary' }, submitLabel || tr('OK'));
    const cancel = h('button', { type: 'button' }, cancelLabel || tr('Cancel'));
    const titleId = `dlg-${Math.random().toString(36).slice(2)}`;
    const form = h('form', { class: 'dialog-form', novalidate: true },
      h('h2', { id: titleId }, title), ...fields, error, h('div', { class: 'dialog-actions' }, cancel, submit));
    const dialog = h('dialog', { class: wide ? 'wide' : '', 'aria-labelledby': titleId }, form);
    let settled = false;
    const finish = (value) => {
      if (settled) return;
      settled = true;
      dialog.close();
      dialog.remove();
      resolve(value);
    };
    cancel.addEventListener('click', () => finish(null));
    dialog.addEventListener('cancel', (e) => {
      e.preventDefault();
      finish(null);
    });
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      if (!form.reportValidity()) return;
      error.hidden = true;
      clearFieldErrors(form);
      submit.disabled = true;
      try {
        const r = onSubmit ? await onSubmit(form) : true;
        if (r === false) return;
        finish(r === undefined ? true : r);
      } catch (err) {
        // Enabled again first: a control is focused below, and a disabled button would lose it.
        submit.disabled = false;
        const input = fieldOf(form, err);
        if (input) {
          showFieldError(input, errorText(err), { focus: true, holds: err.holds });
        } else {
          writeText(error, errorText(err));
          error.hidden = false;
          error.scrollIntoView({ block: 'nearest' });
        }
      } finally {
        submit.disabled = false;
      }
    });
    hideTip();
    document.body.append(dialog);
    dialog.showModal();
    const first = form.querySelector('input:not([type=hidden]):not([disabled]), select, textarea');
    // A destructive question starts on Cancel: Enter pressed out of habit keeps what is there.
    (first || (danger ? cancel : submit)).focus();
  });
}

export function confirmDialog(title, text, confirmLabel = null, danger = true) {
  return formDialog({ title, fields: [h('p', null, text)], submitLabel: confirmLabel, danger });
}

// A labelled form control. `input` is an element; returns the wrapper.
let fieldSeq = 0;
export function field(label, input, hint) {
  const id = input.id || `f${++fieldSeq}`;
  input.id = id;
  const isCheck = input.type === 'checkbox';
  const labelEl = h('label', { for: id }, label);
  const wrap = h('div', { class: isCheck ? 'field field-check' : 'field' });
  if (isCheck) wrap.append(input, labelEl);
  else wrap.append(labelEl, input);
  if (hint) {
    const hintEl = h('p', { class: 'hint', id: `${id}-hint` }, hint);
    input.setAttribute('aria-describedby', hintEl.id);
    wrap.append(hintEl);
  }
  return wrap;
}

export function textInput(name, value, extra) {
  return h('input', { type: 'text', name, value: value === undefined || value === null ? '' : String(value), ...extra });
}

export function numberInput(name, value, extra) {
  return h('input', { type: 'number', name, value: value === undefined || value === null ? '' : String(value), ...extra });
}

export function checkbox(name, checked, extra) {
  return h('input', { type: 'checkbox', name, checked: Boolean(checked), ...extra });
}

export function select(name, options, value, extra) {
  const el = h('select', { name, ...extra });
  for (const [v, text] of options) {
    const o = h('option', { value: v }, text);
    if (v === value) o.selected = true;
    el.append(o);
  }
  return el;
}

// Writes a text, an attribute or a class only when it changed: an equal write still replaces the text
// or restyles the element, and a view updated every frame pays for it in layout and painting.
export function setText(el, text) {
  const s = String(text);
  if (el.textContent !== s) el.textContent = s;
}
export function setAttr(el, name, value) {
  const s = String(value);
  if (el.getAttribute(name) !== s) el.setAttribute(name, s);
}
export function setClass(el, name) {
  if (el.className !== name) el.className = name;
}

export function empty(el) {
  el.replaceChildren();
  return el;
}

// ---------------------------------------------------------------- native pickers

// The paths picked in the native file or folder dialog; closing it picks nothing.
export async function pickPaths(kind, multiple = true, filters = []) {
  const cmd = kind === 'folder' ? 'show_folder_dialog' : 'show_file_dialog';
  const options = kind === 'folder' ? { multiple } : { multiple, filters };
  try {
    const r = await invoke(cmd, { options, appId: APP_ID });
    const files = r && r.dataTransfer && Array.isArray(r.dataTransfer.files) ? r.dataTransfer.files : [];
    return files.map((f) => f.name);
  } catch (err) {
    if (err && typeof err === 'object' && err.code === -32002) return [];
    throw err;
  }
}

// A "Choose…" button that puts the one picked path into `input`; a failure shows in `errorEl`.
// It is as wide as its text, beside the field.
export function chooseButton(kind, input, errorEl, onPicked) {
  return button(tr('Choose…'), async () => {
    const r = await attempt(pickPaths(kind, false), errorEl);
    if (r.ok && r.value.length) {
      input.value = r.value[0];
      // As typed: what follows the field's edits (a refusal put right) follows the pick too.
      input.dispatchEvent(new Event('input', { bubbles: true }));
      if (onPicked) onPicked(r.value[0]);
    }
  }, { class: 'choose' });
}
