// The entry list of a large vault in Chromium on the real dispatcher: rows are put into the
// page as they come near view, rows that stay in a new answer are not redrawn, and a slow
// answer to an earlier keystroke never replaces the list of a later one.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { call, close_browser, open_page, start_server, until, watch_commands } from './harness.mjs';

let server;
const COUNT = 400;
after(async () => {
  server?.stop();
  await close_browser();
});

async function big_vault() {
  if (server) return server;
  server = await start_server();
  await call(server, 'create_vault', { path: join(server.root, 'vault'), password: 'correct horse' });
  const rows = ['title,username,password,url,notes,totp,category,tags'];
  for (let i = 0; i < COUNT; i += 1) rows.push(`Item ${String(i).padStart(3, '0')},u${i}@example.com,pw${i},,,,,`);
  const imported = await call(server, 'import_entries', { format: 'generic_csv', content: `${rows.join('\n')}\n` });
  assert.equal(imported.imported, COUNT);
  return server;
}

const rendered = (page) => page.locator('.entry-card').count();

test('a long list renders the rows near view and the rest as it is scrolled', async () => {
  await big_vault();
  const { page, close } = await open_page();
  try {
    await page.goto(server.url);
    await page.locator('.entry-card').first().waitFor();
    assert.equal(await page.locator('.entries-count').textContent(), `${COUNT} entries`);
    // the first page fills the visible part of the list and ends less than a view below it,
    // also once the list's size has been observed (the page sizes its first page from that
    // observation; observers are told in the order they were made, so the page's first, and
    // a page added at once would only put off the same work)
    await page.locator('.list-scroll').evaluate(
      (el) =>
        new Promise((resolve) => {
          const observer = new ResizeObserver(() => (observer.disconnect(), resolve()));
          observer.observe(el);
        }),
    );
    const first = await rendered(page);
    const { view, below } = await page.locator('.list-scroll').evaluate((el) => ({
      view: el.clientHeight,
      below: [...el.querySelectorAll('.entry-card')].at(-1).getBoundingClientRect().bottom - el.getBoundingClientRect().bottom,
    }));
    assert.ok(below >= 0 && below < view, `${first} rows at first end ${below} px below a view of ${view} px`);
    // a taller window is filled too, without any scrolling
    await page.setViewportSize({ width: 1024, height: 1400 });
    await until(
      () =>
        page.locator('.list-scroll').evaluate((el, smaller) => {
          const last = [...el.querySelectorAll('.entry-card')].at(-1).getBoundingClientRect().bottom;
          return el.clientHeight > smaller && last >= el.getBoundingClientRect().bottom;
        }, view),
      'the taller view filled',
    );
    // scrolling to the end brings every row
    await until(async () => {
      await page.locator('.list-scroll').evaluate((el) => (el.scrollTop = el.scrollHeight));
      return (await rendered(page)) === COUNT;
    }, 'every row');
    const titles = await page.locator('.entry-title').allTextContents();
    assert.equal(new Set(titles).size, COUNT);
    // a search's answer starts again with the first page at the top, though every row matches
    await page.getByRole('searchbox').fill('Item');
    await until(async () => {
      const shown = await rendered(page);
      return shown > 0 && shown < COUNT / 2;
    }, 'the first page of the search');
    assert.equal(await page.locator('.list-scroll').evaluate((el) => el.scrollTop), 0);
    await page.getByRole('searchbox').fill('');
    // and so does the keyboard: Tab from the search field walks into rows not yet rendered
    await page.reload();
    await page.locator('.entry-card').first().waitFor();
    const before = await rendered(page);
    await page.locator('.entry-card').nth(before - 1).focus();
    for (let i = 0; i < 5; i += 1) await page.keyboard.press('Tab');
    await until(async () => (await rendered(page)) > before, 'more rows after tabbing to the end');
  } finally {
    await close();
  }
});

test('rows that stay in a new answer keep their elements; a stale answer is dropped', async () => {
  await big_vault();
  const { page, close } = await open_page();
  try {
    let release_first;
    let stale_sent = false;
    const held = new Promise((resolve) => (release_first = resolve));
    const commands = await watch_commands(page, {
      // the answer to the first keystroke comes only after the second one was answered
      search_entries: async ({ query }) => {
        if (query === 'I') {
          await held;
          stale_sent = true;
        }
        return undefined;
      },
    });
    await page.goto(server.url);
    const row = page.locator('.entry-card', { hasText: 'Item 399' });
    await row.waitFor();
    await row.evaluate((el) => (el.dataset.mark = 'kept'));

    const search = page.getByRole('searchbox');
    await search.pressSequentially('Item 39');
    await until(() => commands.of('search_entries').length === 7, 'seven searches');
    await until(async () => (await rendered(page)) === 10, 'the ten rows of "Item 39"');
    const stale_answer = page.waitForResponse((response) => {
      const call = response.request().postDataJSON();
      return call?.cmd === 'search_entries' && call.args?.query === 'I';
    });
    release_first();
    // the answer to "I" (every entry) arrives last and changes nothing
    await until(() => stale_sent, 'the stale answer sent');
    // the page's handling of it: the response itself, then the frame after its handler ran
    await stale_answer;
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
    assert.equal(await rendered(page), 10);
    assert.equal(await page.locator('.entry-card[data-mark="kept"]', { hasText: 'Item 399' }).count(), 1, 'the row was redrawn');
  } finally {
    await close();
  }
});

test("a search's rows and the entries count are not waited for one after the other", async () => {
  await big_vault();
  const { page, close } = await open_page();
  try {
    let release_search;
    const search_held = new Promise((resolve) => (release_search = resolve));
    let hold_count = false;
    let release_count;
    const count_held = new Promise((resolve) => (release_count = resolve));
    const commands = await watch_commands(page, {
      search_entries: async () => {
        await search_held;
        return undefined;
      },
      list_entries: async () => {
        if (hold_count) await count_held;
        return undefined;
      },
    });
    await page.goto(server.url);
    await page.locator('.entry-card').first().waitFor();
    const counted_at_start = commands.of('list_entries').length;
    // the count's call goes out while the search's answer is still held back
    await page.getByRole('searchbox').fill('Item 3');
    await until(() => commands.of('search_entries').length === 1, 'the search');
    await until(() => commands.of('list_entries').length === counted_at_start + 1, 'the count beside the search');
    // and the search's rows show while a count's answer is held back
    hold_count = true;
    await page.getByRole('searchbox').fill('Item 39');
    release_search();
    await until(async () => (await rendered(page)) === 10, 'the ten rows of "Item 39"');
    assert.equal(await page.locator('.entries-count').textContent(), `${COUNT} entries`);
    release_count();
  } finally {
    await close();
  }
});
