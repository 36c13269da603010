/*
 * Runs the agent audit log on an in-memory SQLite database and checks its hash chain, batch
 * import, row reading and anchor lookup. The fixture supplies the database, a settable clock and a
 * counting random source, so tests can recompute chain values with expected_chain, which builds
 * the hash input by hand. Rows arrive by local append, by import of received entries or by raw SQL
 * in the host's style, and the tests then compare what is stored. SQLite authorizers and a trigger
 * force the failure cases.
 */
#include "core/agent/audit_log.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/agent/testing/sample_ids.h"
#include "core/crypto/blake3.h"

namespace kitewharf::agent {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::uuid;

// A seeded random source so that ids are reproducible.
class CountingRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    // The counter starts at 0, so the bytes run 11, 48, 85 and so on, wrapping at 256: the eighth
    // is 7 * 37 + 11 = 270, stored as 14. As 37 is odd, 256 draws in a row give 256 different
    // bytes before the sequence repeats.
    for (auto& byte : out) byte = static_cast<std::uint8_t>(next_++ * 37 + 11);
  }

 private:
  // Kept across calls, so a second id continues the sequence instead of repeating the first.
  std::uint32_t next_ = 0;
};

// GoogleTest builds a new fixture for each test, so rows, clock time and the random counter do not
// carry over from one test to the next.
class AuditLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    auto db = store::open_memory_db(key);
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
  }

  std::int64_t scalar(const std::string& sql) {
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->column_int64(0);
  }

  // The stored rows in insertion order: (id, chain value or nullopt).
  std::vector<std::pair<std::string, std::optional<Bytes>>> chain_rows() {
    std::vector<std::pair<std::string, std::optional<Bytes>>> rows;
    auto stmt = db_.prepare("SELECT id, prev_hash FROM agent_audit_log ORDER BY rowid");
    EXPECT_TRUE(stmt.has_value());
    while (stmt->step().value_or(false)) {
      // Only a BLOB counts as a chain value; NULL, text and integers all come back as nullopt.
      rows.emplace_back(stmt->column_text(0), stmt->column_type(1) == SQLITE_BLOB
                                                  ? std::optional<Bytes>(stmt->column_blob(1))
                                                  : std::nullopt);
    }
    return rows;
  }

  // A row as the agent host writes it, with a prev_hash of its own choosing.
  void insert_host_row(std::string_view id, std::int64_t timestamp,
                       const std::function<void(store::Statement&)>& bind_prev) {
    auto stmt = db_.prepare(
        "INSERT INTO agent_audit_log (id, timestamp, agent_id, session_id, action, prev_hash) "
        "VALUES (?1, ?2, '7c9e6679-7425-40de-944b-e07fc1f90ae7', '16fd2706-8baf-433b-82eb-8c7fada847da', "
        "'host', ?3)");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_text(1, id).has_value());
    ASSERT_TRUE(stmt->bind_int64(2, timestamp).has_value());
    // The callback fills parameter 3, which lets a case choose the storage class of prev_hash as
    // well as its value. An ASSERT that fails inside it returns from the callback only, and the
    // insert below still runs.
    bind_prev(*stmt);
    ASSERT_TRUE(stmt->run().has_value());
  }

  AuditAppend local_row(std::string action) {
    AuditAppend row;
    row.agent_id = uuid("11111111-1111-1111-1111-111111111111");
    row.session_id = uuid("22222222-2222-2222-2222-222222222222");
    row.action = std::move(action);
    row.result = "ok";
    return row;
  }

  AuditEntry received(std::string_view id, std::uint64_t timestamp, std::string action) {
    AuditEntry entry;
    entry.id = uuid(id);
    entry.timestamp = timestamp;
    entry.agent_id = uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    entry.session_id = uuid("16fd2706-8baf-433b-82eb-8c7fada847da");
    entry.action = std::move(action);
    entry.prev_hash = Bytes{9, 9, 9};  // the sender's value: never stored
    return entry;
  }

  store::Database db_;
  ManualClock clock_{1'700'000'000'000};
  CountingRandom random_;
};

// The chain input written out by hand: previous ‖ id ‖ timestamp LE ‖ agent_id ‖ action.
AuditChainHash expected_chain(const std::optional<Bytes>& previous, const Uuid& id, std::uint64_t timestamp,
                              const Uuid& agent, std::string_view action) {
  Bytes input;
  // No marker or length goes in for the previous value, so an absent one and an empty one lead to
  // the same input.
  if (previous) input.insert(input.end(), previous->begin(), previous->end());
  input.insert(input.end(), id.bytes.begin(), id.bytes.end());
  // Lowest byte first: 0x0102030405060708 is appended as 08 07 06 05 04 03 02 01.
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(timestamp >> (8 * i)));
  input.insert(input.end(), agent.bytes.begin(), agent.bytes.end());
  input.insert(input.end(), action.begin(), action.end());
  // For the action "read" without a previous value the input is 16 + 8 + 16 + 4 = 44 bytes. The
  // session, purpose, result and other columns are not part of it and have no influence on the
  // hash.
  return crypto::blake3_hash(input);
}

TEST_F(AuditLogTest, ChainHashCoversExactlyItsFiveInputs) {
  const Uuid id = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  const Uuid agent = uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  const Bytes previous = {1, 2, 3, 4, 5};
  // All eight timestamp bytes differ, so a swapped byte order or a cut to 32 bits would change the
  // hash.
  EXPECT_EQ(audit_chain_hash(std::nullopt, id, 0x0102030405060708ULL, agent, "read"),
            expected_chain(std::nullopt, id, 0x0102030405060708ULL, agent, "read"));
  EXPECT_EQ(audit_chain_hash(previous, id, 1, agent, "read"), expected_chain(previous, id, 1, agent, "read"));
  // An empty previous value is still a previous value (it adds no bytes, so the hash matches none).
  EXPECT_EQ(audit_chain_hash(Bytes{}, id, 1, agent, "read"),
            audit_chain_hash(std::nullopt, id, 1, agent, "read"));
  EXPECT_NE(audit_chain_hash(std::nullopt, id, 1, agent, "read"),
            audit_chain_hash(std::nullopt, id, 2, agent, "read"));
}

TEST_F(AuditLogTest, AppendLinksEachRowToTheNewestStoredValue) {
  AuditAppend row = local_row("delete");
  // These fields are not in the hash input, and expected_chain below does not take them, so the
  // match also shows that they leave the chain alone.
  row.entry_id = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  row.purpose = "cleanup";
  row.process_info = "source_device=x";
  const auto first = append_audit_entry(db_, row, clock_, random_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->chain, expected_chain(std::nullopt, first->id, 1'700'000'000'000, row.agent_id, "delete"));

  clock_.advance_ms(5);
  const auto second = append_audit_entry(db_, local_row("recover"), clock_, random_);
  ASSERT_TRUE(second.has_value());
  const Bytes first_chain(first->chain.begin(), first->chain.end());
  EXPECT_EQ(second->chain,
            expected_chain(first_chain, second->id, 1'700'000'000'005, row.agent_id, "recover"));

  const auto rows = chain_rows();
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].first, first->id.to_string());
  // The prev_hash column holds the row's own chain value, not that of the row before it; the next
  // append uses it from there as its previous value.
  EXPECT_EQ(rows[1].second, Bytes(second->chain.begin(), second->chain.end()));

  // The stored row holds the given values and NULL for the absent ones.
  const auto stored = recent_audit_entries(db_, 1);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1U);
  EXPECT_EQ((*stored)[0].id, second->id);
  const auto older = recent_audit_entries(db_, 2);
  ASSERT_TRUE(older.has_value());
  const AuditEntry& e = (*older)[0];
  EXPECT_EQ(e.entry_id, row.entry_id);
  EXPECT_EQ(e.purpose, std::optional<std::string>("cleanup"));
  EXPECT_EQ(e.result, std::optional<std::string>("ok"));
  EXPECT_EQ(e.fields_accessed, std::nullopt);
  EXPECT_EQ(e.ip_source, std::nullopt);
  EXPECT_EQ(e.timestamp, 1'700'000'000'000U);
  EXPECT_EQ(
      scalar("SELECT count(*) FROM agent_audit_log WHERE fields_accessed IS NULL AND ip_source IS NULL"), 2);
}

TEST_F(AuditLogTest, HostRowsTakePartOnlyThroughTheirBlob) {
  struct Case {
    std::string_view name;
    std::function<void(store::Statement&)> bind_prev;
    std::optional<Bytes> previous;
  };
  // A case with nullopt expects a chain started afresh: the host row is the newest, and when it
  // holds no blob the append does not look further back to the chain value stored in the previous
  // round.
  const std::vector<Case> cases = {
      {"NULL", [](store::Statement& s) { ASSERT_TRUE(s.bind_null(3).has_value()); }, std::nullopt},
      {"5-byte blob",
       [](store::Statement& s) {
         ASSERT_TRUE(s.bind_blob(3, Bytes{1, 2, 3, 4, 5}).has_value());
       },
       Bytes{1, 2, 3, 4, 5}},
      {"text", [](store::Statement& s) { ASSERT_TRUE(s.bind_text(3, "abc").has_value()); }, std::nullopt},
      {"integer", [](store::Statement& s) { ASSERT_TRUE(s.bind_int64(3, 7).has_value()); }, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host row has timestamp 1 while the appended rows carry the clock's time, yet it is the
    // host row's blob that must be used: newest means last inserted, not latest timestamp. The
    // digit from n gives the four rows ids of their own.
    insert_host_row("00000000-0000-4000-8000-00000000000" + std::to_string(n++), 1, c.bind_prev);
    const AuditAppend row = local_row("after host");
    const auto appended = append_audit_entry(db_, row, clock_, random_);
    ASSERT_TRUE(appended.has_value());
    EXPECT_EQ(appended->chain,
              expected_chain(c.previous, appended->id, 1'700'000'000'000, row.agent_id, "after host"));
  }
}

// The previous value cannot be read (the read is refused, as a transient failure would be):
// the append fails with Database and stores nothing, instead of restarting the chain.
int deny_prev_hash_reads(void*, int action, const char* table, const char* column, const char*, const char*) {
  // SQLite asks this hook while it compiles a statement, and a refusal makes the compile fail.
  // Only reads of the one column are refused; an insert that writes prev_hash is reported under
  // another action code, so the error comes from fetching the previous value. The names can be
  // null for other actions, hence the checks before strcmp.
  if (action == SQLITE_READ && table != nullptr && column != nullptr &&
      std::strcmp(table, "agent_audit_log") == 0 && std::strcmp(column, "prev_hash") == 0) {
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

TEST_F(AuditLogTest, FailedPreviousValueReadFailsAppendAndImport) {
  ASSERT_TRUE(append_audit_entry(db_, local_row("first"), clock_, random_).has_value());
  sqlite3_set_authorizer(db_.handle(), deny_prev_hash_reads, nullptr);

  const auto appended = append_audit_entry(db_, local_row("second"), clock_, random_);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().kind(), VaultError::Kind::Database);

  const AuditEntry incoming = received("0f8fad5b-d9cb-469f-a165-70867728950e", 5, "remote");
  const auto imported = import_audit_entries(db_, std::span(&incoming, 1));
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().kind(), VaultError::Kind::Database);

  sqlite3_set_authorizer(db_.handle(), nullptr, nullptr);
  // One row means that neither the failed append nor the failed import left anything behind.
  EXPECT_EQ(scalar("SELECT count(*) FROM agent_audit_log"), 1);
}

TEST_F(AuditLogTest, ImportSortsSkipsKnownIdsAndRecomputesTheChain) {
  const auto local = append_audit_entry(db_, local_row("local"), clock_, random_);
  ASSERT_TRUE(local.has_value());
  const std::string known = local->id.to_string();

  // In timestamp order, then id order, the batch reads: known id at 1, bbbbbbbb at 3 and again at
  // 4, 10000000 at 5, aaaaaaaa at 5. Dropping the known id and the repeat leaves three rows to
  // insert, which with the local one makes four.
  const std::vector<AuditEntry> batch = {
      received("aaaaaaaa-0000-4000-8000-000000000005", 5, "larger id at 5"),
      received("bbbbbbbb-0000-4000-8000-000000000003", 3, "at 3"),
      received("10000000-0000-4000-8000-000000000005", 5, "smaller id at 5"),
      received(known, 1, "already stored"),
      received("bbbbbbbb-0000-4000-8000-000000000003", 4, "same id again"),
  };
  const auto count = import_audit_entries(db_, batch);
  ASSERT_TRUE(count.has_value()) << format_vault_error(count.error());
  EXPECT_EQ(*count, 3U);

  const auto rows = chain_rows();
  ASSERT_EQ(rows.size(), 4U);
  EXPECT_EQ(rows[1].first, "bbbbbbbb-0000-4000-8000-000000000003");
  EXPECT_EQ(rows[2].first, "10000000-0000-4000-8000-000000000005");
  EXPECT_EQ(rows[3].first, "aaaaaaaa-0000-4000-8000-000000000005");
  const Uuid agent = batch[0].agent_id;
  // The first imported row continues from the local row although its timestamp 3 is far below the
  // local one: the chain follows insertion.
  const auto first_chain =
      expected_chain(Bytes(local->chain.begin(), local->chain.end()), batch[1].id, 3, agent, "at 3");
  EXPECT_EQ(rows[1].second, Bytes(first_chain.begin(), first_chain.end()));
  for (std::size_t i = 2; i < rows.size(); ++i) {
    // Rows 2 and 3 came from batch[2] and batch[0], both at timestamp 5, which is why the 5 below
    // is fixed.
    const AuditEntry& source = i == 2 ? batch[2] : batch[0];
    const auto chain = expected_chain(rows[i - 1].second, source.id, 5, agent, source.action);
    EXPECT_EQ(rows[i].second, Bytes(chain.begin(), chain.end())) << i;
  }
  // The "same id again" copy was skipped: the first copy (timestamp 3) stays.
  EXPECT_EQ(scalar("SELECT timestamp FROM agent_audit_log WHERE id = 'bbbbbbbb-0000-4000-8000-000000000003'"),
            3);

  // Only known ids: nothing inserted; an empty batch touches nothing at all.
  const auto again = import_audit_entries(db_, batch);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0U);
  // With every action refused, no statement can be compiled, so success for the empty batch shows
  // that it prepares none, not even a BEGIN.
  sqlite3_set_authorizer(
      db_.handle(),
      [](void*, int, const char*, const char*, const char*, const char*) { return SQLITE_DENY; }, nullptr);
  const auto empty = import_audit_entries(db_, {});
  sqlite3_set_authorizer(db_.handle(), nullptr, nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0U);
}

TEST_F(AuditLogTest, ImportFailureLeavesNoneOfTheBatch) {
  // RAISE(ABORT) undoes just the failing insert. The row "fine" has the lower timestamp and goes
  // in first, so a count of 0 proves that the whole batch shares one transaction.
  ASSERT_TRUE(db_.exec("CREATE TRIGGER refuse_poison BEFORE INSERT ON agent_audit_log "
                       "WHEN NEW.action = 'poison' BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                  .has_value());
  const std::vector<AuditEntry> batch = {
      received("aaaaaaaa-0000-4000-8000-000000000001", 1, "fine"),
      received("aaaaaaaa-0000-4000-8000-000000000002", 2, "poison"),
  };
  const auto count = import_audit_entries(db_, batch);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().kind(), VaultError::Kind::Database);
  EXPECT_EQ(scalar("SELECT count(*) FROM agent_audit_log"), 0);
}

TEST_F(AuditLogTest, RecentEntriesAreTheNewestReturnedOldestFirst) {
  // The two rows at timestamp 2 are given with the larger id first; the import sorts by id within
  // a timestamp, so "two a" is stored before "two b".
  std::vector<AuditEntry> batch = {
      received("cccccccc-0000-4000-8000-000000000000", 1, "one"),
      received("bbbbbbbb-0000-4000-8000-000000000000", 2, "two b"),
      received("aaaaaaaa-0000-4000-8000-000000000000", 2, "two a"),
      received("dddddddd-0000-4000-8000-000000000000", 3, "three"),
  };
  ASSERT_TRUE(import_audit_entries(db_, batch).has_value());

  const auto none = recent_audit_entries(db_, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  const auto newest = recent_audit_entries(db_, 3);
  ASSERT_TRUE(newest.has_value());
  ASSERT_EQ(newest->size(), 3U);
  EXPECT_EQ((*newest)[0].action, "two a");
  EXPECT_EQ((*newest)[1].action, "two b");
  EXPECT_EQ((*newest)[2].action, "three");
  EXPECT_EQ((*newest)[2].prev_hash->size(), 32U);  // the local chain value, not the sender's

  // This limit does not fit SQLite's signed 64-bit LIMIT, and the call must still return
  // everything.
  const auto all = recent_audit_entries(db_, UINT64_MAX);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 4U);
}

TEST_F(AuditLogTest, RowReadingParsesIdsLenientlyButRefusesWrongStorageClasses) {
  // An id, agent_id or session_id that cannot be parsed reads as nil, but an entry_id that cannot
  // be parsed reads as absent, since that field is optional. The agent_id is in upper case and
  // braces, which does parse.
  ASSERT_TRUE(
      db_.exec("INSERT INTO agent_audit_log (id, timestamp, agent_id, session_id, action, entry_id) "
               "VALUES ('garbage', -1, '{7C9E6679-7425-40DE-944B-E07FC1F90AE7}', 'x', 'a', 'not a uuid')")
          .has_value());
  const auto rows = recent_audit_entries(db_, 10);
  ASSERT_TRUE(rows.has_value()) << format_vault_error(rows.error());
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_TRUE((*rows)[0].id.is_nil());
  EXPECT_EQ((*rows)[0].agent_id.to_string(), "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_TRUE((*rows)[0].session_id.is_nil());
  EXPECT_EQ((*rows)[0].entry_id, std::nullopt);
  EXPECT_EQ((*rows)[0].timestamp, UINT64_MAX);  // the same 64 bits

  // The first three put a value of the wrong storage class into a column; the last has the right
  // class, text, but its byte FF is not valid UTF-8.
  const std::array<std::string_view, 4> bad = {
      "UPDATE agent_audit_log SET timestamp = X'3132'",
      "UPDATE agent_audit_log SET purpose = X'00'",
      "UPDATE agent_audit_log SET prev_hash = 'text'",
      "UPDATE agent_audit_log SET action = CAST(X'FF' AS TEXT)",
  };
  for (const auto sql : bad) {
    SCOPED_TRACE(sql);
    // Each round starts again from one good row, so the failure can only come from the update that
    // follows.
    ASSERT_TRUE(db_.exec("DELETE FROM agent_audit_log; INSERT INTO agent_audit_log (id, timestamp, agent_id, "
                         "session_id, action) VALUES ('i', 1, 'a', 's', 'a');")
                    .has_value());
    ASSERT_TRUE(db_.exec(std::string(sql)).has_value());
    const auto failed = recent_audit_entries(db_, 10);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), VaultError::Kind::Database);
  }
}

TEST_F(AuditLogTest, LatestAnchorOfOneDevice) {
  const Uuid device = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  const auto none = load_latest_audit_anchor(db_, device);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Row 3 has a higher id than row 2 but the earlier created_at 40, so the time decides before the
  // id does. Row 4 has the latest time, 99, and would win if the device ids were compared without
  // regard to case.
  ASSERT_TRUE(
      db_.exec(
             "INSERT INTO agent_audit_anchors (id, device_id, latest_rowid, latest_hash, latest_timestamp, "
             "window_start, window_end, entries_in_window, total_entries, signature, reason, created_at) "
             "VALUES "
             "(1, '0f8fad5b-d9cb-469f-a165-70867728950e', 10, X'01', 100, 1, 2, 3, 4, X'AA', 'periodic', 50),"
             "(2, '0f8fad5b-d9cb-469f-a165-70867728950e', 11, X'0203', 101, 5, 6, 7, 8, X'BB', 'manual', 50),"
             "(3, '0f8fad5b-d9cb-469f-a165-70867728950e', 12, X'04', 102, 0, 0, 0, 0, X'CC', 'periodic', 40),"
             "(4, '0F8FAD5B-D9CB-469F-A165-70867728950E', 13, X'05', 103, 0, 0, 0, 0, X'DD', 'periodic', "
             "99);")
          .has_value());
  const auto anchor = load_latest_audit_anchor(db_, device);
  ASSERT_TRUE(anchor.has_value()) << format_vault_error(anchor.error());
  ASSERT_TRUE(anchor->has_value());
  const AuditAnchor want{2, device, 11, Bytes{2, 3}, 101, 5, 6, 7, 8, Bytes{0xBB}, "manual", 50};
  EXPECT_EQ(**anchor, want);  // equal created_at: the larger id; the upper-case row is another device

  // The spoiled row is still the latest one: the lookup reports it and does not fall back to row
  // 1.
  ASSERT_TRUE(db_.exec("UPDATE agent_audit_anchors SET latest_hash = 'text' WHERE id = 2").has_value());
  const auto bad = load_latest_audit_anchor(db_, device);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), VaultError::Kind::Database);
}

TEST(AuditLogUuid, ParseOptionalUuidForms) {
  EXPECT_EQ(parse_optional_uuid(""), std::nullopt);
  EXPECT_EQ(parse_optional_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E")->to_string(),
            "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_TRUE(parse_optional_uuid("0f8fad5bd9cb469fa16570867728950e").has_value());
  EXPECT_TRUE(parse_optional_uuid("{0f8fad5b-d9cb-469f-a165-70867728950e}").has_value());
  EXPECT_TRUE(parse_optional_uuid("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e").has_value());
  // One digit short: 35 characters instead of 36.
  EXPECT_EQ(parse_optional_uuid("0f8fad5b-d9cb-469f-a165-70867728950"), std::nullopt);
}

}  // namespace
}  // namespace kitewharf::agent
