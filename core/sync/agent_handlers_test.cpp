/*
 * Runs signed agent operations through the fixture's apply and checks the outcome counts, the
 * agent and session rows and the size of op_log. Stamps are given as offsets from kNow, so a test
 * can choose the order of the stamps separately from the order of arrival. Some tests also insert
 * rows directly, to set up state that no logged operation explains.
 */
#include "core/sync/agent_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/agent/identity.h"
#include "core/sync/logged_stamps.h"
#include "core/sync/testing/apply_fixture.h"

namespace kitewharf::sync {
namespace {

using records::Operation;
using records::OpType;
using testing::kNow;
using testing::kSimVaultKey;
using testing::query_int;
using testing::seal_for_test;
using testing::sim_uuid;
using testing::text_bytes;

// Holds one fixed agent id that both helpers use, so registers and revocations signed by different
// devices meet on the same row.
class AgentHandlers : public testing::ApplyFixture {
 protected:
  const Uuid agent = sim_uuid(0xa9, 1);
  // The text is sealed as given and not checked, which lets a test send broken JSON that opens
  // correctly and fails only in the parser.
  Operation register_op(testing::SimDevice& by, std::string_view json, std::uint64_t wall) {
    return by.sign(by.stamp(wall), OpType::AgentRegister, agent, std::nullopt,
                   seal_for_test(text_bytes(json)));
  }
  // The payload is empty because the revoke handler never opens it; the entry id and the stamp are
  // all it uses.
  Operation revoke_op(testing::SimDevice& by, std::uint64_t wall) {
    return by.sign(by.stamp(wall), OpType::AgentRevoke, agent, std::nullopt, {});
  }
  std::string status() {
    auto stmt = db.prepare("SELECT status FROM agents WHERE agent_id = ?1");
    EXPECT_TRUE(stmt && stmt->bind_text(1, agent.to_string()));
    auto row = stmt->step();
    return row && *row ? stmt->column_text(0) : std::string("<none>");
  }
};

TEST_F(AgentHandlers, ARegistrationWithoutMembersTakesTheDefaults) {
  auto out = apply({register_op(a, "{}", kNow - 100)});
  ASSERT_TRUE(out) << format_vault_error(out.error());
  EXPECT_EQ(out->applied, 1u);
  auto agents = agent::list_agents(db, kSimVaultKey);
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ((*agents)[0].name, "unknown");
  EXPECT_EQ((*agents)[0].agent_type, agent::AgentType::Mcp);
  EXPECT_EQ((*agents)[0].created_by, a.id());
  EXPECT_EQ((*agents)[0].created_at, static_cast<std::int64_t>(kNow - 100));
  // The query yields 1 only if both columns hold their defaults, so one comparison covers the two.
  EXPECT_EQ(query_int(db, "SELECT policy_id = '' AND agent_type = 'mcp' FROM agents"), 1);
  EXPECT_EQ(count("op_log"), 1);
}

TEST_F(AgentHandlers, NamedRegistrationAndTheRowIdOfOneWithoutEntryId) {
  // The numeric policy_id sits beside two valid strings to show that the fallback works per
  // member: the name and type are kept while the policy becomes empty.
  const std::string json = R"({"name":"Backup bot","agent_type":"cli","policy_id":7})";
  const Operation anonymous = a.sign(a.stamp(kNow - 90), OpType::AgentRegister, std::nullopt, std::nullopt,
                                     seal_for_test(text_bytes(json)));
  ASSERT_TRUE(apply({anonymous}));
  auto agents = agent::list_agents(db, kSimVaultKey);
  ASSERT_TRUE(agents && agents->size() == 1u);
  EXPECT_EQ((*agents)[0].name, "Backup bot");
  EXPECT_EQ((*agents)[0].agent_type, agent::AgentType::Cli);
  EXPECT_EQ((*agents)[0].agent_id, derived_row_id(anonymous));       // the same on every device
  EXPECT_EQ(query_int(db, "SELECT policy_id = '' FROM agents"), 1);  // not a string
}

TEST_F(AgentHandlers, RevokeAtTCutsLaterSessionsToT) {
  const std::uint64_t t = kNow - 50;
  ASSERT_TRUE(apply({register_op(a, R"({"name":"x"})", kNow - 100)}));
  // The three sessions cover the update's conditions: s1 ends just before t and must stay, s2
  // outlives t and must be cut to it, and s3 outlives t but belongs to another agent.
  ASSERT_TRUE(
      db.exec("INSERT INTO agent_sessions (session_id, agent_id, token_hash, created_at, expires_at) VALUES "
              "('s1', '" +
              agent.to_string() + "', x'00', 0, " + std::to_string(t - 1) +
              "), "
              "('s2', '" +
              agent.to_string() + "', x'00', 0, " + std::to_string(t + 5000) +
              "), "
              "('s3', 'another', x'00', 0, " +
              std::to_string(t + 5000) + ")"));
  // Device b revokes an agent that device a registered, so the revocation does not depend on who
  // created the row.
  auto out = apply({revoke_op(b, t)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->applied, 1u);
  EXPECT_EQ(status(), "revoked");
  EXPECT_EQ(query_int(db, "SELECT expires_at FROM agent_sessions WHERE session_id = 's1'"),
            static_cast<std::int64_t>(t - 1));
  EXPECT_EQ(query_int(db, "SELECT expires_at FROM agent_sessions WHERE session_id = 's2'"),
            static_cast<std::int64_t>(t));
  EXPECT_EQ(query_int(db, "SELECT expires_at FROM agent_sessions WHERE session_id = 's3'"),
            static_cast<std::int64_t>(t + 5000));
}

// The stamps run old register (-300), revocation (-200), new register (-100), but the revocation
// arrives first. Each step then checks the status that the operations seen so far must give.
TEST_F(AgentHandlers, AnOlderRegistrationArrivingAfterARevocationLeavesTheAgentRevoked) {
  const Operation old_register = register_op(a, R"({"name":"old"})", kNow - 300);
  const Operation revoke = revoke_op(b, kNow - 200);
  const Operation new_register = register_op(a, R"({"name":"new"})", kNow - 100);

  auto out = apply({revoke});
  ASSERT_TRUE(out);
  // The revocation updated no row and did not create one; only its log entry remains.
  EXPECT_EQ(status(), "<none>");
  ASSERT_TRUE(apply({old_register}));
  // The register at -300 finds the logged revocation at -200, so its row is written as revoked
  // from the start.
  EXPECT_EQ(status(), "revoked");
  ASSERT_TRUE(apply({new_register}));
  EXPECT_EQ(status(), "active");

  // Register again older than the newest one: only logged, the row stays.
  vv.entries[b.id()] = 1;
  // The stamp at -250 is older than the newest register at -100, so the handler stops before it
  // looks at revocations and the name "new" must survive.
  out = apply({b.sign(b.stamp(kNow - 250), OpType::AgentRegister, agent, std::nullopt,
                      seal_for_test(text_bytes(R"({"name":"stale"})")))});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->superseded, 1u);
  auto agents = agent::list_agents(db, kSimVaultKey);
  ASSERT_TRUE(agents && agents->size() == 1u);
  EXPECT_EQ((*agents)[0].name, "new");
  // The four entries are the revocation, the old and new registers and the superseded one, which
  // is logged although it changed no row.
  EXPECT_EQ(count("op_log"), 4);
}

TEST_F(AgentHandlers, ARevokedRowWithoutALoggedRevocationStaysRevoked) {
  // The row goes in by plain SQL, so op_log holds no revocation and the handler has to fall back
  // on the stored status.
  ASSERT_TRUE(db.exec(
      "INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at, status) "
      "VALUES ('" +
      agent.to_string() + "', x'00', 'mcp', '', '', 0, 'revoked')"));
  ASSERT_TRUE(apply({register_op(a, R"({"name":"again"})", kNow - 10)}));
  EXPECT_EQ(status(), "revoked");
}

// Covers two stages of failure: a payload that opens but holds cut-off JSON, and bytes that do not
// open at all. The zero counts at the end show that neither attempt left a row or a log entry.
TEST_F(AgentHandlers, UnreadablePayloadsStopTheBatch) {
  auto not_json = apply({register_op(a, "{\"name\":", kNow - 10)});
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind(), VaultError::Kind::Serialization);
  // Position 0 makes this a prefix check, so the parser's own wording after it is free to change.
  EXPECT_EQ(format_vault_error(not_json.error()).find("serialization error: agent register payload: "), 0u);

  // The failed batch stored nothing, so the device's sequence goes back to 0 before it signs the
  // next operation.
  a.set_last_seq(0);
  auto not_sealed = apply({a.sign(a.stamp(kNow - 5), OpType::AgentRegister, agent, std::nullopt,
                                  std::vector<std::uint8_t>(50, 3))});
  ASSERT_FALSE(not_sealed);
  EXPECT_EQ(not_sealed.error().kind(), VaultError::Kind::WrongPasswordOrTampered);
  EXPECT_EQ(count("agents"), 0);
  EXPECT_EQ(count("op_log"), 0);
}

}  // namespace
}  // namespace kitewharf::sync
