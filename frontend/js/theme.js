// Theme and language from the user settings, applied as soon as they change.

const LANGS = { '': 'en', 'en-us': 'en-US', 'es-es': 'es-ES', 'fr-fr': 'fr-FR', 'ja-jp': 'ja-JP', 'ko-kr': 'ko-KR',
  'zh-cn': 'zh-CN', 'zh-tw': 'zh-TW', 'nl-nl': 'nl-NL', 'de-de': 'de-DE', 'ar-ar': 'ar', 'ru-ru': 'ru-RU' };

export function applyTheme(settings) {
  if (!settings) return;
  const root = document.documentElement;
  const theme = String(settings.theme || 'NONE').toUpperCase();
  if (theme === 'DARK') root.dataset.theme = 'dark';
  else if (theme === 'LIGHT') root.dataset.theme = 'light';
  else delete root.dataset.theme;
  const lang = LANGS[String(settings.language || '').toLowerCase()] || 'en';
  root.lang = lang;
  root.dir = lang === 'ar' ? 'rtl' : 'ltr';
}
