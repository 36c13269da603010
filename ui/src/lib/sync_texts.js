// Readable texts of sync and pairing failures, and the pairing link a QR code carries.
import { relay_error_text } from './relay_errors.js';
import { translate } from './locale.svelte.js';

// A string stays itself; else a non-blank `message`; else the string form.
export function error_text(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string' && error.message.trim() !== '') return error.message;
  return String(error);
}

const marks_untrusted_relay = (text) => text.includes('该relay节点不可信') || text.toLowerCase().includes('relay node is untrusted');

// The sync error record: the error itself when it is an object, else the JSON object of a text
// that starts with "{", else nothing.
function sync_record(error) {
  if (error && typeof error === 'object') return error;
  if (typeof error === 'string' && error.trim().startsWith('{')) {
    try {
      const parsed = JSON.parse(error);
      return parsed && typeof parsed === 'object' ? parsed : null;
    } catch {
      return null;
    }
  }
  return null;
}

const SIGNER = /snapshot signer\s+([0-9a-f-]{36})\s+is not trusted locally/i;

export function sync_error_text(error) {
  const text = error_text(error);
  const record = sync_record(error);
  const code = typeof record?.error_code === 'string' ? record.error_code : undefined;
  const join_required = record?.join_required === true;
  let signer = typeof record?.signer_id === 'string' ? record.signer_id : undefined;
  if (signer === undefined) {
    const found = SIGNER.exec(text);
    if (found) signer = found[1].toLowerCase();
  }
  if (code === 'SYNC_RELAY_UNTRUSTED_NODE' || marks_untrusted_relay(text)) return translate('settings.sync.relayUntrusted');
  const relay = relay_error_text(text, code);
  if (relay) return relay;
  if (join_required || code === 'SYNC_JOIN_REQUIRED_UNTRUSTED_SNAPSHOT_SIGNER') {
    return signer ? translate('settings.sync.joinRequiredSigner', { signerId: signer }) : translate('settings.sync.joinRequired');
  }
  if (record && typeof record.message === 'string' && record.message.trim() !== '') return record.message;
  return text;
}

// A change the vault refused: a device that knows it is revoked holds its writes ("device
// revoked: {its id}", after the command's own context), and the person is told what to do;
// any other failure is its own text.
const REVOKED_HOLD = /(^|: )device revoked: [0-9a-f-]{36}$/i;

export function write_error_text(error) {
  const text = error_text(error);
  return REVOKED_HOLD.test(text.trim()) ? translate('entryForm.error.deviceRevoked') : text;
}

export function pairing_error_text(error) {
  const text = error_text(error);
  const relay = relay_error_text(text);
  if (relay) return relay;
  if (marks_untrusted_relay(text)) return translate('settings.sync.relayUntrusted');
  return text;
}

// kitewharf://pair?mode=p2p&session=..&pin=.. or ?relay=..&session=..&pin=.., form-encoded;
// null while code or PIN is blank, or a relay session has no relay.
export function pairing_link(mode, relay, code, pin) {
  const session = (code ?? '').trim();
  const secret = (pin ?? '').trim();
  if (session === '' || secret === '') return null;
  const params = new URLSearchParams();
  if (mode === 'relay') {
    const host = (relay ?? '').trim();
    if (host === '') return null;
    params.append('relay', host);
  } else {
    params.append('mode', 'p2p');
  }
  params.append('session', session);
  params.append('pin', secret);
  return `kitewharf://pair?${params.toString()}`;
}
