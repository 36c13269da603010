import { test } from 'node:test';
import assert from 'node:assert/strict';
import { avatar_color, avatar_initial, entry_subtitle, group_entries } from '../src/lib/entries.js';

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
