// The translated text of a relay or relay-URL failure, or null for a failure of another kind.
import { translate } from './locale.svelte.js';

const HEALTH = [
  ['SYNC_RELAY_HEALTH_UNREACHABLE', '[RELAY_HEALTH_UNREACHABLE]', 'settings.sync.relayHealthUnreachable'],
  ['SYNC_RELAY_HEALTH_INVALID_RESPONSE', '[RELAY_HEALTH_INVALID_RESPONSE]', 'settings.sync.relayHealthInvalidResponse'],
  ['SYNC_RELAY_HEALTH_BAD_STATUS', '[RELAY_HEALTH_BAD_STATUS]', 'settings.sync.relayHealthBadStatus'],
  ['SYNC_RELAY_HEALTH_PROTOCOL_MISMATCH', '[RELAY_HEALTH_PROTOCOL_MISMATCH]', 'settings.sync.relayHealthProtocolMismatch'],
];

const INVALID_URL = [
  'relay url cannot be empty',
  'relay url must include a valid host',
  'relay url must start with https://',
  'insecure relay url rejected',
];

export function relay_error_text(text, code) {
  if (code) {
    const row = HEALTH.find(([known]) => known === code);
    if (row) return translate(row[2]);
  }
  const message = typeof text === 'string' ? text : String(text ?? '');
  for (const [, marker, key] of HEALTH) {
    if (message.includes(marker)) return translate(key);
  }
  const lower = message.toLowerCase();
  if (INVALID_URL.some((phrase) => lower.includes(phrase))) return translate('settings.sync.invalidRelayUrl');
  return null;
}
