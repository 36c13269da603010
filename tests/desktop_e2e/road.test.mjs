// The main road through the real kitewharf window, the way a person walks it: create a vault,
// add, edit and search entries, copy a password to the X clipboard and watch it go, lock and
// unlock; then the browser bridge against the same running program. One program start for the
// whole file: each test continues where the one before it stopped.
//   xvfb-run -a node --test tests/desktop_e2e/road.test.mjs   (with KW_KITEWHARF, KW_ARTIFACT_DIR)
// A screenshot of every step is left in KW_ARTIFACT_DIR/e2e.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver, private_places, marker_path, read_marker, remove_places } from '../desktop_window/webdriver.mjs';
import { Window, bridge as bridge_of, clipboard, web_processes } from './window.mjs';

const binary = process.env.KW_KITEWHARF;
assert.ok(binary, 'KW_KITEWHARF names the kitewharf executable');
const artifacts = join(process.env.KW_ARTIFACT_DIR ?? join(process.cwd(), 'test-artifacts'), 'e2e');
const source = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const TYPE_KEYS = join(source, 'tests/desktop_window/type_keys.py');
// The shortened clearing delay: long enough for the few clipboard reads below on a loaded
// machine, and far enough under the normal 30 s to tell the two apart.
const CLEAR_SECONDS = 8;

const places = private_places();
const vault = join(places.home, 'vaults', 'personal');
const MASTER = 'correct horse battery';
let driver;
let win;

before(async () => {
  mkdirSync(places.home, { recursive: true });
  mkdirSync(places.runtime, { recursive: true, mode: 0o700 });
  mkdirSync(artifacts, { recursive: true });
  driver = await Driver.start({
    ...process.env,
    HOME: places.home,
    XDG_RUNTIME_DIR: places.runtime,
    XDG_CONFIG_HOME: join(places.home, '.config'),
    XDG_DATA_HOME: join(places.home, '.local', 'share'),
    XDG_CACHE_HOME: join(places.home, '.cache'),
    KITEWHARF_DISABLE_NATIVE_HOST_INSTALL: '1',
    KITEWHARF_TEST_CLIPBOARD_CLEAR_SECONDS: String(CLEAR_SECONDS),
    ASAN_OPTIONS: 'detect_leaks=0',
  });
  await driver.open(binary);
  win = new Window(driver, artifacts);
});

after(async () => {
  await driver?.stop();
  remove_places(places);
});

// A secret copied at `copied_at` (Date.now()): on the X clipboard, marked secret, then gone after
// the shortened delay and before the normal 30 s. The targets and the hint are read between two
// reads of the text: it is put on the clipboard once, so both reads seeing it means the clearing
// (which offers an empty text without the hint) has not come in between.
async function copied_secret_leaves(text, copied_at, what) {
  await win.until(() => clipboard().text === text, `${what} on the clipboard`);
  const targets = clipboard('TARGETS').text.split('\n').filter(Boolean);
  const hint = clipboard('x-kde-passwordManagerHint').text;
  assert.equal(clipboard().text, text, `${what} cleared before its targets were read`);
  assert.ok(targets.includes('UTF8_STRING'), targets.join(' '));
  assert.ok(targets.includes('x-kde-passwordManagerHint'), targets.join(' '));
  assert.equal(hint, 'secret', what);
  const cleared = await win.until(() => {
    const now = clipboard();
    return !now.ok || now.text === '' ? Date.now() : null;
  }, `${what} cleared`, 29000);
  // Not before the delay, and before the normal 30 s (the room between is for a loaded machine).
  assert.ok(cleared - copied_at >= CLEAR_SECONDS * 1000 - 100, `${what} cleared after ${cleared - copied_at} ms`);
  assert.ok(cleared - copied_at < 29000, `${what} cleared after ${cleared - copied_at} ms`);
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

const cards = () => win.texts('.entry-card .entry-title').then((t) => t.map((s) => s.trim()));

async function add_entry(fields) {
  await win.click_button('+ New');
  await win.type('#f-title', fields.title);
  if (fields.username) await win.type('#f-username', fields.username);
  if (fields.password) await win.type('#f-password', fields.password);
  if (fields.url) await win.type('#f-url', fields.url);
  await win.click_button('Create');
  await win.until(async () => (await cards()).includes(fields.title), `card ${fields.title}`);
}

test('create a vault: the tour, the new vault, its 24 recovery words, the empty main view', async () => {
  await win.until(() => win.text_of('.tour h1'), 'welcome tour');
  await win.shot('01-welcome');
  await win.click_button('Skip');
  await win.click('#tab-create');
  await win.type('input[aria-label="Vault Path"]', vault);
  await win.type('input[aria-label="New master password"]', MASTER);
  await win.type('input[aria-label="Confirm password"]', MASTER);
  await win.shot('02-create-form');
  await win.click_button('Create Vault');

  const words = await win.until(async () => {
    const items = await win.texts('.recovery-grid li');
    return items.length ? items : null;
  }, 'recovery words');
  assert.equal(words.length, 24);
  words.forEach((word, i) => assert.match(word, new RegExp(`^${i + 1}\\.\\s+[a-z]+$`)));
  await win.shot('03-recovery-key');

  // The words and their hex form reset the master password: copied like a password.
  const mnemonic = words.map((w) => w.replace(/^\d+\.\s+/u, '')).join(' ');
  let copied_at = Date.now();
  await win.click_button('Copy 24 words');
  await copied_secret_leaves(mnemonic, copied_at, 'the recovery words');
  const hex = await win.text_of('.recovery-hex');
  assert.match(hex, /^[0-9a-f]{64}$/u);
  copied_at = Date.now();
  await win.click_button('Copy hex');
  await copied_secret_leaves(hex, copied_at, 'the recovery hex');
  await win.click_button("I've saved my recovery key");
  await win.until(async () => (await win.text_of('.entries-count')) === '0 entries', 'empty main view');
  await win.shot('04-empty-vault');
});

test('add, edit and search entries', async () => {
  await add_entry({ title: 'Bank', username: 'amy', password: 'hunter2-secret', url: 'https://bank.example' });
  await add_entry({ title: 'Mail', username: 'amy@mail.example', password: 'pw-mail-77', url: 'https://mail.example' });
  await add_entry({ title: 'Shop', username: 'counterclerk', password: 'pw-shop-11' });
  assert.equal(await win.text_of('.entries-count'), '3 entries');
  await win.shot('05-three-entries');

  // Editing the shop's user name and address: the detail view shows the stored values.
  await win.click_xpath(`//*[contains(@class,'entry-card')][.//*[contains(@class,'entry-title')][normalize-space()='Shop']]`);
  await win.until(() => win.text_of('.detail-view h2, .detail-view h1'), 'detail view');
  await win.click_xpath(`//*[contains(@class,'detail-view')]//button[contains(normalize-space(),'Edit')]`);
  await win.until(async () => (await win.value_of('#f-username')) === 'counterclerk', 'form filled');
  await win.clear('#f-username');
  await win.type('#f-username', 'amy.shopper');
  await win.type('#f-url', 'https://shop.example/cart');
  await win.shot('06-edit-form');
  await win.click_button('Update');
  await win.until(async () => {
    const detail = await win.text_of('.detail-view');
    return detail && detail.includes('amy.shopper') && detail.includes('https://shop.example/cart');
  }, 'edited detail');
  await win.shot('07-edited-entry');

  // Search: by title and by the edited user name; the old user name has left the index.
  const search = 'input.search-input';
  for (const [query, expected] of [
    ['bank', ['Bank']],
    ['shopper', ['Shop']],
    ['counterclerk', []],
    ['example', ['Bank', 'Mail', 'Shop']],
  ]) {
    await win.clear(search);
    await win.type(search, query);
    await win.until(async () => JSON.stringify((await cards()).sort()) === JSON.stringify(expected), `search ${query}`);
  }
  await win.clear(search);
  await win.type(search, 'shopper');
  await win.until(async () => (await cards()).length === 1, 'one hit');
  await win.shot('08-search');
  await win.clear(search);
  await win.until(async () => (await cards()).length === 3, 'all entries again');
});

test('copy a password: on the X clipboard marked secret, gone after the shortened delay', async () => {
  await win.click_xpath(`//*[contains(@class,'entry-card')][.//*[contains(@class,'entry-title')][normalize-space()='Bank']]`);
  await win.until(async () => (await win.text_of('.detail-view'))?.includes('bank.example'), 'bank detail');
  const copied_at = Date.now();
  await win.click('.detail-view button[aria-label="Copy Password"]');
  await win.until(() => clipboard().text === 'hunter2-secret', 'password on the clipboard');
  await win.shot('09-password-copied');
  await copied_secret_leaves('hunter2-secret', copied_at, 'the password');
});

// The bridge client speaks the wire protocol from the marker file the running program wrote.
const bridge = (steps) => bridge_of(places, steps);

test('the browser bridge: the marker, credentials for a matching origin, nothing once locked', async () => {
  const marker = read_marker(places.runtime);
  assert.ok(marker && marker.port > 0, `marker at ${marker_path(places.runtime)}`);
  const [ping, matches, elsewhere] = bridge([
    [1, 'ping'],
    [2, 'get_entries_for_url', { url: 'https://bank.example/login?next=1' }],
    [3, 'get_entries_for_url', { url: 'https://evil-bank.example.net/' }],
  ]);
  assert.equal(ping.result.vaultUnlocked, true);
  assert.equal(ping.result.entryCount, 3);
  assert.equal(matches.result.length, 1, JSON.stringify(matches));
  assert.equal(matches.result[0].username, 'amy');
  assert.deepEqual(elsewhere.result, []);
  const id = matches.result[0].id;
  const [entry] = bridge([[4, 'get_entry', { entry_id: id }]]);
  assert.equal(entry.result.password, 'hunter2-secret');
  assert.equal(entry.result.username, 'amy');

  // A lock starts the page afresh: the lock screen comes in a new page.
  await win.click_restarting('.lock-btn', '#tab-unlock', marker.pid);
  await win.shot('10-locked');
  const locked = bridge([
    [5, 'get_entry', { entry_id: id }],
    [6, 'get_entries_for_url', { url: 'https://bank.example/login' }],
    [7, 'ping'],
  ]);
  assert.equal(locked[0].error.message, 'Vault is locked');
  assert.equal(locked[0].result, undefined);
  assert.equal(locked[1].result, undefined, JSON.stringify(locked[1]));
  assert.equal(locked[1].error.message, 'Vault is locked');
  assert.equal(locked[2].result.vaultUnlocked, false);
  assert.equal(locked[2].result.entryCount, null);
});

test('unlock again with the remembered vault path: the edited entries are all there', async () => {
  await win.until(async () => (await win.value_of('input[aria-label="Vault Path"]')) === vault, 'remembered path');
  await win.type('input[aria-label="Master password"]', 'wrong horse');
  await win.click_xpath(`//form[@id='tab-panel']//button[normalize-space()='Unlock']`);
  await win.until(() => win.text_of('[role="alert"]'), 'wrong password alert');
  assert.equal(await win.text_of('[role="alert"]'), 'Incorrect master password. Please try again.');
  await win.shot('11-wrong-password');
  await win.clear('input[aria-label="Master password"]');
  await win.type('input[aria-label="Master password"]', MASTER);
  await win.click_xpath(`//form[@id='tab-panel']//button[normalize-space()='Unlock']`);
  await win.until(async () => (await win.text_of('.entries-count')) === '3 entries', 'unlocked');
  assert.deepEqual((await cards()).sort(), ['Bank', 'Mail', 'Shop']);
  await win.shot('12-unlocked');
  const [ping] = bridge([[8, 'ping']]);
  assert.equal(ping.result.vaultUnlocked, true);
});

// WebKit ends an automation session whose page crashed, so after the kill the window is driven
// as a person drives it: a click into the password field and the keyboard (XTest), the field
// found where the lock screen shows it after a normal lock; the bridge tells locked and unlocked.
test("the page's web process killed while unlocked: the lock screen, the bridge locked, a normal unlock", async () => {
  const { pid } = read_marker(places.runtime);
  const field = 'input[aria-label="Master password"]';
  await win.click_restarting('.lock-btn', '#tab-unlock', pid);
  const window_rect = await driver.command('GET', '/window/rect');
  const field_rect = await driver.command('GET', `/element/${await win.element(field)}/rect`);
  const at = [
    Math.round(window_rect.x + field_rect.x + field_rect.width / 2),
    Math.round(window_rect.y + field_rect.y + field_rect.height / 2),
  ];
  await win.type(field, MASTER);
  await win.click_xpath(`//form[@id='tab-panel']//button[normalize-space()='Unlock']`);
  await win.until(async () => (await win.text_of('.entries-count')) === '3 entries', 'unlocked before the kill');
  const ping = () => bridge([[9, 'ping']])[0].result.vaultUnlocked;
  assert.equal(ping(), true);

  const [page_process] = web_processes(pid);
  assert.ok(page_process, 'the page has a web process');
  process.kill(page_process, 'SIGKILL');
  await win.until(async () => {
    const now = web_processes(pid);
    return now.length === 1 && now[0] !== page_process;
  }, 'a new web process after the kill');
  await win.until(async () => ping() === false, 'the bridge answering locked');
  const [entry] = bridge([[10, 'get_entries_for_url', { url: 'https://bank.example/login' }]]);
  assert.equal(entry.error.message, 'Vault is locked');

  // The fresh page's lock screen takes the password: until it is painted, a click and the
  // keys reach nothing, so they are given again (replacing what the field holds) until the
  // vault opens.
  await win.until(async () => {
    const typed = spawnSync('python3', [TYPE_KEYS, '--click', String(at[0]), String(at[1])], {
      input: `${MASTER}\n`,
      encoding: 'utf8',
    });
    assert.equal(typed.status, 0, typed.stderr);
    for (const end = Date.now() + 30000; Date.now() < end; ) {
      if (ping() === true) return true;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    return false;
  }, 'unlocked again through the lock screen');
  assert.ok(alive(pid), 'the program lives on');
  process.kill(pid, 'SIGTERM'); // its automation session is gone: nothing else would end it
});
