// One wrapper per back-end command the page uses. An argument whose value is undefined is left
// out of the object, so the back end applies its own default.
import { invoke_command } from './host.svelte.js';

function call(cmd, args = {}) {
  const defined = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) defined[key] = value;
  }
  return invoke_command(cmd, defined);
}

const blank_to_null = (text) => (text === undefined || text === null || text === '' ? null : text);
const given_or_null = (value) => (value === undefined ? null : value);

// Vault lifecycle
export const is_unlocked = () => call('is_unlocked');
export const lock = () => call('lock');
export const create_vault = (path, password) => call('create_vault', { path, password });
export const unlock = (path, password) => call('unlock', { path, password });
export const unlock_with_biometric = (path) => call('unlock_with_biometric', { path });
export const unlock_with_recovery_key = (path, recoveryKeyInput, newPassword) =>
  call('unlock_with_recovery_key', { path, recoveryKeyInput, newPassword });
// The person dismissed the display of a recovery key: only now does the back end count it as seen.
export const confirm_recovery_key_saved = () => call('confirm_recovery_key_saved');
export const restore_vault = ({ path, password, backupFilePath, backupPassphrase, recoveryKeyInput }) =>
  call('restore_vault', { path, password, backupFilePath, backupPassphrase, recoveryKeyInput, securityMode: true });
export const change_master_password = (currentPassword, newPassword) =>
  call('change_master_password', { currentPassword, newPassword });
export const export_backup = (outputFilePath, backupPassphrase, recoveryKeyInput) =>
  call('export_backup', { outputFilePath, backupPassphrase, recoveryKeyInput });
export const get_backup_reminder_status = () => call('get_backup_reminder_status');
export const enable_biometric_unlock = () => call('enable_biometric_unlock');
export const disable_biometric_unlock = () => call('disable_biometric_unlock');
export const biometric_status = (vaultPath) => call('biometric_status', { vaultPath });

// Pairing
export const start_pairing_session = (mode, relayUrl) =>
  call('start_pairing_session', { mode, relayUrl: given_or_null(relayUrl) });
export const check_pairing_session = (mode, sessionId) => call('check_pairing_session', { mode, sessionId });
export const confirm_pairing_session = (mode, sessionId, accept) =>
  call('confirm_pairing_session', { mode, sessionId, accept });
export const prepare_pairing_join = (mode, relayUrl, sessionCode, pin) =>
  call('prepare_pairing_join', { mode, relayUrl, sessionCode, pin });
export const complete_pairing_join = (mode, joinId, path, password) =>
  call('complete_pairing_join', { mode, joinId, path, password });
export const reject_pairing_join = (mode, joinId) => call('reject_pairing_join', { mode, joinId });

// Entries
export const list_entries = () => call('list_entries');
// The same listing with its digest, against the digest of the listing the page holds ("" for
// none): {digest, entries}, with entries null when nothing the list shows has changed.
export const list_entries_since = (digest) => call('list_entries', { sinceDigest: digest });
export const search_entries = (query, { category, tags, fuzzyMaxDistance } = {}) =>
  call('search_entries', { query, category, tags, fuzzyMaxDistance });
// The same search's hits, in its order, against the listing the page holds, named by its
// digest ("" for none): {positions} (each hit's index in that listing) when it is the back
// end's last listing and holds every hit, else {ids}. The entry list takes the rows from the
// summaries it already holds.
export const search_in_listing = (query, digest) => call('search_entries', { query, inListing: digest });
export const get_entry = (entryId) => call('get_entry', { entryId });
export const toggle_favorite = (entryId) => call('toggle_favorite', { entryId });
export const list_favorites = () => call('list_favorites');
export const list_recent = (limit = 20) => call('list_recent', { limit });
export const create_entry = (entry) => call('create_entry', { entry });
export const update_entry = (entryId, entry) => call('update_entry', { entryId, entry });
export const delete_entry = (entryId) => call('delete_entry', { entryId });

// Trash
export const list_deleted_entries = (advanced = false) => call('list_deleted_entries', { advanced });
export const recover_deleted_entry = (entryId, advanced = false) =>
  call('recover_deleted_entry', { entryId, advanced });
export const purge_tombstones = () => call('purge_tombstones');

// Copy, one-time code, generator, import and export
export const copy_password = (entryId) => call('copy_password', { entryId });
export const get_totp_code = (entryId) => call('get_totp_code', { entryId });
export const generate_password = (options) => call('generate_password', { options });
export const export_entries_to_file = (path, format) => call('export_entries_to_file', { path, format });
export const import_entries_from_file = (path, format) => call('import_entries_from_file', { path, format });

// Relay and peer-to-peer sync
export const sync_now = (relayUrl) => call('sync_now', { relayUrl });
export const start_p2p_sync = (port) => call('start_p2p_sync', { port, peer: null, relay: null });
export const stop_p2p_sync = () => call('stop_p2p_sync');
export const get_p2p_status = () => call('get_p2p_status');

// Security checks
export const run_audit = () => call('run_audit');
export const run_security_checks = (thresholdDays, includeBreach) =>
  call('run_security_checks', { thresholdDays, includeBreach });

// Agent audit and approvals
export const list_agent_audit_alerts = (lastHours = 24, limit = 50) =>
  call('list_agent_audit_alerts', { lastHours, limit });
export const query_agent_audit = ({ agent, entry, sinceHours, limit } = {}) =>
  call('query_agent_audit', {
    agent: blank_to_null(agent),
    entry: blank_to_null(entry),
    sinceHours: given_or_null(sinceHours),
    limit: given_or_null(limit),
  });
export const export_agent_audit = ({ outputPath, format, agent, entry, sinceHours, limit }) =>
  call('export_agent_audit', {
    outputPath,
    format,
    agent: blank_to_null(agent),
    entry: blank_to_null(entry),
    sinceHours: given_or_null(sinceHours),
    limit: given_or_null(limit),
  });
export const list_pending_approvals = () => call('list_pending_approvals');
export const resolve_approval = (requestId, approved, approver) =>
  call('resolve_approval', { requestId, approved, approver });

// Settings
export const get_vault_path = () => call('get_vault_path');
export const get_device_id = () => call('get_device_id');
export const get_last_vault_path = () => call('get_last_vault_path');
export const remember_vault_path_access = (path) => call('remember_vault_path_access', { path });
export const get_relay_url = () => call('get_relay_url');
export const save_relay_url = (url) => call('save_relay_url', { url });
export const get_auto_relay_sync = () => call('get_auto_relay_sync');
export const set_auto_relay_sync = (enabled) => call('set_auto_relay_sync', { enabled });
export const get_auto_relay_sync_interval_secs = () => call('get_auto_relay_sync_interval_secs');
export const set_auto_relay_sync_interval_secs = (secs) => call('set_auto_relay_sync_interval_secs', { secs });
export const get_p2p_enabled = () => call('get_p2p_enabled');
export const set_p2p_enabled = (enabled) => call('set_p2p_enabled', { enabled });
