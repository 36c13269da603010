// The locale engine: the current language (reactive, so every translated text re-renders when
// it changes), its stored choice and its listeners. A language other than English becomes
// current once its dictionary is loaded, so that no text shows in English first and changes
// a moment later.
import { dictionaries, load_dictionary, supported_languages } from '../i18n/catalogue.js';
import { lookup, normalize_locale } from './locale_rules.js';

export { normalize_locale, supported_languages };

const STORAGE_KEY = 'kitewharf-locale';
const locale = $state({ code: 'en' });
const listeners = [];

export const current_locale = () => locale.code;

export function translate(key, params) {
  return lookup(dictionaries, locale.code, key, params);
}

// The latest choice: a dictionary that arrives after a later choice was made is not shown.
let choice_serial = 0;

// Shows `code` once its dictionary is loaded (synchronously when it already is); a language
// whose dictionary cannot be loaded shows English texts. True when `code` became current.
function show_locale(code, on_shown) {
  const serial = ++choice_serial;
  const shown = () => {
    if (serial !== choice_serial) return false;
    locale.code = code;
    on_shown?.();
    return true;
  };
  if (Object.hasOwn(dictionaries, code)) return Promise.resolve(shown());
  return load_dictionary(code).then(shown);
}

// Chooses `code`, stores the choice and tells the listeners once it is shown. The promise
// resolves when the texts are those of `code` (or a later choice replaced it).
export function set_locale(code) {
  try {
    localStorage.setItem(STORAGE_KEY, code);
  } catch {
    // storage unavailable: the choice lasts for this page only
  }
  return show_locale(code, () => {
    for (const listener of [...listeners]) listener(code);
  });
}

export function on_locale_change(listener) {
  listeners.push(listener);
  return () => {
    const at = listeners.indexOf(listener);
    if (at >= 0) listeners.splice(at, 1);
  };
}

// The stored language, else the browser's languages in order, else English.
function starting_locale() {
  try {
    const stored = normalize_locale(localStorage.getItem(STORAGE_KEY));
    if (stored) return stored;
  } catch {
    // storage unavailable: the browser decides
  }
  const nav = globalThis.navigator;
  const candidates = [nav?.language, ...(nav?.languages ?? [])];
  for (const tag of candidates) {
    const code = normalize_locale(tag);
    if (code) return code;
  }
  return 'en';
}

// Makes the starting language current; resolves with its code once its texts can be shown.
export async function init_locale() {
  const code = starting_locale();
  await show_locale(code);
  return code;
}
