// Another local user floods the shared approval folder while the Approvals view is open, in the
// real kitewharf window: the view's listings run off the window's thread, so every other call
// of the page is answered at once meanwhile, and the requests of the folder's own writers are
// still listed.
//   xvfb-run -a node --test tests/desktop_e2e/approval_flood.test.mjs   (with KW_KITEWHARF)
// KW_APPROVAL_FLOOD_FILES sets the flood (CI: 100,000 files; by hand: 1,000,000, which takes
// about a minute to make), KW_APPROVAL_FLOOD_SECONDS how long the view is watched (20).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver, WAIT_MS, private_env, private_places, remove_places } from '../desktop_window/webdriver.mjs';
import { Window } from './window.mjs';

const binary = process.env.KW_KITEWHARF;
assert.ok(binary, 'KW_KITEWHARF names the kitewharf executable');
const FLOOD_FILES = Number(process.env.KW_APPROVAL_FLOOD_FILES ?? 100000);
const WATCH_MS = Number(process.env.KW_APPROVAL_FLOOD_SECONDS ?? 20) * 1000;
const CALL_EVERY_MS = 100;
const ANSWER_WITHIN_MS = 100;
const OTHER_UID = 65534;
const FLOOD = join(dirname(fileURLToPath(import.meta.url)), 'flood_folder.py');
const MASTER = 'approval flood master password';

const places = private_places();
// The shared folder lives outside the private places, which only this user may enter.
const bus = mkdtempSync(join(tmpdir(), 'kw-approval-bus-'));
chmodSync(bus, 0o755);
const shared = join(bus, 'flooded');
mkdirSync(shared);
chmodSync(shared, 0o1777);
let driver = null;

after(async () => {
  await driver?.stop();
  remove_places(places);
  rmSync(bus, { recursive: true, force: true });
});

const request = (id, tool, expires_in_ms) => ({
  request: {
    request_id: id,
    created_at_ms: Date.now(),
    expires_at_ms: Date.now() + expires_in_ms,
    tool_name: tool,
    operation: 'read',
    purpose: null,
    agent_id: null,
    session_id: null,
  },
  decision: null,
});

// In the page: a trivial call every CALL_EVERY_MS for `ms`; the slowest answer's time, the
// number of calls answered, and when the view first listed `cards` requests (ms after the
// start, or null).
const WATCH_CALLS = `
  const [ms, every, cards, done] = arguments;
  const post = (cmd) => window.webkit.messageHandlers.kitewharf.postMessage(JSON.stringify({ cmd, args: {} }));
  const times = [];
  const failures = [];
  const pending = [];
  const start = performance.now();
  const end = start + ms;
  let listed_at = null;
  const tick = () => {
    if (listed_at === null && document.querySelectorAll('.approval-card').length === cards) {
      listed_at = performance.now() - start;
    }
    if (performance.now() >= end) {
      Promise.all(pending).then(() => done({ slowest: Math.max(...times), answered: times.length, failures, listed_at }));
      return;
    }
    const sent = performance.now();
    pending.push(post('get_settings').then(
      (text) => {
        times.push(performance.now() - sent);
        if (!JSON.parse(text).ok) failures.push(text);
      },
      (error) => failures.push(String(error)),
    ));
    setTimeout(tick, every);
  };
  tick();`;

test('a flooded shared approval folder never holds the window; its own requests are still listed', async () => {
  const made = spawnSync('python3', [FLOOD, shared, String(FLOOD_FILES), String(OTHER_UID)], {
    encoding: 'utf8',
    timeout: WAIT_MS,
  });
  assert.equal(made.status, 0, made.stderr);
  const ids = ['44444444-4444-4444-8444-444444444444', '55555555-5555-4555-8555-555555555555'];
  writeFileSync(join(shared, `${ids[0]}.json`), JSON.stringify(request(ids[0], 'deploy-bot', 3600000)));
  writeFileSync(join(shared, `${ids[1]}.json`), JSON.stringify(request(ids[1], 'ci-agent', 1800000)));

  driver = await Driver.start(
    private_env(places, {
      ASAN_OPTIONS: 'detect_leaks=0',
      KITEWHARF_APPROVAL_BUS_DIR: bus,
      KITEWHARF_APPROVAL_BUS_NAMESPACE: 'flooded',
    }),
  );
  await driver.open(binary);
  const win = new Window(driver, places.root);
  await win.create_vault_past_tour(join(places.home, 'vault'), MASTER);
  await win.click_button("I've saved my recovery key");
  await win.element('.sidebar');
  await win.click_xpath(`//button[contains(@class,'nav-item')][.//span[normalize-space()='Approvals']]`);

  const watched = await driver.execute_async(WATCH_CALLS, [WATCH_MS, CALL_EVERY_MS, ids.length]);
  assert.deepEqual(watched.failures, []);
  assert.ok(watched.answered >= (WATCH_MS / CALL_EVERY_MS) * 0.5, `only ${watched.answered} calls in ${WATCH_MS} ms`);
  assert.ok(
    watched.slowest <= ANSWER_WITHIN_MS,
    `the slowest of ${watched.answered} calls took ${watched.slowest.toFixed(1)} ms (flood of ${FLOOD_FILES})`,
  );
  const listed = watched.listed_at === null ? 'after the watch' : `after ${Math.round(watched.listed_at)} ms`;
  console.log(`flood of ${FLOOD_FILES} files: ${watched.answered} calls, slowest ${watched.slowest.toFixed(1)} ms; requests listed ${listed}`);
  const titles = await win.until(async () => {
    const shown = await win.texts('.approval-card .card-title');
    return shown.length === 2 ? shown : null;
  }, 'the two requests listed');
  assert.deepEqual(titles, ['ci-agent', 'deploy-bot']);
});
