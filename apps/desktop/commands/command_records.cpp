#include "apps/desktop/commands/command_records.h"

#include <optional>

#include "core/crypto/secret.h"

namespace kitewharf::app {

void wipe_text(std::string& text) {
  if (!text.empty()) crypto::secure_zero(text.data(), text.size());
  text.clear();
}

void wipe_text(std::optional<std::string>& text) {
  if (text) wipe_text(*text);
}

namespace {

// One member of a result object: a nested record as its own object, an optional one only
// when it holds a value, anything else as the JSON library writes it.
template <class T>
void put_member(Json& json, const char* key, const T& value) {
  if constexpr (requires { record_json(value); }) {
    json[key] = record_json(value);
  } else {
    json[key] = value;
  }
}

template <class T>
void put_member(Json& json, const char* key, const std::optional<T>& value) {
  if (value) put_member(json, key, *value);
}

}  // namespace

// Every text member the record's table names (a field added to the table is wiped with it).
void wipe(NewEntry& e) { records::wipe_texts(kNewEntryRecord, e); }

void wipe(UpdateEntry& e) { records::wipe_texts(kUpdateEntryRecord, e); }

// Each result record is declared once: its members in the order they are written, each under
// its own name (the JSON library's variadic macro pastes one `put_member` per member).
#define KW_RESULT_MEMBER(member) put_member(json, #member, record.member);
#define KW_RESULT_RECORD(Type, ...)                                          \
  Json record_json(const Type& record) {                                     \
    Json json = Json::object();                                              \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(KW_RESULT_MEMBER, __VA_ARGS__)) \
    return json;                                                             \
  }

KW_RESULT_RECORD(RecoveryKeyInfo, mnemonic, hex)
KW_RESULT_RECORD(RestoreResult, entries_recovered, devices_restored, mode, forced_rekey, new_recovery_key)
KW_RESULT_RECORD(BackupResult, bytes_written, last_backup_ms)
KW_RESULT_RECORD(BackupReminderStatus, needs_backup, last_backup_ms, days_since_backup)
KW_RESULT_RECORD(BiometricStatus, configured)
KW_RESULT_RECORD(PairingSessionInfo, relay_url, session_id, session_code, pin, expires_at_ms)
KW_RESULT_RECORD(PairingSessionStatus, status, session_id, client_device_id, sas_words)
KW_RESULT_RECORD(PairingJoinInfo, join_id, relay_url, session_id, sas_words, expires_at_ms)
KW_RESULT_RECORD(JoinVaultResult, vault_id, device_id, entries_synced)
KW_RESULT_RECORD(EntryView, id, title, username, password, url, notes, totp_secret, category, tags, favorite)
KW_RESULT_RECORD(ImportResult, imported, skipped, errors)
KW_RESULT_RECORD(TotpCode, code, remaining_seconds, period)

#undef KW_RESULT_RECORD
#undef KW_RESULT_MEMBER

}  // namespace kitewharf::app
