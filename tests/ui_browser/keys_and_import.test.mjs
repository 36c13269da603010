// The window as a person uses it, in Chromium on the real dispatcher: a CSV import shows its
// entries at once, the keys people expect (focus on the form, Escape on a delete confirmation,
// Down and Enter from the search into the results), and the settings and the password
// generator at the window's minimum size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { call, open_page, until, vault_servers, watch_commands } from './harness.mjs';

const { server_with_vault } = vault_servers();

const nav = (page, name) => page.locator('.sidebar').getByRole('button', { name }).click();
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return { id: el?.id ?? '', row: el?.dataset?.row ?? null, text: el?.textContent?.trim() ?? '', search: el?.type === 'search' };
  });

test('a CSV import shows its entries in the list and the count without choosing another tab', async () => {
  const server = await server_with_vault([{ title: 'Before' }]);
  const csv = (round) => {
    const file = join(server.root, `import-${round}.csv`);
    writeFileSync(file, `title,username,password,url,notes,totp,category,tags\nImported ${round}A,a,pa,,,,,\nImported ${round}B,b,pb,,,,,\n`);
    return file;
  };
  let round = 0;
  const { page, close } = await open_page();
  try {
    await watch_commands(page, { 'plugin:dialog|open': () => ({ value: csv(++round) }) });
    await page.goto(server.url);
    await page.locator('.entry-card', { hasText: 'Before' }).waitFor();
    for (const [place, count, rows] of [
      ['the Passwords list', 3, 2],
      ['a search', 5, 4],
    ]) {
      if (place === 'a search') await page.getByRole('searchbox').fill('Imported');
      await nav(page, 'Settings');
      await page.locator('.settings-nav').getByRole('button', { name: /Backup/ }).click();
      await page.getByRole('button', { name: 'Import from CSV' }).click();
      await page.getByRole('status').filter({ hasText: 'Imported 2 entries' }).waitFor();
      await nav(page, 'Passwords');
      await until(async () => (await page.locator('.entries-count').textContent()) === `${count} entries`, `the count in ${place}`);
      await until(
        async () => (await page.locator('.entry-title').allTextContents()).filter((t) => t.startsWith('Imported')).length === rows,
        `the imported rows in ${place}`,
      );
    }
  } finally {
    await close();
  }
});

test('keys: the form takes the focus, Escape takes back a delete, Down and Enter lead from the search into the results', async () => {
  const server = await server_with_vault([
    { title: 'Alpha one', username: 'a1' },
    { title: 'Alpha two', username: 'a2' },
    { title: 'Bravo', username: 'b' },
  ]);
  const { page, close } = await open_page();
  try {
    await page.goto(server.url);
    await page.locator('.entry-card').first().waitFor();
    const search = page.getByRole('searchbox');
    const cases = [
      {
        name: 'a new entry form has the focus on its title',
        act: () => page.getByRole('button', { name: '+ New' }).click(),
        done: async () => (await focused(page)).id === 'f-title',
        after: () => page.keyboard.press('Escape'),
      },
      {
        name: 'an edit form has the focus on its title',
        act: async () => {
          await page.locator('.entry-card', { hasText: 'Bravo' }).click();
          await page.getByRole('button', { name: 'Edit' }).click();
        },
        done: async () => (await focused(page)).id === 'f-title' && (await page.locator('#f-title').inputValue()) === 'Bravo',
        after: () => page.keyboard.press('Escape'),
      },
      {
        name: 'Escape cancels a delete confirmation and deletes nothing',
        act: async () => {
          await page.locator('.detail-view h2', { hasText: 'Bravo' }).waitFor();
          await page.getByRole('button', { name: 'Delete', exact: true }).click();
          await page.getByRole('button', { name: 'Confirm Delete?' }).waitFor();
          await page.keyboard.press('Escape');
        },
        done: async () =>
          (await page.getByRole('button', { name: 'Confirm Delete?' }).count()) === 0 &&
          (await page.getByRole('button', { name: 'Delete', exact: true }).count()) === 1 &&
          (await page.locator('.detail-view h2', { hasText: 'Bravo' }).count()) === 1,
      },
      {
        name: 'Down from the search focuses the first hit, Down again the second',
        act: async () => {
          await search.fill('Alpha');
          await until(async () => (await page.locator('.entry-card').count()) === 2, 'two hits');
          await search.press('ArrowDown');
          await until(async () => (await focused(page)).row === '0', 'the first hit focused');
          await page.keyboard.press('ArrowDown');
        },
        done: async () => (await focused(page)).row === '1',
      },
      {
        name: 'Up from the first hit goes back to the search field',
        act: async () => {
          await page.keyboard.press('ArrowUp');
          await page.keyboard.press('ArrowUp');
        },
        done: async () => (await focused(page)).search,
      },
      {
        name: 'Enter in the search opens the first hit',
        act: async () => {
          await search.fill('Bravo');
          await until(async () => (await page.locator('.entry-card').count()) === 1, 'one hit');
          await search.press('Enter');
        },
        done: async () =>
          (await page.locator('.detail-view h2', { hasText: 'Bravo' }).count()) === 1 && (await focused(page)).row === '0',
      },
    ];
    for (const c of cases) {
      await c.act();
      await until(c.done, c.name);
      await c.after?.();
    }
    assert.deepEqual((await call(server, 'list_entries')).map((e) => e.title).sort(), ['Alpha one', 'Alpha two', 'Bravo']);
  } finally {
    await close();
  }
});

test('at 800 × 500 the vault path and device id wrap across the card, and the generator stays inside the window', async () => {
  const server = await server_with_vault([{ title: 'One' }]);
  const { page, close } = await open_page({ viewport: { width: 800, height: 500 } });
  try {
    await page.goto(server.url);
    await page.locator('.entry-card').first().waitFor();
    await nav(page, 'Settings');
    const values = page.locator('.info-rows dd.mono');
    await until(async () => (await values.count()) === 2, 'the path and the device id');
    const shapes = await values.evaluateAll((nodes) =>
      nodes.map((dd) => {
        const size = parseFloat(getComputedStyle(dd).fontSize);
        const box = dd.getBoundingClientRect();
        return { text: dd.textContent, width: box.width, lines: box.height / (size * 1.2), chars: dd.textContent.length };
      }),
    );
    for (const shape of shapes) {
      // at least a dozen characters a line, so a 36-character id takes three lines at most
      assert.ok(shape.width >= 12 * 7, `${shape.text}: ${shape.width} px wide`);
      assert.ok(shape.lines <= Math.ceil(shape.chars / 12) + 0.5, `${shape.text}: ${shape.lines.toFixed(1)} lines`);
    }

    await nav(page, 'Passwords');
    await page.getByRole('button', { name: '+ New' }).click();
    await page.getByRole('button', { name: 'Generate' }).click();
    await page.locator('#gen-charset').waitFor();
    const overflow = await page.evaluate(() => {
      const pane = document.querySelector('main.pane');
      const parts = [...document.querySelectorAll('.generator, .generator *, .form-card input, .form-card textarea')];
      const worst = Math.max(...parts.map((el) => el.getBoundingClientRect().right));
      return { worst, width: window.innerWidth, scroll: pane.scrollWidth - pane.clientWidth };
    });
    assert.ok(overflow.worst <= overflow.width, `the generator reaches ${overflow.worst} px in a ${overflow.width} px window`);
    assert.equal(overflow.scroll, 0, 'the pane scrolls sideways');
  } finally {
    await close();
  }
});
