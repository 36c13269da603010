// The shell's own host operations the page uses, and the web view's clipboard for non-secret
// texts. Entry passwords never pass through here: copy_password copies them in the back end.
import { host_invoke } from './host.svelte.js';

// The product web site; the tour's link opens its download section.
export const PRODUCT_SITE = 'https://kitewharf.example.org';

export async function open_external_url(url) {
  try {
    await host_invoke('plugin:opener|open_url', { url });
  } catch {
    try {
      window.open(url, '_blank', 'noopener,noreferrer');
    } catch {
      // nothing more to try
    }
  }
}

export const get_app_version = () => host_invoke('plugin:app|version');

export async function copy_text(text) {
  await navigator.clipboard.writeText(text);
}

const SECRET_CLEAR_MS = 30000;

// Copies a short-lived secret (a pairing code or PIN). The program's own clipboard copy keeps it
// out of clipboard history and takes it off the clipboard 30 s later unless something else was
// copied meanwhile; the web view cannot read the clipboard from a timer, so a clearing of the
// page's own would fail. Where the program offers no copy (a plain browser), the web view's
// clipboard is used and the page clears it itself, as far as the browser lets it.
export async function copy_secret_text(text) {
  try {
    await host_invoke('plugin:clipboard-manager|write_text', { text });
    return;
  } catch {
    // no program copy here: the web view's clipboard below
  }
  await navigator.clipboard.writeText(text);
  setTimeout(async () => {
    try {
      if ((await navigator.clipboard.readText()) === text) await navigator.clipboard.writeText('');
    } catch {
      // the browser refused to read: nothing more the page can do
    }
  }, SECRET_CLEAR_MS);
}

const is_mac = () => /mac/i.test(globalThis.navigator?.userAgent ?? '');

// File dialogs live in their own module, loaded on first use.
export async function open_dialog(options) {
  const dialog = await import('./dialog.js');
  return dialog.open(is_mac() ? { ...options, fileAccessMode: 'scoped' } : options);
}
export async function save_dialog(options) {
  const dialog = await import('./dialog.js');
  return dialog.save(options);
}
export { is_mac };
