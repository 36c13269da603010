// Checks and error mapping shared by the lock screen's tabs.
import { relay_error_text } from '../../lib/relay_errors.js';
import { translate } from '../../lib/locale.svelte.js';
import { is_mac } from '../../lib/host_ops.js';

export const is_blank = (text) => text.trim() === '';

// The first failing check of a new master password, as a message key, or null.
export function new_password_problem(form) {
  if (form.vaultPath === '' || form.password === '') return 'lockScreen.error.pathAndPassword';
  if (form.password !== form.confirmPassword) return 'lockScreen.error.passwordMismatch';
  if (form.password.length < 8) return 'lockScreen.error.passwordTooShort';
  return null;
}

export function failure_text(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// The general mapping: relay failures, macOS folder permission, else the text unchanged.
export function mapped_error(error) {
  const text = failure_text(error);
  const relay = relay_error_text(text);
  if (relay) return relay;
  if (is_mac() && text.toLowerCase().includes('operation not permitted (os error 1)')) {
    return translate('lockScreen.error.macPathPermissionDenied');
  }
  return text;
}

// A restore failure as shown on the restore tab: unchanged, except that a backup the given
// passphrase or recovery key cannot open is said so. The store's text for that case speaks of
// the master password, which plays no part in opening a backup.
export function restore_failure_text(text, by_passphrase) {
  if (!text.toLowerCase().includes('incorrect master password or header tampered')) return text;
  return translate(by_passphrase ? 'lockScreen.error.incorrectBackupPassphrase' : 'lockScreen.error.incorrectBackupRecoveryKey');
}

// Runs a tab action's request: error emptied, busy for the request's duration.
export async function run_busy(form, request) {
  form.error = '';
  form.busy = true;
  try {
    return await request();
  } finally {
    form.busy = false;
  }
}

// After a vault is opened or restored: a recovery key the answer carries (a restored vault's, or
// one an unlock drew anew because nobody confirmed having saved the vault's earlier key) is
// shown once, and its view opens the vault when dismissed; without one the vault opens at once.
// `replaces`: the key takes the place of an earlier one (an unlock's), which the view says.
export function show_key_or_open(form, answer, onunlocked, replaces = false) {
  if (answer && typeof answer.mnemonic === 'string' && typeof answer.hex === 'string') {
    form.recoveryKey = { mnemonic: answer.mnemonic, hex: answer.hex, replaces };
  } else {
    onunlocked();
  }
}
