// The one door to the program: commands, events and the window operations of the page bridge.
// Views and tests go through here and never touch window.orvane themselves.

import { t as tr } from './i18n.js';

const api = window.orvane;
export const EVENT_PREFIX = 'zelmora-orvane://';
// The application identifier the page gives the commands that ask for one.
export const APP_ID = 'orvane-desktop';

// A command's answer, or a rejection carrying the program's text.
export function invoke(cmd, args) {
  if (!api) return Promise.reject(new Error(tr('The page runs outside the program.')));
  return api.invoke(cmd, args === undefined ? {} : args);
}

// Listens to one of the program's events by its short name ("transfers-updated").
export function listen(name, handler) {
  if (!api) return Promise.resolve(() => {});
  return api.listen(EVENT_PREFIX + name, (e) => handler(e.payload));
}

// The text of a failed command: the answer's text, or its `message` member for an object.
export function errorText(err) {
  if (err === null || err === undefined) return tr('Unknown error');
  if (typeof err === 'string') return err;
  if (typeof err === 'object' && typeof err.message === 'string') return err.message;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

// Writes a line into the program's log; never throws.
export function log(level, message, data) {
  if (!api) return;
  const args = { level, message: String(message) };
  if (data !== undefined) args.data = data;
  api.invoke('log', args).catch(() => {});
}

// The window operations of the page bridge (window.orvane.window): not UI commands.
const WINDOW_OPS = { minimize: 'minimize', maximize: 'toggleMaximize', close: 'close', startDrag: 'startDragging', isMaximized: 'isMaximized' };

export const windowOps = {
  run(kind) {
    const ops = api && api.window;
    const name = WINDOW_OPS[kind];
    if (!ops || typeof ops[name] !== 'function') {
      log('warn', `Window operation ${name} is not offered by the bridge`);
      return Promise.resolve(null);
    }
    return Promise.resolve()
      .then(() => ops[name]())
      .catch((e) => {
        log('warn', `Window operation ${name} failed: ${errorText(e)}`);
        return null;
      });
  },
};
