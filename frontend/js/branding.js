// The active branding theme that a web page stored: colours, a logo and a product name over the default
// look. A theme comes from outside, so every value is checked, set only through style properties,
// `textContent` and an <img>'s data URL, and a theme with any bad value is dropped whole.

const COLOURS = {
  accent: '--accent',
  accent_text: '--accent-text',
  surface: '--surface',
  background: '--bg',
  titlebar: '--titlebar',
  titlebar_text: '--titlebar-text',
};
const MAX_LOGO_BYTES = 256 * 1024;
const MAX_NAME = 60;
const DEFAULT_NAME = 'Zelmora Orvane'; // text-ok: the product's name
const DEFAULT_LOGO = 'icon.png';

// Hex (#rgb, #rgba, #rrggbb, #rrggbbaa), rgb()/rgba()/hsl()/hsla() of plain numbers, or a colour keyword.
const HEX = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const FUNC = /^(?:rgba?|hsla?)\(\s*[0-9.]+%?(?:\s*[,\s]\s*[0-9.]+%?){2}(?:\s*[,/]\s*[0-9.]+%?)?\s*\)$/i;
const WORD = /^[a-z]{3,20}$/i;
const KEYWORDS_REFUSED = new Set(['inherit', 'initial', 'unset', 'revert', 'currentcolor']);

export function isColour(v) {
  if (typeof v !== 'string' || v.length > 64) return false;
  const s = v.trim();
  if (!(HEX.test(s) || FUNC.test(s) || (WORD.test(s) && !KEYWORDS_REFUSED.has(s.toLowerCase())))) return false;
  return typeof CSS === 'undefined' || CSS.supports('color', s);
}

// Control characters (C0, DEL, C1), the bidirectional controls and the line and paragraph separators,
// which could hide or reorder the name the window shows.
const NAME_REFUSED = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]/;

// A lone surrogate is no character: it cannot be shown or written as UTF-8.
function hasLoneSurrogate(s) {
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff) {
      const next = s.charCodeAt(i + 1);
      if (!(next >= 0xdc00 && next <= 0xdfff)) return true;
      i++;
    } else if (c >= 0xdc00 && c <= 0xdfff) {
      return true;
    }
  }
  return false;
}

export function isProductName(v) {
  return typeof v === 'string' && v.trim() !== '' && v.length <= MAX_NAME && !NAME_REFUSED.test(v) && !hasLoneSurrogate(v);
}

const LOGO = /^data:image\/(?:png|jpeg|gif|webp);base64,[A-Za-z0-9+/]+={0,2}$/;
export function isLogo(v) {
  return typeof v === 'string' && v.length <= MAX_LOGO_BYTES && LOGO.test(v);
}

// The checked theme, or null when the theme is missing or malformed.
export function readTheme(branding) {
  if (!branding || typeof branding !== 'object' || typeof branding.active !== 'string') return null;
  const themes = Array.isArray(branding.themes) ? branding.themes : [];
  const stored = themes.find((t) => t && t.id === branding.active);
  if (!stored) return null;
  let value = stored.theme;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const out = { colours: {}, logo: null, name: null };
  for (const [key, v] of Object.entries(value)) {
    // Own names only: "constructor" or "__proto__" are no colours of the table.
    if (Object.hasOwn(COLOURS, key)) {
      if (!isColour(v)) return null;
      out.colours[COLOURS[key]] = v.trim();
    } else if (key === 'logo') {
      if (!isLogo(v)) return null;
      out.logo = v;
    } else if (key === 'product_name') {
      if (!isProductName(v)) return null;
      out.name = v.trim();
    }
    // Members this page does not know are left alone.
  }
  return out;
}

let applied = [];

// Puts the active theme on the page, or the default look back.
export function applyBranding(settings) {
  const theme = readTheme(settings && settings.branding);
  const root = document.documentElement;
  for (const prop of applied) root.style.removeProperty(prop);
  applied = [];
  const logo = document.querySelector('#titlebar img');
  const name = document.querySelector('#titlebar .app-name');
  if (!theme) {
    delete root.dataset.branded;
    if (logo) logo.src = DEFAULT_LOGO;
    if (name) name.textContent = DEFAULT_NAME;
    document.title = DEFAULT_NAME;
    return;
  }
  for (const [prop, v] of Object.entries(theme.colours)) {
    root.style.setProperty(prop, v);
    applied.push(prop);
  }
  root.dataset.branded = 'true';
  if (logo) logo.src = theme.logo || DEFAULT_LOGO;
  if (name) name.textContent = theme.name || DEFAULT_NAME;
  document.title = theme.name || DEFAULT_NAME;
}
