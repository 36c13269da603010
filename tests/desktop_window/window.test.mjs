// The desktop window under Xvfb, driven through WebKitWebDriver:
//   node --test tests/desktop_window/window.test.mjs   (with KW_KITEWHARF and KW_ARTIFACT_DIR)
// ctest runs it under xvfb-run.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver, PAGE_CALL, end_processes, private_env, private_places, read_marker, marker_path, sleep, remove_places } from './webdriver.mjs';
import { descendants } from './processes.mjs';

const binary = process.env.KW_KITEWHARF;
const artifacts = process.env.KW_ARTIFACT_DIR ?? join(process.cwd(), 'test-artifacts');
assert.ok(binary, 'KW_KITEWHARF names the kitewharf executable');

const places = private_places();

// Another origin the page must not reach.
let foreign_requests = 0;
const foreign = createServer((req, res) => {
  foreign_requests += 1;
  res.setHeader('access-control-allow-origin', '*');
  res.end('reached');
});
let foreign_url;
let driver;

before(async () => {
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  foreign_url = `http://127.0.0.1:${foreign.address().port}/`;
  driver = await Driver.start({
    ...process.env,
    HOME: places.home,
    XDG_RUNTIME_DIR: places.runtime,
    XDG_CONFIG_HOME: join(places.home, '.config'),
    KITEWHARF_DISABLE_NATIVE_HOST_INSTALL: '1',
    // copied secrets leave the clipboard after 2 s instead of 30 (honoured under automation only)
    KITEWHARF_TEST_CLIPBOARD_CLEAR_SECONDS: '2',
  });
  await driver.open(binary);
});

after(async () => {
  await driver?.stop();
  foreign.close();
  remove_places(places);
});

const page_call = (cmd, args = {}) => driver.execute_async(PAGE_CALL, [cmd, args]);

test('the page comes from the embedded assets and its first screen follows is_unlocked', async () => {
  assert.equal(await driver.command('GET', '/url'), 'kitewharf://app/index.html');
  assert.equal(await driver.command('GET', '/title'), 'Kitewharf');
  const text = await driver.wait_for(async () => {
    // no vault is open and the tour was never seen: the welcome tour is the first screen
    const found = await driver.execute(`return document.querySelector('.tour h1')?.textContent ?? null`);
    return found;
  });
  assert.equal(text, 'Your passwords, in your hands');
  assert.deepEqual(await page_call('get_settings'), { ok: true, value: { relay_url: '', lock_timeout_secs: 300 } });
  // The page has an origin of its own, with local storage.
  assert.equal(
    await driver.execute(`localStorage.setItem('kitewharf.theme', 'dark'); return localStorage.getItem('kitewharf.theme')`),
    'dark',
  );
});

test('the page is served with the content-security policy', async () => {
  const header = await driver.execute_async(`
    const done = arguments[0];
    fetch('/index.html').then((r) => done(r.headers.get('content-security-policy')), (e) => done('failed: ' + e));`);
  assert.equal(header, "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:");
});

test('a fetch to another origin is blocked by the policy', async () => {
  const outcome = await driver.execute_async(
    `
    const [url, done] = arguments;
    let violated = null;
    document.addEventListener('securitypolicyviolation', (e) => { violated = e.effectiveDirective; });
    fetch(url).then(() => done({ fetched: true, violated }), (e) => setTimeout(() => done({ fetched: false, violated }), 100));`,
    [foreign_url],
  );
  assert.equal(outcome.fetched, false);
  assert.equal(outcome.violated, 'connect-src');
  assert.equal(foreign_requests, 0);
});

test('the window never navigates away from the embedded page', async () => {
  await driver.execute('window.location.href = arguments[0]; return null;', [foreign_url]);
  await sleep(300);
  assert.equal(await driver.command('GET', '/url'), 'kitewharf://app/index.html');
  assert.equal(foreign_requests, 0);
});

test('host operations: allowed ones answer, others are refused; unknown commands are not found', async () => {
  assert.deepEqual(await page_call('plugin:app|version'), { ok: true, value: '1.1.9' });
  assert.deepEqual(await page_call('plugin:fs|read_file', { path: '/etc/passwd' }), {
    ok: false,
    error: 'plugin:fs|read_file not allowed',
  });
  assert.deepEqual(await page_call('plugin:opener|open_url', { url: 'file:///etc/passwd' }), {
    ok: false,
    error: 'Not allowed to open url file:///etc/passwd',
  });
  assert.deepEqual(await page_call('Get_settings'), { ok: false, error: 'Command Get_settings not found' });
});

test('page calls come only from the main frame: a frame inside the page has no bridge', async () => {
  const seen = await driver.execute(
    `const frame = document.createElement('iframe');
     document.body.appendChild(frame);
     try {
       const inner = frame.contentWindow;
       const bridge = inner.webkit && inner.webkit.messageHandlers && inner.webkit.messageHandlers.kitewharf;
       return { inner: Boolean(bridge), main: Boolean(window.webkit.messageHandlers.kitewharf) };
     } catch (error) {
       return { error: String(error) };
     } finally {
       frame.remove();
     }`,
  );
  assert.deepEqual(seen, { inner: false, main: true });
  // The main frame's calls still go through.
  assert.deepEqual(await page_call('get_settings'), { ok: true, value: { relay_url: '', lock_timeout_secs: 300 } });
});

test('the window opens centred at 1024 x 700 and cannot be made smaller than 800 x 500', async () => {
  const rect = await driver.command('GET', '/window/rect');
  assert.deepEqual([rect.width, rect.height], [1024, 700]);
  assert.deepEqual([rect.x, rect.y], [(1280 - 1024) / 2, (800 - 700) / 2]);  // on the 1280 x 800 screen
  assert.deepEqual(await driver.execute('return [window.innerWidth, window.innerHeight]'), [1024, 700]);

  mkdirSync(artifacts, { recursive: true });
  const png = await driver.screenshot();
  writeFileSync(join(artifacts, 'kitewharf-window.png'), Buffer.from(png, 'base64'));

  await driver.command('POST', '/window/rect', { width: 600, height: 400 });
  const small = await driver.wait_for(async () => {
    const r = await driver.command('GET', '/window/rect');
    return r.width !== 1024 || r.height !== 700 ? r : null;
  }, 3000).catch(() => driver.command('GET', '/window/rect'));
  assert.deepEqual([small.width, small.height], [800, 500]);
});

// The X clipboard as another program sees it: its text, or null when nothing holds it.
function x_clipboard(target = 'UTF8_STRING') {
  const out = spawnSync('xclip', ['-o', '-selection', 'clipboard', '-t', target], { encoding: 'utf8', timeout: 10000 });
  return out.status === 0 ? out.stdout : null;
}

test('a code the page copies goes through the program: marked secret, then cleared', async () => {
  assert.deepEqual(await page_call('plugin:clipboard-manager|write_text', { text: '482913' }), { ok: true, value: null });
  assert.equal(x_clipboard(), '482913');
  assert.match(x_clipboard('TARGETS'), /x-kde-passwordManagerHint/);
  await driver.wait_for(async () => x_clipboard() === '', 20000);
  assert.deepEqual(await page_call('plugin:clipboard-manager|write_text', { text: 7 }), {
    ok: false,
    error: 'text must be a string',
  });
});

test('a native-messaging host started beside the running program relays a ping to it', () => {
  const request = Buffer.from(JSON.stringify({ jsonrpc: '2.0', id: 11, method: 'ping' }));
  const length = Buffer.alloc(4);
  length.writeUInt32LE(request.length);
  const host = spawnSync(binary, ['--native-messaging'], {
    input: Buffer.concat([length, request]),
    env: { ...process.env, XDG_RUNTIME_DIR: places.runtime, ASAN_OPTIONS: 'detect_leaks=0' },
    timeout: 30000,
  });
  assert.equal(host.status, 0, host.stderr.toString());
  const reply = JSON.parse(host.stdout.subarray(4, 4 + host.stdout.readUInt32LE(0)).toString());
  assert.equal(reply.jsonrpc, '2.0');
  assert.equal(reply.id, 11);
  assert.ok('result' in reply, JSON.stringify(reply));
});

// The mapped top-level windows of the display and the screen's size, as X sees them.
const WINDOW_SIZES = join(dirname(fileURLToPath(import.meta.url)), 'window_sizes.py');
const TYPE_KEYS = join(dirname(fileURLToPath(import.meta.url)), 'type_keys.py');
function shown_windows() {
  const lines = spawnSync('python3', [WINDOW_SIZES], { encoding: 'utf8' }).stdout.trim().split('\n');
  const [width, height] = lines.shift().replace('screen ', '').split('x').map(Number);
  const windows = lines.map((line) => {
    const [, w, h, x, y, title] = /^(\d+)x(\d+)\+(-?\d+)\+(-?\d+) ?(.*)$/u.exec(line);
    return { width: Number(w), height: Number(h), x: Number(x), y: Number(y), title };
  });
  return { screen: { width, height }, windows };
}

test('the save and open dialogs fit the 800-pixel screen', async () => {
  for (const [cmd, title] of [
    ['plugin:dialog|save', 'Save vault backup'],
    ['plugin:dialog|open', 'Import CSV file'],
  ]) {
    const answer = page_call(cmd, { options: { title } });
    // The chooser is mapped at the size its widgets ask for and made to fit right after, so
    // X may show the first size for a moment: the size it settles on is the one measured.
    let seen = null;
    const fits = (w, screen) => w.width <= screen.width && w.height <= screen.height;
    const dialog = await driver
      .wait_for(() => {
        const { screen, windows } = shown_windows();
        seen = windows.find((w) => w.title === title) ?? seen;
        return seen && fits(seen, screen) ? seen : null;
      }, 15000)
      .catch(() => seen);
    assert.ok(dialog, `${title} is shown`);
    const { screen } = shown_windows();
    assert.ok(fits(dialog, screen), `${title}: ${dialog.width} x ${dialog.height}`);
    assert.ok(dialog.x >= 0 && dialog.y >= 0, `${title} at ${dialog.x}, ${dialog.y}`);
    assert.ok(dialog.x + dialog.width <= screen.width && dialog.y + dialog.height <= screen.height, `${title} off the screen`);
    // Escape closes it unanswered, as a person leaves it
    assert.equal(spawnSync('python3', [TYPE_KEYS], { input: '\x1b' }).status, 0);
    assert.deepEqual(await answer, { ok: true, value: null });
  }
});

// The process name that ps, top and pgrep -x show.
const name_of = (pid) => readFileSync(`/proc/${pid}/comm`, 'utf8').trim();

test('the program keeps its name, also when the dynamic loader starts it', async () => {
  const { pid } = read_marker(places.runtime);
  assert.equal(name_of(pid), 'kitewharf');

  // Started as `ld-linux-x86-64.so.2 …/kitewharf`, as some bundles start their programs.
  const loader = /\[Requesting program interpreter: (.+)\]/u.exec(
    spawnSync('readelf', ['-l', binary], { encoding: 'utf8' }).stdout,
  )?.[1];
  assert.ok(loader, 'the program names its loader');
  const other = private_places();
  const program = spawn(loader, [binary], {
    env: { ...private_env(other), ASAN_OPTIONS: 'detect_leaks=0' },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const exited = new Promise((resolve) => program.once('exit', (code, signal) => resolve(signal ?? code)));
  try {
    const marker = await driver.wait_for(async () => {
      const gone = await Promise.race([exited, sleep(0).then(() => null)]);
      if (gone !== null) throw new Error(`the program ended (${gone})`);
      return read_marker(other.runtime);
    });
    assert.equal(marker.pid, program.pid);
    assert.equal(name_of(program.pid), 'kitewharf');
  } finally {
    const helpers = descendants(program.pid);
    program.kill('SIGTERM');
    await exited;
    await end_processes(helpers);
    remove_places(other);
  }
});

test('the marker exists while the program runs and is removed when its window closes', async () => {
  const marker = read_marker(places.runtime);
  assert.ok(marker, `marker at ${marker_path(places.runtime)}`);
  assert.equal(marker.version, 1);
  assert.ok(marker.port > 0 && marker.pid > 0);
  await driver.command('DELETE', '/window').catch(() => {});
  const gone = await driver.wait_for(async () => !existsSync(marker_path(places.runtime)));
  assert.ok(gone);
  await driver.wait_for(async () => {
    try {
      process.kill(marker.pid, 0);
      return false;
    } catch {
      return true;
    }
  }, 10000);
  await sleep(10);
});
