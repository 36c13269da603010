#pragma once
// The desktop configuration file: "config.json" in the folder "kitewharf" of the user's
// configuration folder (platform/folders/known_folders.h). It remembers the vault folder
// opened last, so that the lock screen can offer it again.
//
// File form, as written: pretty-printed JSON with a two-blank indent and exactly one member,
// no line end after the closing brace:
//   {
//     "last_vault_path": "/home/ann/Vault"
//   }
// Reading accepts any JSON object (other members ignored and dropped at the next write; a
// missing member gives empty text) or the array form ["path"] ([] gives empty text). A file
// that is missing, unreadable, not UTF-8, not JSON, followed by anything but white space,
// repeats the member or gives it a non-text value counts as absent: the empty record.
//
// Nothing here reports an error: reads fall back to the empty record and failed writes are
// ignored. No lock is taken; the last save wins.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kitewharf::app {

struct PersistedConfig {
  std::string last_vault_path;
};

// The configuration file's path; nullopt when the configuration folder is unknown.
[[nodiscard]] std::optional<std::filesystem::path> persisted_config_path();

// The record a file's text reads as (the empty record when it does not read).
[[nodiscard]] PersistedConfig decode_persisted_config(std::string_view text);
// The file's bytes for `config`.
[[nodiscard]] std::string encode_persisted_config(const PersistedConfig& config);

// Reads the file at `path` (or at persisted_config_path()); never fails.
[[nodiscard]] PersistedConfig load_persisted_config(const std::filesystem::path& path);
[[nodiscard]] PersistedConfig load_persisted_config();

// Records `vault_path` as the last vault path: creates the folder and replaces the file
// (through a temporary file and a rename). Every failure is ignored.
void save_last_vault_path(const std::filesystem::path& config_path, std::string_view vault_path);
void save_last_vault_path(std::string_view vault_path);

}  // namespace kitewharf::app
