// The text catalogue: one dictionary per language, each listing the English keys in the English
// order (scripts/check_catalogue.mjs keeps them so). Constant data; nothing writes to it.
import en from './en.json' with { type: 'json' };
import de from './de.json' with { type: 'json' };
import fr from './fr.json' with { type: 'json' };
import es from './es.json' with { type: 'json' };
import zhHans from './zh-Hans.json' with { type: 'json' };
import it from './it.json' with { type: 'json' };
import ptBR from './pt-BR.json' with { type: 'json' };
import nl from './nl.json' with { type: 'json' };
import zhHant from './zh-Hant.json' with { type: 'json' };
import ja from './ja.json' with { type: 'json' };
import ko from './ko.json' with { type: 'json' };
import hi from './hi.json' with { type: 'json' };
import id from './id.json' with { type: 'json' };
import vi from './vi.json' with { type: 'json' };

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

// The dictionaries present; a language without one shows the English texts (translate's
// fallback) until its dictionary is added here.
export const dictionaries = { en, 'zh-Hans': zhHans, de, es, fr, 'pt-BR': ptBR, it, nl, 'zh-Hant': zhHant, ja, ko, hi, id, vi };
