// The road into an open vault and the main view, in Chromium against the real dispatcher. Each
// test that needs a vault of its own starts a server of its own (the server holds one session).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import {
  artifacts,
  call,
  close_browser,
  open_page,
  start_server,
  tab_to,
  unnamed_controls,
  until,
  watch_commands,
} from './harness.mjs';

const servers = [];
async function server_with_vault({ entries = [], settings = {} } = {}) {
  const server = await start_server();
  servers.push(server);
  server.vault = join(server.root, 'vault');
  server.key = await call(server, 'create_vault', { path: server.vault, password: 'correct horse' });
  await call(server, 'confirm_recovery_key_saved'); // the person saw the key
  for (const entry of entries) await call(server, 'create_entry', { entry });
  for (const [cmd, args] of Object.entries(settings)) await call(server, cmd, args);
  return server;
}
after(async () => {
  for (const server of servers) server.stop();
  await close_browser();
});

const SEEN = () => localStorage.setItem('kitewharf.onboarding.welcome_seen_v1', '1');

test('the whole road from the keyboard in German: tour, create, 24 words, main view, lock, unlock', async () => {
  const server = await start_server();
  servers.push(server);
  const { page, close } = await open_page({ locale: 'de-DE' });
  try {
    await page.goto(server.url);
    await page.getByRole('tablist', { name: 'Onboarding progress' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('tab', { name: 'Entsperren' }).waitFor();

    // the master password has the focus; the tabs lie before it
    await until(() => page.getByLabel('Master-Passwort', { exact: true }).evaluate((el) => el === document.activeElement), 'focus on the password');
    for (let i = 0; i < 10 && !(await page.evaluate(() => document.activeElement?.getAttribute('role') === 'tab')); i += 1) {
      await page.keyboard.press('Shift+Tab');
    }
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.getByRole('tab', { name: 'Neu erstellen' }).getAttribute('aria-selected'), 'true');
    await tab_to(page, 'Tresorpfad');
    await page.keyboard.type(join(server.root, 'vault'));
    await tab_to(page, 'Neues Master-Passwort');
    await page.keyboard.type('correct horse');
    await tab_to(page, 'Passwort bestätigen');
    await page.keyboard.type('correct horse');
    await page.keyboard.press('Enter');

    const grid = page.getByRole('list', { name: 'Wiederherstellungsschlüssel' });
    await grid.waitFor();
    const words = await grid.getByRole('listitem').allTextContents();
    assert.equal(words.length, 24);
    words.forEach((word, i) => assert.match(word, new RegExp(`^${i + 1}\\.\\s+[a-z]+$`)));
    // the main view comes only after the dismissal
    assert.equal(await page.getByRole('button', { name: 'Tresor sperren' }).count(), 0);
    await tab_to(page, 'Ich habe meinen Wiederherstellungsschlüssel gesichert');
    await page.keyboard.press('Enter');

    await page.getByRole('heading', { name: 'Passwörter' }).waitFor();
    assert.equal(await page.locator('.entries-count').textContent(), '0 Einträge');
    assert.equal(await page.locator('.empty-pane-title').textContent(), 'Wähle einen Eintrag');
    assert.deepEqual(await unnamed_controls(page), []);

    await tab_to(page, 'Tresor sperren');
    await page.keyboard.press('Enter');
    await page.getByRole('tab', { name: 'Entsperren' }).waitFor();
    // the back end remembered the folder, so only the password is needed
    await until(async () => (await page.getByLabel('Tresorpfad').inputValue()) === join(server.root, 'vault'), 'remembered path');
    await tab_to(page, 'Master-Passwort');
    await page.keyboard.type('correct horse');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Passwörter' }).waitFor();
  } finally {
    await close();
  }
});

test('a wrong master password is refused with the catalogue text and keeps the field', async () => {
  const server = await server_with_vault();
  await call(server, 'lock');
  const { page, close } = await open_page();
  try {
    await page.addInitScript(SEEN);
    await page.goto(server.url);
    await until(async () => (await page.getByLabel('Vault Path').inputValue()) === server.vault, 'last vault path');
    await page.getByLabel('Master password').fill('wrong horse');
    await page.getByRole('button', { name: 'Unlock', exact: true }).click();
    await page.getByRole('alert').waitFor();
    assert.equal(await page.getByRole('alert').textContent(), 'Incorrect master password. Please try again.');
    assert.equal(await page.getByLabel('Master password').inputValue(), 'wrong horse');
  } finally {
    await close();
  }
});

// An unlock of a vault whose recovery key was never shown (its creation was cut off after the
// placing) answers with a key drawn anew; the page shows it once, as after a create, and opens
// the vault only when it is dismissed. The real unlock runs; the route hands the page the
// vault's own key as that answer, since no kill of the server takes place here.
test('an unlock or recovery answer that carries a new recovery key shows it before the vault', async () => {
  const cases = [
    {
      name: 'unlock',
      fill: async (page) => page.getByLabel('Master password').fill('correct horse'),
      button: 'Unlock',
    },
    {
      name: 'unlock_with_recovery_key',
      fill: async (page, server) => {
        await page.getByRole('tab', { name: 'Recover Access' }).click();
        await page.getByLabel('New master password').fill('new horse battery');
        await page.getByLabel('Confirm password').fill('new horse battery');
        await page.getByLabel('Recovery Key (24 words or hex)').fill(server.key.mnemonic);
      },
      button: 'Recover Access and Unlock',
    },
  ];
  for (const c of cases) {
    const server = await server_with_vault({ entries: [{ title: 'Kept', password: 'p' }] });
    await call(server, 'lock');
    const { page, close } = await open_page();
    try {
      await watch_commands(page, {
        [c.name]: async (args) => {
          const real = await call(server, c.name, args);
          assert.equal(real, null, `${c.name}: a vault whose key was shown answers no key`);
          return { value: { mnemonic: server.key.mnemonic, hex: server.key.hex } };
        },
      });
      await page.addInitScript(SEEN);
      await page.goto(server.url);
      await until(async () => (await page.getByLabel('Vault Path').inputValue()) === server.vault, 'last vault path');
      await c.fill(page, server);
      await page.getByRole('button', { name: c.button, exact: true }).click();
      await page.getByRole('heading', { name: 'Recovery Key', exact: true }).waitFor();
      const words = await page.locator('.recovery-word').allTextContents();
      assert.deepEqual(
        words.map((w) => w.replace(/^\s*\d+\.\s*/, '').trim()),
        server.key.mnemonic.split(' '),
        c.name,
      );
      await page.getByRole('button', { name: "I've saved my recovery key" }).click();
      await page.locator('.entry-card', { hasText: 'Kept' }).waitFor();
    } finally {
      await close();
    }
  }
});

// The pairing commands are answered by the page's route here: the join flow of the lock screen
// is the subject, not the pairing itself.
test('join: the confirm button stays disabled until the SAS tick; editing the PIN drops the join', async () => {
  const server = await start_server();
  servers.push(server);
  const { page, close } = await open_page();
  try {
    const commands = await watch_commands(page, {
      prepare_pairing_join: () => ({ value: { join_id: 'j-1', sas_words: ['apple', 'river', 'stone'] } }),
      complete_pairing_join: () => ({ error: 'pairing failed: HTTP 413 from relay' }),
    });
    await page.addInitScript(SEEN);
    await page.goto(server.url);
    await page.getByRole('tab', { name: 'Join Existing' }).click();
    await page.getByLabel('Vault Path').fill(join(server.root, 'joined'));
    await page.getByLabel('New master password').fill('12345678');
    await page.getByLabel('Confirm password').fill('12345678');
    await page.getByLabel('Session Code').fill('sid:token');
    await page.getByLabel('Pairing PIN').fill('1234');
    await page.getByRole('button', { name: 'Prepare Join (Show SAS)' }).click();

    const confirm = page.getByRole('button', { name: 'Confirm and Join Vault' });
    await confirm.waitFor();
    assert.equal(await page.locator('.sas-words').textContent(), 'apple · river · stone');
    assert.equal(await confirm.isDisabled(), true);
    assert.deepEqual(commands.of('prepare_pairing_join')[0].args, {
      mode: 'p2p',
      relayUrl: '',
      sessionCode: 'sid:token',
      pin: '1234',
    });
    await page.getByRole('checkbox', { name: 'I verified SAS words match on both devices.' }).check();
    assert.equal(await confirm.isDisabled(), false);
    await confirm.click();
    // a failure after the SAS step is mapped, and the pending join is kept
    await page.getByRole('alert').waitFor();
    assert.equal(
      await page.getByRole('alert').textContent(),
      (await import('../../ui/src/i18n/en.json', { with: { type: 'json' } })).default['lockScreen.join.errorFinalizeBundleTooLarge'],
    );
    assert.equal(await confirm.isDisabled(), false);
    assert.equal(commands.of('complete_pairing_join')[0].args.joinId, 'j-1');

    await page.getByLabel('Pairing PIN').fill('12345');
    await page.getByRole('button', { name: 'Prepare Join (Show SAS)' }).waitFor();
    assert.equal(await page.locator('.sas-card').count(), 0);
  } finally {
    await close();
  }
});

const ENTRIES = [
  { title: 'zeta', username: 'z@example.com', category: 'Banana' },
  { title: '  kiwi', url: 'https://login.example.org/path', category: 'apple' },
  { title: 'Bare', url: 'not a url' },
  { title: 'Alpha', category: 'apple' },
];

test('main view: groups apple, Banana, Uncategorized; avatars; second lines; search and modes', async () => {
  const server = await server_with_vault({ entries: ENTRIES });
  const { page, close } = await open_page();
  try {
    const commands = await watch_commands(page);
    await page.goto(server.url);
    await page.locator('.entry-card').first().waitFor();
    assert.deepEqual(await page.locator('.category-header').allTextContents(), ['apple', 'Banana', 'Uncategorized']);
    assert.equal(await page.locator('.entries-count').textContent(), '4 entries');

    const cards = await page.locator('.entry-card').evaluateAll((nodes) =>
      nodes.map((n) => ({
        title: n.querySelector('.entry-title').textContent,
        sub: n.querySelector('.entry-sub')?.textContent ?? '',
        letter: n.querySelector('.entry-icon').textContent,
        colour: getComputedStyle(n.querySelector('.entry-icon')).backgroundColor,
      })),
    );
    const by_title = Object.fromEntries(cards.map((c) => [c.title.trim(), c]));
    // colours follow the title's 31-hash modulo the six-colour palette
    assert.deepEqual(by_title.zeta, { title: 'zeta', sub: 'z@example.com', letter: 'Z', colour: 'rgb(245, 158, 11)' });
    assert.equal(by_title.kiwi.letter, 'K');
    assert.equal(by_title.kiwi.sub, 'login.example.org');
    assert.equal(by_title.Bare.sub, 'not a url');
    assert.equal(by_title.Alpha.colour, 'rgb(91, 108, 255)');
    assert.equal(by_title.kiwi.colour, 'rgb(16, 185, 129)');

    // two letters: two searches; in a search or in Recent the count still counts all entries
    const search = page.getByRole('searchbox', { name: 'Search...' });
    await search.pressSequentially('ze');
    await until(() => commands.of('search_entries').length === 2, 'two searches');
    // each against the digest of the listing the page holds
    const held = commands.of('search_entries')[0].args.inListing;
    assert.match(held, /^[0-9a-f]{64}$/);
    assert.deepEqual(
      commands.of('search_entries').map((c) => c.args),
      [
        { query: 'z', inListing: held },
        { query: 'ze', inListing: held },
      ],
    );
    await until(async () => (await page.locator('.entry-card').count()) === 1, 'one hit');
    assert.equal(await page.locator('.category-header').count(), 0);
    await search.fill('');
    await page.getByRole('button', { name: 'Recent' }).click();
    await page.getByText('No recent entries').waitFor();
    assert.equal(await page.locator('.entries-count').textContent(), '4 entries');
    await page.getByRole('button', { name: 'Favorites' }).click();
    await page.getByText('No favorite entries').waitFor();

    for (const theme of ['dark', 'light']) {
      await page.evaluate((value) => (document.documentElement.dataset.theme = value), theme);
      await page.getByRole('button', { name: 'All' }).click();
      await page.locator('.entry-card').first().waitFor();
      for (const viewport of [
        { width: 1024, height: 700 },
        { width: 800, height: 500 },
      ]) {
        await page.setViewportSize(viewport);
        // nothing runs over the window's edge
        const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(wide <= 0, `page ${wide}px wider than ${viewport.width}`);
        await page.screenshot({ path: join(artifacts, `main-view-${theme}-${viewport.width}x${viewport.height}.png`), animations: 'disabled' });
      }
      await page.setViewportSize({ width: 1024, height: 700 });
    }
    assert.deepEqual(await unnamed_controls(page), []);
  } finally {
    await close();
  }
});

test('an answer with the auto-lock marker puts the lock screen up with its notice', async () => {
  const server = await server_with_vault({ entries: ENTRIES.slice(0, 1) });
  const { page, close } = await open_page();
  try {
    // the real session times out after 300 s of idling; the page's reaction to the answer is the subject
    await watch_commands(page, {
      search_entries: () => ({ error: 'VAULT_AUTO_LOCKED: session idle for 300 s' }),
    });
    await page.goto(server.url);
    await page.locator('.entry-card').first().waitFor();
    await page.getByRole('searchbox').fill('z');
    await page.getByRole('tab', { name: 'Unlock' }).waitFor();
    // the lock screen fills the last vault path from its own call; unlocking needs it
    await until(async () => (await page.getByLabel('Vault Path').inputValue()) === server.vault, 'last vault path');
    const notice = page.locator('.info-yellow');
    assert.equal(await notice.locator('strong').textContent(), 'Vault locked');
    assert.match(await notice.textContent(), /Idle timeout reached\. Enter your master password to continue\./);
    // a successful unlock clears the notice
    await page.getByLabel('Master password').fill('correct horse');
    await page.getByRole('button', { name: 'Unlock', exact: true }).click();
    await page.locator('.entry-card').first().waitFor();
    await page.getByRole('button', { name: 'Lock Vault' }).click();
    await page.getByRole('tab', { name: 'Unlock' }).waitFor();
    assert.equal(await notice.count(), 0);
  } finally {
    await close();
  }
});

// Relay sync runs are answered by the page's route: `sync_now` and `save_relay_url` are not in
// the dispatcher yet, so the relay URL read back is answered there too. The automatic-sync
// settings that drive the timers are real.
test('automatic sync: first run at 2 s, then every max(30, interval) s, skip while busy, pills', async () => {
  const server = await server_with_vault({
    settings: {
      set_auto_relay_sync: { enabled: true },
      // the back end stores at least 30; 10 comes back as 30
      set_auto_relay_sync_interval_secs: { secs: 10 },
    },
  });
  const { page, close } = await open_page({ clock_at: new Date('2030-01-01T00:00:00Z') });
  try {
    const pending = [];
    const commands = await watch_commands(page, {
      get_relay_url: () => ({ value: 'http://127.0.0.1:9/' }),
      sync_now: () => new Promise((resolve) => pending.push(resolve)),
    });
    const debug = [];
    page.on('console', (message) => debug.push(message.text()));
    // the timers start once the page has all three flags; the server answers calls on several
    // threads, so their answers may come in any order
    const flags_read = ['get_auto_relay_sync', 'get_auto_relay_sync_interval_secs', 'get_p2p_enabled'].map((name) =>
      page.waitForResponse((response) => response.request().postData()?.includes(`"${name}"`)),
    );
    await page.goto(server.url);
    await page.getByRole('heading', { name: 'Passwords' }).waitFor();
    await Promise.all(flags_read);
    // a few turns of the page's event loop by message passing, which the fake clock leaves alone
    await page.evaluate(async () => {
      for (let i = 0; i < 5; i += 1) {
        await new Promise((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = resolve;
          channel.port2.postMessage(0);
        });
      }
    });
    const pill = page.locator('.sync-pill');
    const syncs = () => commands.of('sync_now').length;

    await page.clock.runFor(1999);
    assert.equal(syncs(), 0);
    await page.clock.runFor(1);
    await until(() => syncs() === 1, 'first run');
    assert.deepEqual(commands.of('sync_now')[0].args, { relayUrl: 'http://127.0.0.1:9/' });
    await pill.waitFor();
    assert.equal(await pill.textContent(), '↻ Syncing...');
    assert.equal(await pill.getAttribute('title'), 'Syncing...');

    // the 30-s tick finds the first run going and is skipped
    await page.clock.runFor(28000);
    await until(() => debug.some((line) => line.includes('skipped: previous sync still running')), 'skip line');
    assert.equal(syncs(), 1);
    const lists_before = commands.of('list_entries').length;
    pending.shift()({ value: { applied: 0, superseded: 0, duplicates: 0, rejected: [] } });
    await pill.waitFor({ state: 'detached' });
    await until(() => commands.of('list_entries').length > lists_before, 'list reloaded');

    // next tick at 60 s, failing this time
    await page.clock.runFor(29000);
    assert.equal(syncs(), 1);
    await page.clock.runFor(1000);
    await until(() => syncs() === 2, 'second run');
    pending.shift()({ error: { message: 'relay unreachable', error_code: 'network', error_category: 'network', join_required: false } });
    await pill.and(page.locator('.error')).waitFor();
    assert.equal(await pill.textContent(), '! Sync failed');
    await page.clock.runFor(4900);
    assert.equal(await pill.count(), 1);
    await page.clock.runFor(100);
    await pill.waitFor({ state: 'detached' });
    // the relay URL was read once and is kept while automatic sync stays on
    assert.equal(commands.of('get_relay_url').length, 1);
  } finally {
    await close();
  }
});
