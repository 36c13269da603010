// The life of the page and its calls in the real window, under Xvfb and WebKitWebDriver:
//   - a call answered long after the page's last call (longer than the engine keeps its script
//     context for messages) reaches the page, and the program lives on;
//   - a lock starts the page afresh in a new web process, and what the old page held (the
//     master password typed, the entry passwords shown) is gone from the page's processes and
//     from the program's.
//   xvfb-run -a node --test tests/desktop_window/page_life.test.mjs   (with KW_KITEWHARF)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomInt } from 'node:crypto';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver, PAGE_CALL, private_places, private_env, read_marker, remove_places } from './webdriver.mjs';
import { Window, web_processes as web_processes_of } from '../desktop_e2e/window.mjs';
import { copies_in_process, count_in_process, readable } from './memory_scan.mjs';

const binary = process.env.KW_KITEWHARF;
assert.ok(binary, 'KW_KITEWHARF names the kitewharf executable');
const TYPE_KEYS = join(dirname(fileURLToPath(import.meta.url)), 'type_keys.py');
// The engine drops the script context it reads page messages into after 10 s without a message.
const ENGINE_IDLE_MS = 10000;

const places = private_places();
let driver;
let win;
let pid;

before(async () => {
  driver = await Driver.start(private_env(places, { ASAN_OPTIONS: 'detect_leaks=0' }));
  await driver.open(binary);
  win = new Window(driver, places.root);
  pid = (await win.until(async () => read_marker(places.runtime), 'marker')).pid;
});

after(async () => {
  await driver?.stop();
  remove_places(places);
});

const page_call = (cmd, args = {}) => driver.execute_async(PAGE_CALL, [cmd, args]);
const alive = () => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};
const web_processes = () => web_processes_of(pid);

test('answers given after the engine let its message context go reach the page; the program lives on', async () => {
  // A relay that answers every request only after the engine's idle time: the page's call of
  // an asynchronous command waits that long with no other call meanwhile.
  const relay = createServer((request, response) =>
    setTimeout(() => {
      response.statusCode = 503;
      response.end('{}');
    }, ENGINE_IDLE_MS + 2000),
  );
  await new Promise((resolve) => relay.listen(0, '127.0.0.1', resolve));
  try {
    const relayUrl = `http://127.0.0.1:${relay.address().port}`;
    // Twice: the first late answer leaves the engine's next context behind it, the second is
    // read into that one.
    for (let round = 1; round <= 2; round++) {
      const answer = await page_call('prepare_join_vault_via_relay', { relayUrl, sessionCode: 'code', pin: '123456' });
      assert.equal(answer.ok, false, JSON.stringify(answer));
      assert.match(answer.error, /RELAY_HEALTH_UNREACHABLE.*http 503/u, `round ${round}`);
      assert.ok(alive(), `the program died after late answer ${round}`);
    }
    assert.deepEqual(await page_call('is_unlocked'), { ok: true, value: false });
  } finally {
    relay.close();
  }
});

// A random text of letters and digits, typed only as key presses.
const secret = (length) =>
  Array.from({ length }, () => 'abcdefghijklmnopqrstuvwxyz0123456789'[randomInt(36)]).join('');

test('a lock starts the page afresh in a new web process, which holds none of the old secrets', async () => {
  const master = secret(28);
  const entry_password = secret(30);
  const control = secret(26);
  // Typed with the keyboard (XTest), one key at a time as a person types, so that no secret
  // passes through a WebDriver command; WebDriver only clicks and counts characters.
  const type_into = async (css, text) => {
    await win.click(css);
    await win.until(() => driver.execute('return document.activeElement === document.querySelector(arguments[0])', [css]), `focus on ${css}`);
    const typed = spawnSync('python3', [TYPE_KEYS], { input: text, encoding: 'utf8' });
    assert.equal(typed.status, 0, typed.stderr);
    await win.until(
      async () => (await driver.execute('return document.querySelector(arguments[0])?.value.length', [css])) === text.length,
      `typed into ${css}`,
    );
  };
  const count = () => win.text_of('.entries-count');
  const show_entry = async () => {
    await win.click_xpath(`//*[contains(@class,'entry-card')]`);
    await win.until(
      () => driver.execute(`return document.querySelector('.detail-view')?.textContent.includes('Bank') ?? false`),
      'entry detail',
    );
  };

  await win.until(() => win.text_of('.tour h1'), 'welcome tour');
  await win.click_button('Skip');
  await win.click('#tab-create');
  await win.type('input[aria-label="Vault Path"]', join(places.home, 'vault'));
  await type_into('input[aria-label="New master password"]', master);
  await type_into('input[aria-label="Confirm password"]', master);
  await win.click_button('Create Vault');
  await win.until(async () => (await win.find_all('.recovery-grid li')).length === 24, 'recovery words');
  await win.click_button("I've saved my recovery key");
  await win.until(async () => (await count()) === '0 entries', 'empty vault');
  await win.click_button('+ New');
  await win.type('#f-title', 'Bank');
  await type_into('#f-password', entry_password);
  await win.click_button('Create');
  await win.until(async () => (await count()) === '1 entries', 'one entry');
  await show_entry();

  const first = web_processes();
  assert.equal(first.length, 1, `web processes ${first}`);
  await win.click_restarting('.lock-btn', '#tab-unlock', pid);
  assert.throws(() => process.kill(first[0], 0), 'the old web process is gone');

  // A second round: unlock with the typed password, see the entry, lock again.
  await type_into('input[aria-label="Master password"]', master);
  await win.click_xpath(`//form[@id='tab-panel']//button[normalize-space()='Unlock']`);
  await win.until(async () => (await count()) === '1 entries', 'unlocked');
  await show_entry();
  await win.click_restarting('.lock-btn', '#tab-unlock', pid);
  await type_into('input[aria-label="Master password"]', control); // the scan must find this one

  const [web] = web_processes();
  assert.ok(readable(web), 'the web process can be read');
  const [in_web_control, in_web_master, in_web_entry] = count_in_process(web, [control, master, entry_password]);
  assert.ok(in_web_control >= 1, 'the scan misses a live copy in the web process');
  assert.equal(in_web_master, 0, 'copies of the master password in the web process');
  assert.equal(in_web_entry, 0, "copies of the entry's password in the web process");
  // The program's own process: its heap wipes what it frees, the web engine's there included
  // (the text of the form's visible password field, which the engine here is sent from the
  // page's process as it is typed; a password-type field's never is), and the engine's
  // buffers there carried the page's calls and answers only sealed, under keys wiped at the
  // lock. Reading it needs the right to trace it (the program is undumpable). A copy found is
  // named with the mapping that holds it.
  if (readable(pid)) {
    const [in_program_master, in_program_entry] = count_in_process(pid, [master, entry_password]);
    assert.equal(in_program_master, 0, `copies of the master password in the program:\n${copies_in_process(pid, master).join('\n')}`);
    assert.equal(in_program_entry, 0, `copies of the entry's password in the program:\n${copies_in_process(pid, entry_password).join('\n')}`);
  } else {
    console.log('# the program process cannot be read here (needs the right to trace it): not scanned');
  }
  assert.ok(alive());
});
