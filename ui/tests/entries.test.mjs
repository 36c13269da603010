import { test } from 'node:test';
import assert from 'node:assert/strict';
import { avatar_color, avatar_initial, entry_subtitle, group_entries, keep_unchanged, list_layout, row_top, rows_in_band } from '../src/lib/entries.js';

test('avatar colour follows the 31-hash of the title, letter the trimmed first character', () => {
  // "" hashes to 0; "a" to 97 (97 % 6 = 1); the long title overflows 32 bits and goes negative
  assert.equal(avatar_color(''), '#5b6cff');
  assert.equal(avatar_color('a'), '#3b82f6');
  assert.equal(avatar_color('GitHub'), '#6b7280'); // 2133168099 % 6 = 3
  assert.equal(avatar_color('zzzzzzzzzz'), '#f59e0b'); // |-1580979136| % 6 = 4
  assert.equal(avatar_initial('   github'), 'G');
  assert.equal(avatar_initial('  '), '?');
  assert.equal(avatar_initial(undefined), '?');
});

test('second line: user name, else URL host, else the unparsable URL text', () => {
  assert.equal(entry_subtitle({ username: 'me', url: 'https://a.example' }), 'me');
  assert.equal(entry_subtitle({ username: '', url: 'https://login.example.com/x' }), 'login.example.com');
  assert.equal(entry_subtitle({ url: 'not a url' }), 'not a url');
  assert.equal(entry_subtitle({}), '');
});

test('groups by category, locale order, uncategorized last, entry order kept', () => {
  const entries = [
    { id: 1, category: 'Banana' },
    { id: 2, category: '' },
    { id: 3, category: 'apple' },
    { id: 4, category: 'Uncategorized' },
    { id: 5, category: 'apple' },
  ];
  const groups = group_entries(entries, 'Uncategorized', (a, b) => a.localeCompare(b, 'en'));
  assert.deepEqual(groups.map((g) => [g.name, g.entries.map((e) => e.id)]), [
    ['apple', [3, 5]],
    ['Banana', [1]],
    ['Uncategorized', [2, 4]],
  ]);
});

test('a grouped list laid out in fixed heights: the rows in a band, and where a row lies', () => {
  const groups = [
    { name: 'a', entries: [{ id: 1 }, { id: 2 }] },
    { name: 'b', entries: [{ id: 3 }, { id: 4 }, { id: 5 }] },
    { name: 'c', entries: [{ id: 6 }] },
  ];
  // rows 10 px high under headings 4 px high: a at 0 (rows 4, 14), b at 24 (28, 38, 48), c at 58 (62)
  const layout = list_layout(groups, 10, 4);
  assert.deepEqual(layout.tops, [0, 24, 58]);
  assert.equal(layout.height, 72);
  const band = (from, to) =>
    rows_in_band(groups, layout, from, to).map((p) => [p.name, p.heading, p.rows.map((r) => `${r.entry.id}@${r.top}#${r.index}`)]);
  const cases = [
    [0, 10, [['a', true, ['1@4#0']]]],
    [5, 20, [['a', false, ['1@4#0', '2@14#1']]]],
    [23, 30, [['a', false, ['2@14#1']], ['b', true, ['3@28#2']]]],
    [40, 65, [['b', false, ['4@38#3', '5@48#4']], ['c', true, ['6@62#5']]]],
    [0, 1000, [['a', true, ['1@4#0', '2@14#1']], ['b', true, ['3@28#2', '4@38#3', '5@48#4']], ['c', true, ['6@62#5']]]],
    [72, 100, []],
  ];
  for (const [from, to, want] of cases) assert.deepEqual(band(from, to), want, `band ${from}..${to}`);
  assert.deepEqual([0, 2, 5, 6].map((i) => row_top(groups, layout, i)), [4, 28, 62, null]);
  // without headings the rows follow each other
  const flat = list_layout(groups, 10, 0);
  assert.equal(flat.height, 60);
  assert.deepEqual(rows_in_band(groups, flat, 15, 25).flatMap((p) => p.rows.map((r) => r.index)), [1, 2]);
});

test('a reloaded list keeps the earlier object of every unchanged record', () => {
  const before = [
    { id: 'a', title: 'A', favorite: false },
    { id: 'b', title: 'B', favorite: false },
    { id: 'c', title: 'C', favorite: false },
  ];
  const after = keep_unchanged(before, [
    { id: 'c', title: 'C', favorite: false },
    { id: 'b', title: 'B', favorite: true },
    { id: 'd', title: 'D', favorite: false },
    { id: 'a', title: 'A', favorite: false, url: 'x' },
  ]);
  assert.equal(after[0], before[2], 'unchanged: the same object');
  assert.notEqual(after[1], before[1], 'a changed field: the new record');
  assert.equal(after[1].favorite, true);
  assert.equal(after[2].id, 'd');
  assert.notEqual(after[3], before[0], 'an added field: the new record');
  assert.deepEqual(after.map((r) => r.id), ['c', 'b', 'd', 'a']);
});
