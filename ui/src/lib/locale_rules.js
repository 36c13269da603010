// The locale engine's pure rules: mapping a language tag to one of the catalogue's codes, and
// looking a key up with its fallbacks and placeholders.
import { supported_languages } from '../i18n/catalogue.js';

export const LANGUAGE_CODES = supported_languages.map((language) => language.code);

const ALIASES = {
  'zh-cn': 'zh-Hans',
  'zh-sg': 'zh-Hans',
  'zh-hans': 'zh-Hans',
  zh: 'zh-Hans',
  'zh-tw': 'zh-Hant',
  'zh-hk': 'zh-Hant',
  'zh-mo': 'zh-Hant',
  'zh-hant': 'zh-Hant',
  pt: 'pt-BR',
  'pt-br': 'pt-BR',
};

// A catalogue code for a language tag, or null.
export function normalize_locale(tag) {
  if (typeof tag !== 'string' || tag === '') return null;
  const hyphenated = tag.replace('_', '-');
  if (LANGUAGE_CODES.includes(hyphenated)) return hyphenated;
  const lower = hyphenated.toLowerCase();
  if (ALIASES[lower]) return ALIASES[lower];
  const primary = lower.split('-')[0];
  return LANGUAGE_CODES.find((code) => code.toLowerCase() === primary) ?? null;
}

// Every "{name}" of a given parameter replaced by the parameter's text form; placeholders
// without a parameter stay as written.
export function fill_placeholders(text, params) {
  if (!params) return text;
  let out = text;
  for (const [name, value] of Object.entries(params)) {
    out = out.split(`{${name}}`).join(String(value));
  }
  return out;
}

// The text of `key` in `code`, else in English, else the key itself.
export function lookup(dictionaries, code, key, params) {
  const own = dictionaries[code];
  let text;
  if (own && Object.hasOwn(own, key)) text = own[key];
  else if (Object.hasOwn(dictionaries.en, key)) text = dictionaries.en[key];
  else text = key;
  return fill_placeholders(text, params);
}
