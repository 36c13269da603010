// The page's one way to the native side, and the page-wide records several views read.
// Every call is posted as text to the shell's message handler "kitewharf" and answered with an
// envelope {ok, value} or {ok, error}.

export const AUTO_LOCKED = 'VAULT_AUTO_LOCKED';

// Set when a command failed because the session idled out; cleared by a successful unlock.
export const auto_lock_state = $state({ autoLocked: false });

// The last result of run_security_checks, emptied on every unlock and lock.
export const security_check_cache = $state({ security: null });

// Calls a command (or a "plugin:" host operation) with an argument object; resolves with the
// result, rejects with the failure value (as a rule a text).
export async function host_invoke(cmd, args = {}) {
  const handler = globalThis.webkit?.messageHandlers?.kitewharf;
  if (!handler) throw new Error('host bridge unavailable');
  const envelope = JSON.parse(await handler.postMessage(JSON.stringify({ cmd, args: args ?? {} })));
  if (envelope.ok) return envelope.value;
  throw envelope.error;
}

function error_text(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// host_invoke with the auto-lock rule: a failure beginning with the auto-lock marker sets the
// shared flag and fails with exactly the marker; any other failure passes through unchanged.
export async function invoke_command(cmd, args = {}) {
  try {
    return await host_invoke(cmd, args);
  } catch (error) {
    if (error_text(error).startsWith(AUTO_LOCKED)) {
      auto_lock_state.autoLocked = true;
      throw new Error(AUTO_LOCKED);
    }
    throw error;
  }
}

export function is_auto_locked_error(error) {
  if (typeof error === 'string') return error.startsWith(AUTO_LOCKED);
  return error instanceof Error && error.message.startsWith(AUTO_LOCKED);
}
