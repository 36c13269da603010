// Search benchmark of the entry list in Chromium on the real dispatcher (tests/ui_server):
//   KW_UI_SERVER=<ui_server> node tests/ui_browser/search_bench.mjs [count ...]   (default 1000 10000)
// For a vault of `count` entries (imported in one CSV call) it measures, in the page's own
// clock, from the key press (or click) to the first frame painted after the list changed, and,
// beside it, the time of the commands that key press sent (from the first call's start to the
// last call's answer, as the page sees them): each keystroke of a narrowing search (its first
// letter matches every entry), the widening keys back to all rows, a broad first letter with
// its next letter and the way back, Favorites then All, and the first list after the page loads
// (the steps are `ROUND` and `TABS` of search_measure.mjs).
// KW_SEARCH_ROUNDS=n types the search sequence n times (default once).
// Prints one line per step and a summary per count (the keystroke median, the worst keystroke
// and tab switch); exits 1 when a keystroke or tab switch misses its goal (30 ms at 1,000
// entries, 50 ms at 10,000), or when at 1,000 entries a step's frame takes more than twice its
// calls (plus one frame) or more than 100 ms.
// tests/desktop_window/search_bench.mjs measures the same steps in the desktop window.
import { call, close_browser, open_page, start_server } from './harness.mjs';
import { csv, FRAME_TIMING, print_step, ROUND, search_rounds, summarize, TABS } from './search_measure.mjs';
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
    await call(server, 'confirm_recovery_key_saved'); // the person saw the key
    const imported = await call(server, 'import_entries', { format: 'generic_csv', content: csv(count) });
    if (imported.imported !== count) throw new Error(`imported ${JSON.stringify(imported)}`);
    await page.context().addInitScript(CALL_TIMING);
    await page.context().addInitScript(FRAME_TIMING);

    const loaded_at = Date.now();
    await page.goto(server.url);
    await page.locator('.entry-card').first().waitFor({ timeout: 120000 });
    console.log(`${count} entries: first rows painted ${Date.now() - loaded_at} ms after the page was asked for`);

    const steps = [];
    const modes = page.locator('.mode-tab');
    const act = (step) =>
      step.tab !== undefined
        ? modes.nth(step.tab).click()
        : page.keyboard.press(step.key === 'SelectAll' ? 'Control+a' : step.key);
    const run = async (step) => {
      if (step.label === undefined) return act(step);
      await page.evaluate(([n, shows]) => window.__arm(n, shows), [step.calls, step.shows ?? null]);
      await act(step);
      const result = await page.evaluate(() => window.__pending);
      steps.push({ label: step.label, ...result });
      print_step(step.label, result);
    };
    await page.getByRole('searchbox').click();
    for (let round = 0; round < search_rounds(); round += 1) {
      for (const step of ROUND) await run(step);
    }
    for (const step of TABS) await run(step);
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
