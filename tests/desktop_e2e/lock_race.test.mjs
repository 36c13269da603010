// Locks that come while the window is unlocking, and a page that ends while it shows a new
// recovery key, in the real kitewharf window:
//   - the page's web process killed while the 24 words are on screen, and killed at several
//     moments while an unlock derives its key: a fresh lock screen, the bridge locked, and it
//     stays locked once that unlock has done its work;
//   - a lock through the bridge while the window's unlock derives its key holds;
//   - a key never dismissed is shown again (a new one, saying it replaces the earlier one) at
//     the next unlock, and once dismissed never again.
// WebKit ends an automation session whose page crashed, so every kill ends with the program
// stopped and started afresh on the same home, as a person starts it again.
//   xvfb-run -a node --test tests/desktop_e2e/lock_race.test.mjs   (with KW_KITEWHARF)
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import { join } from 'node:path';
import { Driver, private_env, private_places, read_marker, remove_places, sleep } from '../desktop_window/webdriver.mjs';
import { Window, bridge, web_processes } from './window.mjs';

const binary = process.env.KW_KITEWHARF;
assert.ok(binary, 'KW_KITEWHARF names the kitewharf executable');

const places = private_places();
const vault = join(places.home, 'vault');
const header = join(vault, 'vault.header');
const MASTER = 'lock race master password';
const REPLACES = "This key replaces the vault's earlier recovery key, which no longer works.";
const UNLOCK = `//form[@id='tab-panel']//button[normalize-space()='Unlock']`;
let driver = null;

after(async () => {
  await driver?.stop();
  remove_places(places);
});

// The program started afresh under a new automation session; its process id.
async function start() {
  await driver?.stop();
  driver = await Driver.start(private_env(places, { ASAN_OPTIONS: 'detect_leaks=0' }));
  await driver.open(binary);
  const win = new Window(driver, places.root);
  const { pid } = await win.until(async () => {
    const marker = read_marker(places.runtime);
    return marker && web_processes(marker.pid).length === 1 ? marker : null;
  }, 'the marker of the new program');
  // A marker left by the program before could name a pid that is gone.
  await win.until(() => {
    try {
      process.kill(pid, 0);
      return true;
    } catch {
      return false;
    }
  }, 'a live program');
  return { win, pid };
}

const unlocked = () => bridge(places, [[1, 'ping']])[0].result.vaultUnlocked;
const header_stamp = () => {
  const s = statSync(header);
  return `${s.ino}:${s.mtimeMs}`;
};

// Kills the page's web process and waits for its replacement: the program locks and starts the
// page afresh.
async function kill_page(win, pid) {
  const [page] = web_processes(pid);
  assert.ok(page, 'the page has a web process');
  process.kill(page, 'SIGKILL');
  await win.until(() => {
    const now = web_processes(pid);
    return now.length === 1 && now[0] !== page;
  }, 'a new web process after the kill');
}

async function lock_screen(win) {
  for (;;) {
    const seen = await win.until(async () => {
      if ((await win.find_all('.tour h1')).length) return 'tour';
      if ((await win.find_all('#tab-unlock')).length) return 'lock';
      return null;
    }, 'the lock screen');
    if (seen === 'lock') return;
    await win.click_button('Skip');
  }
}

async function type_and_unlock(win) {
  await lock_screen(win);
  await win.until(async () => (await win.value_of('input[aria-label="Vault Path"]')) === vault, 'the remembered path');
  await win.type('input[aria-label="Master password"]', MASTER);
  await win.click_xpath(UNLOCK);
}

const shown_words = async (win) => (await win.texts('.recovery-grid li')).length === 24;
const busy = async (win) => (await win.text_of(`.form .primary-btn`))?.trim() === 'Working...';

test('the page killed while the new recovery key is on screen: locked, and the key is shown again', async () => {
  const { win, pid } = await start();
  await win.create_vault_past_tour(vault, MASTER);
  await win.until(() => shown_words(win), 'the recovery words');
  assert.equal(await win.text_of('.recovery-card .info-yellow strong'), null, 'a new vault replaces no key');
  assert.equal(unlocked(), true);
  await kill_page(win, pid);
  await win.until(() => unlocked() === false, 'the bridge answering locked');
});

test('the page killed while an unlock derives its key, at several moments: locked, and it stays locked', async () => {
  for (const delay_ms of [0, 150, 400]) {
    const { win, pid } = await start();
    const before = header_stamp();
    await type_and_unlock(win);
    await win.until(() => busy(win), 'the unlock under way');
    await sleep(delay_ms); // where the kill lands is what varies; the outcome must not
    await kill_page(win, pid);
    // The unlock of this never dismissed vault writes a new recovery key's wrap just before it
    // would install its session: once that is on disk, the unlock has done its work. (A call
    // the killed process had not handed over yet never runs: the header then stays, and the
    // bound of the wait only ends the watch.)
    const ended = await win
      .until(() => header_stamp() !== before, `the unlock's end (kill after ${delay_ms} ms)`, 60000)
      .catch(() => false);
    console.log(`killed ${delay_ms} ms into the unlock: ${ended ? 'the unlock ran to its end' : 'the call never ran'}`);
    for (let i = 0; i < 5; i++) assert.equal(unlocked(), false, `the bridge after a kill at ${delay_ms} ms`);
  }
});

test('a lock through the bridge during an unlock holds', async () => {
  const { win } = await start();
  let inside = 0;
  for (let attempt = 0; attempt < 5 && inside === 0; attempt++) {
    await type_and_unlock(win);
    await win.until(() => busy(win), 'the unlock under way');
    const [locked] = bridge(places, [[2, 'lock']]);
    assert.equal(locked.result, true);
    if (!(await busy(win))) {
      // The unlock was done before the lock came (a fast machine): that lock locked it, and the
      // page starts afresh on the lock screen.
      await win.until(async () => unlocked() === false, 'locked');
      continue;
    }
    inside += 1;
    // The password was right: the answer says that the lock closed the vault as it opened.
    await win.until(() => win.text_of('[role="alert"]'), 'the unlock overtaken');
    assert.equal(await win.text_of('[role="alert"]'), 'The vault was locked while it opened. Unlock it again.');
    assert.equal(unlocked(), false);
    await win.clear('input[aria-label="Master password"]');
  }
  assert.ok(inside > 0, 'no bridge lock landed inside an unlock');
});

test('the key never dismissed is shown again, saying it replaces the earlier one; once dismissed, never again', async () => {
  const { win, pid } = await start();
  await type_and_unlock(win);
  await win.until(() => shown_words(win), 'a new recovery key');
  assert.equal(await win.text_of('.recovery-card .info-yellow strong'), REPLACES);
  assert.equal(unlocked(), true);
  await win.click_button("I've saved my recovery key");
  await win.until(async () => (await win.text_of('.entries-count')) === '0 entries', 'the main view');
  await win.click_restarting('.lock-btn', '#tab-unlock', pid);
  await type_and_unlock(win);
  await win.until(async () => (await win.text_of('.entries-count')) === '0 entries', 'the main view at once');
  assert.equal((await win.find_all('.recovery-grid')).length, 0);
});
