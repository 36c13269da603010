// Search benchmark of the entry list in Chromium on the real dispatcher (tests/ui_server):
//   KW_UI_SERVER=<ui_server> node tests/ui_browser/search_bench.mjs [count ...]   (default 1000 10000)
// For a vault of `count` entries (imported in one CSV call) it measures, in the page's own
// clock, from the key press (or click) to the first frame painted after the list changed, and,
// beside it, the time of the commands that key press sent (from the first call's start to the
// last call's answer, as the page sees them): each keystroke of a narrowing search, widening
// back to all rows, Favorites then All, and the first list after the page loads.
// KW_SEARCH_ROUNDS=n types the narrowing search and widens it n times (default once).
// Prints one line per step and a summary per count; exits 1 when the keystroke median misses
// its goal (30 ms at 1,000 entries, 50 ms at 10,000), or when at 1,000 entries a step's frame
// takes more than twice its calls (plus one frame) or more than 100 ms.
// tests/desktop_window/search_bench.mjs measures the same steps in the desktop window.
import { call, close_browser, open_page, start_server } from './harness.mjs';
import { csv, FRAME_TIMING, print_step, search_rounds, summarize } from './search_measure.mjs';
import { join } from 'node:path';

const counts = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (counts.length === 0) counts.push(1000, 10000);

// Times every command the page posts, in the page's clock.
const CALL_TIMING = () => {
  const handler = window.webkit.messageHandlers.kitewharf;
  const post = handler.postMessage.bind(handler);
  window.__calls = [];
  handler.postMessage = (text) => {
    const record = { cmd: JSON.parse(text).cmd, start: performance.now(), end: null };
    window.__calls.push(record);
    return post(text).finally(() => (record.end = performance.now()));
  };
};

const failures = [];
for (const count of counts) {
  const server = await start_server();
  const { page, close } = await open_page();
  try {
    await call(server, 'create_vault', { path: join(server.root, 'vault'), password: 'correct horse' });
    const imported = await call(server, 'import_entries', { format: 'generic_csv', content: csv(count) });
    if (imported.imported !== count) throw new Error(`imported ${JSON.stringify(imported)}`);
    await page.context().addInitScript(CALL_TIMING);
    await page.context().addInitScript(FRAME_TIMING);

    const loaded_at = Date.now();
    await page.goto(server.url);
    await page.locator('.entry-card').first().waitFor({ timeout: 120000 });
    console.log(`${count} entries: first rows painted ${Date.now() - loaded_at} ms after the page was asked for`);

    const steps = [];
    const measure = async (label, calls_wanted, act) => {
      await page.evaluate((n) => window.__arm(n), calls_wanted);
      await act();
      const result = await page.evaluate(() => window.__pending);
      steps.push({ label, ...result });
      print_step(label, result);
    };
    const search = page.getByRole('searchbox');
    await search.click();
    for (let round = 0; round < search_rounds(); round += 1) {
      for (const key of 'charlie') await measure(`key "${key}"`, 1, () => page.keyboard.press(key));
      await page.keyboard.press('Control+a');
      await measure('widen to all rows', 0, () => page.keyboard.press('Backspace'));
    }
    const modes = page.locator('.mode-tab');
    await measure('Favorites', 1, () => modes.nth(1).click());
    await measure('Favorites -> All', 1, () => modes.nth(0).click());
    summarize(count, steps, failures);
  } finally {
    await close();
    server.stop();
  }
}
await close_browser();
if (failures.length > 0) {
  console.log(`over the goal:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
