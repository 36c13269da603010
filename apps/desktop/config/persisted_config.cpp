/*
 * Loads and saves the small JSON record that remembers the last vault path. Reading goes from file
 * to text to record, and a failure at any stage ends in a default record, so callers need no error
 * path. Saving reads the current record, changes the path and replaces the whole file. The
 * overloads without a file path find the usual place first and then use the others.
 */
#include "apps/desktop/config/persisted_config.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/common/atomic_file.h"
#include "core/records/json_record_reader.h"
#include "platform/folders/known_folders.h"

namespace kitewharf::app {
namespace {

namespace rj = records::json_kind;

// Describes the record for the reader: the one member, its text type and the field it fills.
constexpr auto kPersistedConfig =
    records::json_record("PersistedConfig", records::json_field<&PersistedConfig::last_vault_path, rj::Text>(
                                                "last_vault_path", records::Presence::Defaulted));

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  // Binary mode hands the bytes to the decoder unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::filesystem::path> persisted_config_path() {
  auto dir = platform::user_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "kitewharf" / "config.json";
}

PersistedConfig decode_persisted_config(std::string_view text) {
  auto config = records::read_json_record_text(text, kPersistedConfig);
  if (!config) return {};
  return std::move(*config);
}

std::string encode_persisted_config(const PersistedConfig& config) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["last_vault_path"] = config.last_vault_path;
  // Paths may hold bytes that are not UTF-8, on which `dump` would throw by default; `replace`
  // writes U+FFFD in their place.
  return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

PersistedConfig load_persisted_config(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return {};
  return decode_persisted_config(*text);
}

PersistedConfig load_persisted_config() {
  auto path = persisted_config_path();
  if (!path) return {};
  return load_persisted_config(*path);
}

void save_last_vault_path(const std::filesystem::path& config_path, std::string_view vault_path) {
  PersistedConfig config = load_persisted_config(config_path);
  config.last_vault_path = std::string(vault_path);
  // Taking an error code keeps `create_directories` from throwing.
  std::error_code ignored;
  std::filesystem::create_directories(config_path.parent_path(), ignored);
  const std::string bytes = encode_persisted_config(config);
  AtomicWriteOptions options;
  // The owner may write the file; everyone else may only read it.
  options.mode = 0644;
  (void)write_file_atomically(
      config_path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), options);
}

void save_last_vault_path(std::string_view vault_path) {
  auto path = persisted_config_path();
  // With no configuration folder known, nothing is saved.
  if (!path) return;
  save_last_vault_path(*path, vault_path);
}

}  // namespace kitewharf::app
