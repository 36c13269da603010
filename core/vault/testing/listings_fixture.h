#pragma once
// Test support for the listing, trash and import tests: a real vault (SQLCipher database,
// device keys) in a temporary folder, created with cheap key-derivation costs and driven by
// two manual clocks - `wall` for stamps, deletion times and ages, `idle` for the inactivity
// gate - so that days can pass without the vault locking itself, and the gate can be tripped
// on purpose.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/clock.h"
#include "core/common/random.h"
#include "core/common/uuid.h"
#include "core/vault/create.h"
#include "core/vault/entries.h"
#include "core/vault/testing/cheap_kdf.h"
#include "core/vault/vault.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault::testing {

// 2023-11-14T22:13:20Z: a start far from the epoch, so that "60 days ago" is a positive time.
inline constexpr std::int64_t kStartMs = 1'700'000'000'000;

// "ok" for a success, else the error's fixed text: readable in a failing expectation, and
// never reads the error of a result that succeeded.
template <class R>
std::string text_of(const R& result) {
  return result ? std::string("ok") : format_vault_error(result.error());
}
inline std::string text_of(const VaultError& error) { return format_vault_error(error); }

class TestVault {
 public:
  TestVault() {
    const std::string_view password = "correct horse battery";
    auto created = init_vault(folder_.path() / "vault",
                              {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()},
                              cheap_kdf_params(), VaultServices{&wall, &idle, &os_random(), &diagnostics_});
    if (!created) {
      ADD_FAILURE() << "init_vault: " << format_vault_error(created.error());
      return;
    }
    vault_.emplace(std::move(created->vault));
  }

  [[nodiscard]] Vault& vault() { return *vault_; }
  [[nodiscard]] store::Database& db() { return vault_->db; }

  // A new live entry with these (name, value) pairs; fails the test when it cannot be stored.
  Uuid add(std::vector<std::pair<std::string, std::string>> pairs) {
    std::vector<FieldInput> fields;
    for (const auto& [name, value] : pairs) fields.push_back({name, value});
    const Uuid id = Uuid::random_v4(os_random());
    const auto added = add_entry(*vault_, id, fields);
    EXPECT_TRUE(added.has_value()) << format_vault_error(added.error());
    return id;
  }

  void remove(const Uuid& id) {
    const auto removed = tombstone_entry(*vault_, id);
    EXPECT_TRUE(removed.has_value()) << format_vault_error(removed.error());
  }

  // Runs SQL without parameters (fixture set-up: triggers, hand-made rows).
  void exec(const std::string& sql) {
    const auto done = vault_->db.exec(sql);
    ASSERT_TRUE(done.has_value()) << format_vault_error(done.error());
  }

  // The first column of the first row of a query, as an integer (NULL reads as -1).
  std::int64_t scalar(const std::string& sql) {
    auto stmt = vault_->db.prepare(sql);
    EXPECT_TRUE(stmt.has_value());
    if (!stmt) return -1;
    auto row = stmt->step();
    if (!row || !*row || stmt->column_is_null(0)) return -1;
    return stmt->column_int64(0);
  }

  // Every row of every table, typed and in rowid order, as one text: two equal dumps mean
  // an unchanged database.
  std::string dump() {
    std::ostringstream out;
    std::vector<std::string> tables;
    {
      auto names = vault_->db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
      while (names && *names->step()) tables.push_back(names->column_text(0));
    }
    for (const auto& table : tables) {
      out << "[" << table << "]\n";
      auto rows = vault_->db.prepare("SELECT * FROM \"" + table + "\"");
      if (!rows) continue;
      while (*rows->step()) {
        for (int c = 0; c < rows->column_count(); ++c) {
          switch (rows->column_type(c)) {
            case SQLITE_NULL:
              out << "N";
              break;
            case SQLITE_INTEGER:
              out << "I" << rows->column_int64(c);
              break;
            case SQLITE_BLOB: {
              out << "B";
              for (const auto b : rows->column_blob(c)) out << static_cast<int>(b) << ".";
              break;
            }
            default:
              out << "T" << rows->column_text(c);
              break;
          }
          out << "|";
        }
        out << "\n";
      }
    }
    return out.str();
  }

  ManualClock wall{kStartMs};
  ManualClock idle{0};

 private:
  kitewharf::testing::TempDir folder_{"kw-listings-"};
  std::ostringstream diagnostics_;
  std::optional<Vault> vault_;
};

}  // namespace kitewharf::vault::testing
