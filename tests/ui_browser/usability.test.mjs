// The window as a person uses it, in Chromium on the real dispatcher: placeholders that read as
// hints, visible keyboard focus, the focus on the master password, Escape on the entry form, a
// Ctrl+C that keeps the clipboard, the detail pane at the window's minimum size, the copy icon,
// and the smaller faults of the views (trash rows, audit table and export form, storage refused,
// custom properties).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { call, open_page, start_server, until, vault_servers, watch_commands } from './harness.mjs';

const { servers, server_with_vault } = vault_servers();

const SEEN = () => localStorage.setItem('kitewharf.onboarding.welcome_seen_v1', '1');
const nav = (page, name) => page.locator('.sidebar').getByRole('button', { name }).click();

// For every visible text field of the page: its placeholder colour against the theme's faint
// text colour, and whether focusing it draws a ring of at least 2 px (on the field, or on the
// box around it that stands for the field).
async function field_report(page) {
  return page.evaluate(() => {
    const faint = getComputedStyle(document.documentElement).getPropertyValue('--kw-text-faint').trim();
    const probe = document.createElement('span');
    probe.style.color = faint;
    document.body.append(probe);
    const faint_rgb = getComputedStyle(probe).color;
    probe.remove();
    const ringed = (el) => {
      for (let node = el, depth = 0; node && depth < 4; node = node.parentElement, depth += 1) {
        const style = getComputedStyle(node);
        if (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2) return true;
        if (/inset .*2px|2px .*inset/.test(style.boxShadow)) return true;
      }
      return false;
    };
    const fields = [...document.querySelectorAll('input:not([type=checkbox]):not([type=radio]):not([type=range]), textarea')].filter(
      (el) => el.getClientRects().length > 0,
    );
    return fields.map((el) => {
      const name = el.id || el.getAttribute('aria-label') || el.placeholder;
      const placeholder = el.placeholder ? getComputedStyle(el, '::placeholder').color : faint_rgb;
      el.focus();
      const ring = ringed(el);
      el.blur();
      return { name, placeholder_ok: placeholder === faint_rgb, ring };
    });
  });
}

function assert_fields(report, where) {
  assert.ok(report.length > 0, `no text field in ${where}`);
  for (const field of report) {
    assert.ok(field.placeholder_ok, `${where}: placeholder of ${field.name} is not the faint colour`);
    assert.ok(field.ring, `${where}: ${field.name} shows no focus ring`);
  }
}

test('placeholders in the faint colour and a focus ring on every text field, both themes', async () => {
  const server = await server_with_vault([{ title: 'One', password: 'pw' }]);
  const locked = await start_server();
  servers.push(locked);
  const { page, close } = await open_page();
  try {
    await page.goto(server.url);
    await page.locator('.sidebar').waitFor();
    for (const theme of ['dark', 'light']) {
      await page.evaluate((value) => (document.documentElement.dataset.theme = value), theme);
      await page.getByRole('button', { name: '+ New' }).click();
      await page.locator('#f-title').waitFor();
      assert_fields(await field_report(page), `entry form, ${theme}`);
      for (const section of [/^Backup/, /^Sync/, /^Security/]) {
        await nav(page, 'Settings');
        await page.locator('.settings-nav').getByRole('button', { name: section }).click();
        assert_fields(await field_report(page), `settings ${section}, ${theme}`);
      }
      await nav(page, 'Audit Log');
      await page.getByPlaceholder('Output path').waitFor();
      assert_fields(await field_report(page), `audit, ${theme}`);
      await nav(page, 'Passwords');
    }

    await page.context().addInitScript(SEEN);
    await page.goto(locked.url);
    await page.getByRole('tab', { name: 'Unlock' }).waitFor();
    for (const tab of ['Unlock', 'Create', 'Restore', 'Recover']) {
      await page.getByRole('tab', { name: tab }).click();
      assert_fields(await field_report(page), `lock screen ${tab}`);
    }
  } finally {
    await close();
  }
});

test('the master-password field has the focus at start and after a lock', async () => {
  const server = await server_with_vault([{ title: 'One' }]);
  await call(server, 'lock');
  const { page, close } = await open_page();
  try {
    await page.context().addInitScript(SEEN);
    await page.goto(server.url);
    const password = page.getByRole('textbox', { name: 'Master password' });
    await password.waitFor();
    await until(() => password.evaluate((el) => el === document.activeElement), 'focus at start');
    // the lock screen fills the last vault path from its own call; unlocking needs it
    await until(async () => (await page.getByLabel('Vault Path').inputValue()) === server.vault, 'last vault path');
    // typing goes straight into it
    await page.keyboard.type('correct horse');
    await page.keyboard.press('Enter');
    await page.locator('.sidebar').waitFor();
    await page.getByRole('button', { name: 'Lock Vault' }).click();
    await password.waitFor();
    await until(() => password.evaluate((el) => el === document.activeElement), 'focus after the lock');
  } finally {
    await close();
  }
});

test('Escape leaves the entry form unsaved, in create and in edit mode', async () => {
  const server = await server_with_vault([{ title: 'Kept', username: 'ann' }]);
  const { page, close } = await open_page();
  try {
    const commands = await watch_commands(page);
    await page.goto(server.url);
    await page.getByRole('button', { name: '+ New' }).click();
    await page.locator('#f-title').fill('Never saved');
    await page.keyboard.press('Escape');
    await until(async () => (await page.locator('.form-view').count()) === 0, 'form closed');

    await page.locator('.entry-card', { hasText: 'Kept' }).click();
    await page.getByRole('button', { name: 'Edit' }).click();
    await page.locator('#f-title').fill('Changed');
    await page.locator('#f-notes').focus();
    await page.keyboard.press('Escape');
    await page.locator('.detail-view h2', { hasText: 'Kept' }).waitFor();
    assert.equal(commands.of('create_entry').length + commands.of('update_entry').length, 0);
    assert.deepEqual((await call(server, 'list_entries')).map((e) => e.title), ['Kept']);
  } finally {
    await close();
  }
});

test('leaving the entry form, saved or not, gives the focus back to the button that opened it', async () => {
  const server = await server_with_vault([{ title: 'Kept', username: 'ann' }]);
  const { page, close } = await open_page();
  const open_new = () => page.getByRole('button', { name: '+ New' }).click();
  const open_edit = async () => {
    await page.locator('.entry-card', { hasText: 'Kept' }).first().click();
    await page.getByRole('button', { name: 'Edit' }).click();
  };
  const cases = [
    { name: 'Create', open: open_new, leave: () => page.getByRole('button', { name: 'Create' }).click(), back_to: '+ New' },
    { name: 'Escape on a new entry', open: open_new, leave: () => page.keyboard.press('Escape'), back_to: '+ New' },
    { name: 'Update', open: open_edit, leave: () => page.getByRole('button', { name: 'Update' }).click(), back_to: 'Edit' },
    { name: 'Escape in an edit', open: open_edit, leave: () => page.keyboard.press('Escape'), back_to: 'Edit' },
  ];
  try {
    await page.goto(server.url);
    for (const { name, open, leave, back_to } of cases) {
      await open();
      await page.locator('#f-title').waitFor();
      await page.locator('#f-title').fill(name === 'Create' ? 'Kept too' : 'Kept');
      await leave();
      await until(async () => (await page.locator('.form-view').count()) === 0, `${name}: form closed`);
      await until(
        () => page.evaluate((label) => document.activeElement?.tagName === 'BUTTON' && document.activeElement.textContent.trim().endsWith(label), back_to),
        `${name}: the focus on ${back_to}`,
      );
    }
  } finally {
    await close();
  }
});

test('Ctrl+C without a selection keeps the clipboard; with a selection it copies', async () => {
  const server = await server_with_vault([{ title: 'Kept', username: 'ann@example.com' }]);
  const { page, context, close } = await open_page();
  try {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(server.url).origin });
    await page.goto(server.url);
    await page.locator('.entry-card', { hasText: 'Kept' }).click();
    await page.locator('.detail-view').waitFor();
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
    const copies = () => page.evaluate(() => window.copies);
    await page.evaluate(() => {
      window.copies = 0;
      document.addEventListener('copy', () => (window.copies += 1));
    });
    await page.evaluate(() => navigator.clipboard.writeText('copied with the button'));

    for (const focus of ['body', 'button']) {
      if (focus === 'body') await page.locator('.detail-view h2').click();
      else await page.getByRole('button', { name: 'Copy Username' }).focus();
      await page.evaluate(() => document.getSelection().removeAllRanges());
      await page.keyboard.press('Control+c');
      await page.keyboard.press('Control+Insert');
      assert.equal(await clipboard(), 'copied with the button', `after Ctrl+C on the ${focus}`);
    }
    assert.equal(await copies(), 0, 'no copy command ran');

    // a selected user name is copied as ever
    await page.locator('.field-row dd', { hasText: 'ann@example.com' }).selectText();
    await page.keyboard.press('Control+c');
    await until(async () => (await clipboard()) === 'ann@example.com', 'the selection copied');
    // and so is a selection inside a text field
    await page.getByRole('button', { name: 'Edit' }).click();
    await until(async () => (await page.locator('#f-title').inputValue()) === 'Kept', 'the form filled');
    await page.locator('#f-title').selectText();
    await page.keyboard.press('Control+c');
    await until(async () => (await clipboard()) === 'Kept', 'the field selection copied');
  } finally {
    await close();
  }
});

test('at the minimum window size every field of the detail pane stays readable', async () => {
  const server = await server_with_vault([
    {
      title: 'A fairly long entry title for a narrow pane',
      username: 'someone.with.a.long.name@example.com',
      password: 'pw',
      url: 'https://accounts.example.org/sign-in',
      category: 'work',
      notes: 'two words',
      tags: 'alpha;beta',
      totp_secret: 'JBSWY3DPEHPK3PXP',
    },
  ]);
  const { page, close } = await open_page({ viewport: { width: 800, height: 500 } });
  try {
    await page.goto(server.url);
    await page.locator('.entry-card').first().click();
    await page.locator('.detail-view .field-row').first().waitFor();
    const pane = await page.locator('main.pane').boundingBox();
    assert.ok(pane.width >= 240, `detail pane ${pane.width} px wide`);
    const rows = await page.locator('.detail-view .field-row').evaluateAll((nodes) =>
      nodes.map((row) => {
        const value = row.querySelector('.field-value').getBoundingClientRect();
        const label = row.querySelector('.field-label').getBoundingClientRect();
        return { label: row.querySelector('.field-label').textContent, value_width: value.width, label_height: label.height };
      }),
    );
    assert.equal(rows.length, 7);
    for (const row of rows) {
      // room for a dozen characters at least, and the label on one line
      assert.ok(row.value_width >= 96, `${row.label}: value ${row.value_width} px wide`);
      assert.ok(row.label_height <= 20, `${row.label}: label ${row.label_height} px high`);
    }
    // the user name breaks into at most three lines (not one letter a line)
    const user = page.locator('.field-row dd', { hasText: 'someone.with' });
    const lines = await user.evaluate((el) => el.getBoundingClientRect().height / (parseFloat(getComputedStyle(el).fontSize) * 1.2));
    assert.ok(lines <= 3.5, `user name in ${lines} lines`);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(wide <= 0, `page ${wide} px wider than the window`);
  } finally {
    await close();
  }
});

test('copy buttons draw the copy icon and keep their names', async () => {
  const server = await server_with_vault([{ title: 'Kept', username: 'ann', password: 'pw', url: 'https://example.org' }]);
  const { page, close } = await open_page();
  try {
    await page.goto(server.url);
    await page.locator('.entry-card').first().click();
    await page.locator('.detail-view .btn-copy').first().waitFor();
    for (const field of ['Username', 'Password', 'URL']) {
      const button = page.getByRole('button', { name: `Copy ${field}`, exact: true });
      assert.equal(await button.locator('svg path').count(), 2, `${field}: the icon's two paths`);
      assert.equal((await button.textContent()).trim(), '', `${field}: no glyph text`);
      const box = await button.locator('svg').boundingBox();
      assert.ok(box.width >= 12 && box.height >= 12, `${field}: icon ${box.width}x${box.height}`);
    }
  } finally {
    await close();
  }
});

test('trash rows, audit table and export form, a refused storage, and no undefined custom property', async () => {
  const server = await server_with_vault([{ title: 'Old forum', username: 'amy1999', password: 'pw' }]);
  const [entry] = await call(server, 'list_entries');
  await call(server, 'delete_entry', { entryId: entry.id });
  const response = await fetch(new URL('test/agent-audit', server.url), {
    method: 'POST',
    body: JSON.stringify({ agent_id: '0123abcd-89ab-4def-8123-456789abcdef', action: 'read', result: 'ok', count: 60 }),
  });
  assert.equal(response.status, 200);
  const { page, close } = await open_page({ locale: 'es-ES' });
  try {
    await page.goto(server.url);
    await page.locator('.sidebar').waitFor();

    // every var(--name) of the stylesheet names a property the root defines
    const undefined_properties = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const names = new Set();
      for (const sheet of document.styleSheets) {
        for (const rule of sheet.cssRules) for (const m of rule.cssText.matchAll(/var\((--[\w-]+)/g)) names.add(m[1]);
      }
      return [...names].filter((name) => root.getPropertyValue(name).trim() === '');
    });
    assert.deepEqual(undefined_properties, []);

    await page.locator('.sidebar').getByRole('button', { name: /Eliminad/ }).click();
    const cell = page.locator('.trash-view td.title-cell', { hasText: 'Old forum' });
    await cell.waitFor();
    assert.equal(await cell.textContent(), 'Old forum amy1999');
    const title_right = await cell.evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el.firstChild);
      return range.getBoundingClientRect().right;
    });
    const user_left = (await cell.locator('.sub').boundingBox()).x;
    assert.ok(user_left - title_right >= 3, `user name ${user_left - title_right} px after the title`);

    await page.locator('.sidebar').getByRole('button', { name: 'Registro' }).click();
    await page.getByRole('combobox', { name: 'Formato' }).waitFor();
    assert.equal(await page.getByPlaceholder('Ruta de salida').count(), 1);
    const scroller = page.locator('.audit-table-scroll');
    await page.locator('.audit-table-scroll tbody tr').nth(59).waitFor();
    const height = await scroller.evaluate((el) => el.getBoundingClientRect().height);
    const viewport = page.viewportSize();
    assert.ok(height <= viewport.height - 310 + 1, `table ${height} px high in a ${viewport.height} px window`);
    await scroller.evaluate((el) => (el.scrollTop = 400));
    const [head, box] = await Promise.all([scroller.locator('th').first().boundingBox(), scroller.boundingBox()]);
    assert.ok(Math.abs(head.y - box.y) <= 2, `header ${head.y - box.y} px below the table's top after scrolling`);
    // the filters stand in one row in a wide window and in one column in a narrow one
    const columns = () => page.locator('.audit-filters').evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
    await page.setViewportSize({ width: 1280, height: 700 });
    assert.equal(await columns(), 5);
    await page.setViewportSize({ width: 1100, height: 700 });
    assert.equal(await columns(), 1);
  } finally {
    await close();
  }

  // storage that throws on every read: the settings view still opens, dark
  const refused = await open_page();
  try {
    await refused.context.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', {
        get() {
          throw new DOMException('refused', 'SecurityError');
        },
      });
    });
    await refused.page.goto(server.url);
    await refused.page.locator('.sidebar').waitFor();
    await nav(refused.page, 'Settings');
    await refused.page.locator('.settings-header h2', { hasText: 'Vault' }).waitFor();
    await refused.page.locator('.settings-nav').getByRole('button', { name: /^Preferences/ }).click();
    await refused.page.locator('.settings-header h2', { hasText: 'Preferences' }).waitFor();
  } finally {
    await refused.close();
  }
});

// How much of a field's placeholder its box shows: the text's width in the placeholder's own
// font against the room inside the field's padding.
const placeholder_room = (field) =>
  field.evaluate((el) => {
    const style = getComputedStyle(el, '::placeholder');
    const box = getComputedStyle(el);
    const context = document.createElement('canvas').getContext('2d');
    context.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const room = el.clientWidth - parseFloat(box.paddingLeft) - parseFloat(box.paddingRight);
    return { text: context.measureText(el.placeholder).width, room };
  });

test('at the minimum window size no placeholder is cut', async () => {
  const server = await server_with_vault([{ title: 'One' }]);
  const { page, close } = await open_page({ viewport: { width: 800, height: 500 } });
  const settings = (section) => async () => {
    await nav(page, 'Settings');
    await page.getByRole('button', { name: new RegExp(`^${section}`, 'u') }).click();
  };
  const cases = [
    { where: 'entry form', placeholder: 'otpauth://totp/... or base32 secret', open: () => page.getByRole('button', { name: '+ New' }).click() },
    { where: 'backup', placeholder: 'Used to decrypt this backup', open: settings('Backup') },
    { where: 'backup', placeholder: 'Re-enter backup passphrase', open: settings('Backup') },
    { where: 'sync', placeholder: 'https://relay.example.com', open: settings('Sync') },
    { where: 'security', placeholder: 'Confirm new master password', open: settings('Security') },
  ];
  try {
    await page.goto(server.url);
    await page.locator('.sidebar').waitFor();
    const cut = [];
    for (const { where, placeholder, open } of cases) {
      await nav(page, 'Passwords');
      await open();
      const field = page.locator(`input[placeholder="${placeholder}"]`).first();
      await field.waitFor();
      const { text, room } = await placeholder_room(field);
      if (text > room) cut.push(`${where}: "${placeholder}" needs ${Math.ceil(text)} px, has ${Math.floor(room)}`);
    }
    assert.deepEqual(cut, []);
  } finally {
    await close();
  }
});
