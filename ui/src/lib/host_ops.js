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

const is_mac = () => /mac/i.test(globalThis.navigator?.userAgent ?? '');

// File dialogs live in their own module, loaded on first use.
export async function open_dialog(options) {
  const dialog = await import('./dialog.js');
  return dialog.open(is_mac() ? { ...options, fileAccessMode: 'scoped' } : options);
}
export { is_mac };
