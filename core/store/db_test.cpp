/*
 * Exercises the vault database end to end on real SQLCipher files in temporary folders and on
 * in-memory databases: opening, keying, rekeying, migrating, binding and rolling back. The helpers
 * read the live schema back out of SQLite and compare it with a hand-written copy, so a migration
 * step and the expectation must be changed together. Files at older versions are built from the
 * ladder's own steps, then migrated and checked by the same comparison. Tests that look at a
 * file's bytes or open it again first let the earlier connection go, since what counts is what
 * reached the disk.
 */
#include "core/store/db.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/store/schema.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace kitewharf::store {
namespace {

namespace fs = std::filesystem;
using kitewharf::testing::CommandRun;
using kitewharf::testing::run_command;
using kitewharf::testing::TempDir;
using Key = std::array<std::uint8_t, 32>;

// Derives a repeatable 32-byte key from a small seed by stepping 7 per byte: seed 1 gives 1, 8, 15
// and so on up to 218. Different seeds differ in every byte, so two seeds stand for two unrelated
// keys in a test.
Key key_of(std::uint8_t seed) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return key;
}

// Two lower-case digits per byte, high half first: 0xaf gives index 10 and then 15, so "af". A
// 32-byte key becomes the 64 digits that SQLCipher's raw key form needs.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// Reads the whole file unformatted, so that two calls can be compared byte for byte. A file that
// cannot be opened reads as empty.
std::vector<char> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names of user tables (internal sqlite_% tables left out), sorted.
std::set<std::string> table_names(Database& db) {
  std::set<std::string> names;
  // The filter matters here because the AUTOINCREMENT tables make SQLite add its own
  // sqlite_sequence table, which is no part of the expected schema.
  auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(stmt.has_value());
  while (*stmt->step()) names.insert(stmt->column_text(0));
  return names;
}

// Only indexes with the schema's own prefix count. SQLite also makes automatic ones, named
// sqlite_autoindex_..., for PRIMARY KEY and UNIQUE constraints, and those would otherwise show up
// in the result.
std::set<std::string> index_names(Database& db) {
  std::set<std::string> names;
  auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");
  EXPECT_TRUE(stmt.has_value());
  while (*stmt->step()) names.insert(stmt->column_text(0));
  return names;
}

// One line per column: "name TYPE [NOT NULL] [DEFAULT x] [PKn]", in column order.
std::vector<std::string> columns_of(Database& db, const std::string& table) {
  std::vector<std::string> out;
  auto stmt = db.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->bind_text(1, table).has_value());
  while (*stmt->step()) {
    std::string line = stmt->column_text(0) + " " + stmt->column_text(1);
    // SQLite reports NOT NULL only where it is declared, so a plain "id TEXT PRIMARY KEY" gives
    // "id TEXT PK1", while op_log's device_id, which declares both, gives "device_id TEXT NOT NULL
    // PK1".
    if (stmt->column_int64(2) != 0) line += " NOT NULL";
    // The default comes back as SQL source text, so a text default keeps its quotes: the agents
    // status column ends in DEFAULT 'active'.
    if (!stmt->column_is_null(3)) line += " DEFAULT " + stmt->column_text(3);
    // The pk value is the column's place in the primary key counted from 1, and 0 outside it. For
    // op_log this gives PK1 on device_id and PK2 on seq, so a swapped key order is noticed.
    if (stmt->column_int64(4) != 0) line += " PK" + std::to_string(stmt->column_int64(4));
    out.push_back(line);
  }
  return out;
}

// The complete version-11 schema, written out independently of the migration statements.
const std::map<std::string, std::vector<std::string>>& expected_schema() {
  // Column order is part of the expectation. Columns added by ALTER TABLE stand last in the order
  // of their steps: entries ends with favorite and last_accessed from step 2, then
  // password_changed_at from step 3. A new step that changes a table needs its result entered
  // here.
  static const std::map<std::string, std::vector<std::string>> schema = {
      {"vault_meta", {"key TEXT PK1", "value BLOB"}},
      {"entries",
       {"id TEXT PK1", "encrypted_blob BLOB NOT NULL", "hlc_wall INTEGER NOT NULL",
        "hlc_logical INTEGER NOT NULL", "hlc_device TEXT NOT NULL", "deleted INTEGER DEFAULT 0",
        "deleted_at INTEGER", "created_at INTEGER NOT NULL", "favorite INTEGER DEFAULT 0",
        "last_accessed INTEGER", "password_changed_at INTEGER"}},
      {"op_log",
       {"device_id TEXT NOT NULL PK1", "seq INTEGER NOT NULL PK2", "tracking_id TEXT NOT NULL",
        "hlc_wall INTEGER NOT NULL", "hlc_logical INTEGER NOT NULL", "op_type INTEGER NOT NULL",
        "entry_id TEXT", "field_key TEXT", "encrypted_delta BLOB", "signature BLOB NOT NULL"}},
      {"devices",
       {"device_id TEXT PK1", "name_enc BLOB", "exchange_key BLOB NOT NULL", "signing_key BLOB NOT NULL",
        "last_seen INTEGER", "revoked INTEGER DEFAULT 0"}},
      {"conflict_history",
       {"id TEXT PK1", "entry_id TEXT NOT NULL", "field_key TEXT NOT NULL", "old_value BLOB",
        "resolved_at INTEGER", "source_op TEXT"}},
      {"agents",
       {"agent_id TEXT PK1", "name_enc BLOB", "agent_type TEXT NOT NULL", "policy_id TEXT NOT NULL",
        "created_by TEXT NOT NULL", "created_at INTEGER NOT NULL", "status TEXT NOT NULL DEFAULT 'active'"}},
      {"policies",
       {"policy_id TEXT PK1", "name TEXT NOT NULL", "config_enc BLOB NOT NULL", "created_at INTEGER NOT NULL",
        "updated_at INTEGER NOT NULL"}},
      {"checkpoints",
       {"id INTEGER PK1", "device_id TEXT NOT NULL", "version_vector BLOB NOT NULL",
        "state_hash BLOB NOT NULL", "timestamp INTEGER NOT NULL", "prev_hash BLOB NOT NULL",
        "signature BLOB NOT NULL", "audit_anchor_hash BLOB", "audit_anchor_timestamp INTEGER",
        "state_hash_version INTEGER NOT NULL DEFAULT 1"}},
      {"snapshots",
       {"id INTEGER PK1", "device_id TEXT NOT NULL", "version_vector BLOB NOT NULL",
        "state_hash BLOB NOT NULL", "data BLOB NOT NULL", "signature BLOB NOT NULL",
        "created_at INTEGER NOT NULL"}},
      {"agent_sessions",
       {"session_id TEXT PK1", "agent_id TEXT NOT NULL", "token_hash BLOB NOT NULL",
        "created_at INTEGER NOT NULL", "expires_at INTEGER NOT NULL", "last_active INTEGER",
        "access_count INTEGER DEFAULT 0", "process_info TEXT"}},
      {"agent_audit_log",
       {"id TEXT PK1", "timestamp INTEGER NOT NULL", "agent_id TEXT NOT NULL", "session_id TEXT NOT NULL",
        "action TEXT NOT NULL", "entry_id TEXT", "fields_accessed TEXT", "purpose TEXT",
        "approval_method TEXT", "approved_by TEXT", "result TEXT", "process_info TEXT", "ip_source TEXT",
        "prev_hash BLOB"}},
      {"checkpoint_anchors",
       {"id INTEGER PK1", "device_id TEXT NOT NULL", "checkpoint_hash BLOB NOT NULL",
        "timestamp INTEGER NOT NULL", "anchor_type TEXT NOT NULL DEFAULT 'local'", "anchor_uri TEXT",
        "created_at INTEGER NOT NULL"}},
      {"agent_audit_anchors",
       {"id INTEGER PK1", "device_id TEXT NOT NULL", "latest_rowid INTEGER NOT NULL",
        "latest_hash BLOB NOT NULL", "latest_timestamp INTEGER NOT NULL", "window_start INTEGER NOT NULL",
        "window_end INTEGER NOT NULL", "entries_in_window INTEGER NOT NULL", "total_entries INTEGER NOT NULL",
        "signature BLOB NOT NULL", "reason TEXT NOT NULL DEFAULT 'periodic'", "created_at INTEGER NOT NULL"}},
      {"pending_delete_reviews",
       {"review_id TEXT PK1", "entry_id TEXT NOT NULL", "source_device_id TEXT NOT NULL",
        "source_seq INTEGER NOT NULL", "source_tracking_id TEXT NOT NULL", "requested_at INTEGER NOT NULL",
        "status TEXT NOT NULL DEFAULT 'pending'", "decided_at INTEGER", "decided_by_device TEXT",
        "decision_tracking_id TEXT"}},
      {"isolated_ops",
       {"tracking_id TEXT PK1", "device_id TEXT NOT NULL", "seq INTEGER NOT NULL", "reason TEXT NOT NULL",
        "isolated_at INTEGER NOT NULL", "op_blob BLOB NOT NULL"}},
      {"transport_watermarks",
       {"device_id TEXT NOT NULL PK1", "channel TEXT NOT NULL PK2", "max_seq INTEGER NOT NULL DEFAULT 0"}},
  };
  return schema;
}

// Nine of these come from step 1 and the other ten from steps 2, 3, 4, 7, 8, 10 and 11. The
// comparison is for equal sets, so an index that is added or dropped by a new step must be changed
// here too.
const std::set<std::string> kExpectedIndexes = {
    "idx_op_log_hlc",
    "idx_op_log_device",
    "idx_entries_updated",
    "idx_entries_deleted",
    "idx_audit_agent",
    "idx_audit_entry",
    "idx_sessions_agent",
    "idx_agents_status",
    "idx_checkpoints_device",
    "idx_entries_favorite",
    "idx_entries_accessed",
    "idx_checkpoint_anchors_device",
    "idx_isolated_ops_reason",
    "idx_agent_audit_anchor_device",
    "idx_pending_delete_reviews_status",
    "idx_pending_delete_reviews_source",
    "idx_isolated_ops_device_seq",
    "idx_isolated_ops_time",
    "idx_transport_watermarks_channel",
};

// Checks tables, columns, index names and version against the written-out schema. Table names are
// compared as whole sets, so a table left over from an old step fails just as a missing one does.
void expect_full_schema(Database& db) {
  std::set<std::string> want_tables;
  for (const auto& [name, columns] : expected_schema()) want_tables.insert(name);
  EXPECT_EQ(table_names(db), want_tables);
  // Guards the expectation itself: a std::map silently drops a second row with the same name, and
  // the count would then fall below sixteen.
  EXPECT_EQ(want_tables.size(), 16u);
  for (const auto& [name, columns] : expected_schema()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(columns_of(db, name), columns);
  }
  EXPECT_EQ(index_names(db), kExpectedIndexes);
  EXPECT_EQ(*db.user_version(), 11);
}

// A keyed database file at `version`, built by running the ladder's own steps 1..version.
void make_fixture(const fs::path& path, const Key& key, int version) {
  // This open applies the key but runs no migration, which is what lets the file stay at an old
  // version.
  auto db = open_keyed_db(path.string(), key);
  ASSERT_TRUE(db.has_value());
  // Version 0 runs no step and leaves a keyed database without tables. The second bound keeps the
  // loop on the eleven steps that exist.
  for (int step = 1; step <= version && step <= 11; ++step) {
    ASSERT_TRUE(db->exec(std::string(schema_step_sql(step))).has_value()) << "step " << step;
  }
  // The steps' SQL does not touch the version, so it is recorded by hand. Without this the file
  // would still read as version 0, and a migration would run from step 1 over tables that are
  // already there.
  ASSERT_TRUE(db->exec("PRAGMA user_version = " + std::to_string(version)).has_value());
}

// A vault that starts empty climbs the whole ladder while being opened, and the file and in-memory
// opens must arrive at the same schema.
TEST(VaultDbTest, NewFileGetsTheWholeSchemaAtVersion11) {
  TempDir dir("kw-store-");
  const Key key = key_of(1);
  auto db = open_vault_db(dir.path() / "vault.db", key);
  ASSERT_TRUE(db.has_value()) << format_vault_error(db.error());
  expect_full_schema(*db);

  auto memory = open_memory_db(key);
  ASSERT_TRUE(memory.has_value());
  expect_full_schema(*memory);
}

// SQLCipher's own copies of the key are zero-filled when it frees them: a keyed open turns the
// library's memory security on (process-wide; it is off in a fresh process, which is how
// ctest runs each test).
TEST(VaultDbTest, KeyedOpenTurnsLibraryMemorySecurityOn) {
  auto keyed = open_memory_db(key_of(1));
  ASSERT_TRUE(keyed.has_value());
  auto stmt = keyed->prepare("PRAGMA cipher_memory_security");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_text(0), "1");
}

// Two targets are tried with key 2: a real vault made with key 1, and a file that is no database
// under any key. Encrypted pages look like random bytes without their key, so both cases are
// expected to give the same error.
TEST(VaultDbTest, WrongKeyOrNotADatabaseIsWrongPasswordAndLeavesTheFileUnchanged) {
  TempDir dir("kw-store-");
  const fs::path path = dir.path() / "vault.db";
  {
    // The block ends the connection before the bytes are read below, so that the comparison sees a
    // finished file.
    auto db = open_vault_db(path, key_of(1));
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("INSERT INTO vault_meta (key, value) VALUES ('k', x'01')").has_value());
  }
  const fs::path junk = dir.path() / "junk.db";
  { std::ofstream(junk, std::ios::binary) << std::string(8192, 'j'); }

  for (const fs::path& target : {path, junk}) {
    SCOPED_TRACE(target.filename().string());
    // Taken before the failing open, so that any write during the attempt, such as a fresh header
    // or schema, would show up as a difference.
    const auto before = file_bytes(target);
    auto db = open_vault_db(target, key_of(2));
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind(), VaultError::Kind::WrongPasswordOrTampered);
    EXPECT_EQ(format_vault_error(db.error()), "incorrect master password or header tampered");
    EXPECT_EQ(file_bytes(target), before);
  }
  // The failed attempt must not have cost the owner access: the right key still opens the vault.
  EXPECT_TRUE(open_vault_db(path, key_of(1)).has_value());
}

// SQLite creates a missing file but not a missing folder, so the open itself fails before any key
// can be judged. The error must therefore be Database and not the wrong password kind.
TEST(VaultDbTest, UnopenablePathIsADatabaseError) {
  TempDir dir("kw-store-");
  auto db = open_vault_db(dir.path() / "missing-folder" / "vault.db", key_of(1));
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), VaultError::Kind::Database);
}

// After the rekey the old key must be refused and the new one must find the row written before it.
// Both checks use new connections, since the one that did the rekey is already past its key check.
TEST(VaultDbTest, RekeyMovesTheFileToTheNewKey) {
  TempDir dir("kw-store-");
  const fs::path path = dir.path() / "vault.db";
  {
    auto db = open_vault_db(path, key_of(1));
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("INSERT INTO vault_meta (key, value) VALUES ('k', x'0102')").has_value());
    ASSERT_TRUE(rekey_vault_db(*db, key_of(1), key_of(9)).has_value());
  }
  auto old_key = open_vault_db(path, key_of(1));
  ASSERT_FALSE(old_key.has_value());
  EXPECT_EQ(old_key.error().kind(), VaultError::Kind::WrongPasswordOrTampered);

  auto new_key = open_vault_db(path, key_of(9));
  ASSERT_TRUE(new_key.has_value());
  auto stmt = new_key->prepare("SELECT value FROM vault_meta WHERE key = ?1");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->bind_text(1, "k").has_value());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_blob(0), (std::vector<std::uint8_t>{1, 2}));
}

// Each case starts from a fixture at its version and expects exactly the steps above it, in order:
// from 8 these are 9, 10 and 11. Whatever the start, the final schema must be the same.
TEST(VaultDbTest, MigrationFromOlderAndNewerVersions) {
  struct Case {
    const char* name;
    int version;
    std::vector<int> steps_run;
  };
  const Case cases[] = {
      {"empty database at 0", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"version 8", 8, {9, 10, 11}},
      {"version 9 with relay watermarks", 9, {10, 11}},
      {"version 10 without the reason index", 10, {11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("kw-store-");
    const fs::path path = dir.path() / "vault.db";
    make_fixture(path, key_of(3), c.version);

    auto db = open_keyed_db(path.string(), key_of(3));
    ASSERT_TRUE(db.has_value());
    std::vector<int> ran;
    // The hook only records the step number and returns success, so the migration goes on as it
    // would without one.
    auto migrated = migrate_schema_with_hook(*db, [&](int step) -> Status {
      ran.push_back(step);
      return {};
    });
    ASSERT_TRUE(migrated.has_value()) << format_vault_error(migrated.error());
    EXPECT_EQ(ran, c.steps_run);
    expect_full_schema(*db);
    // Step 9 creates this table and step 10 drops it, so it must be gone both for a file that
    // stopped at 9 and for one that passed through 9 in this run.
    EXPECT_EQ(table_names(*db).count("relay_watermarks"), 0u);
  }
}

// Version 12 is above the ladder's 11, so the open must succeed and leave the file as it is.
// Running steps over a layout made by a later schema could damage it.
TEST(VaultDbTest, NewerVersionIsOpenedWithoutAnySchemaChange) {
  TempDir dir("kw-store-");
  const fs::path path = dir.path() / "vault.db";
  {
    auto db = open_keyed_db(path.string(), key_of(4));
    ASSERT_TRUE(db.has_value());
    // The lone table makes any step that did run visible: step 1 alone would add eleven tables
    // beside it.
    ASSERT_TRUE(db->exec("CREATE TABLE future_table (x INTEGER); PRAGMA user_version = 12;").has_value());
  }
  const auto before = file_bytes(path);
  auto db = open_vault_db(path, key_of(4));
  ASSERT_TRUE(db.has_value()) << format_vault_error(db.error());
  EXPECT_EQ(table_names(*db), (std::set<std::string>{"future_table"}));
  EXPECT_EQ(*db->user_version(), 12);
  // Closed before the bytes are compared, so that anything written on closing is covered as well.
  db->close();
  EXPECT_EQ(file_bytes(path), before);
}

// Starts at version 2 and fails at step 6, with steps 3, 4 and 5 already run inside the open
// transaction. SQLite's schema changes and its version number both take part in a rollback, so the
// file must come back to version 2 in full.
TEST(VaultDbTest, FailedMiddleStepLeavesTheOldVersionAndTheDatabaseOpenable) {
  TempDir dir("kw-store-");
  const fs::path path = dir.path() / "vault.db";
  make_fixture(path, key_of(5), 2);
  {
    auto db = open_keyed_db(path.string(), key_of(5));
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("INSERT INTO vault_meta (key, value) VALUES ('kept', x'07')").has_value());
    // At version 2 the table has ten columns. Step 3 adds password_changed_at as the eleventh, so
    // an equal list after the failure shows that the ALTER TABLE was undone.
    const auto entries_before = columns_of(*db, "entries");

    auto migrated = migrate_schema_with_hook(*db, [](int step) -> Status {
      // The hook runs ahead of its step, so none of step 6's own SQL is executed.
      if (step == 6) return fail(VaultError::database(SQLITE_IOERR, "injected failure"));
      return {};
    });
    ASSERT_FALSE(migrated.has_value());
    EXPECT_EQ(format_vault_error(migrated.error()), "database error: injected failure");

    // Steps 3 to 5 ran before the failure and are gone again.
    EXPECT_EQ(*db->user_version(), 2);
    EXPECT_EQ(columns_of(*db, "entries"), entries_before);
    EXPECT_EQ(table_names(*db).count("checkpoint_anchors"), 0u);
    EXPECT_EQ(table_names(*db).count("agent_audit_anchors"), 0u);
  }
  // A later open finishes the upgrade and keeps the data.
  auto db = open_vault_db(path, key_of(5));
  ASSERT_TRUE(db.has_value()) << format_vault_error(db.error());
  expect_full_schema(*db);
  auto stmt = db->prepare("SELECT count(*) FROM vault_meta WHERE key = ?1");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->bind_text(1, "kept").has_value());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_int64(0), 1);
}

// SQLite binds NULL when it is given a null data pointer, and an empty span may hold one. An empty
// value must still be stored as a value, or a NOT NULL column would refuse it.
TEST(VaultDbTest, EmptyTextAndBlobBindAsValuesNotNull) {
  auto db = open_memory_db(key_of(6));
  ASSERT_TRUE(db.has_value());
  auto insert = db->prepare("INSERT INTO vault_meta (key, value) VALUES (?1, ?2)");
  ASSERT_TRUE(insert.has_value());
  ASSERT_TRUE(insert->bind_text(1, "").has_value());
  ASSERT_TRUE(insert->bind_blob(2, {}).has_value());
  ASSERT_TRUE(insert->run().has_value());

  // typeof is what tells the cases apart: it would say "null" for a lost value, whereas an empty
  // blob says "blob" with length 0.
  auto select = db->prepare("SELECT typeof(key), typeof(value), length(value) FROM vault_meta");
  ASSERT_TRUE(select.has_value());
  ASSERT_TRUE(*select->step());
  EXPECT_EQ(select->column_text(0), "text");
  EXPECT_EQ(select->column_text(1), "blob");
  EXPECT_EQ(select->column_int64(2), 0);
}

TEST(VaultDbTest, TransactionRollsBackUnlessCommitted) {
  auto db = open_memory_db(key_of(7));
  ASSERT_TRUE(db.has_value());
  {
    // This transaction leaves its scope without a commit, and its destructor must undo the insert.
    // The second block differs only in the commit.
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db->exec("INSERT INTO vault_meta (key, value) VALUES ('dropped', NULL)").has_value());
  }
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db->exec("INSERT INTO vault_meta (key, value) VALUES ('kept', NULL)").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  // group_concat joins all keys in one text, so a surviving first row would show as a second name
  // beside "kept".
  auto stmt = db->prepare("SELECT group_concat(key) FROM vault_meta");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_text(0), "kept");
}

// Independent readers: the SQLCipher 4.6.1 shell opens the file with the raw key and sees the
// sixteen tables; plain SQLite cannot read it at all.
TEST(VaultDbTest, SqlcipherShellReadsTheFileAndPlainSqliteCannot) {
  TempDir dir("kw-store-");
  const fs::path path = dir.path() / "vault.db";
  const Key key = key_of(8);
  // The connection is a temporary that ends with this statement, so the file is closed before
  // another program opens it.
  ASSERT_TRUE(open_vault_db(path, key).has_value());

  const fs::path script = dir.path() / "commands.sql";
  {
    std::ofstream out(script);
    out << "PRAGMA key = \"x'" << hex(key) << "'\";\n.tables\nPRAGMA user_version;\n";
  }
  auto [status, output] = run_command(std::string("'") + KW_SQLCIPHER_SHELL + "' '" + path.string() +
                                      "' < '" + script.string() + "' 2>&1");
  ASSERT_EQ(status, 0) << output;
  std::set<std::string> listed;
  std::string word;
  // The shell prints table names in padded columns, so the output is cut at any run of whitespace.
  // A word is stored only when whitespace follows it, which the newline after the last line
  // provides.
  for (char ch : output) {
    if (std::isspace(static_cast<unsigned char>(ch)) != 0) {
      if (!word.empty()) listed.insert(word);
      word.clear();
    } else {
      word.push_back(ch);
    }
  }
  for (const auto& [name, columns] : expected_schema()) EXPECT_EQ(listed.count(name), 1u) << name;
  EXPECT_EQ(listed.count("11"), 1u) << output;  // user_version

  // Uses the sqlite3 shell where one is installed and Python's sqlite3 module otherwise. Both rest
  // on the plain library, which knows nothing of the encryption.
  const auto [has_sqlite3, where] = run_command("command -v sqlite3 2>&1");
  CommandRun plain;
  if (has_sqlite3 == 0) {
    plain = run_command("sqlite3 '" + path.string() + "' 'SELECT count(*) FROM sqlite_master;' 2>&1");
    EXPECT_NE(plain.exit_status, 0) << plain.output;
  } else {
    plain = run_command(
        "/usr/bin/python3 -c \"import sqlite3,sys; sqlite3.connect(sys.argv[1]).execute("
        "'SELECT count(*) FROM sqlite_master').fetchall()\" '" +
        path.string() + "' 2>&1");
    EXPECT_NE(plain.exit_status, 0) << plain.output;
  }
  // The message is the library's own text for a file without a readable header. It shows that the
  // read failed for that reason and not because a program was missing, which would also give a
  // non-zero status.
  EXPECT_NE(plain.output.find("file is not a database"), std::string::npos) << plain.output;
}

}  // namespace
}  // namespace kitewharf::store
