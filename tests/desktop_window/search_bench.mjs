// Search benchmark of the entry list in the desktop window (WebKitGTK), driven through
// WebKitWebDriver; the same steps, figures and KW_SEARCH_ROUNDS as tests/ui_browser/search_bench.mjs
// in Chromium:
//   node tests/desktop_window/search_bench.mjs <kitewharf> [count ...]   (under a display or xvfb-run)
// The window's call handle cannot be wrapped (the shell freezes it), so the calls are timed from
// the two document events each call and its answer pass through (kitewharf-shell-call and
// kitewharf-shell-reply, whose details begin with the call's number).
import { join } from 'node:path';
import { Driver, PAGE_CALL, private_places, private_env, remove_places } from './webdriver.mjs';
import { Window } from '../desktop_e2e/window.mjs';
import { csv, FRAME_TIMING, print_step, ROUND, search_rounds, summarize, TABS } from '../ui_browser/search_measure.mjs';

const [binary, ...count_texts] = process.argv.slice(2);
if (!binary) {
  console.error('usage: search_bench.mjs <kitewharf> [count ...]');
  process.exit(2);
}
const counts = count_texts.map(Number).filter((n) => n > 0);
if (counts.length === 0) counts.push(1000, 10000);

const CALL_TIMING = () => {
  window.__calls = [];
  const open = new Map();
  const number_of = (detail) => (typeof detail === 'string' ? detail.slice(0, detail.indexOf(' ')) : null);
  document.addEventListener('kitewharf-shell-call', (event) => {
    const id = number_of(event.detail);
    if (id === null) return;
    const text = event.detail.slice(id.length + 1);
    let cmd = '?';
    try {
      cmd = JSON.parse(text).cmd;
    } catch {
      // not a call of the page's command wrapper
    }
    const record = { cmd, start: performance.now(), end: null };
    open.set(id, record);
    window.__calls.push(record);
  });
  document.addEventListener('kitewharf-shell-reply', (event) => {
    const record = open.get(number_of(event.detail));
    if (record === undefined) return;
    open.delete(number_of(event.detail));
    record.end = performance.now();
  });
};

const failures = [];
for (const count of counts) {
  const places = private_places();
  const driver = await Driver.start(private_env(places));
  try {
    await driver.open(binary);
    const window = new Window(driver, places.root);
    const page_call = async (cmd, args) => {
      const reply = await driver.execute_async(PAGE_CALL, [cmd, args]);
      if (!reply.ok) throw new Error(`${cmd}: ${JSON.stringify(reply)}`);
      return reply.value;
    };
    await window.until(() => driver.execute('return document.readyState === "complete"'), 'the page');
    await page_call('create_vault', { path: join(places.home, 'vault'), password: 'correct horse' });
    const imported = await page_call('import_entries', { format: 'generic_csv', content: csv(count) });
    if (imported.imported !== count) throw new Error(`imported ${JSON.stringify(imported)}`);

    // The page is loaded again to find the vault open; the hooks go into the new document as
    // soon as it exists (its first calls may pass before them: they are not measured).
    const loaded_at = Date.now();
    await driver.execute('location.reload()');
    await window.until(
      () => driver.execute(`
        if (document.readyState === 'loading' || window.__frame_after) return window.__frame_after !== undefined;
        (${CALL_TIMING})();
        (${FRAME_TIMING})();
        return false;`),
      'the hooks in the new page',
    );
    await window.element('.entry-card', 'css selector', 120000);
    console.log(`${count} entries (window): first rows painted ${Date.now() - loaded_at} ms after the page was asked for`);

    const steps = [];
    const search = 'input[type="search"]';
    const modes = await window.find_all('.mode-tab');
    // WebDriver's key codes: Control+a then Control released, and Backspace
    const KEYS = { SelectAll: '\uE009a\uE000', Backspace: '\uE003' };
    const act = (step) =>
      step.tab !== undefined
        ? driver.command('POST', `/element/${modes[step.tab]}/click`, {})
        : window.type(search, KEYS[step.key] ?? step.key);
    const run = async (step) => {
      if (step.label === undefined) return act(step);
      await driver.execute('window.__arm(arguments[0], arguments[1]);', [step.calls, step.shows ?? null]);
      await act(step);
      const result = await driver.execute_async('const [done] = arguments; window.__pending.then(done);', []);
      steps.push({ label: step.label, ...result });
      print_step(step.label, result);
    };
    await window.click(search);
    for (let round = 0; round < search_rounds(); round += 1) {
      for (const step of ROUND) await run(step);
    }
    for (const step of TABS) await run(step);
    summarize(count, steps, failures);
  } finally {
    await driver.stop();
    remove_places(places);
  }
}
if (failures.length > 0) {
  console.log(`over the goal:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
