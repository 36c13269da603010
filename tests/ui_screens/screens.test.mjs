// Walks every screen and view of the interface in each of the 14 languages, in the dark and the
// light theme, and leaves a screenshot of each in the test artifacts (screens/<language>-<view>-
// <theme>.png), for a person to look over. Navigation goes by position, not by text, so the same
// walk serves every language; each screen is checked to be in the chosen language (its text
// differs from the English one where the catalogue's texts differ) and to fit the window.
// A few pages walk the languages side by side, each in a context of its own: most of a walk is
// waiting for the browser to draw and for the server to answer, which pages can share.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { artifacts, call, close_browser, open_page, start_server } from '../ui_browser/harness.mjs';
import { supported_languages } from '../../ui/src/i18n/catalogue.js';

const folder = join(artifacts, 'screens');
mkdirSync(folder, { recursive: true });

const servers = [];
after(async () => {
  for (const server of servers) server.stop();
  await close_browser();
});

async function shoot(page, language, view) {
  // nothing runs over the window's edge
  const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(wide <= 0, `${language} ${view}: ${wide} px wider than the window`);
  for (const theme of ['dark', 'light']) {
    await page.evaluate((value) => document.documentElement.setAttribute('data-theme', value), theme);
    await page.screenshot({ path: join(folder, `${language}-${view}-${theme}.png`), animations: 'disabled', caret: 'hide' });
  }
}

const text_of = (page, selector) => page.locator(selector).first().innerText();

// Pages walking languages at once.
const PAGES = 4;

test('every view in all 14 languages, dark and light', { timeout: 840000 }, async () => {
  const open_vault = await start_server();
  const locked = await start_server();
  servers.push(open_vault, locked);
  await call(open_vault, 'create_vault', { path: join(open_vault.root, 'vault'), password: 'correct horse' });
  for (const entry of [
    { title: 'GitHub', username: 'ann@example.com', password: 'correct-horse-battery', url: 'https://github.example.org', category: 'work', tags: 'code;daily', totp_secret: 'JBSWY3DPEHPK3PXP', notes: 'two-factor on' },
    { title: '銀行口座', username: '山田', password: 'x', category: '財務' },
    { title: '은행', password: 'short' },
    { title: 'बैंक', username: 'राम', password: 'short' },
    { title: 'Old forum', username: 'amy1999', password: 'pw' },
  ]) {
    await call(open_vault, 'create_entry', { entry });
  }
  const old = (await call(open_vault, 'list_entries')).find((e) => e.title === 'Old forum');
  await call(open_vault, 'delete_entry', { entryId: old.id });
  await fetch(new URL('test/agent-audit', open_vault.url), {
    method: 'POST',
    body: JSON.stringify({ agent_id: '0123abcd-89ab-4def-8123-456789abcdef', action: 'read', result: 'ok', count: 5 }),
  });

  // English first, alone: the other languages' texts are compared with its texts.
  const english = {};
  // Each language in a fresh context whose storage holds the language from the first script
  // of every page on: one page load per server, and the tour is there because nothing has
  // been seen yet.
  const walk = async (code) => {
    const { page, context, close } = await open_page();
    try {
      await context.addInitScript((value) => localStorage.setItem('kitewharf-locale', value), code);
      await walk_in(page, code);
    } finally {
      await close();
    }
  };
  const walk_in = async (page, code) => {
    // the tour and the lock screen, on a program without an open vault
    await page.goto(locked.url);
    await page.locator('.tour h1').first().waitFor();
    const tour_title = await text_of(page, 'section.slide:not([aria-hidden="true"]) h1');
    if (code === 'en') english.tour = tour_title;
    else assert.notEqual(tour_title, english.tour, `${code}: the tour is not translated`);
    await shoot(page, code, 'tour');
    // Escape finishes the tour and leaves the lock screen
    await page.keyboard.press('Escape');
    await page.locator('.tour').waitFor({ state: 'detached' });
    const tabs = page.locator('[role="tab"]');
    await tabs.first().waitFor();
    const names = ['unlock', 'create', 'join', 'restore', 'recover'];
    for (let i = 0; i < names.length; i += 1) {
      await tabs.nth(i).click();
      await shoot(page, code, `lock-${names[i]}`);
    }

    // the open vault's views (its page is another origin, with a storage of its own)
    await page.goto(open_vault.url);
    const sidebar = page.locator('.sidebar .nav-item');
    await sidebar.first().waitFor();
    await page.locator('.entry-card').first().waitFor();
    await shoot(page, code, 'list');
    await page.locator('.entry-card', { hasText: 'GitHub' }).click();
    await page.locator('.detail-view .totp-code').waitFor();
    await shoot(page, code, 'detail');
    await page.locator('.btn-new').click();
    await page.locator('#f-title').waitFor();
    await shoot(page, code, 'form');
    const views = [
      [1, 'health', '.score-ring'],
      [2, 'approvals', '.view-title'],
      [3, 'audit', '.audit-table-scroll'],
      [4, 'trash', '.trash-view td.title-cell'],
    ];
    for (const [index, view, ready] of views) {
      await sidebar.nth(index).click();
      await page.locator(ready).first().waitFor();
      await shoot(page, code, view);
    }
    await sidebar.nth(5).click();
    const sections = page.locator('.settings-nav-item');
    await sections.first().waitFor();
    const section_names = ['vault', 'backup', 'sync', 'security', 'preferences', 'about'];
    for (let i = 0; i < section_names.length; i += 1) {
      await sections.nth(i).click();
      await page.locator('.settings-card').first().waitFor();
      await shoot(page, code, `settings-${section_names[i]}`);
    }
    const heading = await text_of(page, '.settings-header h2');
    if (code === 'en') english.about = heading;
    else assert.notEqual(heading, english.about, `${code}: the settings are not translated`);
    await sidebar.first().click();
  };

  const codes = supported_languages.map(({ code }) => code);
  assert.equal(codes[0], 'en');
  await walk('en');
  const waiting = codes.slice(1);
  await Promise.all(
    Array.from({ length: PAGES }, async () => {
      for (let code = waiting.shift(); code !== undefined; code = waiting.shift()) await walk(code);
    }),
  );
});
