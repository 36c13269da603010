// A small WebDriver client for Debian's WebKitWebDriver, and the start of a Kitewharf window
// under it. Used by the window test and the start-up benchmark.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';
import { descendants, running } from './processes.mjs';

const DRIVER = '/usr/bin/WebKitWebDriver';

async function free_port() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The bound on every wait for the program or the driver: a passing wait ends as soon as the
// event comes, so the bound only tells a hang from a slow machine. A sanitized program beside a
// full parallel test run can take tens of seconds for one step (a key derivation, a start).
export const WAIT_MS = 180000;

// A private home and runtime folder (made here, the runtime one private to the user) for one
// program, so that tests running side by side never share a vault, a marker or a setting.
export function private_places() {
  const root = mkdtempSync(join(tmpdir(), 'kw-window-'));
  const places = { root, home: join(root, 'home'), runtime: join(root, 'runtime') };
  mkdirSync(places.home, { recursive: true });
  mkdirSync(places.runtime, { recursive: true, mode: 0o700 });
  return places;
}

// Removes the folders of `private_places`, once the program that lived there is gone
// (`Driver.stop` waits for it and the engine's helper processes; while any of them runs it may
// still write into the home, and the removal would fail with "directory not empty").
export function remove_places(places) {
  rmSync(places.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

// How long a program and its helpers get to end by themselves once their session is closed;
// what still runs then (a program whose automation session was lost, a helper that hangs) is
// killed.
const END_MS = 30000;

// Waits until every one of `processes` has ended, killing what outlives END_MS. They are not
// this process's children (init takes them once the driver goes), so no exit event reaches
// here: /proc is read every 40 ms, and the wait ends as soon as they are gone.
export async function end_processes(processes) {
  const left = () => processes.filter(running);
  const until_gone = async (ms) => {
    for (const end = Date.now() + ms; left().length > 0 && Date.now() < end; ) await sleep(40);
  };
  await until_gone(END_MS);
  for (const p of left()) {
    try {
      process.kill(p, 'SIGKILL');
    } catch {
      // gone meanwhile
    }
  }
  await until_gone(WAIT_MS);
}

// The environment of a program that lives in `places`: its own home, runtime and XDG folders,
// and no browser registration written into the real user's folders.
export function private_env(places, extra = {}) {
  return {
    ...process.env,
    HOME: places.home,
    XDG_RUNTIME_DIR: places.runtime,
    XDG_CONFIG_HOME: join(places.home, '.config'),
    XDG_DATA_HOME: join(places.home, '.local', 'share'),
    KITEWHARF_DISABLE_NATIVE_HOST_INSTALL: '1',
    ...extra,
  };
}

export function marker_path(runtime) {
  const user = process.env.USER ?? process.env.USERNAME ?? 'unknown';
  const safe = user.replace(/[^A-Za-z0-9._-]/gu, '_') || 'unknown';
  return join(runtime, 'kitewharf', `kitewharf-${safe}-ipc-port`);
}

export function read_marker(runtime) {
  const path = marker_path(runtime);
  if (!existsSync(path)) return null;
  return JSON.parse(readFileSync(path, 'utf8'));
}

export class Driver {
  static async start(env) {
    const port = await free_port();
    const child = spawn(DRIVER, [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'inherit'] });
    const driver = new Driver(child, `http://127.0.0.1:${port}`);
    let exited = null;
    child.once('exit', (code, signal) => (exited = signal ?? code));
    // Until it answers its status, it exits, or the bound passes (a loaded machine can take
    // many seconds to start it).
    const end = Date.now() + WAIT_MS;
    while (exited === null && Date.now() < end) {
      try {
        const status = await driver.request('GET', '/status');
        if (status.ready !== undefined) return driver;
      } catch {
        await sleep(50);
      }
    }
    child.kill();
    throw new Error(exited === null ? 'WebKitWebDriver did not start' : `WebKitWebDriver exited (${exited})`);
  }

  constructor(child, base) {
    this.child = child;
    this.base = base;
    this.session = null;
  }

  async request(method, path, body) {
    // Bounded: a driver whose browser went can leave a request unanswered.
    const response = await fetch(this.base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(WAIT_MS + 30000),
    });
    const json = await response.json();
    if (!response.ok) {
      const error = new Error(`${json.value.error}: ${json.value.message}`);
      error.webdriver = json.value.error;
      throw error;
    }
    return json.value;
  }

  // Starts the program under automation. A page call may wait on key derivations of the
  // sanitized build (pairing, joining), which take tens of seconds on a busy machine: scripts
  // get WAIT_MS instead of WebDriver's default 30 seconds.
  async open(binary, args = []) {
    const value = await this.request('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          timeouts: { script: WAIT_MS },
          'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
        },
      },
    });
    this.session = value.sessionId;
    return value;
  }

  // The program starts its page afresh in a new view of the same window (at a lock): the old
  // view's browsing context is then closed, and commands follow the window's one view.
  async command(method, path, body) {
    try {
      return await this.request(method, `/session/${this.session}${path}`, body);
    } catch (error) {
      if (error.webdriver !== 'no such window' || path.startsWith('/window')) throw error;
      const handles = await this.request('GET', `/session/${this.session}/window/handles`);
      if (handles.length !== 1) throw error;
      await this.request('POST', `/session/${this.session}/window`, { handle: handles[0] });
      return this.request(method, `/session/${this.session}${path}`, body);
    }
  }

  execute(script, args = []) {
    return this.command('POST', '/execute/sync', { script, args });
  }

  execute_async(script, args = []) {
    return this.command('POST', '/execute/async', { script, args });
  }

  // The window's picture (a PNG, in base64). WebKit takes it from the next frame the page
  // paints, and a page painted without compositing (the program's painting on a machine
  // without a graphics device) paints only when something on it changes: a still page would
  // never give one. While the picture is taken, a transparent one-pixel mark in a corner
  // changes every 50 ms, so that frames keep coming without anything the picture shows.
  async screenshot() {
    await this.execute(`
      const mark = document.createElement('div');
      mark.id = 'kw-screenshot-frames';
      mark.style.cssText =
        'position: fixed; left: 0; top: 0; width: 1px; height: 1px; pointer-events: none; background: rgba(0, 0, 0, 0)';
      document.documentElement.append(mark);
      let flip = false;
      mark.dataset.timer = String(setInterval(() => {
        flip = !flip;
        mark.style.background = flip ? 'rgba(0, 0, 1, 0)' : 'rgba(0, 0, 0, 0)';
      }, 50));`);
    try {
      return await this.command('GET', '/screenshot');
    } finally {
      await this.execute(`
        const mark = document.getElementById('kw-screenshot-frames');
        if (mark) {
          clearInterval(Number(mark.dataset.timer));
          mark.remove();
        }`).catch(() => {});  // a window closed meanwhile has no mark left
    }
  }

  async wait_for(predicate, timeout_ms = WAIT_MS) {
    const until = Date.now() + timeout_ms;
    let last;
    while (Date.now() < until) {
      try {
        last = await predicate();
        if (last) return last;
      } catch (error) {
        last = error;
      }
      await sleep(25);
    }
    throw new Error(`timed out waiting (last: ${last})`);
  }

  // Closes the session and the driver, and returns once the program and the engine's helper
  // processes it started have ended (known before the driver goes, since they are handed to
  // init then), so that its folders can be removed.
  async stop() {
    const processes = descendants(this.child.pid);
    if (this.session) {
      try {
        await Promise.race([
          this.request('DELETE', `/session/${this.session}`),
          new Promise((resolve) => setTimeout(resolve, 30000).unref()), // a lost session may never answer
        ]);
      } catch {
        // the window may already be gone
      }
    }
    this.child.kill();
    await end_processes(processes);
  }
}

// A call of the page's host bridge from a test script: resolves with the reply envelope.
export const PAGE_CALL = `
  const [cmd, args, done] = arguments;
  window.webkit.messageHandlers.kitewharf.postMessage(JSON.stringify({ cmd, args }))
    .then((text) => done(JSON.parse(text)), (error) => done({ thrown: String(error) }));`;
