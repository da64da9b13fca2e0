// Theme and language from the user settings, applied as soon as they change.
import { setLanguage } from './i18n.js';

const LANGS = { '': 'en', 'en-us': 'en-US', 'es-es': 'es-ES', 'fr-fr': 'fr-FR', 'ja-jp': 'ja-JP', 'ko-kr': 'ko-KR',
  'zh-cn': 'zh-CN', 'zh-tw': 'zh-TW', 'nl-nl': 'nl-NL', 'de-de': 'de-DE', 'ar-ar': 'ar', 'ru-ru': 'ru-RU' };

// Answers whether the language changed (the page's texts then need drawing again).
export function applyTheme(settings) {
  if (!settings) return false;
  const root = document.documentElement;
  const theme = String(settings.theme || 'NONE').toUpperCase();
  if (theme === 'DARK') root.dataset.theme = 'dark';
  else if (theme === 'LIGHT') root.dataset.theme = 'light';
  else delete root.dataset.theme;
  const lang = LANGS[String(settings.language || '').toLowerCase()] || 'en';
  const changed = root.lang !== lang;
  root.lang = lang;
  root.dir = lang === 'ar' ? 'rtl' : 'ltr';
  setLanguage(lang);
  return changed;
}
