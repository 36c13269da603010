// Three real kitewharf processes, each its own device with its own home, sharing one vault
// through the relay double: the first creates the vault, the second joins it through a relay
// pairing and then syncs changes both ways, the third joins later and sees everything. The
// commands go through each window's own host bridge, as the page sends them.
//   xvfb-run -a node --test tests/desktop_e2e/devices.test.mjs   (with KW_KITEWHARF, KW_ARTIFACT_DIR)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver, PAGE_CALL, WAIT_MS, private_places, private_env, sleep, remove_places } from '../desktop_window/webdriver.mjs';

const binary = process.env.KW_KITEWHARF;
assert.ok(binary, 'KW_KITEWHARF names the kitewharf executable');
const artifacts = join(process.env.KW_ARTIFACT_DIR ?? join(process.cwd(), 'test-artifacts'), 'e2e');
const source = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const MASTER = 'correct horse battery';

let relay;
let relay_url;
const devices = [];

async function start_relay(root) {
  const child = spawn('/usr/bin/python3', [join(source, 'tests/relay/relay_double.py'), '--store', join(root, 'relay.json')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    lines.once('line', (line) => resolve(Number(line)));
    child.once('exit', (code) => reject(new Error(`relay double exited ${code}`)));
  });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  return { child, root, ended, url: `http://127.0.0.1:${port}` };
}

// Ends the relay double (it stops at the end of its input) and removes its store once it has
// exited; one that hangs is killed after WAIT_MS, and its exit then ends the wait.
async function stop_relay() {
  if (!relay) return;
  const hung = setTimeout(() => relay.child.kill('SIGKILL'), WAIT_MS);
  relay.child.stdin.end();
  await relay.ended;
  clearTimeout(hung);
  rmSync(relay.root, { recursive: true, force: true });
}

// One device: a program of its own with a private home, and a call into its dispatcher.
async function start_device(name) {
  const places = private_places();
  const driver = await Driver.start(private_env(places, { ASAN_OPTIONS: 'detect_leaks=0' }));
  await driver.open(binary);
  const device = {
    name,
    places,
    driver,
    vault: join(places.home, 'vault'),
    async call(cmd, args = {}) {
      const reply = await driver.execute_async(PAGE_CALL, [cmd, args]);
      if (!reply.ok) throw new Error(`${name} ${cmd}: ${JSON.stringify(reply.error ?? reply.thrown)}`);
      return reply.value;
    },
    async titles() {
      return (await device.call('list_entries')).map((e) => e.title).sort();
    },
    async shot(step) {
      const png = await driver.screenshot();
      writeFileSync(join(artifacts, `${step}.png`), Buffer.from(png, 'base64'));
    },
  };
  devices.push(device);
  return device;
}

async function poll(what, fn, timeout_ms = WAIT_MS) {
  const end = Date.now() + timeout_ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A relay pairing from `host` (vault open) to `joiner` (no vault): both sides show the same
// SAS words, both confirm, and the joiner ends up with its own folder of the same vault.
async function pair(host, joiner) {
  const info = await host.call('start_pairing_session', { mode: 'relay', relayUrl: relay_url });
  assert.match(info.session_code, /^[^:]+:[^:]+$/u);
  const prepared = await joiner.call('prepare_pairing_join', {
    mode: 'relay',
    relayUrl: relay_url,
    sessionCode: info.session_code,
    pin: info.pin,
  });
  assert.equal(prepared.sas_words.length, 4);
  const seen = await poll('the host to see the joiner', async () => {
    const status = await host.call('check_pairing_session', { mode: 'relay', sessionId: info.session_id });
    return status.sas_words ? status : null;
  });
  assert.deepEqual(seen.sas_words, prepared.sas_words);

  const joined = joiner.call('complete_pairing_join', {
    mode: 'relay',
    joinId: prepared.join_id,
    path: joiner.vault,
    password: MASTER,
  });
  const done = await poll('the hand-over', async () => {
    const status = await host.call('confirm_pairing_session', { mode: 'relay', sessionId: info.session_id, accept: true });
    return status.status === 'completed' ? status : null;
  });
  await joined;
  return done;
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  relay = await start_relay(private_places().root);
  relay_url = relay.url;
});

// Every program and the relay double end before any folder goes, so that a failed removal
// cannot leave the others running (they would hold the test open until its time-out).
after(async () => {
  try {
    for (const device of devices) await device.driver.stop();
  } finally {
    await stop_relay();
  }
  for (const device of devices) remove_places(device.places);
});

test('a second device joins through the relay, then both sync changes through it', async () => {
  const first = await start_device('first');
  await first.call('create_vault', { path: first.vault, password: MASTER });
  await first.call('create_entry', { entry: { title: 'Bank', username: 'amy', password: 'hunter2-secret' } });
  await first.call('create_entry', { entry: { title: 'Mail', username: 'amy@mail.example', password: 'pw-mail' } });
  await first.call('sync_now', { relayUrl: relay_url });

  const second = await start_device('second');
  const handed = await pair(first, second);
  assert.ok(handed.client_device_id);
  assert.deepEqual(await second.titles(), ['Bank', 'Mail']);

  // A change on each side, each pushed and pulled through the relay.
  await second.call('create_entry', { entry: { title: 'Shop', username: 'amy.s', password: 'pw-shop' } });
  const pushed = await second.call('sync_now', { relayUrl: relay_url });
  assert.deepEqual(pushed.rejected, []);
  const pulled = await first.call('sync_now', { relayUrl: relay_url });
  assert.ok(pulled.applied >= 1, JSON.stringify(pulled));
  assert.deepEqual(await first.titles(), ['Bank', 'Mail', 'Shop']);

  const bank = (await first.call('list_entries')).find((e) => e.title === 'Bank');
  await first.call('update_entry', { entryId: bank.id, entry: { username: 'amy.b' } });
  await first.call('sync_now', { relayUrl: relay_url });
  await second.call('sync_now', { relayUrl: relay_url });
  const on_second = (await second.call('list_entries')).find((e) => e.title === 'Bank');
  assert.equal(on_second.username, 'amy.b');
  await first.shot('13-first-device');
  await second.shot('14-second-device');
});

test('a third device paired through the relay sees every entry of the vault', async () => {
  const [first] = devices;
  const third = await start_device('third');
  await pair(first, third);
  await third.call('sync_now', { relayUrl: relay_url });
  assert.deepEqual(await third.titles(), ['Bank', 'Mail', 'Shop']);
  await third.shot('15-third-device');
});
