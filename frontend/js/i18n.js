// The page's own texts in the user's language. Every text a person reads goes through tr('…') with
// its English text as the key (N_('…') marks a key that is looked up later); the tables in lang/ hold
// the other languages, and a text a table lacks shows in English (scripts/check-frontend-text.sh lists
// those).
import ar from './lang/ar.js';
import deDE from './lang/de-DE.js';
import esES from './lang/es-ES.js';
import frFR from './lang/fr-FR.js';
import jaJP from './lang/ja-JP.js';
import koKR from './lang/ko-KR.js';
import nlNL from './lang/nl-NL.js';
import ruRU from './lang/ru-RU.js';
import zhCN from './lang/zh-CN.js';
import zhTW from './lang/zh-TW.js';

const TABLES = { ar, 'de-DE': deDE, 'es-ES': esES, 'fr-FR': frFR, 'ja-JP': jaJP, 'ko-KR': koKR, 'nl-NL': nlNL,
  'ru-RU': ruRU, 'zh-CN': zhCN, 'zh-TW': zhTW };


let table = {};
let language = 'en';
// The tag dates and numbers are formatted for: the page's language, never the system's.
let locale = 'en';
let formats = new Map();

// `lang` is the page's language tag ("en", "fr-FR", "ar", …).
export function setLanguage(lang) {
  table = TABLES[lang] || {};
  language = TABLES[lang] ? lang : 'en';
  let tag = 'en';
  try {
    tag = Intl.getCanonicalLocales(lang || 'en')[0] || 'en';
  } catch {
    tag = language;
  }
  if (tag !== locale) {
    locale = tag;
    formats = new Map();
  }
}

export function currentLanguage() {
  return language;
}

// The text in the page's language; `vars` fill its "{name}" places after the lookup.
export function t(key, vars) {
  const found = table[key] || key;
  const text = vars ? found.replace(/\{(\w+)\}/g, (m, name) => (name in vars ? String(vars[name]) : m)) : found;
  note(text, key, vars);
  return text;
}

// ---------------------------------------------------------------- texts that follow a switch

// A text looked up with its key and places, which says itself again in the page's language of the
// moment: a place may hold another such text (its context, a name of the tables).
class Told {
  constructor(key, vars) {
    this.key = key;
    this.vars = vars;
  }
  toString() {
    return t(this.key, this.vars);
  }
}

// The texts looked up since the page's script last went idle, by what they said. A node that the
// page builds from one of them in the same run (ui.js h()) keeps its key, so that a part built once
// (the issues panel, a banner, an open dialog) is written again after a language switch. Two keys
// that a language words alike ("Add account", "Add an account") keep the first: either is in the
// new language.
let told = null;
function note(text, key, vars) {
  if (told === null) {
    told = new Map();
    queueMicrotask(() => {
      told = null;
    });
  }
  if (!told.has(text)) told.set(text, new Told(key, vars));
}

// The key and places of `text` when it was looked up in this run of the page's script, else null.
export function toldAs(text) {
  return told !== null && typeof text === 'string' ? told.get(text) || null : null;
}

// Marks a text as a key of the tables where it is written; it is looked up with t() where shown.
export function N_(key) {
  return key;
}

// One formatter per kind and language: making one costs far more than using it, and sizes and rates
// are formatted on every progress update.
function formatter(kind, options) {
  const key = `${kind}:${JSON.stringify(options)}`;
  let f = formats.get(key);
  if (!f) {
    f = kind === 'date' ? new Intl.DateTimeFormat(locale, options) : new Intl.NumberFormat(locale, options);
    formats.set(key, f);
  }
  return f;
}

// Texts in the order of the page's language, whatever case they are written in ("alpha" before
// "Bravo"), numbers by their value; the system's own collation (the C locale puts every upper case
// letter first) plays no part.
export function compareText(a, b) {
  let c = formats.get('collator');
  if (!c) {
    c = new Intl.Collator(locale, { sensitivity: 'base', numeric: true });
    formats.set('collator', c);
  }
  return c.compare(String(a), String(b));
}

// A date and time in the page's language. `value` is a Date, a time in milliseconds or a text the
// program sent ("2024-05-01T10:00:00.000Z"; one without a zone is local time); a text that is no date
// is shown as it is.
export function formatDate(value, { date = true, time = true } = {}) {
  if (value === undefined || value === null || value === '') return '';
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime())) return String(value);
  const options = {};
  if (date) options.dateStyle = 'medium';
  if (time) options.timeStyle = 'medium';
  return formatter('date', options).format(d);
}

// A number in the page's language (its digits, decimal mark and grouping), with `digits` decimals.
export function formatNumber(n, digits = 0) {
  const v = Number(n) || 0;
  return formatter('number', { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(v);
}
