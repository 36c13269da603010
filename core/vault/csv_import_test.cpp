#include "core/vault/csv_import.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/import/layouts.h"
#include "core/vault/entries.h"
#include "core/vault/listings.h"
#include "core/vault/testing/listings_fixture.h"

namespace kitewharf::vault {
namespace {

using testing::TestVault;
using Fields = std::map<std::string, std::string>;

// Every live entry's fields as text.
std::multiset<Fields> entries_of(Vault& vault) {
  std::multiset<Fields> all;
  const std::vector<Uuid> ids = list_live_entry_ids(vault).value();
  for (const Uuid& id : ids) {
    const auto content = get_entry_content(vault, id).value();
    Fields fields;
    for (const auto& [name, field] : content->fields)
      fields[name] = std::string(reinterpret_cast<const char*>(field.value.data()), field.value.size());
    all.insert(fields);
  }
  return all;
}

import::ParsedCsvImport parse_generic(std::string_view text){
    auto parsed = import::parse_csv_import(import::ImportFormat::GenericCsv, text);
EXPECT_TRUE(parsed.has_value());
return std::move(*parsed);
}  // namespace

const char* const kFourRows =
    "title,password\n"
    "one,1\n"
    "two,2\n"
    "three,3\n"
    "four,4\n";

TEST(CsvImport, ExportThenImportGivesTheSameEntries) {
  TestVault source;
  source.add({{"title", "Mail"},
              {"username", "me@example.test"},
              {"password", "p,w\"x y"},
              {"url", "https://mail.example.test/login?a=1"},
              {"notes", "line one\nline two, with a comma"},
              {"totp_secret", "otpauth://totp/Mail:me?secret=JBSWY3DPEHPK3PXP&issuer=Mail"},
              {"category", "Work"},
              {"tags", "work;b c;mail"}});
  source.add({{"password", "a row without a title"}});
  source.add({{"title", "Ünïcode ✓"}, {"totp_secret", "JBSWY3DPEHPK3PXP"}, {"tags", "solo"}});
  const std::string text = export_entries_csv(source.vault(), import::ImportFormat::GenericCsv).value();

  TestVault target;
  const auto parsed = parse_generic(text);
  EXPECT_TRUE(parsed.errors.empty());
  const auto outcome = import_parsed_entries(target.vault(), parsed).value();
  EXPECT_EQ(outcome.imported, 3u);
  EXPECT_TRUE(outcome.errors.empty());
  EXPECT_EQ(entries_of(target.vault()), entries_of(source.vault()));

  // The returned ids are the stored entries, each with its signed Create operation.
  std::set<Uuid> returned;
  for (const auto& id : outcome.ids) returned.insert(id.value());
  const auto live = list_live_entry_ids(target.vault()).value();
  EXPECT_EQ(returned, std::set<Uuid>(live.begin(), live.end()));
  EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM op_log WHERE op_type = 0"), 3);
  EXPECT_EQ(export_entries_csv(target.vault(), import::ImportFormat::GenericCsv).value().size(), text.size());
}

TEST(CsvImport, ARefusedEntryIsUndoneAloneWithoutASequenceGap) {
  TestVault t;
  const std::uint64_t seq = t.vault().last_seq;
  // Each entry takes two stamps (its fields, its Create). The third entry's row is refused
  // after its Create operation was appended, so that operation must be undone with it.
  const std::uint32_t third_create = t.vault().clock.logical + 6;
  t.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON entries WHEN NEW.hlc_logical = " +
         std::to_string(third_create) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");

  const auto outcome = import_parsed_entries(t.vault(), parse_generic(kFourRows)).value();
  EXPECT_EQ(outcome.imported, 3u);
  ASSERT_EQ(outcome.ids.size(), 4u);
  EXPECT_FALSE(outcome.ids[2].has_value());
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_EQ(outcome.errors[0].rfind("row 3: database error", 0), 0u) << outcome.errors[0];

  EXPECT_EQ(entries_of(t.vault()), (std::multiset<Fields>{{{"title", "one"}, {"password", "1"}},
                                                          {{"title", "two"}, {"password", "2"}},
                                                          {{"title", "four"}, {"password", "4"}}}));
  EXPECT_EQ(t.vault().last_seq, seq + 3);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM op_log"), static_cast<std::int64_t>(seq + 3));
  EXPECT_EQ(t.scalar("SELECT MAX(seq) FROM op_log"), static_cast<std::int64_t>(seq + 3));
}

// A failure of the import as a whole leaves the database exactly as it was.
TEST(CsvImport, AFailedImportChangesNothing) {
  struct Case {
    const char* name;
    const char* setup;  // SQL run before the import (nothing for the gate case)
    bool idle;          // let the vault sit idle past its inactivity timeout
    VaultError::Kind want;
  };
  const std::vector<Case> cases = {
      {"idle vault", "", true, VaultError::Kind::AutoLocked},
      // The database abandons the whole transaction at the third entry.
      {"transaction abandoned",
       "CREATE TEMP TRIGGER full BEFORE INSERT ON entries WHEN (SELECT COUNT(*) FROM entries) >= 3 "
       "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END",
       false, VaultError::Kind::Database},
      // COMMIT fails: a deferred foreign key is left dangling by every stored entry.
      {"commit refused",
       "CREATE TEMP TABLE parent (id INTEGER PRIMARY KEY);"
       "CREATE TEMP TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TEMP TRIGGER dangle AFTER INSERT ON entries BEGIN INSERT INTO child VALUES (42); END",
       false, VaultError::Kind::Database},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestVault t;
    t.add({{"title", "already here"}});
    t.exec(c.setup);
    const std::string before = t.dump();
    const std::uint64_t seq = t.vault().last_seq;
    if (c.idle) t.idle.advance(kDefaultInactivityTimeout + std::chrono::seconds(1));

    const auto outcome = import_parsed_entries(t.vault(), parse_generic(kFourRows));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), c.want);
    EXPECT_EQ(t.dump(), before);
    EXPECT_EQ(t.vault().last_seq, seq);

    // The vault stays usable: the next change takes the next number.
    t.vault().touch();
    t.exec("DROP TRIGGER IF EXISTS full; DROP TRIGGER IF EXISTS dangle");
    t.add({{"title", "after"}});
    EXPECT_EQ(t.scalar("SELECT MAX(seq) FROM op_log"), static_cast<std::int64_t>(seq + 1));
  }
}

TEST(CsvImport, NothingToImport) {
  TestVault t;
  const std::string before = t.dump();
  const auto outcome = import_parsed_entries(t.vault(), parse_generic("title,username\n")).value();
  EXPECT_EQ(outcome.imported, 0u);
  EXPECT_TRUE(outcome.ids.empty());
  EXPECT_EQ(t.dump(), before);
}

}  // namespace kitewharf::vault
}  // namespace kitewharf::vault
