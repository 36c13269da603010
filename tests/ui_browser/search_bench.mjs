// Search benchmark of the entry list in Chromium on the real dispatcher (tests/ui_server):
//   KW_UI_SERVER=<ui_server> node tests/ui_browser/search_bench.mjs [count ...]   (default 1000 10000)
// For a vault of `count` entries (imported in one CSV call) it measures, in the page's own
// clock, from the key press (or click) to the first frame painted after the list changed, and,
// beside it, the time of the commands that key press sent (from the first call's start to the
// last call's answer, as the page sees them): each keystroke of a narrowing search, widening
// back to all rows, Favorites then All, and the first list after the page loads.
// Prints one line per step and a summary per count; exits 1 when at 1,000 entries a keystroke's
// frame takes more than twice its calls (plus one frame) or more than 100 ms.
import { call, close_browser, open_page, start_server } from './harness.mjs';
import { join } from 'node:path';

const counts = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (counts.length === 0) counts.push(1000, 10000);

const WORDS = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel', 'india', 'juliet'];
const CATEGORIES = ['work', 'home', 'finance', 'social', 'shopping', 'travel', 'games', ''];

function csv(count) {
  const rows = ['title,username,password,url,notes,totp,category,tags'];
  for (let i = 0; i < count; i += 1) {
    const word = WORDS[i % WORDS.length];
    const n = String(i).padStart(5, '0');
    rows.push(`Service ${n} ${word},user${n}@example.com,pw-${n}-secret,https://s${n}.example.org,,,${CATEGORIES[i % CATEGORIES.length]},`);
  }
  return `${rows.join('\n')}\n`;
}

// Times every command the page posts, in the page's clock.
const TIMING = () => {
  const handler = window.webkit.messageHandlers.kitewharf;
  const post = handler.postMessage.bind(handler);
  window.__calls = [];
  handler.postMessage = (text) => {
    const record = { cmd: JSON.parse(text).cmd, start: performance.now(), end: null };
    window.__calls.push(record);
    return post(text).finally(() => (record.end = performance.now()));
  };
  window.__frame_after = (calls_wanted) =>
    new Promise((resolve) => {
      const check = () => {
        // the 5-second lock-state poll is not the key press's own call
        const calls = window.__calls.slice(window.__mark).filter((c) => c.cmd !== 'is_unlocked');
        if (calls.length >= calls_wanted && calls.every((c) => c.end !== null)) {
          // the list is updated in the task that took the last answer; the frame after it
          // shows it: a rAF callback runs before that frame's paint, a task queued from it after
          requestAnimationFrame(() =>
            setTimeout(() => {
              const first = Math.min(...calls.map((c) => c.start));
              const last = Math.max(...calls.map((c) => c.end));
              resolve({ frame: performance.now() - window.__input_at, calls: last - first, cmds: calls.map((c) => c.cmd) });
            }),
          );
        } else requestAnimationFrame(check);
      };
      check();
    });
  document.addEventListener('keydown', () => ((window.__input_at = performance.now()), (window.__mark = window.__calls.length)), true);
  document.addEventListener('pointerdown', () => ((window.__input_at = performance.now()), (window.__mark = window.__calls.length)), true);
};

const failures = [];
for (const count of counts) {
  const server = await start_server();
  const { page, close } = await open_page();
  try {
    await call(server, 'create_vault', { path: join(server.root, 'vault'), password: 'correct horse' });
    const imported = await call(server, 'import_entries', { format: 'generic_csv', content: csv(count) });
    if (imported.imported !== count) throw new Error(`imported ${JSON.stringify(imported)}`);
    await page.context().addInitScript(TIMING);

    const loaded_at = Date.now();
    await page.goto(server.url);
    await page.locator('.entry-card').first().waitFor({ timeout: 120000 });
    console.log(`${count} entries: first rows painted ${Date.now() - loaded_at} ms after the page was asked for`);

    const steps = [];
    const measure = async (label, calls_wanted, act) => {
      await act();
      const result = await page.evaluate((n) => window.__frame_after(n), calls_wanted);
      steps.push({ label, ...result });
      console.log(`  ${label.padEnd(26)} frame ${result.frame.toFixed(1).padStart(7)} ms   calls ${result.calls.toFixed(1).padStart(7)} ms   (${result.cmds.join(', ')})`);
    };
    const search = page.getByRole('searchbox');
    await search.click();
    for (const key of 'charlie') await measure(`key "${key}"`, 2, () => page.keyboard.press(key));
    await measure('widen to all rows', 1, async () => {
      await page.keyboard.press('Control+a');
      await page.keyboard.press('Backspace');
    });
    const modes = page.locator('.mode-tab');
    await measure('Favorites', 2, () => modes.nth(1).click());
    await measure('Favorites -> All', 1, () => modes.nth(0).click());

    const keys = steps.filter((s) => s.label.startsWith('key'));
    const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
    const frame = median(keys.map((s) => s.frame));
    const calls = median(keys.map((s) => s.calls));
    console.log(`  keystroke median: frame ${frame.toFixed(1)} ms, its calls ${calls.toFixed(1)} ms (${(frame / calls).toFixed(2)}x)`);
    if (count === 1000) {
      for (const s of keys) {
        if (s.frame > 2 * s.calls + 17 || s.frame > 100) failures.push(`${count} ${s.label}: ${s.frame.toFixed(1)} ms (calls ${s.calls.toFixed(1)} ms)`);
      }
    }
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
