// Starts the loopback UI server (the real dispatcher behind the embedded page) and Debian's
// Chromium through playwright-core, each with fresh folders of its own.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after } from 'node:test';
import { chromium } from 'playwright-core';

export const artifacts = process.env.KW_ARTIFACT_DIR ?? join(process.cwd(), 'test-artifacts');
mkdirSync(artifacts, { recursive: true });

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// The bound on every wait for something the page or a server does: an element showing up, a
// click's target becoming ready, a probe of `until`. A passing wait ends as soon as the event
// comes, so the bound only tells a hang from a slow machine: a sanitized server beside a full
// parallel test run can take tens of seconds for one round trip.
export const WAIT_MS = 180000;

// `env` is added to the server's environment (KW_BREACH_URL and KW_BREACH_CA name the breach
// range service; without them the server's breach checks go to a loopback port nothing serves).
// The server derives keys at the tests' minimal cost: no browser test is about the cost of the
// derivation (the key-derivation and backup unit tests check the production cost, and the
// window's end-to-end tests run the program at it), and at that cost every create, unlock,
// re-password, backup and join takes seconds of CPU in the sanitized build.
export async function start_server({ env = {} } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'kw-ui-'));
  const child = spawn(process.env.KW_UI_SERVER, [join(root, 'config.json'), '--cheap-kdf'], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, ...env },
  });
  const port = await new Promise((resolve, reject) => {
    let seen = '';
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = /port (\d+)/.exec(seen);
      if (match) resolve(Number(match[1]));
    });
    child.on('exit', (code) => reject(new Error(`ui_server exited with ${code}`)));
  });
  return {
    root,
    url: `http://127.0.0.1:${port}/`,
    stop() {
      child.kill('SIGTERM');
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// The page posts its calls to window.webkit.messageHandlers.kitewharf in the desktop window;
// here the same text goes to the server's /invoke, which answers the shell's envelope.
const BRIDGE = `window.webkit = { messageHandlers: { kitewharf: {
  postMessage: (text) => fetch('/invoke', { method: 'POST', body: text }).then((r) => r.text()),
} } };`;

// One browser per test file; every page gets a fresh context of its own (its own storage), which
// is much cheaper than a browser per page.
let browser;
async function shared_browser() {
  browser ??= await chromium.launch({
    executablePath: process.env.KW_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return browser;
}

export async function close_browser() {
  await browser?.close();
  browser = undefined;
}

// `clock_at` (a time in ms or a Date) gives the page a fake clock paused at that time, set up on
// the context before the page exists: no frame is running yet, so no real time can pass on the
// clock between its installation and its pause, however slowly the machine goes.
export async function open_page({ locale = 'en-US', viewport = { width: 1024, height: 700 }, clock_at } = {}) {
  const context = await (await shared_browser()).newContext({ locale, viewport });
  context.setDefaultTimeout(WAIT_MS);
  await context.addInitScript(BRIDGE);
  if (clock_at !== undefined) {
    await context.clock.install({ time: clock_at });
    await context.clock.pauseAt(clock_at);
  }
  const page = await context.newPage();
  return {
    page,
    context,
    async close() {
      await context.close();
    },
  };
}

// Calls a command of the server's dispatcher directly (as the page would), for setting up a
// vault without driving the page. Resolves with the value, rejects with the error.
export async function call(server, cmd, args = {}) {
  const response = await fetch(new URL('invoke', server.url), { method: 'POST', body: JSON.stringify({ cmd, args }) });
  const envelope = await response.json();
  if (envelope.ok) return envelope.value;
  throw Object.assign(new Error(typeof envelope.error === 'string' ? envelope.error : JSON.stringify(envelope.error)), {
    value: envelope.error,
  });
}

// Records every command the page sends, and answers the named ones from `answers` instead of
// the dispatcher: each answer is a function of the arguments returning {value} or {error}
// (or a promise of one); an answer giving undefined passes the call on to the dispatcher after
// it settles, so a test can hold a real call in flight. Everything else goes to the dispatcher.
export async function watch_commands(page, answers = {}) {
  const calls = [];
  await page.route('**/invoke', async (route) => {
    const { cmd, args } = route.request().postDataJSON();
    calls.push({ cmd, args });
    const answer = answers[cmd];
    if (!answer) return route.fallback();
    const result = await answer(args);
    if (result === undefined) return route.fallback(); // the answer only delayed the call
    const envelope = 'error' in result ? { ok: false, error: result.error } : { ok: true, value: result.value };
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(envelope) });
  });
  return {
    calls,
    of: (cmd) => calls.filter((c) => c.cmd === cmd),
  };
}

// Waits until `probe` (sync or async) returns a truthy value, polling every 20 ms. The bound is
// the same as every locator's (WAIT_MS): a passing wait ends as soon as the value is there.
export async function until(probe, what = 'condition', timeout_ms = WAIT_MS) {
  const deadline = Date.now() + timeout_ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Presses Tab until the focused element has the given accessible name (role optional); fails
// when it is not reached within `limit` presses, i.e. it cannot be reached from the keyboard.
export async function tab_to(page, name, limit = 40) {
  for (let i = 0; i < limit; i += 1) {
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el) return '';
      const labelled = el.getAttribute('aria-label') ?? el.getAttribute('placeholder');
      if (labelled !== null) return labelled.trim();
      const copy = el.cloneNode(true);
      for (const hidden of copy.querySelectorAll('[aria-hidden="true"]')) hidden.remove();
      return copy.textContent.replace(/\s+/g, ' ').trim();
    });
    if (focused === name) return;
  }
  throw new Error(`"${name}" not reached with Tab`);
}

// The roles of the interactive nodes of an ARIA snapshot (Playwright's YAML form) that have no
// accessible name.
export async function unnamed_controls(page) {
  const yaml = await page.locator('body').ariaSnapshot();
  const roles = 'button|textbox|searchbox|checkbox|radio|tab|link|combobox';
  const unnamed = new RegExp(`^\\s*- (${roles})(?:\\s*\\[[^\\]]*\\])*\\s*:?\\s*$`);
  return yaml.split('\n').filter((line) => unnamed.test(line)).map((line) => line.trim());
}

// Starts a loopback double (a Python script of tests/) that prints its port as its first line
// and then answers one JSON line per command line on its standard input, until that closes.
async function start_line_double(script, args) {
  const child = spawn('/usr/bin/python3', [new URL(script, import.meta.url).pathname, ...args], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = [];
  const waiting = [];
  let seen = '';
  child.stdout.on('data', (chunk) => {
    seen += chunk;
    for (let at = seen.indexOf('\n'); at >= 0; at = seen.indexOf('\n')) {
      const line = seen.slice(0, at);
      seen = seen.slice(at + 1);
      if (waiting.length > 0) waiting.shift()(line);
      else lines.push(line);
    }
  });
  const next_line = () =>
    lines.length > 0
      ? Promise.resolve(lines.shift())
      : new Promise((resolve, reject) => {
          waiting.push(resolve);
          child.once('exit', (code) => reject(new Error(`${script} exited with ${code}`)));
        });
  const port = Number(await next_line());
  return {
    port,
    async command(text) {
      child.stdin.write(`${text}\n`);
      return JSON.parse(await next_line());
    },
    stop: () => child.stdin.end(),
  };
}

// Starts the loopback relay double (tests/relay/relay_double.py) on 127.0.0.1 and a free port it
// picks itself. `command` sends one line of its control protocol (e.g. "fault status 503
// /health") and resolves with the parsed answer.
export async function start_relay_double() {
  const root = mkdtempSync(join(tmpdir(), 'kw-relay-'));
  const double = await start_line_double('../relay/relay_double.py', ['--store', join(root, 'relay.json')]);
  return {
    url: `http://127.0.0.1:${double.port}`,
    command: double.command,
    stop() {
      double.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Starts the loopback HTTPS double of the breach range service (tests/breach/range_double.py)
// with a self-signed certificate for 127.0.0.1 made by the openssl tool; `replies` maps a
// five-digit digest prefix to its reply body. `env` is what start_server needs to use it.
export async function start_range_double(replies) {
  const root = mkdtempSync(join(tmpdir(), 'kw-range-'));
  const [cert, key, file] = ['cert.pem', 'cert.key', 'replies.json'].map((name) => join(root, name));
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert,
  ], { stdio: 'ignore' });
  writeFileSync(file, JSON.stringify(replies));
  const double = await start_line_double('../breach/range_double.py', ['--cert', cert, '--key', key, '--replies', file]);
  return {
    env: { KW_BREACH_URL: `https://127.0.0.1:${double.port}`, KW_BREACH_CA: cert },
    paths: () => double.command('paths'),
    stop() {
      double.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Servers, each with a new vault holding `entries`, all stopped (and the browser closed) when
// the test file ends; `servers` also takes other servers a test starts itself.
export function vault_servers() {
  const servers = [];
  after(async () => {
    for (const server of servers) server.stop();
    await close_browser();
  });
  async function server_with_vault(entries = []) {
    const server = await start_server();
    servers.push(server);
    server.vault = join(server.root, 'vault');
    await call(server, 'create_vault', { path: server.vault, password: 'correct horse' });
    await call(server, 'confirm_recovery_key_saved'); // the person saw the key
    for (const entry of entries) await call(server, 'create_entry', { entry });
    return server;
  }
  return { servers, server_with_vault };
}
