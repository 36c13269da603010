// What a person does in the window, as WebDriver calls: find, click, type, read, and a
// screenshot per step. Elements are found again for every action, because the page redraws.
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WAIT_MS, marker_path, sleep } from '../desktop_window/webdriver.mjs';
import { children_named } from '../desktop_window/processes.mjs';

// The web processes of the program `pid`.
export const web_processes = (pid) => children_named(pid, 'WebKitWebProc');

const BRIDGE_CLIENT = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'apps/desktop/bridge/testing/bridge_client.py');

// The X clipboard as another program sees it. xclip exits non-zero when nothing owns the
// clipboard; an xclip that could not run or was stopped by the bound says nothing about the
// clipboard, so it throws (a wait then polls again) rather than read as an empty clipboard.
export function clipboard(target) {
  const args = ['-o', '-selection', 'clipboard', ...(target ? ['-t', target] : [])];
  const run = spawnSync('xclip', args, { encoding: 'utf8', timeout: 30000 });
  if (run.error || run.status === null) throw new Error(`xclip did not finish: ${run.error ?? run.signal}`);
  return { ok: run.status === 0, text: run.stdout };
}

// The browser bridge of the program living in `places`, spoken to by the bridge client from the
// marker file the program wrote: each step [id, method, params], the answers in order.
export function bridge(places, steps) {
  const file = join(places.root, 'steps.json');
  writeFileSync(
    file,
    JSON.stringify(steps.map(([id, method, params]) => ({ request: JSON.stringify({ jsonrpc: '2.0', id, method, params }) }))),
  );
  const run = spawnSync('python3', [BRIDGE_CLIENT, marker_path(places.runtime), file], { encoding: 'utf8', timeout: WAIT_MS });
  if (run.status !== 0) throw new Error(`bridge client failed: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class Window {
  constructor(driver, artifacts) {
    this.driver = driver;
    this.artifacts = artifacts;
  }

  async find_all(css, using = 'css selector') {
    const found = await this.driver.command('POST', '/elements', { using, value: css });
    return found.map((e) => e[ELEMENT]);
  }

  // The first element matching, waited for.
  async element(value, using = 'css selector', timeout_ms = WAIT_MS) {
    return this.until(async () => (await this.find_all(value, using))[0] ?? null, `element ${value}`, timeout_ms);
  }

  async click(css) {
    await this.#act(() => this.element(css), (id) => this.driver.command('POST', `/element/${id}/click`, {}));
  }

  // A click that starts the page afresh (a lock: the program loads the page anew into a new
  // view, in a new web process, and the old view and its process go), given the program's
  // process id. The click's own answer may be lost
  // with the old process, so its failure counts only when no new page comes. The new process
  // is awaited in /proc, without WebDriver commands, then the new page's `ready_css`.
  async click_restarting(css, ready_css, pid) {
    const [old] = web_processes(pid);
    let lost = null;
    await this.click(css).catch((error) => {
      lost = error;
    });
    const after = lost ? ` (the click answered: ${lost.message})` : '';
    await this.until(async () => {
      const now = web_processes(pid);
      return now.length === 1 && now[0] !== old;
    }, `a new web process after ${css}${after}`);
    await this.until(async () => (await this.find_all(ready_css)).length === 1, `${ready_css} on the fresh page`);
  }

  async click_xpath(xpath) {
    await this.#act(() => this.element(xpath, 'xpath'), (id) => this.driver.command('POST', `/element/${id}/click`, {}));
  }

  // A button by its visible text, as a person finds it.
  click_button(label) {
    return this.click_xpath(`//button[normalize-space()=${JSON.stringify(label)}]`);
  }

  async type(css, text) {
    await this.#act(() => this.element(css), (id) => this.driver.command('POST', `/element/${id}/value`, { text }));
  }

  // Empties a field with Backspace presses, so that the page hears each input as it would
  // from a person (WebDriver's own clear sends no input event).
  async clear(css) {
    const length = (await this.value_of(css))?.length ?? 0;
    if (length > 0) await this.type(css, '\uE010' + '\uE003'.repeat(length));
  }

  async value_of(css) {
    return this.driver.execute('return document.querySelector(arguments[0])?.value ?? null', [css]);
  }

  async text_of(css) {
    return this.driver.execute('return document.querySelector(arguments[0])?.textContent ?? null', [css]);
  }

  async texts(css) {
    return this.driver.execute('return [...document.querySelectorAll(arguments[0])].map((n) => n.textContent)', [css]);
  }

  async shot(name) {
    const png = await this.driver.screenshot();
    writeFileSync(join(this.artifacts, `${name}.png`), Buffer.from(png, 'base64'));
  }

  // Polls `predicate` until it gives something truthy; a throw counts as not yet. The bound
  // (WAIT_MS) only tells a hang from a slow machine.
  // A first start's road to a new vault: past the welcome tour, the create form filled in
  // with `path` and `password`, and "Create Vault" pressed.
  async create_vault_past_tour(path, password) {
    await this.until(() => this.text_of('.tour h1'), 'welcome tour');
    await this.click_button('Skip');
    await this.click('#tab-create');
    await this.type('input[aria-label="Vault Path"]', path);
    await this.type('input[aria-label="New master password"]', password);
    await this.type('input[aria-label="Confirm password"]', password);
    await this.click_button('Create Vault');
  }

  async until(predicate, what, timeout_ms = WAIT_MS) {
    const end = Date.now() + timeout_ms;
    let last;
    while (Date.now() < end) {
      try {
        last = await predicate();
        if (last) return last;
      } catch (error) {
        // A session WebKitWebDriver deleted ("page crash or hang") never comes back.
        if (error.webdriver === 'invalid session id') throw error;
        last = error;
      }
      await sleep(40);
    }
    throw new Error(`timed out waiting for ${what} (last: ${last})`);
  }

  // An element found, then acted on; found again when the page replaced it in between.
  async #act(find, action) {
    for (let attempt = 0; ; attempt++) {
      const id = await find();
      try {
        return await action(id);
      } catch (error) {
        if (attempt < 3 && error.webdriver === 'stale element reference') continue;
        throw error;
      }
    }
  }
}
