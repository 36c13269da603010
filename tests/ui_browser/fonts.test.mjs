// Every character the interface can draw — the texts of all the catalogue's languages and the
// glyphs written into the components and the stylesheet — is covered by some font fontconfig
// knows, so that no language and no button shows empty boxes on a machine the set-up script
// prepared. The page's browser takes its fallback fonts from fontconfig, so its coverage is
// what counts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const ui = new URL('../../ui/src/', import.meta.url).pathname;

function files_under(dir, pattern) {
  const found = [];
  for (const item of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, item.name);
    if (item.isDirectory()) found.push(...files_under(path, pattern));
    else if (pattern.test(item.name)) found.push(path);
  }
  return found;
}

// The code points fontconfig's fonts cover: each font's charset is a list of hexadecimal
// points and ranges ("20-7e a0 ...").
function covered_points() {
  const listing = execFileSync('fc-list', ['--format', '%{charset}\n'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  const ranges = [];
  for (const line of listing.split('\n')) {
    for (const piece of line.trim().split(/\s+/)) {
      if (!piece) continue;
      const [low, high = low] = piece.split('-').map((hex) => parseInt(hex, 16));
      ranges.push([low, high]);
    }
  }
  ranges.sort((a, b) => a[0] - b[0]);
  return (point) => {
    let lo = 0;
    let hi = ranges.length - 1;
    let best = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (ranges[mid][0] <= point) {
        best = mid;
        lo = mid + 1;
      } else hi = mid - 1;
    }
    // ranges overlap between fonts: look back over every range starting at or before the point
    for (let i = best; i >= 0 && i > best - 4096; i -= 1) if (ranges[i][1] >= point) return true;
    return false;
  };
}

// Characters that are drawn: controls, blanks and the invisible format characters (variation
// selectors, joiners) need no glyph of their own.
const drawn = (char) => !/[\p{Cc}\p{Zs}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}]/u.test(char);

function missing_in(texts, covers) {
  const missing = new Map();
  for (const [where, text] of texts) {
    for (const char of text) {
      if (!drawn(char) || covers(char.codePointAt(0))) continue;
      const point = `U+${char.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')} ${char}`;
      if (!missing.has(point)) missing.set(point, where);
    }
  }
  return [...missing].map(([point, where]) => `${point} (${where})`);
}

test('fontconfig covers every character of every catalogue language and every glyph of the page', () => {
  const covers = covered_points();
  // guards the parser: plain Latin is there on any machine with a font at all
  assert.ok(covers(0x41) && covers(0x7a), 'no font covers Latin letters');

  const catalogues = files_under(join(ui, 'i18n'), /\.json$/);
  assert.ok(catalogues.length >= 14, `only ${catalogues.length} catalogue files`);
  const catalogue_texts = catalogues.flatMap((file) =>
    Object.values(JSON.parse(readFileSync(file, 'utf8'))).map((text) => [file.slice(ui.length), String(text)]),
  );
  assert.deepEqual(missing_in(catalogue_texts, covers), []);

  // glyphs written straight into the markup, scripts and the stylesheet (icons, stars, dots)
  const sources = files_under(ui, /\.(svelte|css|js)$/).map((file) => [file.slice(ui.length), readFileSync(file, 'utf8')]);
  assert.deepEqual(missing_in(sources, covers), []);
});
