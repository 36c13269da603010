// Timers of automatic relay sync, and the colours, dash and texts of the health view.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { AutoRelaySync } from '../src/lib/auto_sync.js';
import { breach_status, score_color, score_dash, strength_color } from '../src/lib/health.js';
import { split_tags, totp_fraction } from '../src/lib/entries.js';
import { translate } from '../src/lib/locale.svelte.js';

test('automatic sync runs 2 s after switching on, then every max(30, interval) s', async () => {
  mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'] });
  try {
    for (const [interval, every] of [
      [10, 30],
      [0, 30],
      [45, 45],
      [3600, 3600],
    ]) {
      const runs = [];
      const sync = new AutoRelaySync({
        get_relay_url: async () => 'https://relay.example.org',
        sync_now: async () => runs.push(Date.now()),
        set_status: () => {},
        get_status: () => '',
        on_synced: () => {},
        log: () => {},
      });
      const start = Date.now();
      sync.configure(true, interval);
      for (let s = 0; s < every * 2 + 1; s += 1) {
        mock.timers.tick(1000);
        await new Promise((resolve) => setImmediate(resolve));
      }
      sync.stop();
      assert.deepEqual(
        runs.map((at) => (at - start) / 1000),
        [2, every, every * 2],
        `interval ${interval}`,
      );
    }
  } finally {
    mock.timers.reset();
  }
});

test('automatic sync without a relay URL never syncs and shows no status', async () => {
  mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  try {
    const statuses = [];
    let synced = 0;
    const sync = new AutoRelaySync({
      get_relay_url: async () => '',
      sync_now: async () => (synced += 1),
      set_status: (s) => statuses.push(s),
      get_status: () => '',
      on_synced: () => {},
      log: () => {},
    });
    sync.configure(true, 30);
    for (let s = 0; s < 65; s += 1) {
      mock.timers.tick(1000);
      await new Promise((resolve) => setImmediate(resolve));
    }
    sync.configure(false, 30);
    assert.equal(synced, 0);
    assert.deepEqual(statuses, []);
  } finally {
    mock.timers.reset();
  }
});

test('health colours: score bands at 80/40, strength words, unknown strength muted', () => {
  const bands = [
    [100, 'success'],
    [80, 'success'],
    [79, 'warning'],
    [40, 'warning'],
    [39, 'danger'],
    [0, 'danger'],
  ];
  for (const [score, band] of bands) assert.equal(score_color(score), `var(--kw-${band}-text)`, `score ${score}`);
  assert.equal(score_dash(50), '163.5 327');
  assert.equal(score_dash(0), '0 327');
  assert.equal(strength_color('good'), 'var(--kw-accent)');
  assert.equal(strength_color('fair'), 'var(--kw-warning-text)');
  assert.equal(strength_color('weak'), 'var(--kw-text-muted)');
});

test('breach status text: none without a total, complete, partial with and without failures', () => {
  const cases = [
    [null, null],
    [{ breach_total_count: 0, breach_complete: true }, null],
    [{ breach_total_count: 10, breach_checked_count: 10, breach_complete: true }, 'Breach check completed for 10/10 unique passwords.'],
    [
      { breach_total_count: 10, breach_checked_count: 7, breach_failed_count: 2, breach_complete: false },
      'Breach check returned partial results: checked 7/10 unique passwords; 2 network checks failed. Retry if needed.',
    ],
    [
      { breach_total_count: 10, breach_complete: false },
      'Breach check returned partial results: checked 0/10 unique passwords before the time limit. Retry if needed.',
    ],
  ];
  for (const [security, text] of cases) assert.equal(breach_status(security, translate), text);
});

test('tags split at commas and semicolons, one-time code fraction guards the period', () => {
  assert.deepEqual(split_tags('a, b;;c'), ['a', 'b', 'c']);
  assert.deepEqual(split_tags(' ; ,'), []);
  assert.deepEqual(split_tags(undefined), []);
  assert.equal(totp_fraction({ period: 30 }, 15), 0.5);
  assert.equal(totp_fraction({ period: 0 }, 15), 0);
  assert.equal(totp_fraction(null, 15), 0);
});

test('sync_error_text: records as objects and as JSON text, markers, signer from the text', async () => {
  const { sync_error_text, pairing_error_text, pairing_link } = await import('../src/lib/sync_texts.js');
  const record = (fields) => ({ message: 'raw message', error_category: 'sync', join_required: false, ...fields });
  const signer = '0A1B2C3D-0000-4000-8000-00000000ABCD';
  const cases = [
    [record({ error_code: 'SYNC_RELAY_HEALTH_BAD_STATUS' }), 'settings.sync.relayHealthBadStatus'],
    [JSON.stringify(record({ error_code: 'SYNC_RELAY_HEALTH_BAD_STATUS' })), 'settings.sync.relayHealthBadStatus'],
    [record({ error_code: 'SYNC_RELAY_UNTRUSTED_NODE' }), 'settings.sync.relayUntrusted'],
    ['Relay Node Is Untrusted', 'settings.sync.relayUntrusted'],
    ['save failed [RELAY_HEALTH_UNREACHABLE]', 'settings.sync.relayHealthUnreachable'],
    ['Relay URL must start with https://', 'settings.sync.invalidRelayUrl'],
    [record({ join_required: true, signer_id: 'abc' }), ['settings.sync.joinRequiredSigner', { signerId: 'abc' }]],
    [record({ error_code: 'SYNC_JOIN_REQUIRED_UNTRUSTED_SNAPSHOT_SIGNER' }), 'settings.sync.joinRequired'],
    [
      JSON.stringify(record({ join_required: true, message: `snapshot signer  ${signer} is not trusted locally` })),
      ['settings.sync.joinRequiredSigner', { signerId: signer.toLowerCase() }],
    ],
    [record({ error_code: 'SYNC_FAILED', message: 'relay said no' }), 'relay said no'],
    ['{not json', '{not json'],
    ['plain failure', 'plain failure'],
  ];
  for (const [error, want] of cases) {
    const expected = Array.isArray(want) ? translate(...want) : want.startsWith('settings.') ? translate(want) : want;
    assert.equal(sync_error_text(error), expected, JSON.stringify(error));
  }
  assert.equal(pairing_error_text(new Error('该relay节点不可信')), translate('settings.sync.relayUntrusted'));
  const { write_error_text } = await import('../src/lib/sync_texts.js');
  const held = translate('entryForm.error.deviceRevoked');
  assert.equal(write_error_text(new Error('Failed to update entry: device revoked: 0a1b2c3d-0000-4000-8000-00000000abcd')), held);
  assert.equal(write_error_text('device revoked: 0a1b2c3d-0000-4000-8000-00000000abcd'), held);
  assert.equal(write_error_text(new Error('rollback detected: expected seq >= 5, got 1')), 'rollback detected: expected seq >= 5, got 1');
  assert.equal(pairing_link('p2p', '', ' C ', 'P'), 'kitewharf://pair?mode=p2p&session=C&pin=P');
  assert.equal(pairing_link('relay', 'https://r.example/x y~', 'c*d', '1 2'), 'kitewharf://pair?relay=https%3A%2F%2Fr.example%2Fx+y%7E&session=c*d&pin=1+2');
  assert.equal(pairing_link('relay', ' ', 'c', 'p'), null);
  assert.equal(pairing_link('p2p', '', 'c', ' '), null);
});
