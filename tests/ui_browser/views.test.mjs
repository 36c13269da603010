// The main pane's views in Chromium: entry detail and form, trash, health, approvals, audit and
// settings, on the real dispatcher. The few calls a test answers by the page's route instead
// (host dialogs the test server refuses, the peer-to-peer status, one scripted pairing) are
// named in that test.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  artifacts,
  call,
  close_browser,
  open_page,
  start_range_double,
  start_relay_double,
  start_server,
  unnamed_controls,
  until,
  watch_commands,
} from './harness.mjs';

const servers = [];
const doubles = [];
async function relay_double() {
  const relay = await start_relay_double();
  doubles.push(relay);
  return relay;
}
async function server_with_vault(entries = [], options = {}) {
  const server = await start_server(options);
  servers.push(server);
  server.vault = join(server.root, 'vault');
  server.key = await call(server, 'create_vault', { path: server.vault, password: 'correct horse' });
  await call(server, 'confirm_recovery_key_saved'); // the person saw the key
  for (const entry of entries) await call(server, 'create_entry', { entry });
  return server;
}
after(async () => {
  for (const server of servers) server.stop();
  for (const double of doubles) double.stop();
  await close_browser();
});

async function shots(page, name) {
  for (const theme of ['dark', 'light']) {
    await page.evaluate((value) => (document.documentElement.dataset.theme = value), theme);
    await page.screenshot({ path: join(artifacts, `${name}-${theme}.png`), animations: 'disabled' });
  }
  await page.evaluate(() => (document.documentElement.dataset.theme = 'dark'));
}

const nav = (page, name) => page.locator('.sidebar').getByRole('button', { name }).click();

test('entry detail and form: dots, chips, fields sent, generator bounds, TOTP ring, delete and trash', async () => {
  const server = await server_with_vault([
    { title: 'Short', password: 'abcd', tags: 'a, b;;c', notes: 'line one\nline two', category: 'work' },
    { title: 'Long', username: 'me@example.com', password: 'x'.repeat(40), url: 'https://long.example.org', totp_secret: 'JBSWY3DPEHPK3PXP' },
  ]);
  const { page, close } = await open_page({ clock_at: Date.now() });
  try {
    const commands = await watch_commands(page);
    await page.goto(server.url);
    const card = (title) => page.locator('.entry-card', { hasText: title });
    await card('Short').waitFor();

    await card('Short').click();
    const detail = page.locator('.detail-view');
    await detail.waitFor();
    const value_of = (label) => detail.locator('.field-row', { has: page.locator('dt', { hasText: label }) }).locator('dd');
    assert.equal(await value_of('Password').textContent(), '••••••••••••');
    assert.deepEqual(await detail.locator('.tag').allTextContents(), ['a', 'b', 'c']);
    assert.equal(await value_of('Notes').evaluate((el) => getComputedStyle(el).whiteSpace), 'pre-wrap');
    // rows only for filled fields: no user name, URL or one-time code here
    assert.deepEqual(await detail.locator('dt').allTextContents(), ['Password', 'Category', 'Notes', 'Tags']);
    await detail.getByRole('button', { name: 'Show' }).click();
    assert.equal(await value_of('Password').textContent(), 'abcd');
    await shots(page, 'entry-detail');

    await card('Long').click();
    await detail.getByText('me@example.com').first().waitFor();
    assert.equal(await value_of('Password').textContent(), '••••••••••••');

    // one-time code: the ring turns to the danger colour at 5 s and a new code comes at 0
    const timer = detail.locator('.timer-text');
    await timer.waitFor();
    const seconds_left = async () => Number((await timer.textContent()).replace('s', ''));
    let left = await seconds_left();
    if (left <= 5) {
      // The period comes from the server's real clock, which the page clock does not drive,
      // and it is already in its last seconds: let it end for real, then run the page to 0 so
      // it fetches the next period's code.
      await new Promise((resolve) => setTimeout(resolve, (left + 1) * 1000));
      await page.clock.runFor(left * 1000);
      await until(async () => (await seconds_left()) > 5, 'the next period');
      left = await seconds_left();
    }
    const arc = detail.locator('.countdown-ring circle').nth(1);
    if (left > 5) {
      assert.equal(await arc.getAttribute('stroke'), 'var(--kw-accent)');
      await page.clock.runFor((left - 5) * 1000);
    }
    await until(async () => (await timer.textContent()) === '5s', '5 s left');
    assert.equal(await arc.getAttribute('stroke'), 'var(--kw-danger-text)');
    assert.match(await timer.getAttribute('class'), /warning/);
    const fetches = commands.of('get_totp_code').length;
    await page.clock.runFor(5000);
    await until(() => commands.of('get_totp_code').length === fetches + 1, 'code fetched again at 0');

    // edit sends all eight fields, an emptied URL as an empty text
    await detail.getByRole('button', { name: 'Edit' }).click();
    await until(async () => (await page.locator('#f-url').inputValue()) !== '', 'form filled');
    await page.locator('#f-url').fill('');
    await page.getByRole('button', { name: 'Update' }).click();
    await detail.waitFor();
    const [update] = commands.of('update_entry');
    assert.deepEqual(Object.keys(update.args.entry).sort(), ['category', 'notes', 'password', 'tags', 'title', 'totp_secret', 'url', 'username']);
    assert.equal(update.args.entry.url, '');
    assert.equal(update.args.entry.password, 'x'.repeat(40));

    // a new entry with only a title sends the title alone; the tag editor and the generator
    await page.getByRole('button', { name: '+ New' }).click();
    await page.getByRole('button', { name: 'Create' }).click();
    assert.equal(await page.getByRole('alert').textContent(), 'Title is required');
    const tags = page.locator('#f-tags');
    await tags.pressSequentially('work,work');
    await tags.press('Enter');
    assert.deepEqual(await page.locator('.chip').evaluateAll((n) => n.map((c) => c.firstChild.textContent)), ['work']);
    await tags.press('Backspace');
    assert.equal(await tags.inputValue(), 'work');
    assert.equal(await page.locator('.chip').count(), 0);
    await tags.fill('');

    await page.getByRole('button', { name: 'Generate' }).click();
    await until(() => commands.of('generate_password').length >= 1, 'first generation');
    assert.deepEqual(commands.of('generate_password')[0].args.options, { length: 24, charset: 'full', exclude_ambiguous: false, separator: '-' });
    const slider = page.locator('#gen-length');
    assert.deepEqual([await slider.getAttribute('min'), await slider.getAttribute('max')], ['8', '64']);
    await page.locator('#gen-charset').selectOption('passphrase');
    await until(() => commands.of('generate_password').at(-1).args.options.charset === 'passphrase', 'passphrase request');
    assert.equal(commands.of('generate_password').at(-1).args.options.length, 24);
    assert.deepEqual([await slider.getAttribute('min'), await slider.getAttribute('max')], ['3', '10']);
    assert.equal(await page.locator('label[for="gen-length"]').textContent(), 'Words: 24');
    assert.equal(await page.locator('#gen-sep').inputValue(), '-');
    assert.equal(await page.getByLabel('Exclude ambiguous (0O1lI)').count(), 0);
    await page.locator('#gen-charset').selectOption('full');
    await until(async () => (await page.locator('.gen-preview .mono').textContent()).length === 24, '24 characters');
    await shots(page, 'entry-form');
    const generated = await page.locator('.gen-preview .mono').textContent();
    await page.getByRole('button', { name: 'Use This Password' }).click();
    assert.equal(await page.locator('#f-password').inputValue(), generated);
    await page.locator('#f-password').fill('');
    await page.locator('#f-title').fill('Only title');
    await page.getByRole('button', { name: 'Create' }).click();
    await card('Only title').waitFor();
    assert.deepEqual(commands.of('create_entry')[0].args, { entry: { title: 'Only title' } });

    // delete with confirmation; the trash lists it and brings it back
    await card('Short').click();
    await detail.getByRole('button', { name: 'Delete' }).click();
    await detail.getByRole('button', { name: 'Confirm Delete?' }).click();
    await card('Short').waitFor({ state: 'detached' });
    await nav(page, 'Deleted');
    const row = page.locator('.trash-view tbody tr', { hasText: 'Short' });
    await row.waitFor();
    assert.match(await row.textContent(), /Phase-1/);
    assert.equal(commands.of('purge_tombstones').length, 1);
    await shots(page, 'trash');
    await page.getByRole('switch', { name: 'Show advanced recovery (30-60 days)' }).check();
    await until(() => commands.of('list_deleted_entries').some((c) => c.args.advanced === true), 'advanced list');
    await row.getByRole('button', { name: 'Recover' }).click();
    await page.getByText('No deleted entries in this view.').waitFor();
    assert.deepEqual(commands.of('recover_deleted_entry')[0].args.advanced, false);
    await nav(page, 'Passwords');
    await card('Short').waitFor();
    assert.deepEqual(await unnamed_controls(page), []);
  } finally {
    await close();
  }
});

// A deletion 45 days old is in the second phase: the server's wall clock is moved ahead after
// the delete, the advanced list shows the row and its recovery asks for the advanced restore.
test('trash: a 45-day-old deletion is recovered with advanced true', async () => {
  const server = await server_with_vault([{ title: 'Old one', password: 'pw' }]);
  const [entry] = await call(server, 'list_entries');
  await call(server, 'delete_entry', { entryId: entry.id });
  await fetch(new URL('test/clock-shift', server.url), { method: 'POST', body: '45' });
  const { page, close } = await open_page();
  try {
    const commands = await watch_commands(page);
    await page.goto(server.url);
    await page.locator('.sidebar').waitFor();
    await nav(page, 'Deleted');
    await page.getByText('No deleted entries in this view.').waitFor();
    await page.getByRole('switch', { name: 'Show advanced recovery (30-60 days)' }).check();
    const row = page.locator('.trash-view tbody tr', { hasText: 'Old one' });
    await row.waitFor();
    assert.match(await row.textContent(), /Phase-2/);
    await shots(page, 'trash-advanced');
    await row.getByRole('button', { name: 'Recover' }).click();
    await page.getByText('No deleted entries in this view.').waitFor();
    assert.deepEqual(commands.of('recover_deleted_entry').map((c) => c.args), [{ entryId: entry.id, advanced: true }]);
    assert.deepEqual((await call(server, 'list_entries')).map((e) => e.title), ['Old one']);
  } finally {
    await close();
  }
});

// The password review on a real vault: one weak password, two entries sharing one and three
// strong ones score 50. The weak one was set 120 days before the others (the server's clock is
// moved ahead in between), so it is the one stale entry; the breach range double knows it from
// 12 breaches. The range double is the only breach service the server asks.
test('health: ring colour and dash at score 50, lists, breach and age results, rescan after a fix', async () => {
  const weak = 'abc';
  const sha1 = createHash('sha1').update(weak).digest('hex').toUpperCase();
  const range = await start_range_double({ [sha1.slice(0, 5)]: `${sha1.slice(5)}:12\r\n0000000000000000000000000000000000A:3\r\n` });
  doubles.push(range);
  const server = await server_with_vault([{ title: 'Alpha', password: weak }], { env: range.env });
  await fetch(new URL('test/clock-shift', server.url), { method: 'POST', body: '120' });
  const shared = 'Correct-Horse-Battery-Staple-91';
  for (const [title, password] of [
    ['Beta', shared],
    ['Gamma', shared],
    ['Delta', 'q7$Lm!2vXe#9RtZp@4kWn&8s'],
    ['Epsilon', 'Zx9!mQ2#rT7$wE4&yU1*oP6i'],
    ['Zeta', 'H3@jK8!nB5#vC2$xL9&mW4uy'],
  ]) {
    await call(server, 'create_entry', { entry: { title, password } });
  }
  const audit = await call(server, 'run_audit');
  assert.deepEqual([audit.score, audit.weak_count, audit.reused_count], [50, 1, 2]);
  const { page, close } = await open_page({ viewport: { width: 1024, height: 700 } });
  try {
    const commands = await watch_commands(page);
    await page.goto(server.url);
    await page.locator('.sidebar').waitFor();
    await nav(page, 'Health');
    const arc = page.locator('.score-arc');
    await arc.waitFor();
    assert.equal(await arc.getAttribute('stroke-dasharray'), '163.5 327');
    assert.equal(await arc.getAttribute('stroke'), 'var(--kw-warning-text)');
    const stat = (label) => page.locator('.stat', { hasText: label }).locator('.stat-value').textContent();
    const strong = audit.entries.filter((e) => e.strength === 'STRONG' || e.strength === 'good').length;
    assert.ok(strong >= 3, JSON.stringify(audit.entries));
    assert.equal(await stat('Strong'), String(strong));
    assert.equal(await stat('Stale'), '-');
    assert.equal(await page.locator('.summary').count(), 0);
    assert.deepEqual(await page.getByRole('tab').allTextContents(), ['All (6)', 'Weak (1)', 'Reused (1)']);
    assert.equal(await page.locator('.health-row', { hasText: 'Alpha' }).locator('span').nth(2).getAttribute('style'), 'color: var(--kw-danger-text);');

    await page.getByRole('button', { name: 'Run Breach + Age Checks' }).click();
    const summary = page.locator('.summary');
    await summary.waitFor();
    assert.match(await summary.textContent(), /1 breached · 1 stale/);
    assert.match(await summary.textContent(), /Breach check completed for 5\/5 unique passwords\./);
    assert.equal(await stat('Stale'), '1');
    assert.equal(await stat('Breached'), '1');
    const paths = await range.paths();
    assert.equal(paths.length, 5);
    assert.ok(paths.every((path) => /^\/range\/[0-9A-F]{5}$/.test(path)), paths.join(' '));
    assert.ok(paths.includes(`/range/${sha1.slice(0, 5)}`));
    await summary.click();
    const dialog = page.getByRole('dialog', { name: 'Security check results' });
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Alpha.*12 hits/);
    assert.match(await dialog.textContent(), /Alpha.*120 days/);
    await shots(page, 'health-dialog');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await shots(page, 'health');
    await page.getByRole('tab', { name: 'Reused (1)' }).click();
    assert.match(await page.locator('.group-head').textContent(), /Group 1 — 2 entries share the same password/);

    // leaving and coming back keeps the security results; after the weak entry and one of the
    // pair are deleted the new audit scores 100 and recolours the ring
    const ids = Object.fromEntries(audit.entries.map((e) => [e.title, e.id]));
    await call(server, 'delete_entry', { entryId: ids.Alpha });
    await call(server, 'delete_entry', { entryId: ids.Gamma });
    await nav(page, 'Passwords');
    await nav(page, 'Health');
    await page.locator('.summary').waitFor();
    await until(async () => (await page.locator('.score-arc').getAttribute('stroke-dasharray')) === '327 327', 'score 100');
    assert.equal(await page.locator('.score-arc').getAttribute('stroke'), 'var(--kw-success-text)');
    assert.equal(commands.of('run_audit').length, 2);
    assert.deepEqual(commands.of('run_security_checks').map((c) => c.args), [{ thresholdDays: 90, includeBreach: true }]);
    assert.deepEqual(await unnamed_controls(page), []);
  } finally {
    await close();
  }
});

// Approval requests arrive on the vault's real approval bus and audit rows in its real log
// (the server's test hooks write them through the core's own functions). The page clock stands
// ten minutes ahead of the server's, so a request the server still lists as pending shows as
// expired; the server's own clock stays short of every expiry however long a loaded machine
// takes over the test.
test('approvals and audit: expiry, one decision per double click, null filters, export, alerts', async () => {
  const server = await server_with_vault();
  const hook = async (path, body) => {
    const response = await fetch(new URL(path, server.url), { method: 'POST', body: JSON.stringify(body) });
    assert.equal(response.status, 200, await response.text());
  };
  const now = Date.now() + 600000;
  const ids = { gone: '11111111-1111-4111-8111-111111111111', soon: '22222222-2222-4222-8222-222222222222', late: '33333333-3333-4333-8333-333333333333' };
  for (const [id, created, expires, tool, operation, purpose] of [
    [ids.late, now - 500, now + 60000, 'deploy-bot', 'read', 'ship release'],
    [ids.soon, now - 1000, now + 1200, 'ci-agent', 'read', null],
    [ids.gone, now - 9000, now - 1, 'old-agent', 'write', null],
  ]) {
    const request = { request_id: id, created_at_ms: created, expires_at_ms: expires, tool_name: tool, operation, purpose, agent_id: null, session_id: null };
    await hook('test/approval-request', { request, decision: null });
  }
  const agent = '0123abcd-89ab-4def-8123-456789abcdef';
  await hook('test/agent-audit', { agent_id: agent, action: 'read', result: 'ok', count: 21 });
  const { page, close } = await open_page({ clock_at: now });
  try {
    let release;
    const commands = await watch_commands(page, {
      // held until the test lets it through to the dispatcher
      resolve_approval: () => new Promise((resolve) => (release = resolve)),
    });
    await page.goto(server.url);
    await page.locator('.sidebar').waitFor();
    await nav(page, 'Approvals');
    const cards = page.locator('.approval-card');
    await until(async () => (await cards.count()) === 3, 'three requests');
    assert.deepEqual(await cards.locator('.card-title').allTextContents(), ['old-agent', 'ci-agent', 'deploy-bot']);
    assert.deepEqual(await cards.locator('.expiry').allTextContents(), ['Expired', 'Expires in 2s', 'Expires in 60s']);
    await shots(page, 'approvals');
    await cards.nth(1).getByRole('button', { name: 'Approve' }).dblclick();
    await until(() => release, 'decision sent');
    await page.clock.runFor(10);
    assert.equal(commands.of('resolve_approval').length, 1);
    assert.deepEqual(commands.of('resolve_approval')[0].args, { requestId: ids.soon, approved: true, approver: 'desktop-approver' });
    release(undefined);
    await until(async () => (await cards.count()) === 2, 'approved request removed');
    assert.equal(commands.of('resolve_approval').length, 1);
    assert.deepEqual((await call(server, 'list_pending_approvals')).map((r) => r.request_id), [ids.gone, ids.late]);
    const loads = commands.of('list_pending_approvals').length;
    await page.clock.runFor(3000);
    await until(() => commands.of('list_pending_approvals').length === loads + 1, 'reload after 3 s');

    await nav(page, 'Audit Log');
    const table = page.locator('table');
    await table.waitFor();
    assert.equal(await table.locator('tbody tr').count(), 21);
    assert.deepEqual((await table.locator('tbody tr').first().locator('td').allTextContents()).slice(1), ['read', agent.slice(0, 12), '-', 'ok']);
    await page.getByLabel('Limit').fill('');
    await page.getByRole('button', { name: 'Apply' }).click();
    await until(() => commands.of('query_agent_audit').length === 2, 'second query');
    assert.deepEqual(commands.of('query_agent_audit')[1].args, { agent: null, entry: null, sinceHours: 24, limit: null });
    const file = join(server.root, 'audit.csv');
    await page.getByRole('combobox', { name: 'Format' }).selectOption('csv');
    await page.getByLabel('Output path').fill(file);
    await page.getByRole('button', { name: 'Export' }).click();
    await page.getByRole('status').filter({ hasText: `Exported 21 entries to ${file}` }).waitFor();
    assert.deepEqual(commands.of('export_agent_audit')[0].args, { outputPath: file, format: 'csv', agent: null, entry: null, sinceHours: 24, limit: null });
    const lines = readFileSync(file, 'utf8').trim().split('\n');
    assert.equal(lines.length, 22);
    assert.match(lines[0], /^id,timestamp,agent_id,/);
    assert.ok(lines.slice(1).every((line) => line.includes(agent)));
    await shots(page, 'audit');
    // the 15-s alert reload runs only on the alerts tab
    const alert_loads = commands.of('list_agent_audit_alerts').length;
    await page.clock.runFor(15000);
    assert.equal(commands.of('list_agent_audit_alerts').length, alert_loads);
    await page.getByRole('tab', { name: 'Alerts' }).click();
    await until(async () => /burst_read/.test((await page.locator('.alert-card.high').allTextContents()).join(' ')), 'read burst alert');
    await page.clock.runFor(15000);
    await until(() => commands.of('list_agent_audit_alerts').length === alert_loads + 1, 'alert reload');
    assert.deepEqual(commands.of('list_agent_audit_alerts').at(-1).args, { lastHours: 24, limit: 100 });
    await shots(page, 'audit-alerts');
    assert.deepEqual(await unnamed_controls(page), []);
  } finally {
    await close();
  }
});

// The file dialogs are host operations the test server refuses; the route plays the dialog.
test('settings: backup checks in order, export through the save dialog, password reset, German at once', async () => {
  const server = await server_with_vault([{ title: 'One' }]);
  const { page, close } = await open_page();
  try {
    const backup_file = join(server.root, 'chosen.backup');
    // one entry and twelve rows without any value: the real import reports each empty row
    const csv_file = join(server.root, 'import.csv');
    writeFileSync(csv_file, `title,username,password\nkept,ann,pw\n${',,\n'.repeat(12)}`);
    let dialog_answer = null;
    const commands = await watch_commands(page, {
      'plugin:dialog|save': () => ({ value: dialog_answer }),
      'plugin:dialog|open': () => ({ value: [csv_file] }),
    });
    await page.goto(server.url);
    await page.locator('.sidebar').waitFor();
    await nav(page, 'Settings');
    await page.getByText(server.vault).waitFor();
    // the count comes from a call of its own, which may answer after the path's
    await until(async () => (await page.locator('.info-rows dd').first().textContent()) === '1', 'the entry count');
    assert.equal(await page.locator('.last-backup').textContent(), 'Never');
    assert.equal(await page.getByRole('status').filter({ hasText: 'No backup created yet' }).count(), 1);
    assert.equal(await page.getByRole('img', { name: 'needs attention' }).count(), 1);
    await shots(page, 'settings-vault');

    await page.getByRole('button', { name: /^Backup/ }).click();
    const error = page.getByRole('alert');
    const fill = async (a, b, key) => {
      await page.locator('#backup-passphrase').fill(a);
      await page.locator('#backup-passphrase-confirm').fill(b);
      await page.locator('#backup-recovery-key').fill(key);
      await page.getByRole('button', { name: 'Export Backup' }).click();
    };
    const cases = [
      ['   ', '   ', '', 'Enter a backup passphrase.'],
      ['pass phrase', 'pass phrase ', '', 'Backup passphrases do not match.'],
      ['pass phrase', 'pass phrase', '  ', 'Enter your recovery key (24 words or 64-char hex).'],
    ];
    for (const [a, b, key, message] of cases) {
      await fill(a, b, key);
      assert.equal(await error.textContent(), message);
    }
    assert.equal(commands.of('plugin:dialog|save').length, 0);
    // a cancelled dialog sends nothing and says nothing
    await fill('pass phrase', 'pass phrase', server.key.mnemonic);
    await until(() => commands.of('plugin:dialog|save').length === 1, 'dialog');
    assert.equal(await error.count(), 0);
    assert.equal(commands.of('export_backup').length, 0);
    dialog_answer = [backup_file];
    await page.getByRole('button', { name: 'Export Backup' }).click();
    const success = page.locator('.success-line');
    await success.waitFor();
    assert.equal(await success.textContent(), `Backup exported (${statSync(backup_file).size} bytes).`);
    // neither the passphrase nor the recovery words stay on screen, and the reminder ends
    assert.equal(await page.locator('#backup-passphrase').inputValue(), '');
    assert.equal(await page.locator('#backup-recovery-key').inputValue(), '');
    await until(async () => (await page.getByRole('img', { name: 'needs attention' }).count()) === 0, 'the badge gone');
    assert.deepEqual(commands.of('plugin:dialog|save')[1].args.options, { title: 'Save vault backup', defaultPath: 'vault.backup' });

    // the issue list shows ten rows and counts the rest
    await page.getByRole('button', { name: 'Import from CSV' }).click();
    await page.getByText('Imported 1 entries (skipped 0, 12 errors).').waitFor();
    const issues = await page.locator('.import-issues li').allTextContents();
    assert.equal(issues.length, 11);
    assert.equal(issues[0], 'row 3: empty');
    assert.equal(issues[9], 'row 12: empty');
    assert.equal(issues[10], '… +2');
    assert.equal(commands.of('import_entries_from_file')[0].args.format, 'generic_csv');

    await page.locator('#csv-format').selectOption('bitwarden_csv');
    assert.equal(await page.getByRole('button', { name: 'Export to CSV' }).isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Import from CSV' }).isDisabled(), false);
    await shots(page, 'settings-backup');

    await page.getByRole('button', { name: /^Security/ }).click();
    const reset = async (current, next, again) => {
      await page.locator('#current-master-password').fill(current);
      await page.locator('#new-master-password').fill(next);
      await page.locator('#confirm-new-master-password').fill(again);
      await page.getByRole('button', { name: 'Reset password' }).click();
    };
    await reset('correct horse', '1234567', '1234567');
    assert.equal(await error.textContent(), 'New password must be at least 8 characters.');
    assert.equal(commands.of('change_master_password').length, 0);
    await reset('wrong horse', '12345678', '12345678');
    await until(async () => (await error.textContent()) === 'Current master password is incorrect.', 'mapped error');
    await reset('correct horse', 'new horse 1', 'new horse 1');
    await page.getByText('Master password updated successfully.').waitFor();
    assert.equal(await page.locator('#current-master-password').inputValue(), '');
    await shots(page, 'settings-security');

    await page.getByRole('button', { name: /^Preferences/ }).click();
    await page.getByRole('radio', { name: 'Light' }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
    await page.getByRole('radio', { name: 'Dark' }).click();
    await page.getByRole('combobox', { name: 'Language' }).selectOption('de');
    await page.getByRole('heading', { name: 'Einstellungen' }).waitFor();
    // the section header, the navigation and the sidebar all follow at once
    assert.equal(await page.locator('#settings-heading').textContent(), 'Präferenzen');
    assert.equal((await page.locator('.settings-nav-item.selected .settings-nav-title').textContent()).trim(), 'Präferenzen');
    assert.equal(await page.locator('.sidebar').getByRole('button', { name: 'Tresor sperren' }).count(), 1);
    assert.equal(await page.getByRole('radio', { name: 'Hell' }).count(), 1);
    await shots(page, 'settings-preferences-de');
    await page.getByRole('combobox').selectOption('en');
    assert.deepEqual(await unnamed_controls(page), []);
  } finally {
    await close();
  }
});

// Relay sync and saving the relay URL run for real against the relay double, whose health
// check first answers "down". The route answers the peer-to-peer status (two connected peers
// would need two more running daemons) and the pairing commands, whose statuses it steps
// through on the page clock; the real pairing between two servers is the next test. The QR
// code is read back with zbarimg.
test('sync and pairing: sync error text, outcome lines, QR code decodes to the pairing link, SAS gate', async () => {
  const server = await server_with_vault();
  const relay = await relay_double();
  const down = Buffer.from('{"status":"down","protocol":"kitewharf-relay-3"}').toString('hex');
  assert.equal(await relay.command(`fault body ${down} /health`), true);
  const relay_field = `  ${relay.url}/  `;
  const { page, close } = await open_page({ viewport: { width: 1024, height: 900 }, clock_at: Date.now() });
  try {
    let status = { status: 'waiting_client' };
    const commands = await watch_commands(page, {
      get_p2p_status: () => ({ value: { running: true, local_peer_id: '12D3KooWTest', listen_addrs: [], connected_peers: ['peer-a', 'peer-b'], nat_status: 'unknown', sync_count: 3 } }),
      start_pairing_session: () => ({ value: { session_id: 'sid-1', session_code: 'sid-1:tok en', pin: '4711', relay_url: 'https://relay.example.org/r', expires_at_ms: 0 } }),
      check_pairing_session: () => ({ value: status }),
      confirm_pairing_session: () => ({ value: { status: 'completed', sas_words: [], client_device_id: 'dev-9' } }),
    });
    await page.goto(server.url);
    await page.locator('.sidebar').waitFor();
    await nav(page, 'Settings');
    await page.getByRole('button', { name: /^Sync/ }).click();

    assert.equal(await page.getByRole('button', { name: 'Save' }).isDisabled(), true);
    assert.equal(await page.getByRole('switch', { name: 'Auto-sync via relay' }).isDisabled(), true);
    await page.getByRole('button', { name: 'Sync Now' }).click();
    assert.equal(await page.getByRole('alert').textContent(), 'Enter a relay URL');
    await page.locator('#relay-url').fill(relay_field);
    await page.getByRole('button', { name: 'Sync Now' }).click();
    await until(async () => /unhealthy status/.test((await page.getByRole('alert').textContent()) ?? ''), 'bad-status text');
    assert.deepEqual(commands.of('save_relay_url')[0].args, { url: `${relay.url}/` });
    assert.deepEqual(commands.of('sync_now')[0].args, { relayUrl: relay_field });
    // the save before the run failed on the health check, so nothing is stored and the field
    // stays unsaved; saving again once the relay is healthy stores the trimmed field
    assert.equal(await call(server, 'get_relay_url'), '');
    const save = page.getByRole('button', { name: 'Save' });
    assert.equal(await save.isDisabled(), false);
    assert.equal(await relay.command('clear'), true);
    await save.click();
    await until(async () => (await call(server, 'get_relay_url')) === relay.url, 'stored without the slash');
    // the button is disabled while the save is under way too: the page's save has ended once
    // it put the trimmed text into the field
    await until(async () => (await page.locator('#relay-url').inputValue()) === `${relay.url}/`, 'trimmed field');
    await until(() => save.isDisabled(), 'saved relay');
    assert.equal(commands.of('save_relay_url').length, 2);
    assert.deepEqual(commands.of('save_relay_url')[1].args, { url: `${relay.url}/` });
    assert.equal(await page.locator('#relay-url').inputValue(), `${relay.url}/`);
    assert.equal(await page.getByRole('alert').count(), 0);
    await page.getByText('2 connected').waitFor();
    await page.getByRole('button', { name: 'Peers' }).click();
    assert.deepEqual(await page.locator('.peer-list li').allTextContents(), ['peer-a', 'peer-b']);

    // relay pairing through the saved relay
    await page.locator('.pairing-card').getByRole('radio', { name: 'Relay' }).click();
    await page.getByText(`Pairing via relay: ${relay.url}/`).waitFor();
    await page.getByRole('button', { name: 'Start Pairing Session' }).click();
    const qr = page.getByRole('img', { name: 'Pairing QR code' });
    await qr.waitFor();
    assert.deepEqual(commands.of('start_pairing_session')[0].args, { mode: 'relay', relayUrl: `${relay.url}/` });
    const png = Buffer.from((await qr.getAttribute('src')).split(',')[1], 'base64');
    const file = join(server.root, 'qr.png');
    writeFileSync(file, png);
    const decoded = execFileSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8' }).trim();
    assert.equal(decoded, 'kitewharf://pair?relay=https%3A%2F%2Frelay.example.org%2Fr&session=sid-1%3Atok+en&pin=4711');

    status = { status: 'awaiting_host_confirmation', sas_words: ['apple', 'river', 'stone', 'cloud'] };
    await page.clock.runFor(4000);
    const confirm = page.getByRole('button', { name: 'Confirm SAS' });
    await confirm.waitFor();
    assert.equal(await page.locator('.pairing-sas').textContent(), 'apple river stone cloud');
    assert.equal(await confirm.isDisabled(), true);
    await page.getByRole('checkbox', { name: 'I verified SAS words match on both devices.' }).check();
    assert.equal(await confirm.isDisabled(), false);
    await shots(page, 'settings-sync');
    await confirm.click();
    await page.getByText('Pairing completed for device dev-9.').waitFor();
    assert.deepEqual(commands.of('confirm_pairing_session')[0].args, { mode: 'relay', sessionId: 'sid-1', accept: true });
    // the final status stops the poll
    const checks = commands.of('check_pairing_session').length;
    await page.clock.runFor(8000);
    assert.equal(commands.of('check_pairing_session').length, checks);

    // switching the transport clears the panel
    await page.locator('.pairing-card').getByRole('radio', { name: 'P2P (host must stay online)' }).click();
    assert.equal(await qr.count(), 0);
    assert.deepEqual(await unnamed_controls(page), []);
  } finally {
    await close();
  }
});

// Two test servers, one holding the vault and one without, pair through the relay double with
// every command real: the host's card shows the session, the joining lock screen shows the SAS
// words, both sides tick and confirm, and the host ends "completed" for the joined device.
test('relay pairing between two servers in two browser contexts ends completed with equal SAS words', async () => {
  const host_server = await server_with_vault([{ title: 'mail', password: 'pw-of-entry' }]);
  const join_server = await start_server();
  servers.push(join_server);
  const relay = await relay_double();
  const host = await open_page({ viewport: { width: 1024, height: 900 } });
  const joiner = await open_page();
  try {
    await host.page.goto(host_server.url);
    await host.page.locator('.sidebar').waitFor();
    await nav(host.page, 'Settings');
    await host.page.getByRole('button', { name: /^Sync/ }).click();
    await host.page.locator('#relay-url').fill(relay.url);
    await host.page.locator('.pairing-card').getByRole('radio', { name: 'Relay' }).click();
    await host.page.getByRole('button', { name: 'Start Pairing Session' }).click();
    const code = host.page.locator('.session-code');
    await code.waitFor();
    const session_code = (await code.textContent()).trim();
    const pin = (await host.page.locator('.pairing-pin').textContent()).trim();

    const qr = host.page.getByRole('img', { name: 'Pairing QR code' });
    await qr.waitFor();
    const file = join(host_server.root, 'qr-real.png');
    writeFileSync(file, Buffer.from((await qr.getAttribute('src')).split(',')[1], 'base64'));
    const link = new URL(execFileSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8' }).trim());
    assert.equal(link.searchParams.get('relay'), relay.url);
    assert.equal(link.searchParams.get('session'), session_code);
    assert.equal(link.searchParams.get('pin'), pin);

    const jp = joiner.page;
    await jp.addInitScript(() => localStorage.setItem('kitewharf.onboarding.welcome_seen_v1', '1'));
    await jp.goto(join_server.url);
    await jp.getByRole('tab', { name: 'Join Existing' }).click();
    await jp.getByRole('radio', { name: 'Relay' }).click();
    await jp.getByLabel('Vault Path').fill(join(join_server.root, 'joined'));
    await jp.getByLabel('New master password').fill('joiner password');
    await jp.getByLabel('Confirm password').fill('joiner password');
    await jp.getByLabel('Relay URL').fill(relay.url);
    await jp.getByLabel('Session Code').fill(session_code);
    await jp.getByLabel('Pairing PIN').fill(pin);
    await jp.getByRole('button', { name: 'Prepare Join (Show SAS)' }).click();
    const join_words = jp.locator('.sas-words');
    await join_words.waitFor();
    const joiner_sas = (await join_words.textContent()).split(' · ');

    // the host's four-second poll brings the same words
    const host_words = host.page.locator('.pairing-sas');
    await host_words.waitFor();
    const host_sas = (await host_words.textContent()).split(' ');
    assert.ok(joiner_sas.length >= 3, joiner_sas.join(' '));
    assert.deepEqual(host_sas, joiner_sas);

    await jp.getByRole('checkbox', { name: 'I verified SAS words match on both devices.' }).check();
    await jp.getByRole('button', { name: 'Confirm and Join Vault' }).click();
    // the host confirms once the joiner has: its poll offers the confirm button then
    const confirm = host.page.getByRole('button', { name: 'Confirm SAS' });
    await confirm.waitFor();
    await host.page.getByRole('checkbox', { name: 'I verified SAS words match on both devices.' }).check();
    await confirm.click();
    const done = host.page.locator('.pairing-status.status-completed');
    await done.waitFor();
    assert.match(await done.textContent(), /^Pairing completed for device .+\.$/);
    await jp.locator('.sidebar').waitFor();
    assert.equal(await call(join_server, 'get_relay_url'), relay.url);
  } finally {
    await host.close();
    await joiner.close();
  }
});
