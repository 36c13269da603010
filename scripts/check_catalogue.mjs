#!/usr/bin/env node
// Checks the web interface's text catalogue (ui/src/i18n/*.json) against the English one:
//   - every one of the 14 languages has its dictionary;
//   - English has the 497 keys; every other dictionary lists its keys in the English order and
//     has no key English lacks;
//   - zh-Hans and zh-Hant have every key, the eleven other languages lack exactly LACKING;
//   - each translation holds exactly the placeholders of its English text;
//   - only entryList.empty.hint holds markup, and it keeps its <strong> element;
//   - the invariant texts are identical to English.
// Exits 1 with one line per problem. Usage: node scripts/check_catalogue.mjs [folder]
import { readFileSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const folder = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '..', 'ui', 'src', 'i18n');
const CODES = ['en', 'zh-Hans', 'zh-Hant', 'ja', 'de', 'es', 'fr', 'pt-BR', 'ko', 'it', 'nl', 'hi', 'id', 'vi'];
const COMPLETE = new Set(['en', 'zh-Hans', 'zh-Hant']);
const LACKING = [
  'common.close',
  'lockScreen.autoLocked.title',
  'lockScreen.autoLocked.subtitle',
  'health.securityResults',
  'health.securitySummary',
  'health.viewAll',
  'health.breachStatus.complete',
  'health.breachStatus.partial',
  'health.breachStatus.partialFailed',
];
const INVARIANT = [
  'app.title',
  'lockScreen.placeholder.vaultPath',
  'lockScreen.placeholder.pairingBundle',
  'lockScreen.placeholder.relayUrl',
  'lockScreen.placeholder.sessionCode',
  'lockScreen.placeholder.backupFile',
  'lockScreen.join.sasLabel',
  'settings.pairing.sasLabel',
  'entryDetail.field.totp',
  'entryForm.placeholder.url',
  'settings.entries.format.generic_csv',
  'settings.entries.format.bitwarden_csv',
  'settings.entries.format.keepass_csv',
  'settings.entries.format.onepassword_csv',
  'ext.popup.title',
  'ext.popup.detail.totp',
  'ext.manifest.name',
];
const MARKUP_KEY = 'entryList.empty.hint';

// Reads a dictionary keeping every key in file order, duplicates included.
function read_entries(file) {
  const text = readFileSync(file, 'utf8');
  const entries = [];
  JSON.parse(text, function (key, value) {
    if (this && typeof value === 'string' && !Array.isArray(this)) entries.push([key, value]);
    return value;
  });
  return entries;
}

const placeholders = (text) => [...text.matchAll(/\{([A-Za-z]+)\}/g)].map((m) => m[1]).sort().join(',');
const has_markup = (text) => /<\/?[a-zA-Z][^>]*>/.test(text);

const problems = [];
const files = readdirSync(folder).filter((f) => f.endsWith('.json'));
const en_entries = read_entries(join(folder, 'en.json'));
const en = new Map(en_entries);
const en_order = en_entries.map(([k]) => k);
if (en_entries.length !== 497) problems.push(`en: ${en_entries.length} keys, expected 497`);
if (en.size !== en_entries.length) problems.push('en: duplicate keys');
for (const [key, text] of en_entries) {
  if (key !== MARKUP_KEY && has_markup(text)) problems.push(`en: ${key} holds markup`);
}
if (!/<strong>[^<]+<\/strong>/.test(en.get(MARKUP_KEY) ?? '')) problems.push(`en: ${MARKUP_KEY} lacks its <strong> element`);

const present = [];
for (const file of files) {
  const code = file.slice(0, -'.json'.length);
  if (code === 'en') continue;
  if (!CODES.includes(code)) {
    problems.push(`${code}: not a language of the catalogue`);
    continue;
  }
  present.push(code);
  const entries = read_entries(join(folder, file));
  const keys = entries.map(([k]) => k);
  const dict = new Map(entries);
  if (dict.size !== entries.length) problems.push(`${code}: duplicate keys`);
  const extra = keys.filter((k) => !en.has(k));
  for (const k of extra) problems.push(`${code}: ${k} is not an English key`);
  const expected_missing = COMPLETE.has(code) ? [] : LACKING;
  const missing = en_order.filter((k) => !dict.has(k));
  if (missing.join() !== expected_missing.join()) {
    problems.push(`${code}: lacks [${missing.join(', ')}], expected [${expected_missing.join(', ')}]`);
  }
  const expected_order = en_order.filter((k) => dict.has(k));
  const order = keys.filter((k) => en.has(k));
  const first_off = order.findIndex((k, i) => k !== expected_order[i]);
  if (first_off >= 0) problems.push(`${code}: key order departs from English at ${order[first_off]}`);
  for (const [key, text] of dict) {
    if (!en.has(key)) continue;
    if (placeholders(text) !== placeholders(en.get(key))) problems.push(`${code}: ${key} placeholders differ from English`);
    if (key === MARKUP_KEY) {
      if (!/<strong>[^<]+<\/strong>/.test(text)) problems.push(`${code}: ${key} lacks its <strong> element`);
    } else if (has_markup(text)) {
      problems.push(`${code}: ${key} holds markup`);
    }
    if (INVARIANT.includes(key) && text !== en.get(key)) problems.push(`${code}: ${key} must equal the English text`);
  }
}

const absent = CODES.filter((c) => c !== 'en' && !present.includes(c));
for (const code of absent) problems.push(`${code}: no dictionary (${code}.json is missing)`);

for (const line of problems) console.error(`catalogue: ${line}`);
console.log(`catalogue: en and ${present.length} translations checked`);
process.exit(problems.length ? 1 : 0);
