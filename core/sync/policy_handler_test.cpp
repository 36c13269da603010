// The PolicyUpdate handler, and the order-independence of the agent and policy rows: the
// same register, revoke and policy operations applied in either order to two databases
// leave the same rows and the same state hash.

#include "core/sync/policy_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/agent/policy_config.h"
#include "core/sync/state_hash.h"
#include "core/sync/testing/apply_fixture.h"
#include "core/sync/testing/fixed_nonce_random.h"

namespace kitewharf::sync {
namespace {

using records::Operation;
using records::OpType;
using testing::kNow;
using testing::kSimVaultKey;
using testing::seal_for_test;
using testing::sim_uuid;
using testing::SimDevice;
using testing::text_bytes;

// Both ids are fixed, so operations signed by different devices meet on the same policy row and
// the same agent row.
const Uuid kPolicy = sim_uuid(0xc1, 1);
const Uuid kAgent = sim_uuid(0xa9, 2);

// Seals `json` as given, without parsing it, so that a test can also send malformed text to the
// handler.
Operation policy_op(SimDevice& by, std::string_view json, std::uint64_t wall) {
  return by.sign(by.stamp(wall), OpType::PolicyUpdate, kPolicy, std::nullopt,
                 seal_for_test(text_bytes(json)));
}

// Every column of the agents and policies rows, as text, in key order (name_enc aside: a
// sealed name carries a nonce of its own and the state hash leaves it out).
std::string shared_rows(store::Database& db) {
  // hex() makes the sealed blob printable; the comparison is thus of sealed bytes, not of the
  // opened config.
  return testing::dump_rows(
      db,
      {
          "SELECT agent_id, agent_type, policy_id, created_by, created_at, status FROM agents ORDER BY "
          "agent_id",
          "SELECT policy_id, name, hex(config_enc), created_at, updated_at FROM policies ORDER BY policy_id",
      });
}

// Expects a policies row to exist and reads the first one, which is enough because these tests use
// a single policy id.
std::string opened_config(store::Database& db) {
  auto stmt = db.prepare("SELECT config_enc FROM policies");
  EXPECT_TRUE(stmt && stmt->step());
  auto plain = agent::open_policy_config(kSimVaultKey, stmt->column_blob(0));
  EXPECT_TRUE(plain);
  return std::string(plain->span().begin(), plain->span().end());
}

using PolicyHandler = testing::ApplyFixture;

// Three updates stamped kNow - 300, - 200 and - 250 arrive in that order: the first inserts the
// row, the second replaces its config, the third falls between them.
TEST_F(PolicyHandler, StoresTheCanonicalConfigAndKeepsTheFirstName) {
  const Operation first = policy_op(a, R"({"name":"Team","config":{"read_mode":{"deny":null}}})", kNow - 300);
  const Operation second =
      policy_op(b, R"({"name":"Renamed","config":[{"type":"all"},["url"]]})", kNow - 200);
  ASSERT_TRUE(apply({first}));
  // The payload spelled the mode as {"deny":null} and this one as "deny"; equal bytes show that
  // both spellings end in one canonical form.
  auto deny_reads = agent::policy_config_from_json_value(nlohmann::json::parse(R"({"read_mode":"deny"})"));
  EXPECT_EQ(opened_config(db), *agent::write_policy_config(*deny_reads));
  auto out = apply({second});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->applied, 1u);
  // The comparison is made in SQL because query_int gives back a number: 1 when the name matches.
  EXPECT_EQ(testing::query_int(db, "SELECT name = 'Team' FROM policies"), 1);
  EXPECT_EQ(testing::query_int(db, "SELECT created_at FROM policies"), static_cast<std::int64_t>(kNow - 300));
  EXPECT_EQ(testing::query_int(db, "SELECT updated_at FROM policies"), static_cast<std::int64_t>(kNow - 200));
  auto expected = agent::policy_config_from_json_value(nlohmann::json::parse(R"([{"type":"all"},["url"]])"));
  EXPECT_EQ(opened_config(db), *agent::write_policy_config(*expected));

  // An older update that arrives late neither overwrites the config nor renames.
  SimDevice late(sim_uuid(0xc3, 3), 0xc3);
  // This third device needs its public key among the signers before an operation of its own can be
  // applied.
  signers.emplace(late.id(), late.public_key());
  // Later than the oldest logged stamp (- 300) and earlier than the newest (- 200), so neither
  // branch of the handler touches the row.
  out = apply({policy_op(late, R"({"name":"Old","config":{}})", kNow - 250)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->superseded, 1u);
  EXPECT_EQ(opened_config(db), *agent::write_policy_config(*expected));
  EXPECT_EQ(testing::query_int(db, "SELECT name = 'Team' FROM policies"), 1);
  // The superseded update has its log row too.
  EXPECT_EQ(count("op_log"), 3);
}

TEST_F(PolicyHandler, UnreadablePayloadsStopTheBatch) {
  struct Case {
    std::string_view payload;
    std::string error;
  };
  // The cases fail at different points: no config member, a wrong type inside the config, a config
  // that is present but null, and text after the JSON value.
  const std::vector<Case> cases = {
      {R"({"name":"x"})", "serialization error: policy update payload missing `config`"},
      {R"({"config":{"max_session_secs":3600.0}})",
       "serialization error: policy update payload config: invalid type: floating point `3600.0`, expected "
       "u64"},
      {R"({"config":null})",
       "serialization error: policy update payload config: invalid type: null, expected struct PolicyConfig"},
      {R"({"config":{}} x)", "serialization error: policy update payload: trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // A failed batch logs nothing, so the next operation has to start from the first seq again; a
    // higher one would leave a causal gap and be set aside instead of reaching the handler.
    a.set_last_seq(0);
    auto out = apply({policy_op(a, c.payload, kNow - 10)});
    ASSERT_FALSE(out);
    // rfind from position 0 matches only at the start, so this is a prefix test and the message
    // may go on after the expected text.
    EXPECT_EQ(format_vault_error(out.error()).rfind(c.error, 0), 0u) << format_vault_error(out.error());
  }
  // The payload errors arise before the handler's first write, and the log row would come last.
  EXPECT_EQ(count("policies"), 0);
  EXPECT_EQ(count("op_log"), 0);
}

// One database of its own, fed one operation at a time.
struct PolicyReplica {
  explicit PolicyReplica(std::initializer_list<const SimDevice*> devices)
      : db(testing::fresh_vault_db(dir.path() / "vault.db", devices)),
        signers(testing::signers_of(devices)) {}
  // ASSERT_TRUE leaves just this method; the calling test runs on with the failure recorded.
  void apply(const Operation& op) {
    const ApplyServices services{&clock, &random};
    auto out = apply_remote_ops(db, kSimVaultKey, local, std::vector<Operation>{op}, signers, vv,
                                device_clock, services);
    ASSERT_TRUE(out) << format_vault_error(out.error());
    // A quarantined operation does not fail the batch but is listed as rejected, so without this
    // check a replica could skip an operation unnoticed.
    EXPECT_TRUE(out->rejected.empty());
  }
  // Declared before `db`: members are built in this order, and the database path needs the
  // directory. Destruction runs in reverse, so the database goes before its directory.
  kitewharf::testing::TempDir dir;
  store::Database db;
  SignerMap signers;
  Uuid local = sim_uuid(0x10, 9);
  ManualClock clock{static_cast<std::int64_t>(kNow)};
  // Replicas start from the same value, so a difference in random input does not show up as a
  // difference between their rows.
  testing::FixedNonceRandom random{1};
  crdt::VersionVector vv;
  // Starts behind the stamps of both scenarios, the earliest of which is kNow - 300.
  crdt::Hlc device_clock{kNow - 10'000, 0, local};
};

// Runs each scenario in all 24 orders of its four operations, with a new database per order, and
// compares rows and state hash with those of the first order.
TEST(AgentAndPolicyRows, EveryArrivalOrderEndsInTheSameRowsAndStateHash) {
  SimDevice a(sim_uuid(0xa0, 1), 0xa1), b(sim_uuid(0xb0, 2), 0xb2), c(sim_uuid(0xc0, 3), 0xc3),
      d(sim_uuid(0xd0, 4), 0xd4);
  // Names the policy by id, and in some orders the agent is registered before that policy has a
  // row.
  auto register_op = [&](SimDevice& by, std::string_view name, std::uint64_t wall) {
    const std::string json =
        R"({"name":")" + std::string(name) + R"(","policy_id":")" + kPolicy.to_string() + "\"}";
    return by.sign(by.stamp(wall), OpType::AgentRegister, kAgent, std::nullopt,
                   seal_for_test(text_bytes(json)));
  };
  struct Scenario {
    std::string_view name;
    std::vector<Operation> ops;  // one per device, so that any order is causally fine
    std::string_view status;
  };
  std::vector<Scenario> scenarios;
  // The revoke at - 200 beats the register at - 300. Of the policy updates, the one at - 150 gives
  // the name "first" and the one at - 100 the config "notify".
  scenarios.push_back({"revoke newer than register",
                       {register_op(a, "bot", kNow - 300),
                        b.sign(b.stamp(kNow - 200), OpType::AgentRevoke, kAgent, std::nullopt, {}),
                        policy_op(c, R"({"name":"first","config":{"read_mode":"deny"}})", kNow - 150),
                        policy_op(d, R"({"name":"second","config":{"read_mode":"notify"}})", kNow - 100)},
                       "revoked"});
  // Replicas of the next scenario know nothing of these operations, so a seq that went on counting
  // would leave a gap.
  for (SimDevice* device : {&a, &b, &c, &d}) device->set_last_seq(0);  // the next scenario starts afresh
  // Here the register at - 50 beats the revoke at - 60. The policy stamps are swapped as well: -
  // 45 is the older, so the name is "second" while the config is the empty one from - 40.
  scenarios.push_back({"register newer than revoke",
                       {register_op(a, "bot2", kNow - 50),
                        b.sign(b.stamp(kNow - 60), OpType::AgentRevoke, kAgent, std::nullopt, {}),
                        policy_op(c, R"({"name":"first","config":{}})", kNow - 40),
                        policy_op(d, R"({"name":"second","config":{"rate_limit_per_hour":3}})", kNow - 45)},
                       "active"});
  for (Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // next_permutation visits every order only from a sorted start; it returns false once it wraps
    // round to this one.
    std::vector<std::size_t> order = {0, 1, 2, 3};
    std::optional<std::string> rows;
    std::optional<StateHash> hash;
    do {
      PolicyReplica replica({&a, &b, &c, &d});
      for (std::size_t i : order) replica.apply(s.ops[i]);
      const std::string these = shared_rows(replica.db);
      auto this_hash = compute_state_hash(replica.db);
      ASSERT_TRUE(this_hash);
      // The first order sets the reference. The status is checked here alone, since later orders
      // must equal these rows anyway.
      if (!rows) {
        rows = these;
        hash = *this_hash;
        EXPECT_NE(these.find("|" + std::string(s.status) + "|"), std::string::npos) << these;
      }
      EXPECT_EQ(these, *rows);
      EXPECT_EQ(*this_hash, *hash);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

}  // namespace
}  // namespace kitewharf::sync
