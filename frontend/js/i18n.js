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

// `lang` is the page's language tag ("en", "fr-FR", "ar", …).
export function setLanguage(lang) {
  table = TABLES[lang] || {};
  language = TABLES[lang] ? lang : 'en';
}

export function currentLanguage() {
  return language;
}

// The text in the page's language; `vars` fill its "{name}" places after the lookup.
export function t(key, vars) {
  const text = table[key] || key;
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (m, name) => (name in vars ? String(vars[name]) : m));
}

// Marks a text as a key of the tables where it is written; it is looked up with t() where shown.
export function N_(key) {
  return key;
}
