// The text catalogue: one dictionary per language, each listing the English keys in the English
// order (scripts/check_catalogue.mjs keeps them so). The texts are constant; only
// `load_dictionary` adds a dictionary once its module has arrived.
// English is part of the page's script, as every other language's fallback; each other
// dictionary is a module of its own, fetched only when its language is chosen, so that the
// page does not parse thirteen dictionaries to show one.
import en from './en.json' with { type: 'json' };

// The language picker's table, in its order.
export const supported_languages = [
  { code: 'en', label: 'English' },
  { code: 'zh-Hans', label: '简体中文' },
  { code: 'zh-Hant', label: '繁體中文' },
  { code: 'ja', label: '日本語' },
  { code: 'de', label: 'Deutsch' },
  { code: 'es', label: 'Español' },
  { code: 'fr', label: 'Français' },
  { code: 'pt-BR', label: 'Português (Brasil)' },
  { code: 'ko', label: '한국어' },
  { code: 'it', label: 'Italiano' },
  { code: 'nl', label: 'Nederlands' },
  { code: 'hi', label: 'हिन्दी' },
  { code: 'id', label: 'Bahasa Indonesia' },
  { code: 'vi', label: 'Tiếng Việt' },
];

// The dictionaries present, by code: one module per language of the picker but English, named
// after its code. A language without one shows the English texts (translate's fallback).
const loaders = Object.fromEntries(
  supported_languages
    .filter(({ code }) => code !== 'en')
    .map(({ code }) => [code, () => import(`../i18n/${code}.json`)]),
);

// The dictionaries loaded so far, by code: English from the start, another once
// `load_dictionary` has fetched it.
export const dictionaries = { en };

// Makes the dictionary of `code` present in `dictionaries`. Resolves to true once it is there
// (at once for English and for a language already loaded), to false for a code without one
// and when its module could not be fetched (the language then shows English).
export async function load_dictionary(code) {
  if (Object.hasOwn(dictionaries, code)) return true;
  if (!Object.hasOwn(loaders, code)) return false;
  try {
    const module = await loaders[code]();
    dictionaries[code] = module.default;
    return true;
  } catch (error) {
    console.error(`The ${code} texts could not be loaded:`, error);
    return false;
  }
}
