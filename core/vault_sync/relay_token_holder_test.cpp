// Records that whoever holds the relay token stores there without being an active device of
// the vault (a revoked device keeps the token): none of them stops relay sync, crowds out the
// records of the vault's devices, or holds back a device's changes unsaid.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/agent/approval_bus.h"
#include "core/agent/approval_files.h"
#include "core/agent/audit_log.h"
#include "core/common/testing/error_text.h"
#include "core/crypto/sign.h"
#include "core/relay/testing/relay_double.h"
#include "core/sync/approval_envelope.h"
#include "core/sync/audit_envelope.h"
#include "core/sync/signed_op.h"
#include "core/sync/testing/fixed_nonce_random.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/relay_pull.h"
#include "core/vault_sync/sync_notices.h"
#include "core/vault_sync/testing/sync_roads.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {
namespace {

namespace fs = std::filesystem;
using kitewharf::testing::shown;
using testing::relay_sync_once;
using vault::Vault;

std::uint64_t now_wall_ms() {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(system_clock().now_ms(), 0));
}

records::Bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

agent::ApprovalRecord approval_request(std::uint64_t created, std::string_view tool) {
  agent::ApprovalRecord record;
  record.request.request_id = Uuid::random_v4(os_random());
  record.request.created_at_ms = created;
  record.request.expires_at_ms = created + 3'600'000;
  record.request.tool_name = std::string(tool);
  record.request.operation = "read_password";
  return record;
}

// The line every device of a vault with one revoked device and a relay shows, ways past included.
std::string one_revoked_writer_line() {
  return "a revoked device still writes to the relay: the relay token cannot be changed, so 1 revoked device "
         "keeps read and write access to it: it reads every change synced through the relay, even after a "
         "vault-key rotation, and can hold back changes from devices that sync only through it; to get past "
         "it, sync the devices peer to peer, or export a backup and restore it in security mode (a new vault "
         "whose relay token no earlier device can derive), then pair the other devices to it again";
}

// The forged-copy lines, as this device (`self`) and the others read them.
std::string own_forged_line(std::uint64_t seq) {
  const std::string s = std::to_string(seq);
  return "the relay holds an operation at this device's seq " + s +
         " that this device never signed: devices that sync only through the relay get none of this device's "
         "changes from seq " +
         s + " on";
}
std::string other_forged_line(const Uuid& device, std::uint64_t seq) {
  const std::string s = std::to_string(seq);
  return "the relay holds an operation of device " + device.to_string() + " at seq " + s +
         " that the device never signed: devices that sync only through the relay get none of its changes "
         "from "
         "seq " +
         s + " on";
}

class RelayTokenHolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.running());
    services_a_.random = &random_a_;
    services_b_.random = &random_b_;
    a_.emplace(vault::testing::make_vault(dir_.path() / "a", services_a_));
    b_.emplace(vault::testing::make_second_device(*a_, dir_.path() / "b", services_b_));
  }
  Vault& a() { return *a_; }
  Vault& b() { return *b_; }

  // Replies of tens of megabytes take their time under the sanitizers.
  RelayApplyOutcome synced(Vault& vault,
                           relay::RelayHttpSettings settings = testing::quick_relay_settings()) {
    settings.request_timeout = std::chrono::seconds(120);
    auto outcome = relay_sync_once(vault, relay_.base_url(), settings);
    EXPECT_TRUE(outcome) << shown(outcome.error());
    return outcome ? *outcome : RelayApplyOutcome{};
  }
  void add(Vault& vault, const Uuid& id, std::string_view title) {
    const vault::FieldInput fields[] = {{"title", title}, {"password", "pw"}};
    ASSERT_TRUE(vault::add_entry(vault, id, fields));
  }
  bool has_entry(Vault& vault, const Uuid& id) {
    return vault::get_entry_content(vault, id).value().has_value();
  }

  // The token holder: the vault's first key gives the relay token, and nothing else is
  // needed to store records on the relay.
  void push_as_token_holder(const records::PushOpsRequest& request) {
    push_body_as_token_holder(records::write_push_ops_request(request));
  }
  // The same with a body written by hand: a byte list given as a JSON string is read as its
  // text, so a large payload costs its own size only.
  void push_body_as_token_holder(std::string body) {
    relay::RelayHttpSettings settings;
    settings.connect_timeout = std::chrono::milliseconds(2000);
    settings.request_timeout = std::chrono::milliseconds(60000);
    const crypto::SecretBytes key = vault::relay_token_key(a()).value();
    auto client = relay::new_authed_relay_client(relay_.base_url(), a().header.vault_id,
                                                 std::span<const std::uint8_t, 32>(key.data(), 32), settings);
    ASSERT_TRUE(client) << shown(client.error());
    auto reply =
        client->send("POST", "/vault/" + a().header.vault_id.to_string() + "/ops", std::move(body), true);
    ASSERT_TRUE(reply) << shown(relay::relay_http_error("push", reply.error()));
  }
  // What a token holder stores where `victim` writes next (its next seq as a pull's vector names
  // it): an update of e1's password that `victim` never made, signed with `signer`'s key.
  records::RelayOp squat_at_next_seq(const Vault& victim, const Vault& signer) {
    const std::uint64_t next = relay_next_seq(victim.device_id);
    const records::Operation forged =
        sync::sign_operation(victim.device_id, next, {now_wall_ms(), 0, victim.device_id},
                             records::OpType::Update, e1_, "password", {1, 2, 3}, signer.signing_key)
            .value();
    return {victim.device_id.to_string(), next, records::encode_operation(forged)};
  }
  // The relay's next seq of `device`, as any pull shows it.
  std::uint64_t relay_next_seq(const Uuid& device) {
    const crypto::SecretBytes key = vault::relay_token_key(a()).value();
    auto client = relay::new_authed_relay_client(relay_.base_url(), a().header.vault_id,
                                                 std::span<const std::uint8_t, 32>(key.data(), 32));
    EXPECT_TRUE(client);
    auto pulled = relay::pull_relay_ops(*client, {}, {}, false);
    EXPECT_TRUE(pulled) << shown(pulled.error());
    return crdt::version_vector_counter(pulled->version_vector, device) + 1;
  }

  std::set<std::string> pending_tools(Vault& vault) {
    std::ostringstream lines;
    const agent::ApprovalBus bus(vault.folder, system_clock(), agent::process_approval_bus_environment,
                                 agent::ApprovalBusOptions{agent::kApprovalLockWait, &lines, {}});
    auto pending = bus.pending_approval_requests();
    EXPECT_TRUE(pending) << shown(pending.error());
    std::set<std::string> tools;
    if (pending) {
      for (const agent::ApprovalRequest& request : *pending) tools.insert(request.tool_name);
    }
    return tools;
  }

  sync::testing::FixedNonceRandom random_a_{1};
  sync::testing::FixedNonceRandom random_b_{2};
  vault::VaultServices services_a_, services_b_;
  kitewharf::testing::TempDir dir_;
  relay::testing::RelayDouble relay_{dir_.path() / "relay.json"};
  std::optional<Vault> a_, b_;
  const crypto::SigningKey holder_key_ = crypto::generate_signing_key();
  const Uuid e1_ = *Uuid::parse("e1e1e1e1-0000-4000-8000-000000000001");
  const Uuid e2_ = *Uuid::parse("e2e2e2e2-0000-4000-8000-000000000002");
};

TEST_F(RelayTokenHolderTest, ItemsThatDoNotDecodeOrVerifyAreCountedAndTheRestApplied) {
  add(a(), e1_, "mail");
  synced(a());
  synced(b());

  // Envelopes naming A as their signer under another key, and items that do not decode.
  agent::AuditEntry entry;
  entry.id = Uuid::random_v4(os_random());
  entry.timestamp = now_wall_ms();
  entry.action = "read";
  const agent::ApprovalRecord forged_request = approval_request(now_wall_ms(), "forged.tool");
  const std::string forged_approval =
      sync::sign_approval_records(std::vector{forged_request}, a().device_id, holder_key_).front();
  const std::string forged_audit =
      sync::sign_audit_entries(std::vector{entry}, a().device_id, holder_key_).front();
  const Uuid stranger = Uuid::random_v4(os_random());
  records::PushOpsRequest junk;
  junk.ops.push_back({stranger.to_string(), 1, {0xA0, 0x01}});
  // Newer than any checkpoint_since, so that every pull is served it.
  junk.checkpoints.push_back(
      {a().device_id.to_string(), std::numeric_limits<std::uint64_t>::max(), {1, 2, 3}, 0});
  junk.approvals.push_back(
      {forged_request.request.request_id.to_string(), now_wall_ms(), text_bytes(forged_approval)});
  junk.approvals.push_back(
      {Uuid::random_v4(os_random()).to_string(), now_wall_ms(), text_bytes("not an envelope")});
  junk.audits.push_back({entry.id.to_string(), entry.timestamp, text_bytes(forged_audit)});
  junk.audits.push_back({Uuid::random_v4(os_random()).to_string(), 1, text_bytes("{}")});
  push_as_token_holder(junk);

  add(a(), e2_, "bank");
  const RelayApplyOutcome at_a = synced(a());
  EXPECT_EQ(at_a.refused_envelopes, 4u);
  // Every later run of every device goes on as well: the relay keeps the items.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const RelayApplyOutcome at_b = synced(b());
    EXPECT_EQ(at_b.refused_envelopes, 4u);
    EXPECT_EQ(at_b.undecodable_checkpoints, 1u);
    EXPECT_EQ(at_b.undecodable_ops, 1u);
  }
  EXPECT_TRUE(has_entry(b(), e2_));
  EXPECT_FALSE(pending_tools(b()).contains("forged.tool"));
}

TEST_F(RelayTokenHolderTest, PagesOfCheckpointsThatDoNotDecodeArePagedPast) {
  add(a(), e1_, "mail");
  synced(a());
  synced(b());

  // More than a relay page (100) of payloads that are no checkpoint, filed under a device id
  // in another spelling, under A's own id above anything A signed, and under a text that is
  // no device id: each backfill page is made of them alone.
  records::PushOpsRequest junk;
  const std::string stranger = "{" + Uuid::random_v4(os_random()).to_string() + "}";
  const std::string places[] = {stranger, a().device_id.to_string(), "not-a-device"};
  for (std::uint64_t i = 1; i <= 120; ++i) {
    for (const std::string& place : places) {
      junk.checkpoints.push_back({place, (std::uint64_t{1} << 60) + i, {0xFF, 0x00}, 0});
    }
  }
  push_as_token_holder(junk);

  add(a(), e2_, "bank");
  for (Vault* device : {&a(), &b()}) {
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      const RelayApplyOutcome outcome = synced(*device);
      EXPECT_EQ(outcome.undecodable_checkpoints, 360u);
    }
  }
  EXPECT_TRUE(has_entry(b(), e2_));
}

TEST_F(RelayTokenHolderTest, AForgedCopyAtADevicesNextSeqIsToldOnEveryDevice) {
  // C was a device of the vault; it is revoked, and keeps the relay token.
  vault::VaultServices services_c;
  Vault c = vault::testing::make_second_device(a(), dir_.path() / "c", services_c);
  add(a(), e1_, "mail");
  ASSERT_TRUE(vault::revoke_device(a(), c.device_id));
  synced(a());
  synced(b());

  // The pull's vector tells C the next seq of A; C stores a copy there that A never signed.
  records::PushOpsRequest squat;
  squat.ops.push_back(squat_at_next_seq(a(), c));
  const std::uint64_t next = squat.ops.back().seq;
  push_as_token_holder(squat);

  add(a(), e2_, "bank");  // at seq `next`: the relay keeps the forged copy instead
  ASSERT_EQ(crdt::version_vector_counter(vault::local_version_vector(a()).value(), a().device_id), next);
  synced(a());
  synced(b());
  EXPECT_FALSE(has_entry(b(), e2_)) << "B syncs only through the relay";

  const std::string revoked_line = one_revoked_writer_line();
  const auto notices_a = sync_notices(a());
  ASSERT_TRUE(notices_a) << shown(notices_a.error());
  EXPECT_EQ(*notices_a, (std::vector<std::string>{own_forged_line(next), revoked_line}));
  const std::string about_a = other_forged_line(a().device_id, next);
  const auto notices_b = sync_notices(b());
  ASSERT_TRUE(notices_b) << shown(notices_b.error());
  EXPECT_EQ(*notices_b, (std::vector<std::string>{about_a, revoked_line}));

  // B takes A's real copy peer to peer: the relay's forged one is not counted as served, so
  // B's pulls keep looking there, and the notice stays while the relay keeps the copy.
  testing::PeerMemory memory;
  ASSERT_EQ(testing::exchange_once(a(), b(), memory), "");
  ASSERT_TRUE(has_entry(b(), e2_));
  synced(b());
  const auto served = vault::relay_served_vector(b()).value();
  ASSERT_TRUE(served);
  EXPECT_EQ(crdt::version_vector_counter(*served, a().device_id), next - 1);
  const std::vector<std::string> later = sync_notices(b()).value();
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later.front(), about_a);
}

// The revoked C squats at both devices' next seqs with one push: from then on A and B, which
// sync only through the relay, never get each other's edits, run after run. Both are told, and
// told both ways past: peer to peer the two edits arrive.
TEST_F(RelayTokenHolderTest, ASquatAtEachDevicesNextSeqTellsBothDevicesTheWaysPast) {
  vault::VaultServices services_c;
  Vault c = vault::testing::make_second_device(a(), dir_.path() / "c", services_c);
  add(a(), e1_, "mail");
  ASSERT_TRUE(vault::revoke_device(a(), c.device_id));
  for (Vault* v : {&a(), &b(), &a()}) synced(*v);

  records::PushOpsRequest squat;
  std::map<Uuid, std::uint64_t> next;
  for (Vault* v : {&a(), &b()}) {
    squat.ops.push_back(squat_at_next_seq(*v, c));
    next[v->device_id] = squat.ops.back().seq;
  }
  push_as_token_holder(squat);

  const Uuid by_b = *Uuid::parse("e3e3e3e3-0000-4000-8000-000000000003");
  add(a(), e2_, "bank");
  add(b(), by_b, "shop");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    synced(a());
    synced(b());
  }
  EXPECT_FALSE(has_entry(b(), e2_));
  EXPECT_FALSE(has_entry(a(), by_b));

  // A device's own line first, then the other's, by id order of the devices; the ways past once.
  for (Vault* self : {&a(), &b()}) {
    SCOPED_TRACE(self->device_id.to_string());
    Vault& other = self == &a() ? b() : a();
    const bool self_low = self->device_id.bytes < other.device_id.bytes;
    std::vector<std::string> want;
    const std::string own = own_forged_line(next[self->device_id]);
    const std::string theirs = other_forged_line(other.device_id, next[other.device_id]);
    want = self_low ? std::vector<std::string>{own, theirs} : std::vector<std::string>{theirs, own};
    want.push_back(one_revoked_writer_line());
    const auto notices = sync_notices(*self);
    ASSERT_TRUE(notices) << shown(notices.error());
    EXPECT_EQ(*notices, want);
  }

  // The first way past: peer to peer each takes the other's edit.
  testing::SyncCircle peers(testing::SyncRoad::PeerToPeer, relay_.base_url());
  for (int round = 0; round < 2; ++round) ASSERT_EQ(peers.round({&a(), &b()}), "");
  EXPECT_TRUE(has_entry(b(), e2_));
  EXPECT_TRUE(has_entry(a(), by_b));
}

// A lost device not yet revoked squats the same: with no revoked device's line to carry them,
// the forged copy's own line names the ways past.
TEST_F(RelayTokenHolderTest, ASquatByADeviceNotYetRevokedNamesTheWaysPastOnItsOwnLine) {
  vault::VaultServices services_c;
  Vault c = vault::testing::make_second_device(a(), dir_.path() / "c", services_c);
  add(a(), e1_, "mail");
  synced(a());
  records::PushOpsRequest squat;
  squat.ops.push_back(squat_at_next_seq(a(), c));
  const std::uint64_t next = squat.ops.back().seq;
  push_as_token_holder(squat);
  add(a(), e2_, "bank");
  synced(a());

  const auto notices = sync_notices(a());
  ASSERT_TRUE(notices) << shown(notices.error());
  EXPECT_EQ(*notices,
            (std::vector<std::string>{
                own_forged_line(next) +
                "; to get past it, sync the devices peer to peer, or export a backup and restore it "
                "in security mode (a new vault whose relay token no earlier device can derive), then "
                "pair the other devices to it again"}));
}

TEST_F(RelayTokenHolderTest, AFloodOfApprovalsWithChosenTimesLeavesTheRealRequestVisible) {
  // The user's pending request on A, through the relay.
  const agent::ApprovalRecord real = approval_request(now_wall_ms(), "vault.read");
  const fs::path folder = a().folder / ".kitewharf" / "approvals";
  fs::create_directories(folder);
  ASSERT_TRUE(agent::write_approval_file(folder / agent::approval_file_name(real.request.request_id), real));
  synced(a());

  // 1,024 records newer than anything, half naming A as signer under another key, half
  // naming devices no one knows.
  records::PushOpsRequest flood;
  for (std::uint64_t i = 0; i < relay::kMaxPulledApprovals; ++i) {
    const agent::ApprovalRecord junk = approval_request(now_wall_ms() + 1000, "junk.tool");
    const Uuid signer = i % 2 == 0 ? a().device_id : Uuid::random_v4(os_random());
    const std::string envelope = sync::sign_approval_records(std::vector{junk}, signer, holder_key_).front();
    flood.approvals.push_back({junk.request.request_id.to_string(),
                               std::numeric_limits<std::uint64_t>::max() - i, text_bytes(envelope)});
  }
  push_as_token_holder(flood);

  const RelayApplyOutcome at_b = synced(b());
  EXPECT_EQ(pending_tools(b()), (std::set<std::string>{"vault.read"}));
  // What was kept of the flood was set aside or refused, never taken.
  EXPECT_EQ(at_b.approvals.records.size(), 1u);
  EXPECT_EQ(at_b.refused_envelopes + at_b.set_aside_envelopes, relay::kMaxPulledApprovals - 1);
}

TEST_F(RelayTokenHolderTest, EverySignersApprovalsAndAuditsArriveBesideAFloodOfBoth) {
  // Each device's pending request and agent audit rows.
  const auto honest = [this](Vault& vault, std::string_view tool) {
    const agent::ApprovalRecord request = approval_request(now_wall_ms(), tool);
    const fs::path folder = vault.folder / ".kitewharf" / "approvals";
    fs::create_directories(folder);
    ASSERT_TRUE(
        agent::write_approval_file(folder / agent::approval_file_name(request.request.request_id), request));
    std::vector<agent::AuditEntry> rows(3);
    for (agent::AuditEntry& row : rows) {
      row.id = Uuid::random_v4(os_random());
      row.timestamp = now_wall_ms() - 60'000;
      row.agent_id = Uuid::random_v4(os_random());
      row.session_id = Uuid::random_v4(os_random());
      row.action = std::string(tool);
    }
    ASSERT_TRUE(agent::import_audit_entries(vault.db, rows));
  };
  synced(a());  // the relay knows the vault's token from here on
  honest(a(), "a.tool");
  honest(b(), "b.tool");

  // Pull bounds a small flood passes: 64 approvals, 1 MiB of audits.
  relay::RelayHttpSettings bounds = testing::quick_relay_settings();
  bounds.max_pulled_approvals = 64;
  bounds.max_pulled_audit_bytes = std::size_t{1} << 20;

  // Newer than anything: approvals past the count bound and audits past the byte bound, half
  // naming A as signer under another key, half naming devices no one knows.
  records::PushOpsRequest flood;
  for (std::uint64_t i = 0; i < bounds.max_pulled_approvals + 36; ++i) {
    const agent::ApprovalRecord junk = approval_request(now_wall_ms() + 1000, "junk.tool");
    const Uuid signer = i % 2 == 0 ? a().device_id : Uuid::random_v4(os_random());
    const std::string envelope = sync::sign_approval_records(std::vector{junk}, signer, holder_key_).front();
    flood.approvals.push_back({junk.request.request_id.to_string(), std::numeric_limits<std::uint64_t>::max(),
                               text_bytes(envelope)});
  }
  const std::size_t junk_audits = 80;  // about 28 KB each as the relay sends them
  for (std::size_t i = 0; i < junk_audits; ++i) {
    agent::AuditEntry junk;
    junk.id = Uuid::random_v4(os_random());
    junk.timestamp = std::numeric_limits<std::uint64_t>::max();
    junk.action = "junk";
    junk.purpose = std::string(2000, 'j');
    const Uuid signer = i % 2 == 0 ? a().device_id : Uuid::random_v4(os_random());
    const std::string envelope = sync::sign_audit_entries(std::vector{junk}, signer, holder_key_).front();
    flood.audits.push_back({junk.id.to_string(), junk.timestamp, text_bytes(envelope)});
  }
  ASSERT_GT(records::write_push_ops_request(flood).size(), bounds.max_pulled_audit_bytes * 2);
  push_as_token_holder(flood);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    synced(a(), bounds);
    const RelayApplyOutcome at_b = synced(b(), bounds);
    EXPECT_GT(at_b.cut.approvals, 0u);
    EXPECT_GT(at_b.cut.audits, 0u);
  }
  for (Vault* device : {&a(), &b()}) {
    EXPECT_EQ(pending_tools(*device), (std::set<std::string>{"a.tool", "b.tool"}));
    const auto rows = agent::recent_audit_entries(device->db, 100).value();
    std::set<std::string> actions;
    for (const agent::AuditEntry& row : rows) actions.insert(row.action);
    EXPECT_EQ(actions, (std::set<std::string>{"a.tool", "b.tool"}));
  }
}

// What a token holder stores, in one push, that meets a bound of the pull: the relay keeps it
// and serves it to every later pull, so the pull keeps what fits, counts the rest, and every
// run of every device goes on.
struct BoundCase {
  std::string name;
  // The push body, given the vault's first device.
  std::string (*body)(const Vault& a);
  // What each run of either device shows of it.
  void (*check)(const RelayApplyOutcome& outcome);
};

std::string one_mib_text() { return '"' + std::string(std::size_t{1} << 20, 'x') + '"'; }

std::string checkpoints_of_one_byte(std::uint64_t count) {
  // Filed under a device no one knows, older than any real checkpoint: they come first.
  const std::string stranger = "0badc0de-0000-4000-8000-000000000001";
  std::string body = R"({"ops":[],"checkpoints":[)";
  for (std::uint64_t i = 1; i <= count; ++i) {
    if (i > 1) body += ',';
    body += R"({"device_id":")" + stranger + R"(","timestamp":)" + std::to_string(i) +
            R"(,"payload":[1],"device_seq":0})";
  }
  return body + R"(],"snapshots":[],"approvals":[],"audits":[]})";
}

const BoundCase kBoundCases[] = {
    {"CheckpointsPastTheBackfillPageBound", [](const Vault&) { return checkpoints_of_one_byte(25'701); },
     [](const RelayApplyOutcome& outcome) {
       // The first pull's page and 256 backfill pages of 100; the rest waits.
       EXPECT_EQ(outcome.undecodable_checkpoints, 25'700u);
       EXPECT_TRUE(outcome.cut.checkpoints_left);
     }},
    {"CheckpointsWithinTheBackfillPageBound", [](const Vault&) { return checkpoints_of_one_byte(25'600); },
     [](const RelayApplyOutcome& outcome) {
       EXPECT_EQ(outcome.undecodable_checkpoints, 25'600u);
       EXPECT_FALSE(outcome.cut.checkpoints_left);
     }},
    {"AuditsOfOneMebibyte",
     [](const Vault&) {
       std::string body = R"({"ops":[],"checkpoints":[],"snapshots":[],"approvals":[],"audits":[)";
       for (int i = 0; i < 65; ++i) {
         if (i > 0) body += ',';
         body += R"({"audit_id":")" + Uuid::random_v4(os_random()).to_string() + R"(","timestamp":)" +
                 std::to_string(now_wall_ms()) + R"(,"payload":)" + one_mib_text() + "}";
       }
       return body + "]}";
     },
     [](const RelayApplyOutcome& outcome) {
       EXPECT_GT(outcome.cut.audits, 0u);
       EXPECT_EQ(outcome.cut.audits + outcome.refused_envelopes, 65u);
     }},
    {"OperationsOfOneMebibyteOfAMadeUpDevice",
     [](const Vault&) {
       const std::string stranger = Uuid::random_v4(os_random()).to_string();
       std::string body = R"({"ops":[)";
       for (int i = 1; i <= 65; ++i) {
         if (i > 1) body += ',';
         body += R"({"device_id":")" + stranger + R"(","seq":)" + std::to_string(i) + R"(,"payload":)" +
                 one_mib_text() + "}";
       }
       return body + R"(],"checkpoints":[],"snapshots":[],"approvals":[],"audits":[]})";
     },
     [](const RelayApplyOutcome& outcome) {
       EXPECT_GT(outcome.cut.ops, 0u);
       EXPECT_EQ(outcome.cut.ops + outcome.undecodable_ops, 65u);
     }},
};

class RelayBoundTest : public RelayTokenHolderTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(RelayBoundTest, ABoundCutsThePullAndEveryRunGoesOn) {
  add(a(), e1_, "mail");
  synced(a());
  synced(b());
  push_body_as_token_holder(GetParam().body(a()));

  add(a(), e2_, "bank");
  for (Vault* device : {&a(), &b()}) {
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      GetParam().check(synced(*device));
    }
  }
  EXPECT_TRUE(has_entry(b(), e2_)) << "B syncs only through the relay";
}

INSTANTIATE_TEST_SUITE_P(TokenHolderPushes, RelayBoundTest, ::testing::ValuesIn(kBoundCases),
                         [](const ::testing::TestParamInfo<BoundCase>& param) { return param.param.name; });

TEST_F(RelayTokenHolderTest, AnOperationFiledWhereItDoesNotStandIsSetAside) {
  add(a(), e1_, "mail");
  synced(a());
  synced(b());

  // Payloads that decode as operations, each filed under another device or seq than its own;
  // the relay's vector counts where they are filed, not what they are.
  const Uuid stranger = Uuid::random_v4(os_random());
  const auto op_of = [this](const Uuid& device, std::uint64_t seq) {
    return records::encode_operation(sync::sign_operation(device, seq, {now_wall_ms(), 0, device},
                                                          records::OpType::Update, e1_, "password", {1, 2, 3},
                                                          holder_key_)
                                         .value());
  };
  struct Case {
    std::string_view name;
    records::RelayOp item;
  };
  const Case cases[] = {
      {"another device's operation", {stranger.to_string(), 1, op_of(a().device_id, 1'000'000)}},
      {"the same device at another seq",
       {a().device_id.to_string(), 1'000'000, op_of(a().device_id, 2'000'000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::PushOpsRequest misfiled;
    misfiled.ops.push_back(c.item);
    push_as_token_holder(misfiled);
  }

  add(a(), e2_, "bank");
  for (Vault* device : {&a(), &b()}) {
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      EXPECT_EQ(synced(*device).misfiled_ops, 2u);
    }
  }
  EXPECT_TRUE(has_entry(b(), e2_)) << "B syncs only through the relay";
}

}  // namespace
}  // namespace kitewharf::vault_sync
