#include "apps/desktop/commands/command_records.h"

#include "core/crypto/secret.h"

namespace kitewharf::app {
namespace {

void wipe_text(std::string& text) {
  if (!text.empty()) crypto::secure_zero(text.data(), text.size());
  text.clear();
}

void wipe_text(std::optional<std::string>& text) {
  if (text) wipe_text(*text);
}

}  // namespace

void wipe(NewEntry& e) {
  for (std::string* text :
       {&e.title, &e.username, &e.password, &e.url, &e.notes, &e.totp_secret, &e.category, &e.tags}) {
    wipe_text(*text);
  }
}

void wipe(UpdateEntry& e) {
  for (std::optional<std::string>* text :
       {&e.title, &e.username, &e.password, &e.url, &e.notes, &e.totp_secret, &e.category, &e.tags}) {
    wipe_text(*text);
  }
}

Json record_json(const RecoveryKeyInfo& r) {
  Json j = Json::object();
  j["mnemonic"] = r.mnemonic;
  j["hex"] = r.hex;
  return j;
}

Json record_json(const RestoreResult& r) {
  Json j = Json::object();
  j["entries_recovered"] = r.entries_recovered;
  j["devices_restored"] = r.devices_restored;
  j["mode"] = r.mode;
  j["forced_rekey"] = r.forced_rekey;
  if (r.new_recovery_key) j["new_recovery_key"] = record_json(*r.new_recovery_key);
  return j;
}

Json record_json(const BackupResult& r) {
  Json j = Json::object();
  j["bytes_written"] = r.bytes_written;
  j["last_backup_ms"] = r.last_backup_ms;
  return j;
}

Json record_json(const BackupReminderStatus& r) {
  Json j = Json::object();
  j["needs_backup"] = r.needs_backup;
  if (r.last_backup_ms) j["last_backup_ms"] = *r.last_backup_ms;
  if (r.days_since_backup) j["days_since_backup"] = *r.days_since_backup;
  return j;
}

Json record_json(const BiometricStatus& r) {
  Json j = Json::object();
  j["configured"] = r.configured;
  return j;
}

Json record_json(const PairingSessionInfo& r) {
  Json j = Json::object();
  j["relay_url"] = r.relay_url;
  j["session_id"] = r.session_id;
  j["session_code"] = r.session_code;
  j["pin"] = r.pin;
  j["expires_at_ms"] = r.expires_at_ms;
  return j;
}

Json record_json(const PairingSessionStatus& r) {
  Json j = Json::object();
  j["status"] = r.status;
  j["session_id"] = r.session_id;
  if (r.client_device_id) j["client_device_id"] = *r.client_device_id;
  if (r.sas_words) j["sas_words"] = *r.sas_words;
  return j;
}

Json record_json(const PairingJoinInfo& r) {
  Json j = Json::object();
  j["join_id"] = r.join_id;
  j["relay_url"] = r.relay_url;
  j["session_id"] = r.session_id;
  j["sas_words"] = r.sas_words;
  j["expires_at_ms"] = r.expires_at_ms;
  return j;
}

Json record_json(const JoinVaultResult& r) {
  Json j = Json::object();
  j["vault_id"] = r.vault_id;
  j["device_id"] = r.device_id;
  j["entries_synced"] = r.entries_synced;
  return j;
}

Json record_json(const EntryView& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["title"] = r.title;
  j["username"] = r.username;
  j["password"] = r.password;
  j["url"] = r.url;
  j["notes"] = r.notes;
  j["totp_secret"] = r.totp_secret;
  j["category"] = r.category;
  j["tags"] = r.tags;
  j["favorite"] = r.favorite;
  return j;
}

Json record_json(const ImportResult& r) {
  Json j = Json::object();
  j["imported"] = r.imported;
  j["skipped"] = r.skipped;
  j["errors"] = r.errors;
  return j;
}

Json record_json(const TotpCode& r) {
  Json j = Json::object();
  j["code"] = r.code;
  j["remaining_seconds"] = r.remaining_seconds;
  j["period"] = r.period;
  return j;
}

Json record_json(const P2pStatus& r) {
  Json j = Json::object();
  j["running"] = r.running;
  j["local_peer_id"] = r.local_peer_id;
  j["listen_addrs"] = r.listen_addrs;
  j["connected_peers"] = r.connected_peers;
  j["nat_status"] = r.nat_status;
  j["sync_count"] = r.sync_count;
  return j;
}

}  // namespace kitewharf::app
