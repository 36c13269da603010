// Several kitewharf windows at once, each locked and unlocked again and again through its real
// window, with a restore from a backup now and then: no program may die, and every lock must
// start the page afresh. Knobs (the defaults are the bounded form CI runs):
//   KW_STRESS_WINDOWS   programs at once (default 2)
//   KW_STRESS_CYCLES    lock/unlock cycles over all windows (default 16)
//   KW_STRESS_RESTORES  restores from a backup over all windows (default 2)
//   KW_STRESS_SECONDS   the whole run's bound: past it the run fails, saying how far it came
//                       (default 600)
// scripts/stress_window.sh runs the long form on the release build.
//
// Every cycle runs through the one program of its window. A program found gone at any point is
// a death and fails the run; so does an automation session lost while the program lives
// (WebDriver's "invalid session id": the engine took a page of the program for crashed or
// hung), and any other failure.
//   xvfb-run -a node --test tests/desktop_window/stress.test.mjs   (with KW_KITEWHARF)
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Driver, PAGE_CALL, private_places, private_env, read_marker, remove_places } from './webdriver.mjs';
import { Window } from '../desktop_e2e/window.mjs';

const binary = process.env.KW_KITEWHARF;
assert.ok(binary, 'KW_KITEWHARF names the kitewharf executable');
const knob = (name, fallback) => {
  const value = Number(process.env[name] ?? fallback);
  assert.ok(Number.isInteger(value) && value >= 0, `${name} is a whole number`);
  return value;
};
const WINDOWS = Math.max(1, knob('KW_STRESS_WINDOWS', 2));
const CYCLES = knob('KW_STRESS_CYCLES', 16);
const RESTORES = knob('KW_STRESS_RESTORES', 2);
const SECONDS = Math.max(1, knob('KW_STRESS_SECONDS', 600));

// A failed step keeps the window's picture and its visible texts here.
const ARTIFACTS = join(process.env.KW_ARTIFACT_DIR ?? tmpdir(), 'stress');

const MASTER = 'stress master password';
const PASSPHRASE = 'stress backup passphrase';
const opened = [];

after(async () => {
  // Each driver's stop also ends a program whose session was lost (it would outlive its
  // driver and hold the test's output open); every program ends before any folder goes.
  for (const { driver } of opened) await driver.stop();
  for (const { places } of opened) remove_places(places);
});

// One window and the program behind it.
class Program {
  static async start(index) {
    const places = private_places();
    const driver = await Driver.start(private_env(places, { ASAN_OPTIONS: 'detect_leaks=0' }));
    opened.push({ driver, places });
    await driver.open(binary);
    const program = new Program(index, places, driver);
    program.pid = (await program.win.until(async () => read_marker(places.runtime), 'marker')).pid;
    return program;
  }

  constructor(index, places, driver) {
    this.index = index;
    this.places = places;
    this.driver = driver;
    this.win = new Window(driver, places.root);
    this.vault = join(places.home, 'vault-0');
    this.restores = 0;
  }

  alive() {
    try {
      process.kill(this.pid, 0);
      return true;
    } catch {
      return false;
    }
  }

  // What the window showed when a step failed: its picture, the page's address and the texts
  // of its alerts and headings, so that a failure on a loaded machine can be read afterwards.
  async keep_evidence(what) {
    try {
      mkdirSync(ARTIFACTS, { recursive: true });
      const file = join(ARTIFACTS, `window-${this.index}-${what.replace(/[^a-z0-9]+/giu, '-')}.png`);
      writeFileSync(file, Buffer.from(await this.driver.screenshot(), 'base64'));
      const shown = await this.driver.execute(
        `return [location.href, ...[...document.querySelectorAll('[role="alert"], h1, h2, .entries-count')].map((n) => n.textContent.trim())].join(' | ')`,
      );
      return ` (window kept in ${file}; it showed: ${shown})`;
    } catch (error) {
      return ` (no picture of the window: ${error.message})`;
    }
  }

  call(cmd, args = {}) {
    return this.driver.execute_async(PAGE_CALL, [cmd, args]);
  }

  count() {
    return this.win.text_of('.entries-count');
  }

  async create() {
    const { win } = this;
    await win.until(() => win.text_of('.tour h1'), 'welcome tour');
    await win.click_button('Skip');
    await win.click('#tab-create');
    await win.type('input[aria-label="Vault Path"]', this.vault);
    await win.type('input[aria-label="New master password"]', MASTER);
    await win.type('input[aria-label="Confirm password"]', MASTER);
    await win.click_button('Create Vault');
    const words = await win.until(async () => {
      const items = await win.texts('.recovery-grid li');
      return items.length === 24 ? items : null;
    }, 'recovery words');
    this.recovery = words.map((w) => w.replace(/^\d+\.\s+/u, '')).join(' ');
    await win.click_button("I've saved my recovery key");
    await win.until(async () => (await this.count()) === '0 entries', 'empty vault');
    await win.click_button('+ New');
    await win.type('#f-title', 'Bank');
    await win.type('#f-password', 'stress entry password');
    await win.click_button('Create');
    await win.until(async () => (await this.count()) === '1 entries', 'one entry');
    this.backup = join(this.places.home, 'vault.backup');
    const exported = await this.call('export_backup', {
      outputFilePath: this.backup,
      backupPassphrase: PASSPHRASE,
      recoveryKeyInput: this.recovery,
    });
    assert.equal(exported.ok, true, JSON.stringify(exported));
  }

  // The lock button, then the lock screen of a page started afresh.
  lock() {
    return this.win.click_restarting('.lock-btn', '#tab-unlock', this.pid);
  }

  async unlock() {
    const { win } = this;
    await win.until(async () => (await win.value_of('input[aria-label="Vault Path"]')) === this.vault, 'remembered path');
    await win.type('input[aria-label="Master password"]', MASTER);
    await win.click_xpath(`//form[@id='tab-panel']//button[normalize-space()='Unlock']`);
    await win.until(async () => (await this.count()) === '1 entries', 'unlocked');
  }

  // A restore from the backup into a new folder, which then is the remembered vault.
  async restore() {
    const { win } = this;
    this.restores += 1;
    const target = join(this.places.home, `vault-${this.restores}`);
    await win.click('#tab-restore');
    await win.clear('input[aria-label="Vault Path"]');
    await win.type('input[aria-label="Vault Path"]', target);
    await win.type('input[aria-label="New master password"]', MASTER);
    await win.type('input[aria-label="Confirm password"]', MASTER);
    await win.type('input[aria-label="Backup File"]', this.backup);
    await win.type('input[aria-label="Backup Passphrase"]', PASSPHRASE);
    await win.click_xpath(`//form[@id='tab-panel']//button[normalize-space()='Restore Vault']`);
    // The new key's display, when it shows, is dismissed; the view may leave it at any moment
    // after the click, so the button is looked for once per poll, never waited for here (a
    // wait begun just before the view left would last the whole bound).
    const saved = `//button[normalize-space()="I've saved my recovery key"]`;
    await win.until(async () => {
      const [button] = await win.find_all(saved, 'xpath');
      if (button) {
        await win.driver.command('POST', `/element/${button}/click`, {});
        return false;
      }
      return (await this.count()) === '1 entries';
    }, 'restored');
    this.vault = target;
  }
}

// Spreads `total` over the windows: window i gets its share.
const share = (total, i) => Math.floor(total / WINDOWS) + (i < total % WINDOWS ? 1 : 0);

test(`${WINDOWS} windows, ${CYCLES} lock/unlock cycles and ${RESTORES} restores: no program dies`, { timeout: SECONDS * 1000 }, async (t) => {
  const done = { cycles: 0, restores: 0 };
  // A run cut by its bound says how far it came.
  const started = Date.now();
  t.signal.addEventListener('abort', () => {
    if (Date.now() - started < SECONDS * 1000) return; // the run ended otherwise
    console.log(`# stopped at the bound of ${SECONDS} s after ${done.cycles} cycles and ${done.restores} restores`);
  });
  const programs = await Promise.all(Array.from({ length: WINDOWS }, (_, i) => Program.start(i)));
  let stopped = false; // one window's failure stops the others at their next step
  await Promise.all(
    programs.map(async (program) => {
      const cycles = share(CYCLES, program.index);
      const restores = share(RESTORES, program.index);
      // The restores fall evenly between the cycles.
      const restore_after = new Set(Array.from({ length: restores }, (_, r) => Math.floor(((r + 1) * cycles) / (restores + 1))));
      const step = async (what, run) => {
        if (stopped) throw new Error(`window ${program.index} stopped: another window failed`);
        try {
          await run();
        } catch (error) {
          stopped = true;
          const alive = program.alive();
          const lost = alive && error.webdriver === 'invalid session id' ? ', automation session lost' : '';
          const evidence = alive ? await program.keep_evidence(what) : '';
          throw new Error(`window ${program.index} (program ${alive ? 'alive' : 'gone'}${lost}) at ${what}: ${error.message}${evidence}`);
        }
        if (!program.alive()) {
          stopped = true;
          assert.fail(`window ${program.index}: the program died at ${what}`);
        }
      };
      await step('create', () => program.create());
      for (let cycle = 0; cycle < Math.max(cycles, restores); cycle++) {
        await step(`lock ${cycle}`, () => program.lock());
        if (restore_after.has(cycle) && program.restores < restores) {
          await step(`restore ${program.restores + 1}`, () => program.restore());
          done.restores += 1;
          await step(`lock after restore ${program.restores}`, () => program.lock());
        }
        await step(`unlock ${cycle}`, () => program.unlock());
        done.cycles += 1;
      }
    }),
  );
  console.log(
    `# ${WINDOWS} windows, one program each: ${done.cycles} lock/unlock cycles, ${done.restores} restores, ` +
      '0 deaths, 0 automation sessions lost',
  );
  assert.ok(done.cycles >= CYCLES, `${done.cycles} cycles`);
  assert.equal(done.restores, RESTORES);
  for (const program of programs) assert.ok(program.alive(), `window ${program.index} is gone`);
});
