#pragma once
// Test support only (never linked into vault-core): a real vault folder filled with every kind
// of sealed value a rotation moves, and a catalogue of those values with their plaintexts, so
// that a test can tell under which key each value is now and whether it still says the same.
//
// Contents: `entries` entries (each one Create operation with a sealed delta), two conflict
// rows with sealed old values plus one NULL and one empty value, two named agents (agent-name
// associated data), one policy, and this device's sealed name.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/agent/identity.h"
#include "core/common/random.h"
#include "core/common/uuid.h"
#include "core/crypto/seal.h"
#include "core/crypto/secret.h"
#include "core/store/db.h"
#include "core/vault/create.h"
#include "core/vault/entries.h"
#include "core/vault/testing/cheap_kdf.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault/vault.h"

namespace kitewharf::vault::testing {

using Bytes = std::vector<std::uint8_t>;

struct SealedValue {
  std::string where;  // "table:id"
  Bytes sealed;
  Bytes associated_data;
};

// Every sealed value of the database that a rotation moves (NULL and empty ones are not
// values). Operation payloads are not among them: they keep the bytes their authors signed.
inline std::vector<SealedValue> sealed_values(store::Database& db) {
  std::vector<SealedValue> values;
  auto collect = [&](const char* table, const char* sql, bool agent_ad) {
    auto stmt = db.prepare(sql);
    if (!stmt) std::abort();
    while (*stmt->step()) {
      SealedValue value{std::string(table) + ":" + stmt->column_text(0), stmt->column_blob(1), {}};
      if (value.sealed.empty()) continue;
      if (agent_ad) {
        const auto ad = agent::agent_name_associated_data(Uuid::parse(stmt->column_text(0)).value_or(Uuid{}));
        value.associated_data.assign(ad.begin(), ad.end());
      }
      values.push_back(std::move(value));
    }
  };
  collect("entries", "SELECT id, encrypted_blob FROM entries", false);
  collect("conflict_history", "SELECT id, old_value FROM conflict_history WHERE old_value IS NOT NULL",
          false);
  collect("policies", "SELECT policy_id, config_enc FROM policies", false);
  collect("agents", "SELECT agent_id, name_enc FROM agents WHERE name_enc IS NOT NULL", true);
  collect("devices", "SELECT device_id, name_enc FROM devices WHERE name_enc IS NOT NULL", false);
  return values;
}

// Where each value is, mapped to its plaintext under `key`; a value that does not open under
// `key` maps to the text "<sealed under another key>".
inline std::map<std::string, std::string> plaintexts(store::Database& db,
                                                     std::span<const std::uint8_t, 32> key) {
  std::map<std::string, std::string> out;
  for (const SealedValue& value : sealed_values(db)) {
    auto opened = crypto::open_sealed(key, value.sealed, value.associated_data);
    out[value.where] = opened ? std::string(reinterpret_cast<const char*>(opened->data()), opened->size())
                              : std::string("<sealed under another key>");
  }
  return out;
}

struct FilledVault {
  vault::Vault vault;
  std::array<std::uint8_t, 32> recovery_key{};
};

inline void run_sql(store::Database& db, const std::string& sql) {
  auto done = db.exec(sql);
  ASSERT_TRUE(done.has_value()) << format_vault_error(done.error());
}

inline void insert_sealed(store::Database& db, const std::string& sql, const std::vector<Bytes>& blobs) {
  auto stmt = db.prepare(sql);
  ASSERT_TRUE(stmt.has_value());
  for (std::size_t i = 0; i < blobs.size(); ++i)
    ASSERT_TRUE(stmt->bind_blob(static_cast<int>(i + 1), blobs[i]));
  auto done = stmt->run();
  ASSERT_TRUE(done.has_value()) << format_vault_error(done.error());
}

inline Bytes seal(std::span<const std::uint8_t, 32> key, std::string_view text,
                  std::span<const std::uint8_t> ad = {}) {
  auto sealed =
      crypto::seal_xchacha(key, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, ad);
  if (!sealed) std::abort();
  return *sealed;
}

inline FilledVault make_filled_vault(const std::filesystem::path& folder, int entries,
                                     const vault::VaultServices& services = {}) {
  auto created = vault::init_vault(folder, vault::testing::fixture_password(),
                                   vault::testing::cheap_kdf_params(), services);
  if (!created) {
    ADD_FAILURE() << "init_vault: " << format_vault_error(created.error());
    std::abort();
  }
  FilledVault filled{std::move(created->vault), {}};
  std::copy_n(created->recovery_key.data(), 32, filled.recovery_key.begin());
  vault::Vault& v = filled.vault;
  for (int i = 0; i < entries; ++i) {
    const std::string title = "entry " + std::to_string(i);
    const std::string password = "secret-" + std::to_string(i * 7919);
    const vault::FieldInput fields[] = {{"title", title}, {"password", password}};
    if (!vault::add_entry(v, Uuid::random_v4(os_random()), fields)) std::abort();
  }
  const auto key = vault::testing::clear_vault_key(v);
  insert_sealed(v.db,
                "INSERT INTO conflict_history (id, entry_id, field_key, old_value) VALUES "
                "('c1', 'e', 'title', ?1), ('c2', 'e', 'notes', ?2), ('c3', 'e', 'url', NULL), ('c4', 'e', "
                "'tags', x'')",
                {seal(key, "old title"), seal(key, "old notes")});
  insert_sealed(
      v.db,
      "INSERT INTO policies (policy_id, name, config_enc, created_at, updated_at) VALUES ('p1', 'default', "
      "?1, 0, 0)",
      {seal(key, "{\"allow\":[]}")});
  for (const char* agent_text :
       {"1a000000-0000-4000-8000-000000000001", "1a000000-0000-4000-8000-000000000002"}) {
    const Uuid agent_id = *Uuid::parse(agent_text);
    auto name = agent::seal_agent_name(key, agent_id, std::string("agent ") + agent_text);
    if (!name) std::abort();
    insert_sealed(
        v.db,
        std::string("INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at) "
                    "VALUES ('") +
            agent_text + "', ?1, 'mcp', 'p1', 'owner', 0)",
        {*name});
  }
  insert_sealed(v.db, "UPDATE devices SET name_enc = ?1", {seal(key, "laptop")});
  return filled;
}

}  // namespace kitewharf::vault::testing
