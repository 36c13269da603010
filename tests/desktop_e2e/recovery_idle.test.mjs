// The recovery words written down slowly, in the real kitewharf window: the display of a new
// vault's 24 words left open past the idle time (the program's idle clock is put ten minutes
// ahead, under automation only, instead of waiting), then dismissed. The vault locks as idle;
// the next unlock shows no new key, and the words written down recover the vault.
//   xvfb-run -a node --test tests/desktop_e2e/recovery_idle.test.mjs   (with KW_KITEWHARF)
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Driver, private_env, private_places, read_marker, remove_places } from '../desktop_window/webdriver.mjs';
import { Window, web_processes } from './window.mjs';

const binary = process.env.KW_KITEWHARF;
assert.ok(binary, 'KW_KITEWHARF names the kitewharf executable');

const places = private_places();
const vault = join(places.home, 'vault');
const ahead = join(places.root, 'clock-ahead');
const MASTER = 'slow writer master password';
const NEW_MASTER = 'slow writer second password';
let driver = null;

after(async () => {
  await driver?.stop();
  remove_places(places);
});

const main_view = async (win) => (await win.text_of('.entries-count')) === '0 entries';

test('the words dismissed after the idle time still recover the vault, and no unlock replaces them', async () => {
  writeFileSync(ahead, '0');
  driver = await Driver.start(private_env(places, { ASAN_OPTIONS: 'detect_leaks=0', KITEWHARF_TEST_CLOCK_AHEAD_FILE: ahead }));
  await driver.open(binary);
  const win = new Window(driver, places.root);
  const { pid } = await win.until(() => read_marker(places.runtime), 'the marker');
  await win.create_vault_past_tour(vault, MASTER);
  const items = await win.until(async () => {
    const shown = await win.texts('.recovery-grid li');
    return shown.length === 24 ? shown : null;
  }, 'the recovery words');
  // What the person writes down: the words in order, without their numbers.
  const written = items.map((item, i) => item.trim().slice(`${i + 1}.`.length).trim()).join(' ');

  writeFileSync(ahead, '600'); // ten minutes spent writing
  // "I've saved my recovery key": the word counts, the idle vault locks, the page starts afresh.
  assert.equal(await win.text_of('.recovery-card .primary-btn'), "I've saved my recovery key");
  await win.click_restarting('.recovery-card .primary-btn', '#tab-unlock', pid);

  await win.until(async () => (await win.value_of('input[aria-label="Vault Path"]')) === vault, 'the remembered path');
  await win.type('input[aria-label="Master password"]', MASTER);
  await win.click_xpath(`//form[@id='tab-panel']//button[normalize-space()='Unlock']`);
  await win.until(async () => (await main_view(win)) || (await win.find_all('.recovery-grid')).length > 0, 'the unlock');
  assert.equal((await win.find_all('.recovery-grid')).length, 0, 'the unlock drew a new recovery key');

  await win.click_restarting('.lock-btn', '#tab-unlock', pid);
  await win.click('#tab-recover');
  await win.type('input[aria-label="New master password"]', NEW_MASTER);
  await win.type('input[aria-label="Confirm password"]', NEW_MASTER);
  await win.type('input[aria-label="Recovery Key (24 words or hex)"]', written);
  await win.click_button('Recover Access and Unlock');
  await win.until(() => main_view(win), 'the main view, opened by the words written down');
  assert.equal(web_processes(pid).length, 1);
});
