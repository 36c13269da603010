// Starts the loopback UI server (the real dispatcher behind the embedded page) and Debian's
// Chromium through playwright-core, each with fresh folders of its own.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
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

export async function start_server() {
  const root = mkdtempSync(join(tmpdir(), 'kw-ui-'));
  const child = spawn(process.env.KW_UI_SERVER, [join(root, 'config.json')], { stdio: ['ignore', 'pipe', 'inherit'] });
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

export async function open_page({ locale = 'en-US', viewport = { width: 1024, height: 700 } } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'kw-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.KW_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    locale,
    viewport,
  });
  await context.addInitScript(BRIDGE);
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    page,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The roles of the interactive nodes of an ARIA snapshot (Playwright's YAML form) that have no
// accessible name.
export async function unnamed_controls(page) {
  const yaml = await page.locator('body').ariaSnapshot();
  const roles = 'button|textbox|searchbox|checkbox|radio|tab|link|combobox';
  const unnamed = new RegExp(`^\\s*- (${roles})(?:\\s*\\[[^\\]]*\\])*\\s*:?\\s*$`);
  return yaml.split('\n').filter((line) => unnamed.test(line)).map((line) => line.trim());
}
