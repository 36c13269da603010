#pragma once
// The structured argument records of the commands and the result records they answer.
//
// Argument records (read by CommandArgs::record with the tables below; the JSON record
// reader gives the texts "missing field `title`", "invalid type: null, expected a string",
// "duplicate field `{}`", "invalid length 0, expected struct NewEntry with 8 elements", ...):
//   NewEntry      `title` required; `username`, `password`, `url`, `notes`, `totp_secret`,
//                 `category`, `tags` default to empty text; null is refused for every field
//   UpdateEntry   the same eight, each optional text (absent or null: not given)
//   PwgenOptions  `length` (u64) required; `charset` "full", `exclude_ambiguous` false,
//                 `separator` "-" when absent; null refused
// Each also reads as a JSON array of its values in field order (1..8, 0..8, 1..4 values);
// unknown members are ignored.
//
// Result records: compact JSON objects, members in the order listed, never a null member (an
// optional member without a value is left out). Texts keep non-ASCII characters as UTF-8.
//
// Secrets: NewEntry, UpdateEntry and EntryView carry passwords and one-time secrets in plain
// strings; callers wipe them (`wipe`) when done.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/commands/command.h"
#include "core/records/json_record_reader.h"

namespace kitewharf::app {

struct NewEntry {
  std::string title, username, password, url, notes, totp_secret, category, tags;
};

struct UpdateEntry {
  std::optional<std::string> title, username, password, url, notes, totp_secret, category, tags;
};

struct PwgenOptions {
  std::uint64_t length = 0;
  std::string charset = "full";
  bool exclude_ambiguous = false;
  std::string separator = "-";
};

namespace record_detail {
using records::json_field;
using records::json_optional;
using records::Presence;
namespace kind = records::json_kind;
}  // namespace record_detail

inline constexpr auto kNewEntryRecord = records::json_record(
    "NewEntry", record_detail::json_field<&NewEntry::title, record_detail::kind::Text>("title"),
    record_detail::json_field<&NewEntry::username, record_detail::kind::Text>("username",
                                                                              records::Presence::Defaulted),
    record_detail::json_field<&NewEntry::password, record_detail::kind::Text>("password",
                                                                              records::Presence::Defaulted),
    record_detail::json_field<&NewEntry::url, record_detail::kind::Text>("url", records::Presence::Defaulted),
    record_detail::json_field<&NewEntry::notes, record_detail::kind::Text>("notes",
                                                                           records::Presence::Defaulted),
    record_detail::json_field<&NewEntry::totp_secret, record_detail::kind::Text>(
        "totp_secret", records::Presence::Defaulted),
    record_detail::json_field<&NewEntry::category, record_detail::kind::Text>("category",
                                                                              records::Presence::Defaulted),
    record_detail::json_field<&NewEntry::tags, record_detail::kind::Text>("tags",
                                                                          records::Presence::Defaulted));

inline constexpr auto kUpdateEntryRecord = records::json_record(
    "UpdateEntry", record_detail::json_optional<&UpdateEntry::title, record_detail::kind::Text>("title"),
    record_detail::json_optional<&UpdateEntry::username, record_detail::kind::Text>("username"),
    record_detail::json_optional<&UpdateEntry::password, record_detail::kind::Text>("password"),
    record_detail::json_optional<&UpdateEntry::url, record_detail::kind::Text>("url"),
    record_detail::json_optional<&UpdateEntry::notes, record_detail::kind::Text>("notes"),
    record_detail::json_optional<&UpdateEntry::totp_secret, record_detail::kind::Text>("totp_secret"),
    record_detail::json_optional<&UpdateEntry::category, record_detail::kind::Text>("category"),
    record_detail::json_optional<&UpdateEntry::tags, record_detail::kind::Text>("tags"));

inline constexpr auto kPwgenOptionsRecord = records::json_record(
    "PwgenOptions", record_detail::json_field<&PwgenOptions::length, record_detail::kind::U64>("length"),
    record_detail::json_field<&PwgenOptions::charset, record_detail::kind::Text>(
        "charset", records::Presence::Defaulted),
    record_detail::json_field<&PwgenOptions::exclude_ambiguous, record_detail::kind::Bool>(
        "exclude_ambiguous", records::Presence::Defaulted),
    record_detail::json_field<&PwgenOptions::separator, record_detail::kind::Text>(
        "separator", records::Presence::Defaulted));

// Zero-fills `text` and empties it (an optional one only when it holds a text).
void wipe_text(std::string& text);
void wipe_text(std::optional<std::string>& text);
// Zero-fills and empties every text of the record, as its table lists them.
void wipe(NewEntry& entry);
void wipe(UpdateEntry& entry);

// ---- Result records -------------------------------------------------------------------

struct RecoveryKeyInfo {
  std::string mnemonic;
  std::string hex;
};

struct RestoreResult {
  std::uint64_t entries_recovered = 0;
  std::uint64_t devices_restored = 0;
  std::string mode;
  bool forced_rekey = false;
  std::optional<RecoveryKeyInfo> new_recovery_key;
};

struct BackupResult {
  std::uint64_t bytes_written = 0;
  std::uint64_t last_backup_ms = 0;
};

struct BackupReminderStatus {
  bool needs_backup = false;
  std::optional<std::uint64_t> last_backup_ms;
  std::optional<std::uint64_t> days_since_backup;
};

struct BiometricStatus {
  bool configured = false;
};

struct PairingSessionInfo {
  std::string relay_url;
  std::string session_id;
  std::string session_code;
  std::string pin;
  std::uint64_t expires_at_ms = 0;
};

struct PairingSessionStatus {
  std::string status;
  std::string session_id;
  std::optional<std::string> client_device_id;
  std::optional<std::vector<std::string>> sas_words;
};

struct PairingJoinInfo {
  std::string join_id;
  std::string relay_url;
  std::string session_id;
  std::vector<std::string> sas_words;
  std::uint64_t expires_at_ms = 0;
};

struct JoinVaultResult {
  std::string vault_id;
  std::string device_id;
  std::uint64_t entries_synced = 0;
};

struct EntryView {
  std::string id, title, username, password, url, notes, totp_secret, category, tags;
  bool favorite = false;
};

struct ImportResult {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> errors;
};

struct TotpCode {
  std::string code;
  std::uint64_t remaining_seconds = 0;
  std::uint64_t period = 0;
};

// The JSON object of each record.
[[nodiscard]] Json record_json(const RecoveryKeyInfo& record);
[[nodiscard]] Json record_json(const RestoreResult& record);
[[nodiscard]] Json record_json(const BackupResult& record);
[[nodiscard]] Json record_json(const BackupReminderStatus& record);
[[nodiscard]] Json record_json(const BiometricStatus& record);
[[nodiscard]] Json record_json(const PairingSessionInfo& record);
[[nodiscard]] Json record_json(const PairingSessionStatus& record);
[[nodiscard]] Json record_json(const PairingJoinInfo& record);
[[nodiscard]] Json record_json(const JoinVaultResult& record);
[[nodiscard]] Json record_json(const EntryView& record);
[[nodiscard]] Json record_json(const ImportResult& record);
[[nodiscard]] Json record_json(const TotpCode& record);

// The reply body of each record: its compact JSON text.
[[nodiscard]] inline std::string serialize_recovery_key_info(RecoveryKeyInfo r) {
  return to_json_text(record_json(r));
}
[[nodiscard]] inline std::string serialize_restore_result(RestoreResult r) {
  return to_json_text(record_json(r));
}
[[nodiscard]] inline std::string serialize_backup_result(BackupResult r) {
  return to_json_text(record_json(r));
}
[[nodiscard]] inline std::string serialize_backup_reminder_status(BackupReminderStatus r) {
  return to_json_text(record_json(r));
}
[[nodiscard]] inline std::string serialize_biometric_status(BiometricStatus r) {
  return to_json_text(record_json(r));
}
[[nodiscard]] inline std::string serialize_pairing_session_info(PairingSessionInfo r) {
  return to_json_text(record_json(r));
}
[[nodiscard]] inline std::string serialize_pairing_session_status(PairingSessionStatus r) {
  return to_json_text(record_json(r));
}
[[nodiscard]] inline std::string serialize_pairing_join_info(PairingJoinInfo r) {
  return to_json_text(record_json(r));
}
[[nodiscard]] inline std::string serialize_join_vault_result(JoinVaultResult r) {
  return to_json_text(record_json(r));
}
[[nodiscard]] inline std::string serialize_entry_view(EntryView r) { return to_json_text(record_json(r)); }
[[nodiscard]] inline std::string serialize_import_result(ImportResult r) {
  return to_json_text(record_json(r));
}
[[nodiscard]] inline std::string serialize_totp_code(TotpCode r) { return to_json_text(record_json(r)); }

}  // namespace kitewharf::app
