// The entry list of a large vault in Chromium on the real dispatcher: the scroll range holds
// every row from the first paint while only the rows near view are put into the page, rows
// that stay in a new answer are not redrawn, a slow answer to an earlier keystroke never
// replaces the list of a later one, and a keystroke costs one call that names the hits by
// their places in the listing the page holds (or by id).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { call, close_browser, open_page, start_server, until, watch_commands } from './harness.mjs';
import { group_entries } from '../../ui/src/lib/entries.js';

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
  await call(server, 'confirm_recovery_key_saved'); // the person saw the key
  const rows = ['title,username,password,url,notes,totp,category,tags'];
  for (let i = 0; i < COUNT; i += 1) rows.push(`Item ${String(i).padStart(3, '0')},u${i}@example.com,pw${i},,,,,`);
  const imported = await call(server, 'import_entries', { format: 'generic_csv', content: `${rows.join('\n')}\n` });
  assert.equal(imported.imported, COUNT);
  return server;
}

const rendered = (page) => page.locator('.entry-card').count();

// The rendered rows' places in the whole list, and the scroller's measures.
const list_state = (page) =>
  page.locator('.list-scroll').evaluate((el) => {
    const box = el.getBoundingClientRect();
    const cards = [...el.querySelectorAll('.entry-card')];
    const in_view = cards.filter((card) => {
      const r = card.getBoundingClientRect();
      return r.bottom > box.top && r.top < box.bottom;
    });
    return {
      rendered: cards.length,
      rows: cards.map((card) => Number(card.dataset.row)),
      in_view: in_view.map((card) => Number(card.dataset.row)),
      scroll_height: el.scrollHeight,
      view: el.clientHeight,
      top: el.scrollTop,
    };
  });
const frame = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));

test('the scroll range stands for the whole list from the first paint; only rows near view are rendered', async () => {
  await big_vault();
  const { page, close } = await open_page();
  try {
    await page.goto(server.url);
    await page.locator('.entry-card').first().waitFor();
    assert.equal(await page.locator('.entries-count').textContent(), `${COUNT} entries`);
    // the list renders for the view it was laid out in; one frame lets it follow the view's
    // final height (a loaded machine can paint the first rows before the layout settles)
    await frame(page);
    await frame(page);
    // before any scrolling the range holds every row (56 px each), while the rendered rows are
    // those of the view and a few beyond its edge
    const first = await list_state(page);
    assert.ok(first.scroll_height >= COUNT * 56, `scroll range ${first.scroll_height} px for ${COUNT} rows`);
    assert.ok(first.rendered < first.view / 56 + 12, `${first.rendered} rows rendered for a view of ${first.view} px`);
    assert.equal(first.in_view[0], 0);
    // one drag of the scroll bar: to the middle, then to the end, each shows its rows at once
    for (const [share, wanted] of [
      [0.5, Math.floor(COUNT / 2)],
      [1, COUNT - 1],
    ]) {
      await page.locator('.list-scroll').evaluate((el, f) => (el.scrollTop = f * (el.scrollHeight - el.clientHeight)), share);
      await until(async () => {
        const state = await list_state(page);
        return state.in_view.some((row) => Math.abs(row - wanted) <= state.view / 56) && state.rendered < state.view / 56 + 12;
      }, `the rows at ${share * 100} % of the list`);
    }
    const end = await list_state(page);
    assert.ok(end.in_view.includes(COUNT - 1), `the last row in view at the end: ${end.in_view}`);
    const titles = await page.locator('.entry-title').allTextContents();
    assert.ok(titles.includes('Item 000'), 'the last entry of the list (the oldest) is shown at the end');
    // a taller window is filled too, without any scrolling
    await page.setViewportSize({ width: 1024, height: 1400 });
    await until(async () => {
      const state = await list_state(page);
      return state.view > end.view && state.in_view.length >= Math.floor(state.view / 56);
    }, 'the taller view filled');
    // a search's answer starts again at the top, though every row matches
    await page.getByRole('searchbox').fill('Item');
    await until(async () => {
      const state = await list_state(page);
      return state.top === 0 && state.in_view[0] === 0;
    }, 'the search at the top');
    await page.getByRole('searchbox').fill('');
    // the keyboard walks on into rows not yet rendered: Tab, and Down from a row
    await page.reload();
    await page.locator('.entry-card').first().waitFor();
    const before = Math.max(...(await list_state(page)).rows);
    await page.locator(`.entry-card[data-row="${before}"]`).focus();
    // One Tab at a time, each once the rows after the focused one are drawn: a Tab pressed
    // before the list has drawn the next row would leave the list, on a busy machine too.
    const next_rows_drawn = async () => {
      const focused = await page.evaluate(() => Number(document.activeElement?.dataset?.row));
      return Number.isInteger(focused) && Math.max(...(await list_state(page)).rows) > focused;
    };
    await until(next_rows_drawn, 'the rows after the focused one drawn');
    for (let i = 0; i < 5; i += 1) {
      await page.keyboard.press('Tab');
      await until(next_rows_drawn, `Tab ${i + 1}: the rows after the focused one drawn`);
    }
    await until(async () => Math.max(...(await list_state(page)).rows) > before, 'more rows after tabbing to the end');
    const tabbed = await page.evaluate(() => Number(document.activeElement.dataset.row));
    assert.ok(tabbed > before, `Tab reached row ${tabbed}`);
    for (let i = 0; i < 10; i += 1) await page.keyboard.press('ArrowDown');
    await until(
      () => page.evaluate((want) => Number(document.activeElement.dataset.row) === want, tabbed + 10),
      'Down ten times from there',
    );
    await page.keyboard.press('End');
    await until(() => page.evaluate((want) => Number(document.activeElement?.dataset.row) === want, COUNT - 1), 'End');
    await frame(page);
    assert.ok((await list_state(page)).in_view.includes(COUNT - 1), 'the focused last row is in view');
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
    await page.locator('.entry-card').first().waitFor();

    const search = page.getByRole('searchbox');
    await search.pressSequentially('Item 39');
    await until(() => commands.of('search_entries').length === 7, 'seven searches');
    await until(async () => (await rendered(page)) === 10, 'the ten rows of "Item 39"');
    // Marked only now: the answers to the keystrokes before may each show other rows (entries
    // imported in the same millisecond come in the database's order), and whether one of them
    // is shown before the next keystroke depends on the machine's speed.
    const row = page.locator('.entry-card', { hasText: 'Item 399' });
    await row.evaluate((el) => (el.dataset.mark = 'kept'));
    const stale_answer = page.waitForResponse((response) => {
      const call = response.request().postDataJSON();
      return call?.cmd === 'search_entries' && call.args?.query === 'I';
    });
    release_first();
    // the answer to "I" (every entry) arrives last and changes nothing
    await until(() => stale_sent, 'the stale answer sent');
    // the page's handling of it: the response itself, then the frame after its handler ran
    await stale_answer;
    await frame(page);
    assert.equal(await rendered(page), 10);
    const kept = page.locator('.entry-card[data-mark="kept"]', { hasText: 'Item 399' });
    assert.equal(await kept.count(), 1, 'the row was redrawn by the stale answer');
    // the next keystroke's answer (the near matches too, the exact one first) holds the row
    // again: its element stays
    await search.press('9');
    await until(
      async () => (await rendered(page)) > 10 && (await page.locator('.entry-title').first().textContent()) === 'Item 399',
      'the rows of "Item 399"',
    );
    assert.equal(await kept.count(), 1, 'the row was redrawn by the narrower answer');
  } finally {
    await close();
  }
});

test("a keystroke of the search sends one call, answered by the hits' ids; the count is not listed again", async () => {
  await big_vault();
  const { page, close } = await open_page();
  try {
    // a listing may be held back (`hold`), and given an entry the vault's own answer lacks
    const background = { hold: null, extra: null };
    const commands = await watch_commands(page, {
      list_entries: async () => {
        if (background.hold) await background.hold;
        background.hold = null;
        if (!background.extra) return undefined;
        const entries = [background.extra, ...(await call(server, 'list_entries'))];
        return { value: { digest: 'a listing with an entry come by sync', entries } };
      },
    });
    await page.goto(server.url);
    await page.locator('.entry-card').first().waitFor();
    // the first row of the whole list, which clearing the search must show again
    const first_title = await page.locator('.entry-title').first().textContent();
    const at_start = commands.calls.length;
    const search = page.getByRole('searchbox');
    await search.pressSequentially('Item 39');
    await until(async () => (await rendered(page)) === 10, 'the ten rows of "Item 39"');
    const sent = commands.calls.slice(at_start).filter((c) => c.cmd !== 'is_unlocked');
    assert.deepEqual(
      sent.map((c) => [c.cmd, c.args.query, c.args.inListing]),
      [...'Item 39'].map((_, i) => ['search_entries', 'Item 39'.slice(0, i + 1), sent[0].args.inListing]),
    );
    // each against the digest of the listing held
    assert.match(sent[0].args.inListing, /^[0-9a-f]{64}$/);
    assert.equal(await page.locator('.entries-count').textContent(), `${COUNT} entries`);
    // the rows are the summaries the list already holds
    assert.deepEqual(
      (await page.locator('.entry-title').allTextContents()).sort(),
      Array.from({ length: 10 }, (_, i) => `Item ${390 + i}`),
    );
    // clearing the search shows the whole list held, without listing it again, and so does
    // the All tab chosen again; a change (a favourite set) lists it anew
    const before_clear = commands.calls.length;
    await search.fill('');
    await until(
      async () => (await rendered(page)) > 10 && (await page.locator('.entry-title').first().textContent()) === first_title,
      'the whole list again',
    );
    assert.deepEqual(commands.calls.slice(before_clear).filter((c) => c.cmd !== 'is_unlocked'), []);
    // the All tab chosen again shows the held rows at once, and lists the vault behind them:
    // here the listing is held back until the held rows show, and then names an entry that
    // came in meanwhile (as by peer-to-peer sync, which the page is not told of)
    await page.getByRole('button', { name: 'Favorites' }).click();
    await page.locator('.entry-list .empty').waitFor();
    let release_listing;
    background.hold = new Promise((resolve) => (release_listing = resolve));
    await page.getByRole('button', { name: 'All' }).click();
    await until(
      async () => (await rendered(page)) > 10 && (await page.locator('.entry-title').first().textContent()) === first_title,
      'the whole list from the All tab, before the listing behind it answers',
    );
    await until(() => commands.of('list_entries').length === 2, 'the listing behind the tab');
    // the first listing asked for every row, the one behind the tab sends the digest of the
    // rows held (an unchanged vault answers without them)
    const [first_listing, tab_listing] = commands.of('list_entries');
    assert.equal(first_listing.args.sinceDigest, '');
    assert.match(tab_listing.args.sinceDigest, /^[0-9a-f]{64}$/);
    background.extra = { id: '00000000-0000-4000-8000-000000000001', title: 'Came by sync', username: '', url: '', category: '', favorite: false };
    release_listing();
    await until(async () => (await page.locator('.entry-title').first().textContent()) === 'Came by sync', 'the new entry shown');
    // a favourite set while the All tab shows: the list is listed anew and the row shows it
    background.extra = null;
    await page.locator('.entry-card', { hasText: first_title }).first().click();
    await page.locator('.pane button.star').click();
    await until(() => commands.of('list_entries').length === 3, 'the list listed anew after the change');
    await page.getByRole('button', { name: 'Favorites' }).click();
    await until(async () => (await rendered(page)) === 1, 'the favourite in Favorites');
    await page.getByRole('button', { name: 'All' }).click();
    await until(async () => (await rendered(page)) > 10, 'the whole list again');
  } finally {
    await close();
  }
});

// The rows of a search are the summaries the page holds, taken in the order of the ids the
// back end answers: for every query they are the rows, in the order and groups, that the full
// search's own summaries give. The vault holds equal titles (whose order only the search
// decides), categories, and words that match most of it ("u", "c").
test('the rows of a search equal the full search, grouped, for a table of queries', async () => {
  const own = await start_server();
  const { page, close } = await open_page({ viewport: { width: 1024, height: 1400 } });
  try {
    await call(own, 'create_vault', { path: join(own.root, 'vault'), password: 'correct horse' });
    await call(own, 'confirm_recovery_key_saved'); // the person saw the key
    const words = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'uniform'];
    const categories = ['work', 'Home', '', 'finance'];
    const rows = ['title,username,password,url,notes,totp,category,tags'];
    for (let i = 0; i < 150; i += 1) {
      const title = `${words[i % words.length]} ${i % 4 === 0 ? 'shared' : i}`;
      rows.push(`${title},user${i}@example.com,pw${i},https://s${i}.example.org,,,${categories[i % 4]},`);
    }
    assert.equal((await call(own, 'import_entries', { format: 'generic_csv', content: `${rows.join('\n')}\n` })).imported, 150);
    await page.goto(own.url);
    await page.locator('.entry-card').first().waitFor();
    const compare = new Intl.Collator('en-US').compare;
    // the rendered rows as "title / user name" by their index in the whole list, and the list's height
    const shown = () =>
      page.locator('.entry-list').evaluate((list) => ({
        height: list.style.height,
        empty: list.querySelector('.empty') !== null,
        rows: [...list.querySelectorAll('.entry-card')].map((card) => [
          Number(card.dataset.row),
          `${card.querySelector('.entry-title').textContent} / ${card.querySelector('.entry-sub')?.textContent ?? ''}`,
        ]),
      }));
    // how each search was answered: by places in the listing the page holds, or by ids
    const answered = new Map();
    page.on('response', async (response) => {
      const sent = response.request().postDataJSON();
      if (sent?.cmd !== 'search_entries') return;
      const { value } = await response.json();
      answered.set(sent.args.query, Object.keys(value).join());
    });
    const search = page.getByRole('searchbox');
    const queries = ['u', 'c', 'e', 'alpha', 'alpga', 'shared', 'user1', 'work', 'home bravo', 'echo shared', '--', 'zzz'];
    // first with the page's listing the back end's last one; then, before each query, an entry
    // made and listed behind the page, so that the search names its hits by id and the page
    // lists the vault again when one of them is new
    for (const [round, query] of [...queries.map((q) => [0, q]), ...queries.map((q) => [1, `${q} `])]) {
      if (round === 1) {
        await call(own, 'create_entry', { entry: { title: `uniform new${query}`, username: 'new@example.com', category: 'work' } });
        await call(own, 'list_entries', { sinceDigest: '' });
      }
      const full = await call(own, 'search_entries', { query });
      const groups = group_entries(full, 'Uncategorized', compare);
      const want = groups.flatMap((group) => group.entries.map((entry) => `${entry.title} / ${entry.username}`));
      const height = `${4 + want.length * 56 + (groups.length > 1 ? groups.length * 32 : 0) + 12}px`;
      await search.fill(query);
      // the top of the list, then its end
      for (const end of [false, true]) {
        if (end) await page.locator('.list-scroll').evaluate((el) => (el.scrollTop = el.scrollHeight));
        const matches = (state) =>
          want.length === 0
            ? state.empty
            : state.height === height && state.rows.length > 0 && state.rows.every(([index, row]) => want[index] === row);
        const state = await until(async () => {
          const now = await shown();
          const at_end = !end || want.length === 0 || now.rows.some(([index]) => index === want.length - 1);
          return matches(now) && at_end ? now : null;
        }, `the rows of "${query}"${end ? ' at the end' : ''}`, 30000).catch(async () => shown());
        assert.ok(matches(state), `"${query}": ${JSON.stringify(state)} against ${JSON.stringify(want)}`);
      }
    }
    await until(() => answered.size === 2 * queries.length, 'every answer read');
    for (const query of queries) {
      assert.equal(answered.get(query), 'positions', `"${query}"`);
      assert.equal(answered.get(`${query} `), 'ids', `"${query} "`);
    }
  } finally {
    await close();
    own.stop();
  }
});
