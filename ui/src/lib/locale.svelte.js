// The locale engine: the current language (reactive, so every translated text re-renders when
// it changes), its stored choice and its listeners.
import { dictionaries, supported_languages } from '../i18n/catalogue.js';
import { lookup, normalize_locale } from './locale_rules.js';

export { normalize_locale, supported_languages };

const STORAGE_KEY = 'kitewharf-locale';
const locale = $state({ code: 'en' });
const listeners = [];

export const current_locale = () => locale.code;

export function translate(key, params) {
  return lookup(dictionaries, locale.code, key, params);
}

export function set_locale(code) {
  locale.code = code;
  try {
    localStorage.setItem(STORAGE_KEY, code);
  } catch {
    // storage unavailable: the choice lasts for this page only
  }
  for (const listener of [...listeners]) listener(code);
}

export function on_locale_change(listener) {
  listeners.push(listener);
  return () => {
    const at = listeners.indexOf(listener);
    if (at >= 0) listeners.splice(at, 1);
  };
}

// The stored language, else the browser's languages in order, else English.
export function init_locale() {
  try {
    const stored = normalize_locale(localStorage.getItem(STORAGE_KEY));
    if (stored) {
      locale.code = stored;
      return stored;
    }
  } catch {
    // storage unavailable: the browser decides
  }
  const nav = globalThis.navigator;
  const candidates = [nav?.language, ...(nav?.languages ?? [])];
  for (const tag of candidates) {
    const code = normalize_locale(tag);
    if (code) {
      locale.code = code;
      return code;
    }
  }
  locale.code = 'en';
  return 'en';
}
