/*
 * Checks the state hash against values worked out by other means: the b3sum tool for empty tables,
 * a Python script for whole databases, and hand-nested hashes for the tree shapes. Further tests
 * edit or reorder rows and compare digests, or store values of the wrong type and expect an error.
 * The fixtures build repeatable rows from a seed as lists of bound values, which parameterised
 * inserts then write to a fresh database.
 */
#include "core/sync/state_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto/hex.h"
#include "core/crypto/labels.h"
#include "core/vault/testing/device_fixture.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace kitewharf::sync {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Opens the test databases and is also passed in hex to the reference script, which has to read
// the same file.
constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                               12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                               23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// One value bound to a statement parameter.
struct Value {
  // Selects which of the fields below is bound; the others keep their defaults. The default kind
  // is Null, so an empty `{}` is a null value.
  enum class Kind { Null, Int, Text, Blob } kind = Kind::Null;
  std::int64_t integer = 0;
  std::string text;
  Bytes blob;
};
Value null() { return {}; }
Value integer(std::int64_t v) { return {Value::Kind::Int, v, {}, {}}; }
Value text(std::string v) { return {Value::Kind::Text, 0, std::move(v), {}}; }
Value blob(Bytes v) { return {Value::Kind::Blob, 0, {}, std::move(v)}; }

// Returns void because the ASSERT macros need it. A failed assertion leaves this helper only; the
// calling test goes on with the failure recorded.
void insert(store::Database& db, const std::string& sql, const std::vector<Value>& values) {
  auto stmt = db.prepare(sql);
  ASSERT_TRUE(stmt.has_value()) << sql;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQL parameters count from 1, the vector from 0: values[0] binds to ?1.
    const int index = static_cast<int>(i + 1);
    const Value& v = values[i];
    switch (v.kind) {
      case Value::Kind::Null:
        ASSERT_TRUE(stmt->bind_null(index).has_value());
        break;
      case Value::Kind::Int:
        ASSERT_TRUE(stmt->bind_int64(index, v.integer).has_value());
        break;
      case Value::Kind::Text:
        ASSERT_TRUE(stmt->bind_text(index, v.text).has_value());
        break;
      case Value::Kind::Blob:
        ASSERT_TRUE(stmt->bind_blob(index, v.blob).has_value());
        break;
    }
  }
  ASSERT_TRUE(stmt->run().has_value()) << sql;
}

// Values bind by position, so row lists must follow this column order. The first eight columns
// enter the hash; the last three are local and must not affect it.
const std::string kInsertEntry =
    "INSERT INTO entries (id, encrypted_blob, deleted, deleted_at, created_at, hlc_wall, hlc_logical, "
    "hlc_device, "
    "favorite, last_accessed, password_changed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
const std::string kInsertDevice =
    "INSERT INTO devices (device_id, exchange_key, signing_key, revoked, name_enc, last_seen) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
const std::string kInsertAgent =
    "INSERT INTO agents (agent_id, agent_type, policy_id, created_by, status, name_enc, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
const std::string kInsertPolicy =
    "INSERT INTO policies (policy_id, name, config_enc, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)";

// A set of shared rows, each table's rows as bound values (local columns included).
struct Rows {
  // Each inner vector is one row, in the parameter order of the matching insert statement.
  std::vector<std::vector<Value>> entries, devices, agents, policies;
};

// The same size and seed give the same rows: the standard fixes this generator's sequence, and
// braced lists evaluate from left to right. Adding or moving a random call changes the values that
// follow it.
Rows make_rows(std::size_t per_table, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  auto id = [&] {
    Uuid u;
    for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rng());
    return u.to_string();
  };
  Rows rows;
  for (std::size_t i = 0; i < per_table; ++i) {
    // Cycles through 0, 1 and 7, so a flag that is true without being 1 is covered from the third
    // row on.
    const std::int64_t deleted = static_cast<std::int64_t>(i % 3 == 2 ? 7 : i % 3);
    // Values are picked to reach different encodings. Blob lengths run 0, 7, 14, 21, 28, crossing
    // from lengths held in the CBOR head itself (up to 23) to a separate length byte. `deleted_at`
    // alternates between null and an integer, `hlc_wall` exceeds 32 bits, and `hlc_logical` runs
    // 0, -1, 600, -3, 1200 to mix signs and sizes.
    rows.entries.push_back(
        {text(id()), blob(bytes(i * 7)), integer(deleted),
         i % 2 ? integer(static_cast<std::int64_t>(1'700'000'000'000 + i)) : null(),
         integer(i == 1 ? -5 : 1'700'000'000'000), integer(static_cast<std::int64_t>(5'000'000'000 + i)),
         integer(i % 2 ? -static_cast<std::int64_t>(i) : static_cast<std::int64_t>(i * 300)), text(id()),
         integer(static_cast<std::int64_t>(i % 2)), integer(42), null()});
    rows.devices.push_back({text(id()), blob(bytes(32)), blob(bytes(32)), integer(i == 2 ? 1 : 0),
                            blob(bytes(48)), integer(static_cast<std::int64_t>(i))});
    rows.agents.push_back({text(id()), text(i % 2 ? "mcp" : "cli-agent"), text(id()), text(id()),
                           text(i == 1 ? "revoked" : "active"), blob(bytes(40)),
                           integer(static_cast<std::int64_t>(i))});
    // The name holds multi-byte UTF-8, so an encoder that counted characters instead of bytes
    // would write a wrong text length.
    rows.policies.push_back({text(id()), text("Pol\xc3\xadtica \xe2\x9c\x93 " + std::to_string(i)),
                             blob(bytes(60 + i)), integer(1), integer(2)});
  }
  return rows;
}

// Inserts every row, each table's rows in the order `order` gives (a permutation source).
void insert_rows(store::Database& db, const Rows& rows,
                 const std::function<void(std::vector<std::size_t>&)>& order) {
  auto each = [&](const std::vector<std::vector<Value>>& table, const std::string& sql) {
    std::vector<std::size_t> index(table.size());
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = i;
    // Receives the identity order, so a callback that does nothing inserts the rows as generated.
    // Only indexes are permuted, which lets one `Rows` fill several databases.
    order(index);
    for (std::size_t i : index) insert(db, sql, table[i]);
  };
  // The tables are filled in a different order from the one in which they are hashed, which must
  // make no difference.
  each(rows.policies, kInsertPolicy);
  each(rows.entries, kInsertEntry);
  each(rows.agents, kInsertAgent);
  each(rows.devices, kInsertDevice);
}

store::Database hash_memory_db() {
  auto db = store::open_memory_db(kKey);
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

// Returns an empty string on failure, with the failed expectation already recorded. The error is
// formatted only when that expectation fails, so `error()` is not touched on success.
std::string hex_hash(store::Database& db) {
  auto hash = compute_state_hash(db);
  EXPECT_TRUE(hash.has_value()) << format_vault_error(hash.error());
  return hash ? crypto::hex_lower(*hash) : std::string();
}

TEST(StateHash, EmptyTablesHashTheEmptyStateInput) {
  store::Database db = hash_memory_db();
  // `printf '%s'` adds no newline, so the tool hashes exactly the label's bytes.
  const std::string b3sum =
      kitewharf::testing::run_command("printf '%s' '" + std::string(crypto::kStateHashEmptyInput) +
                                      "' | b3sum --no-names")
          .output;
  // 64 hex digits plus the newline the tool prints; the comparison below cuts that newline off.
  ASSERT_EQ(b3sum.size(), 65u) << b3sum;
  EXPECT_EQ(hex_hash(db), b3sum.substr(0, 64));
}

TEST(StateHash, RowOrderAndLocalColumnsDoNotMatter) {
  const Rows rows = make_rows(5, 7);
  store::Database forward = hash_memory_db();
  insert_rows(forward, rows, [](std::vector<std::size_t>&) {});
  store::Database shuffled = hash_memory_db();
  insert_rows(shuffled, rows, [](std::vector<std::size_t>& index) {
    // The generator is seeded anew on each call, so tables of equal size get the same permutation
    // and the test stays repeatable.
    std::mt19937 rng(99);
    std::shuffle(index.begin(), index.end(), rng);
    std::reverse(index.begin(), index.end());
  });
  // Alters local columns in one database only, after loading. `1 - favorite` swaps 0 and 1, so
  // each entry's value really differs from its twin in the other database.
  ASSERT_TRUE(
      shuffled
          .exec("UPDATE entries SET favorite = 1 - favorite, last_accessed = 7, password_changed_at = 9;"
                "UPDATE devices SET last_seen = 123456, name_enc = X'00';"
                "UPDATE agents SET created_at = created_at + 1000, name_enc = X'01';"
                "UPDATE policies SET created_at = 5, updated_at = 6;")
          .has_value());
  EXPECT_EQ(hex_hash(forward), hex_hash(shuffled));
}

TEST(StateHash, AgreesWithTheIndependentReference) {
  std::ifstream script_file(std::string(KW_SOURCE_DIR) + "/core/sync/testing/state_hash_reference.py");
  std::stringstream script;
  script << script_file.rdbuf();
  // A file that cannot be opened leaves the stream empty; stopping here shows that cause rather
  // than a confusing mismatch later.
  ASSERT_FALSE(script.str().empty());

  struct Case {
    std::string name;
    std::size_t per_table;
    bool only_entries;
  };
  // The cases give 0, 1, 4, 12 and 20 leaves. Four reduce evenly (4, 2, 1), while 12 (12, 6, 3, 2,
  // 1) and 20 (20, 10, 5, 3, 2, 1) pass through odd levels and so exercise the carried node.
  for (const Case& c :
       {Case{"empty", 0, false}, Case{"one row in total", 1, true}, Case{"1 per table", 1, false},
        Case{"3 per table", 3, false}, Case{"5 per table", 5, false}}) {
    SCOPED_TRACE(c.name);
    kitewharf::testing::TempDir dir;
    const auto path = dir.path() / "vault.db";
    {
      auto db = store::open_vault_db(path, kKey);
      ASSERT_TRUE(db.has_value());
      Rows rows = make_rows(c.per_table, 1000 + c.per_table);
      // Leaves a single row in the whole database, so the root must be that row's leaf itself.
      if (c.only_entries) rows.devices.clear(), rows.agents.clear(), rows.policies.clear();
      insert_rows(*db, rows,
                  [](std::vector<std::size_t>& index) { std::reverse(index.begin(), index.end()); });
      const std::string ours = hex_hash(*db);
      // Closed before the script runs, so that another process opens the file after this
      // connection has let go of it.
      db->close();
      const auto run = kitewharf::testing::run_python3(
          script.str(), {KW_SQLCIPHER_SHELL, path.string(), crypto::hex_lower(kKey)});
      ASSERT_EQ(run.exit_status, 0) << run.output;
      EXPECT_EQ(ours + "\n", run.output);
    }
  }
}

TEST(StateHash, WhichChangesCount) {
  // One entry, one device, one agent: each case edits one column and says whether the hash
  // must move.
  auto base = [] {
    store::Database db = hash_memory_db();
    insert(db, kInsertEntry,
           {text("e1"), blob({1, 2}), integer(1), null(), integer(10), integer(20), integer(3), text("d"),
            integer(0), null(), null()});
    insert(db, kInsertDevice, {text("d1"), blob({5}), blob({6}), integer(0), null(), integer(1)});
    insert(db, kInsertAgent,
           {text("a1"), text("t"), text("p"), text("c"), text("active"), null(), integer(1)});
    return db;
  };
  store::Database reference = base();
  const std::string before = hex_hash(reference);
  struct Case {
    std::string_view sql;
    bool changes;
  };
  // Each edit is judged against the base row. `deleted` starts at 1, so 7 is still true and
  // changes nothing, while 0 does. `deleted_at` starts as null, so even 0 must move the hash.
  const Case cases[] = {
      {"UPDATE entries SET deleted = 7", false},
      {"UPDATE entries SET deleted = 0", true},
      {"UPDATE entries SET deleted_at = 0", true},
      {"UPDATE entries SET favorite = 1, last_accessed = 5", false},
      {"UPDATE entries SET hlc_logical = 4", true},
      {"UPDATE entries SET hlc_logical = -3", true},
      {"UPDATE devices SET last_seen = 99, name_enc = X'01'", false},
      {"UPDATE devices SET revoked = 1", true},
      {"UPDATE agents SET created_at = 2", false},
      {"UPDATE agents SET status = 'revoked'", true},
      {"DELETE FROM entries", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Rebuilt for each case so that edits do not add up.
    store::Database db = base();
    ASSERT_TRUE(db.exec(std::string(c.sql)).has_value());
    // Checks both directions: a hash that moves for a local column fails just as one that stays
    // put for a shared column.
    EXPECT_EQ(hex_hash(db) != before, c.changes);
  }
}

TEST(StateHash, ColumnsOfTheWrongTypeFail) {
  const std::string_view cases[] = {
      "INSERT INTO devices (device_id, exchange_key, signing_key, revoked) VALUES ('d', X'00', X'00', NULL)",
      "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, created_at) "
      "VALUES ('e', X'00', 1, 1, 'd', NULL, 1)",
      "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at) "
      "VALUES ('e', 'text, not a blob', 1, 1, 'd', 1)",
      "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at) "
      "VALUES ('e', X'00', 1.5, 1, 'd', 1)",
      "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at) "
      "VALUES (X'6566', X'00', 1, 1, 'd', 1)",
      "INSERT INTO policies (policy_id, name, config_enc, created_at, updated_at) "
      "VALUES ('p', CAST(X'FF' AS TEXT), X'00', 1, 1)",
  };
  for (const auto sql : cases) {
    SCOPED_TRACE(sql);
    store::Database db = hash_memory_db();
    // The insert itself has to succeed: SQLite can store a value of another type than the column
    // declares, so the error must come from the reader. For instance 1.5 stays a real number,
    // X'6566' stays a blob though its bytes spell text, and the cast gives a text value that is
    // not valid UTF-8.
    ASSERT_TRUE(db.exec(std::string(sql)).has_value());
    auto hash = compute_state_hash(db);
    // Must stop the test on success, because the next line reads the error.
    ASSERT_FALSE(hash.has_value());
    EXPECT_EQ(hash.error().kind(), VaultError::Kind::Database);
  }
}

TEST(StateHashRoot, TreeShapes) {
  std::vector<crypto::Blake3Digest> leaves;
  for (std::uint8_t i = 1; i <= 5; ++i) leaves.push_back(crypto::blake3_hash(std::vector<std::uint8_t>{i}));
  // Joins both digests in one buffer and hashes once, which equals two successive updates of a
  // streaming hasher but does not share the tested code's path.
  auto h = [](const crypto::Blake3Digest& a, const crypto::Blake3Digest& b) {
    Bytes joined(a.begin(), a.end());
    joined.insert(joined.end(), b.begin(), b.end());
    return crypto::blake3_hash(joined);
  };
  const auto& L = leaves;
  EXPECT_EQ(state_hash_root(std::span(L).first(1)), L[0]);
  EXPECT_EQ(state_hash_root(std::span(L).first(2)), h(L[0], L[1]));
  EXPECT_EQ(state_hash_root(std::span(L).first(3)), h(h(L[0], L[1]), L[2]));
  // Five leaves become h(0,1), h(2,3) and 4; then the first two pair up and leaf 4 is carried
  // again, to be hashed only in the last step.
  EXPECT_EQ(state_hash_root(L), h(h(h(L[0], L[1]), h(L[2], L[3])), L[4]));
  // Rules out the other common tree rule, where an odd last node is paired with itself.
  EXPECT_NE(state_hash_root(std::span(L).first(3)), h(h(L[0], L[1]), h(L[2], L[2])));
}

}  // namespace
}  // namespace kitewharf::sync
