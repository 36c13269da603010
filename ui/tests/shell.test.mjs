// The page helpers: locale choice, translation fallbacks, relay error texts and the command
// bridge's auto-lock rule.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { normalize_locale, lookup } from '../src/lib/locale_rules.js';
import { dictionaries } from '../src/i18n/catalogue.js';
import { current_locale, on_locale_change, translate, set_locale } from '../src/lib/locale.svelte.js';
import { relay_error_text } from '../src/lib/relay_errors.js';
import { invoke_command, is_auto_locked_error, auto_lock_state } from '../src/lib/host.svelte.js';
import { restore_failure_text } from '../src/components/lock/lock_rules.js';

test('normalize_locale maps tags to catalogue codes', () => {
  const cases = [
    ['', null],
    [undefined, null],
    ['de', 'de'],
    ['zh_TW', 'zh-Hant'],
    ['zh-CN', 'zh-Hans'],
    ['zh', 'zh-Hans'],
    ['ZH-HK', 'zh-Hant'],
    ['pt', 'pt-BR'],
    ['pt-br', 'pt-BR'],
    ['pt_BR', 'pt-BR'],
    ['en-US', 'en'],
    ['de-AT', 'de'],
    ['JA', 'ja'],
    ['pt-PT', null],
    ['zh-Hans-CN', null],
    ['zh-Hant-TW', null],
    ['xx', null],
  ];
  for (const [tag, want] of cases) assert.equal(normalize_locale(tag), want, `tag ${tag}`);
});

test('lookup falls back to English, then to the key; placeholders are filled by name', () => {
  const dicts = { en: { a: 'A {count} of {total}', only_en: 'English' }, ja: { a: '{total} 中 {count}' } };
  assert.equal(lookup(dicts, 'ja', 'a', { count: 3, total: 5 }), '5 中 3');
  assert.equal(lookup(dicts, 'ja', 'only_en'), 'English');
  assert.equal(lookup(dicts, 'ja', 'nowhere.key'), 'nowhere.key');
  assert.equal(lookup(dicts, 'xx', 'a', { count: 1 }), 'A 1 of {total}');
  // the same placeholder twice is filled twice
  assert.equal(lookup({ en: { k: '{x}-{x}' } }, 'en', 'k', { x: 7 }), '7-7');
});

test('translate reads the current language of the real catalogue', async () => {
  await set_locale('en');
  assert.equal(translate('sidebar.entriesCount', { count: 3 }), '3 entries');
  assert.equal(
    translate('settings.entries.importSuccess', { imported: 5, skipped: 1, errors: 0 }),
    'Imported 5 entries (skipped 1, 0 errors).',
  );
  assert.equal(translate('approval.expiresIn'), 'Expires in {seconds}s');
  assert.equal(translate('settings.nav.vault'), 'Vault');
  assert.equal(translate('settings.nav.vault.subtitle'), 'Info');
  // German lacks the inactivity notice's title, so it shows the English one; a key only
  // English has is filled in English
  await set_locale('de');
  assert.equal(translate('lockScreen.autoLocked.title'), 'Vault locked');
  assert.equal(translate('health.breachStatus.complete', { checked: 10, total: 12 }), 'Breach check completed for 10/12 unique passwords.');
  assert.equal(translate('sidebar.entriesCount', { count: 3 }), '3 Einträge');
  // Simplified Chinese has both
  await set_locale('zh-Hans');
  assert.equal(translate('lockScreen.autoLocked.title'), '保险库已锁定');
  assert.equal(translate('health.breachStatus.complete', { checked: 10, total: 12 }), '已完成 10/12 个不同密码的泄露检查。');
  assert.equal(translate('no.such.key'), 'no.such.key');
  await set_locale('en');
});

test('the English texts of the entry form, backup card, password change and health figures', async () => {
  await set_locale('en');
  const cases = [
    ['entryForm.placeholder.title', 'e.g. GitHub, Gmail'],
    ['entryForm.placeholder.password', 'Enter or generate a password'],
    ['entryForm.placeholder.totp', 'otpauth://totp/... or base32 secret'],
    ['entryForm.placeholder.category', 'e.g. social, work, finance'],
    ['entryForm.placeholder.tags', 'type a tag, press Enter'],
    ['entryForm.placeholder.notes', 'Optional notes...'],
    ['settings.backup.placeholder.passphrase', 'Used to decrypt this backup'],
    ['settings.backup.placeholder.confirmPassphrase', 'Re-enter backup passphrase'],
    ['settings.passwordReset.currentPassword', 'Current master password'],
    ['settings.passwordReset.newPassword', 'New master password'],
    ['settings.passwordReset.confirmPassword', 'Confirm new master password'],
    ['health.stat.noPassword', 'No Password'],
  ];
  for (const [key, want] of cases) assert.equal(translate(key), want, key);
});

test('a backup the passphrase or recovery key cannot open is not called a master password failure', async () => {
  await set_locale('en');
  const wrong = 'Restore failed with passphrase: incorrect master password or header tampered';
  const cases = [
    [wrong, true, 'Incorrect backup passphrase, or the backup file is damaged.'],
    [wrong.replace('passphrase:', 'recovery key:'), false, 'This recovery key does not open this backup, or the backup file is damaged.'],
    ['Restore failed with passphrase: io error: No such file or directory', true, 'Restore failed with passphrase: io error: No such file or directory'],
  ];
  for (const [text, by_passphrase, want] of cases) {
    const shown = restore_failure_text(text, by_passphrase);
    assert.equal(shown, want, text);
    assert.ok(!/master password/i.test(shown) || !/incorrect/i.test(text), text);
  }
  // every language says it without the master password's own words
  await set_locale('de');
  assert.equal(restore_failure_text(wrong, true), 'Falsche Backup-Passphrase, oder die Backup-Datei ist beschädigt.');
  await set_locale('en');
});

test('only the chosen languages are loaded, and a choice made while one loads wins', async () => {
  // English is there from the start; Japanese, Korean and Hindi have not been chosen yet
  assert.ok(Object.hasOwn(dictionaries, 'en'));
  assert.ok(['ja', 'ko', 'hi'].every((code) => !Object.hasOwn(dictionaries, code)));
  const told = [];
  const stop = on_locale_change((code) => told.push(code));
  // Japanese asked for, then Korean before Japanese arrived: Korean is shown, never Japanese
  const japanese = set_locale('ja');
  const korean = set_locale('ko');
  assert.equal(current_locale(), 'en');
  assert.equal(await japanese, false);
  assert.equal(await korean, true);
  assert.equal(current_locale(), 'ko');
  assert.equal(translate('common.cancel'), dictionaries.ko['common.cancel']);
  // English again while Hindi loads: English stays
  const again = set_locale('hi');
  assert.equal(await set_locale('en'), true);
  assert.equal(await again, false);
  assert.equal(current_locale(), 'en');
  assert.deepEqual(told, ['ko', 'en']);
  stop();
});

test('relay_error_text recognises codes, markers and relay URL failures only', () => {
  set_locale('en');
  const bad_status = 'This relay reported an unhealthy status and cannot be saved or used right now.';
  const invalid = dictionaries.en['settings.sync.invalidRelayUrl'];
  const cases = [
    ['anything', 'SYNC_RELAY_HEALTH_BAD_STATUS', bad_status],
    ['sync: [RELAY_HEALTH_BAD_STATUS] said no', undefined, bad_status],
    ['[RELAY_HEALTH_PROTOCOL_MISMATCH] then [RELAY_HEALTH_UNREACHABLE]', undefined, dictionaries.en['settings.sync.relayHealthUnreachable']],
    ['save: relay URL must start with https://', undefined, invalid],
    ['Insecure relay URL rejected', undefined, invalid],
    ['Vault is locked', undefined, null],
    ['disk full', 'SYNC_FAILED', null],
  ];
  for (const [text, code, want] of cases) assert.equal(relay_error_text(text, code), want, `${text} / ${code}`);
});

test('invoke_command maps the auto-lock marker and passes other failures through unchanged', async () => {
  const answers = new Map();
  globalThis.webkit = {
    messageHandlers: {
      kitewharf: {
        postMessage: async (text) => JSON.stringify(answers.get(JSON.parse(text).cmd)),
      },
    },
  };
  answers.set('ok', { ok: true, value: { a: 1 } });
  answers.set('locked', { ok: false, error: 'VAULT_AUTO_LOCKED: vault auto-locked due to inactivity' });
  answers.set('plain', { ok: false, error: 'Vault is locked' });
  const record = { message: 'VAULT_AUTO_LOCKED', error_code: 'SYNC_FAILED' };
  answers.set('record', { ok: false, error: record });

  auto_lock_state.autoLocked = false;
  assert.deepEqual(await invoke_command('ok'), { a: 1 });
  await assert.rejects(invoke_command('plain'), (e) => e === 'Vault is locked');
  await assert.rejects(invoke_command('record'), (e) => {
    assert.deepEqual(e, record);
    return true;
  });
  assert.equal(auto_lock_state.autoLocked, false);
  await assert.rejects(invoke_command('locked'), (e) => e instanceof Error && e.message === 'VAULT_AUTO_LOCKED');
  assert.equal(auto_lock_state.autoLocked, true);

  assert.equal(is_auto_locked_error(new Error('VAULT_AUTO_LOCKED')), true);
  assert.equal(is_auto_locked_error('VAULT_AUTO_LOCKED: x'), true);
  assert.equal(is_auto_locked_error({ message: 'VAULT_AUTO_LOCKED' }), false);
  assert.equal(is_auto_locked_error('Vault is locked'), false);
  delete globalThis.webkit;
});
