// The web interface in Chromium against the real dispatcher (no vault open, no vault
// configured). Screenshots go to KW_ARTIFACT_DIR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { artifacts, close_browser, open_page, start_server, unnamed_controls } from './harness.mjs';

let server;
before(async () => {
  server = await start_server();
});
after(async () => {
  server?.stop();
  await close_browser();
});

test('first start on a German browser: the tour, its keys, then the lock screen for good', async () => {
  const { page, close } = await open_page({ locale: 'de-DE' });
  try {
    await page.goto(server.url);
    const tour = page.getByRole('tablist', { name: 'Onboarding progress' });
    await tour.waitFor();
    assert.equal(await page.evaluate(() => navigator.language), 'de-DE');
    assert.equal(await page.locator('section.slide:not([aria-hidden="true"]) h1').textContent(), 'Deine Passwörter in deiner Hand');
    await page.getByRole('button', { name: 'Überspringen' }).waitFor();
    const selected = () => page.locator('[role="tab"][aria-selected="true"]').getAttribute('aria-label');
    assert.equal(await selected(), 'Slide 1');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await selected(), 'Slide 1');
    await page.keyboard.press('ArrowRight');
    assert.equal(await selected(), 'Slide 2');
    await page.keyboard.press('Enter');
    assert.equal(await selected(), 'Slide 3');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await selected(), 'Slide 2');
    await page.getByRole('tab', { name: 'Slide 4' }).click();
    assert.equal(await selected(), 'Slide 4');
    // only the current slide is exposed to assistive technology
    assert.equal(await page.locator('section.slide:not([aria-hidden="true"])').count(), 1);
    assert.deepEqual(await unnamed_controls(page), []);
    await page.keyboard.press('Enter');
    await page.getByRole('tab', { name: 'Entsperren' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Tresor erstellen' }).count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('kitewharf.onboarding.welcome_seen_v1')), '1');
    await page.reload();
    await page.getByRole('tab', { name: 'Entsperren' }).waitFor();
    assert.equal(await page.getByRole('tablist', { name: 'Onboarding progress' }).count(), 0);
  } finally {
    await close();
  }
});

test('Escape on the first slide finishes the tour', async () => {
  const { page, close } = await open_page();
  try {
    await page.goto(server.url);
    await page.getByRole('tab', { name: 'Slide 1' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('tab', { name: 'Unlock' }).waitFor();
  } finally {
    await close();
  }
});

async function lock_screen(options) {
  const opened = await open_page(options);
  await opened.page.addInitScript(() => localStorage.setItem('kitewharf.onboarding.welcome_seen_v1', '1'));
  await opened.page.goto(server.url);
  await opened.page.getByRole('tab', { name: 'Unlock' }).waitFor();
  return opened;
}

test('lock screen checks run in order from the keyboard, and tab changes keep the fields', async () => {
  const { page, close } = await lock_screen();
  try {
    const alert = page.getByRole('alert');
    await page.getByLabel('Vault Path').focus();
    await page.keyboard.press('Enter');
    assert.equal(await alert.textContent(), 'Please enter both vault path and password');

    // arrow keys move between the tabs; choosing a tab empties the error
    await page.getByRole('tab', { name: 'Unlock' }).focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.getByRole('tab', { name: 'Create New' }).getAttribute('aria-selected'), 'true');
    assert.equal(await alert.count(), 0);

    const cases = [
      ['1234567', '1234567', 'Password must be at least 8 characters'],
      ['12345678', '87654321', 'Passwords do not match'],
    ];
    await page.getByLabel('Vault Path').fill('/tmp/kw-never-created');
    for (const [password, confirm, message] of cases) {
      await page.getByLabel('New master password').fill(password);
      await page.getByLabel('Confirm password').fill(confirm);
      await page.getByLabel('Confirm password').press('Enter');
      assert.equal(await alert.textContent(), message);
    }

    // join: a relay join needs the relay URL, P2P does not
    await page.getByRole('tab', { name: 'Join Existing' }).click();
    assert.equal(await page.getByLabel('Vault Path').inputValue(), '/tmp/kw-never-created');
    await page.getByLabel('Confirm password').fill('87654321'.split('').reverse().join(''));
    await page.getByLabel('New master password').fill('12345678');
    await page.getByLabel('Confirm password').fill('12345678');
    await page.getByRole('radio', { name: 'Relay' }).click();
    await page.getByRole('button', { name: 'Prepare Join (Show SAS)' }).click();
    assert.equal(await alert.textContent(), 'Please enter relay URL');
    await page.getByRole('radio', { name: 'P2P (host must stay online)' }).click();
    await page.getByRole('button', { name: 'Prepare Join (Show SAS)' }).click();
    assert.equal(await alert.textContent(), 'Please enter session code');

    await page.getByRole('tab', { name: 'Restore' }).click();
    await page.getByRole('button', { name: 'Restore Vault' }).click();
    assert.equal(await alert.textContent(), 'Please select a backup file');
    await page.getByRole('tab', { name: 'Recover Access' }).click();
    await page.getByRole('button', { name: 'Recover Access and Unlock' }).click();
    assert.equal(await alert.textContent(), 'Please enter recovery key');
    assert.deepEqual(await unnamed_controls(page), []);
  } finally {
    await close();
  }
});

test('stored themes: "light" is light, anything else dark; lock screen screenshots', async () => {
  const sizes = [
    { width: 1024, height: 700 },
    { width: 800, height: 500 },
  ];
  for (const [stored, theme] of [['light', 'light'], ['Light', 'dark'], ['dark', 'dark']]) {
    for (const viewport of sizes) {
      const { page, close } = await open_page({ viewport });
      try {
        await page.addInitScript((value) => {
          localStorage.setItem('kitewharf.onboarding.welcome_seen_v1', '1');
          localStorage.setItem('kitewharf.theme', value);
        }, stored);
        await page.goto(server.url);
        await page.getByRole('tab', { name: 'Unlock' }).waitFor();
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
        const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.equal(background, theme === 'light' ? 'rgb(245, 247, 251)' : 'rgb(15, 15, 18)');
        if (stored !== 'Light') {
          // the card fits the width and nothing inside it runs over its edge
          const overflow = await page.evaluate(() =>
            [...document.querySelectorAll('.card *')].filter((el) => el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflow === 'visible').length,
          );
          assert.equal(overflow, 0);
          await page.screenshot({ path: join(artifacts, `lock-screen-${theme}-${viewport.width}x${viewport.height}.png`) });
        }
      } finally {
        await close();
      }
    }
  }
});
