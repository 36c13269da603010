/*
 * Checks the listing, the lookup by name and the sealing of agent names, mostly on rows inserted
 * into a fresh VaultDb. Rows come from agent(), their names either sealed by the code under test
 * or left as plain bytes. What list_agents returns is compared with expected records, while
 * stored_names reads name_enc by separate SQL, so that a write-back shows even when the returned
 * list looks right. A listing may rewrite rows, so the order counts: one snapshot is taken before
 * the first listing and one after it, before the next.
 */
#include "core/agent/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/agent/testing/agent_tables.h"
#include "core/agent/testing/sample_ids.h"
#include "core/crypto/seal.h"

namespace kitewharf::agent {
namespace {

using testing::AgentRow;
using testing::blob;
using testing::integer;
using testing::kNull;
using testing::text;
using testing::VaultDb;
using Bytes = std::vector<std::uint8_t>;

// Sealing, listing and opening all share this key, so a name that fails to open here fails for its
// bytes or its associated data, not for a key mismatch.
constexpr std::span<const std::uint8_t, 32> kKey(VaultDb::kKey);

using testing::uuid;

// Copies the bytes as they are, without a terminator, which is how an unsealed name sits in
// name_enc.
Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The id text must be the one the row will hold: it goes into the associated data, so a name
// sealed for another id would not open during the listing.
Bytes sealed_name(std::string_view agent_id, std::string_view name) {
  return seal_agent_name(kKey, uuid(agent_id), name).value();
}

// name_enc of every row, by agent_id text.
std::vector<std::pair<std::string, Bytes>> stored_names(VaultDb& vault) {
  // Ordered by id, so two snapshots of the same rows can be compared index by index.
  std::vector<std::pair<std::string, Bytes>> out;
  auto stmt = vault.db().prepare("SELECT agent_id, name_enc FROM agents ORDER BY agent_id");
  EXPECT_TRUE(stmt.has_value());
  while (stmt->step().value_or(false)) out.emplace_back(stmt->column_text(0), stmt->column_blob(1));
  return out;
}

// Sets the id, the name and the time. Everything else keeps the AgentRow defaults, which show up
// in the expected records as type Mcp, status Active and the two ids beginning with 9a1b2c3d.
AgentRow agent(std::string id, Bytes name_enc, std::int64_t created_at) {
  AgentRow row;
  row.agent_id = text(std::move(id));
  row.name_enc = blob(std::move(name_enc));
  row.created_at = integer(created_at);
  return row;
}

// Six rows cover the ways a name can be stored: sealed, plain, neither, sealed but not UTF-8,
// plain under an upper-case id, and NULL. The first listing must seal the two plain ones and the
// second must change nothing.
TEST(AgentIdentityTest, ListingOpensSealsOnceOrLeavesEachKindOfName) {
  VaultDb vault;
  const std::string sealed = "a0000000-0000-4000-8000-000000000001";
  const std::string plain = "b0000000-0000-4000-8000-000000000002";
  const std::string garbage = "c0000000-0000-4000-8000-000000000003";
  const std::string sealed_binary = "d0000000-0000-4000-8000-000000000004";
  // The capital E is deliberate test data: the write-back has to address the row by its id text as
  // stored. A lower-cased id would match no row under SQLite's default byte-wise comparison, and
  // the name would stay unsealed.
  const std::string upper_plain = "E0000000-0000-4000-8000-000000000005";
  const std::string restored = "f0000000-0000-4000-8000-000000000006";

  AgentRow a = agent(sealed, sealed_name(sealed, "Alice"), 500);
  a.agent_type = text("cli");
  a.status = text("suspended");
  AgentRow b = agent(plain, bytes_of("Backup Bot"), 400);
  b.agent_type = text("MCP");
  // Only the exact lower-case text counts, so this reads as Active. The type "MCP" above gives Mcp
  // whether it matches or falls back, so it is the status that shows the difference.
  b.status = text("Suspended");
  // The byte 0xff never occurs in UTF-8 and these four bytes are no sealed box, so both readings
  // fail: the name is listed as empty and the row keeps its bytes.
  AgentRow c = agent(garbage, Bytes{0xff, 0xfe, 0x00, 0x01}, 300);
  c.agent_type = text("socket");
  c.status = text("revoked");
  // Text that is no UUID gives the nil id in the record and does not fail the listing.
  c.policy_id = text("no-policy");
  // Sealing does not check the text, so these two bytes seal and open again. Only then does the
  // UTF-8 check turn the name into an empty one.
  AgentRow d = agent(sealed_binary, seal_agent_name(kKey, uuid(sealed_binary), "\xff\xfe").value(), 200);
  d.agent_type = text("http");
  d.status = text("paused");
  AgentRow e = agent(upper_plain, bytes_of("Eve"), 100);
  e.agent_type = text("pipe");
  AgentRow f = agent(restored, {}, 50);  // as a backup restore writes it: no name
  // agent() has stored an empty blob; NULL is a different storage class, and the one a restore
  // writes.
  f.name_enc = kNull;
  f.status = text("revoked");
  for (const AgentRow* row : {&a, &b, &c, &d, &e, &f}) vault.insert(*row);
  // Has to come before the first listing, which already rewrites the plain rows.
  const auto before = stored_names(vault);

  const auto first = list_agents(vault.db(), kKey);
  ASSERT_TRUE(first.has_value()) << format_vault_error(first.error());
  // In listing order, created_at falling from 500 to 50; comparing the vectors checks this order
  // as well as the fields.
  const std::vector<AgentRecord> want = {
      {uuid(sealed), "Alice", AgentType::Cli, uuid("9a1b2c3d-0000-4000-8000-000000000001"),
       uuid("9a1b2c3d-0000-4000-8000-000000000002"), 500, AgentStatus::Suspended},
      {uuid(plain), "Backup Bot", AgentType::Mcp, uuid("9a1b2c3d-0000-4000-8000-000000000001"),
       uuid("9a1b2c3d-0000-4000-8000-000000000002"), 400, AgentStatus::Active},
      {uuid(garbage), "", AgentType::Socket, Uuid{}, uuid("9a1b2c3d-0000-4000-8000-000000000002"), 300,
       AgentStatus::Revoked},
      {uuid(sealed_binary), "", AgentType::Http, uuid("9a1b2c3d-0000-4000-8000-000000000001"),
       uuid("9a1b2c3d-0000-4000-8000-000000000002"), 200, AgentStatus::Active},
      {uuid(upper_plain), "Eve", AgentType::Mcp, uuid("9a1b2c3d-0000-4000-8000-000000000001"),
       uuid("9a1b2c3d-0000-4000-8000-000000000002"), 100, AgentStatus::Active},
      {uuid(restored), "", AgentType::Mcp, uuid("9a1b2c3d-0000-4000-8000-000000000001"),
       uuid("9a1b2c3d-0000-4000-8000-000000000002"), 50, AgentStatus::Revoked},
  };
  EXPECT_EQ(*first, want);
  // Eve's row has been sealed by the listing above, so this match depends on opening the new box
  // as well as on ignoring case.
  EXPECT_EQ(find_agent_by_name(vault.db(), kKey, "eve").value()->agent_id, uuid(upper_plain));

  // Only the two unsealed names were written, each now a sealed box of its name.
  const auto after_first = stored_names(vault);
  ASSERT_EQ(after_first.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::string& id = before[i].first;
    SCOPED_TRACE(id);
    const bool was_plain = id == plain || id == upper_plain;
    // Works in both directions: the two plain rows must have changed, and the other four must not.
    // A needless reseal would be caught too, since its fresh nonce gives different bytes.
    EXPECT_EQ(after_first[i].second != before[i].second, was_plain);
    if (was_plain) {
      // Opening with the data of the row's own id shows that the name was sealed for this agent
      // and not merely encrypted.
      const auto opened =
          crypto::open_sealed(kKey, after_first[i].second, agent_name_associated_data(uuid(id)));
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(Bytes(opened->span().begin(), opened->span().end()), before[i].second);
    }
  }

  // The row without a name keeps none.
  auto still_null = vault.db().prepare("SELECT name_enc IS NULL FROM agents WHERE agent_id = ?1");
  // The snapshots hold byte vectors, which cannot tell NULL from an empty blob, so SQL is asked
  // directly.
  ASSERT_TRUE(still_null.has_value());
  ASSERT_TRUE(still_null->bind_text(1, restored).has_value());
  ASSERT_TRUE(still_null->step().value_or(false));
  EXPECT_EQ(still_null->column_int64(0), 1);

  // The next listing opens everything as it is and writes nothing.
  const auto second = list_agents(vault.db(), kKey);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, want);
  EXPECT_EQ(stored_names(vault), after_first);
}

// The trigger makes each UPDATE fail while reads still work, so the listing must return the plain
// name without an error and leave the stored bytes alone.
TEST(AgentIdentityTest, AFailedWriteBackIsIgnored) {
  VaultDb vault;
  const std::string id = "b0000000-0000-4000-8000-000000000002";
  vault.insert(agent(id, bytes_of("Backup Bot"), 1));
  vault.exec(
      "CREATE TRIGGER agents_read_only BEFORE UPDATE ON agents BEGIN SELECT RAISE(ABORT, 'read only'); END");

  const auto listed = list_agents(vault.db(), kKey);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0].name, "Backup Bot");
  EXPECT_EQ(stored_names(vault)[0].second, bytes_of("Backup Bot"));

  // With updates possible again, the next listing seals the name: an earlier failure does not end
  // the attempts.
  vault.exec("DROP TRIGGER agents_read_only");
  ASSERT_TRUE(list_agents(vault.db(), kKey).has_value());
  EXPECT_NE(stored_names(vault)[0].second, bytes_of("Backup Bot"));
}

// One bad column fails the whole call. The lookup for Alice fails with the same text although her
// row is sound, because it depends on a complete listing.
TEST(AgentIdentityTest, AColumnOfAnotherStorageClassFailsTheListing) {
  struct Case {
    std::string_view name;
    void (*spoil)(AgentRow&);
    std::string want;
  };
  // The index in each message is the column's place in the listing's query, so moving columns
  // there changes these texts.
  const std::vector<Case> cases = {
      {"text name_enc", [](AgentRow& r) { r.name_enc = text("Alice"); },
       "database error: agents.name_enc: invalid column type Text at index 1"},
      {"text created_at", [](AgentRow& r) { r.created_at = text("yesterday"); },
       "database error: agents.created_at: invalid column type Text at index 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultDb vault;
    // The sound row is the newer one (9 against 1) and so comes first in the listing; the error
    // shows that no partial list is returned.
    vault.insert(agent("a0000000-0000-4000-8000-000000000001",
                       sealed_name("a0000000-0000-4000-8000-000000000001", "Alice"), 9));
    AgentRow bad = agent("b0000000-0000-4000-8000-000000000002", bytes_of("Bob"), 1);
    c.spoil(bad);
    vault.insert(bad);
    const auto listed = list_agents(vault.db(), kKey);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(format_vault_error(listed.error()), c.want);
    const auto found = find_agent_by_name(vault.db(), kKey, "Alice");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(format_vault_error(found.error()), c.want);
  }
}

TEST(AgentIdentityTest, FindByNameIgnoresLetterCaseOnly) {
  VaultDb vault;
  const std::string newer = "a0000000-0000-4000-8000-000000000001";
  const std::string older = "a0000000-0000-4000-8000-000000000002";
  const std::string nordic = "a0000000-0000-4000-8000-000000000003";
  const std::string greek = "a0000000-0000-4000-8000-000000000004";
  const std::string unsealed = "a0000000-0000-4000-8000-000000000005";
  // Both names fold to "alice". The older row is inserted first, so finding the newer one proves
  // that created_at decides and not the order of insertion.
  vault.insert(agent(older, sealed_name(older, "ALICE"), 100));
  vault.insert(agent(newer, sealed_name(newer, "Alice"), 200));
  vault.insert(agent(nordic, sealed_name(nordic, "Åsa"), 50));
  // Capital sigma becomes ς at the end of a word and σ elsewhere. Mapping letter by letter would
  // end this name in σ and miss the query "οδυσσευς".
  vault.insert(agent(greek, sealed_name(greek, "ΟΔΥΣΣΕΥΣ"), 40));
  vault.insert(agent(unsealed, bytes_of("Backup Bot"), 30));

  struct Case {
    std::string_view query;
    std::optional<std::string> want;  // agent id
  };
  // The padded queries must miss, as nothing is trimmed; the empty one misses because no row here
  // has an empty name.
  const std::vector<Case> cases = {
      {"ALICE", newer},      {"alice", newer},   {"alice ", std::nullopt}, {" Alice", std::nullopt},
      {"åsa", nordic},       {"ÅSA", nordic},    {"οδυσσευς", greek},      {"backup bot", unsealed},
      {"Bob", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query));
    const auto found = find_agent_by_name(vault.db(), kKey, c.query);
    ASSERT_TRUE(found.has_value());
    if (c.want) {
      ASSERT_TRUE(found->has_value());
      EXPECT_EQ((*found)->agent_id, uuid(*c.want));
    } else {
      EXPECT_FALSE(found->has_value());
    }
  }

  // No rows means an empty list and nullopt, not an error.
  VaultDb empty;
  EXPECT_TRUE(list_agents(empty.db(), kKey).value().empty());
  EXPECT_FALSE(find_agent_by_name(empty.db(), kKey, "Alice").value().has_value());
}

TEST(AgentIdentityTest, SealedNamesAreBoundToTheirAgent) {
  const Uuid id = uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  const auto associated = agent_name_associated_data(id);
  // The label is spelled out, so a change to the constant, after which stored names would no
  // longer open, fails here. Its 23 bytes and the id's 16 make the 39.
  Bytes want = bytes_of("kitewharf-agent-name-v1");
  want.insert(want.end(), id.bytes.begin(), id.bytes.end());
  EXPECT_EQ(Bytes(associated.begin(), associated.end()), want);

  const Bytes once = seal_agent_name(kKey, id, "Alice").value();
  const Bytes twice = seal_agent_name(kKey, id, "Alice").value();
  EXPECT_EQ(once.size(), 5U + crypto::kSealOverhead);
  EXPECT_NE(once, twice);  // a fresh nonce each time
  const auto opened = crypto::open_sealed(kKey, once, associated);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(Bytes(opened->span().begin(), opened->span().end()), bytes_of("Alice"));
  // Differs from `id` in the last byte only (e7 against e8), which is enough for the opening to
  // fail.
  const Uuid other = uuid("7c9e6679-7425-40de-944b-e07fc1f90ae8");
  EXPECT_FALSE(crypto::open_sealed(kKey, once, agent_name_associated_data(other)).has_value());
  EXPECT_FALSE(crypto::open_sealed(kKey, once, {}).has_value());
}

}  // namespace
}  // namespace kitewharf::agent
