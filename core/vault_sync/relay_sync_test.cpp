// Two folders of one vault syncing through the loopback relay double: convergence, and every
// fault switch ending in a clear error or a counted rejection without a change to the
// receiving vault beyond what was validly signed.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/common/testing/error_text.h"
#include "core/crypto/hex.h"
#include "core/crypto/sign.h"
#include "core/records/hlc_vv_codec.h"
#include "core/relay/testing/relay_double.h"
#include "core/sync/approval_envelope.h"
#include "core/sync/checkpoint.h"
#include "core/sync/signed_op.h"
#include "core/sync/state_hash.h"
#include "core/sync/testing/fixed_nonce_random.h"
#include "core/sync/transport.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/open.h"
#include "core/vault/rotation.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/envelope_signers.h"
#include "core/vault_sync/exchange.h"
#include "core/vault_sync/relay_exchange.h"
#include "core/vault_sync/relay_pull.h"
#include "core/vault_sync/relay_push.h"
#include "core/vault_sync/relay_turn.h"
#include "core/vault_sync/testing/connection.h"
#include "core/vault_sync/vault_snapshots.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {

using vault::add_entry;
using vault::authorize_device_via_pairing;
using vault::edit_entry;
using vault::FieldInput;
using vault::get_entry_content;
using vault::local_version_vector;
using vault::open_vault;
using vault::relay_token_key;
using vault::revoke_device;
using vault::rotate_vault_key;
using vault::tombstone_entry;
using vault::Vault;
using vault::VaultServices;

namespace {

using relay::RelayHttpSettings;
using relay::testing::RelayDouble;

using kitewharf::testing::shown;

RelayHttpSettings quick() {
  RelayHttpSettings settings;
  settings.connect_timeout = std::chrono::milliseconds(2000);
  settings.request_timeout = std::chrono::milliseconds(1500);
  // A reply declaring more than the reply cap is then refused before it is read, as the short
  // time-out needs (how a longer reply is cut is the relay client's own test).
  settings.max_pull_stream_bytes = relay::kMaxRelayReplyBytes;
  return settings;
}

Result<relay::RelayClient> client_of(Vault& vault, const std::string& url,
                                     const RelayHttpSettings& settings = quick()) {
  KW_TRY_ASSIGN(const crypto::SecretBytes key, relay_token_key(vault));
  return relay::new_authed_relay_client(url, vault.header.vault_id,
                                        std::span<const std::uint8_t, 32>(key.data(), 32), settings);
}

// One relay sync turn as the sync command takes it (relay_turn.h).
Result<RelayApplyOutcome> relay_sync(Vault& vault, const std::string& url,
                                     const RelayHttpSettings& settings = quick()) {
  vault_sync::RelayTurnSettings turn;
  turn.http = settings;
  return vault_sync::run_relay_turn_here(vault, url, turn);
}

sync::StateHash state_hash(Vault& vault) { return sync::compute_state_hash(vault.db).value(); }
crdt::VersionVector vv(Vault& vault) { return local_version_vector(vault).value(); }

std::optional<std::string> field(Vault& vault, const Uuid& entry, std::string_view name) {
  auto content = get_entry_content(vault, entry).value();
  if (!content) return std::nullopt;
  const auto it = content->fields.find(std::string(name));
  if (it == content->fields.end()) return std::nullopt;
  const auto bytes = it->second.value.span();
  return std::string(bytes.begin(), bytes.end());
}

std::string hex_of(const std::string& text) {
  return crypto::hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A pull reply carrying `ops` and the declared vector `declared`.
std::string pull_reply(const std::vector<records::Operation>& ops, const crdt::VersionVector& declared) {
  records::PullOpsResponse reply;
  for (const auto& [device, counter] : declared.entries)
    reply.version_vector.emplace_back(device.to_string(), counter);
  for (const records::Operation& op : ops) {
    reply.ops.push_back({op.device_id.to_string(), op.seq, records::encode_operation(op)});
  }
  return records::write_pull_ops_response(reply);
}

class RelaySyncTest : public ::testing::Test {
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

  RelayApplyOutcome synced(Vault& vault) {
    auto outcome = relay_sync(vault, relay_.base_url());
    EXPECT_TRUE(outcome) << shown(outcome.error());
    return outcome ? *outcome : RelayApplyOutcome{};
  }

  void add(Vault& vault, const Uuid& id, std::string_view title, std::string_view password) {
    const FieldInput fields[] = {{"title", title}, {"password", password}};
    ASSERT_TRUE(add_entry(vault, id, fields));
  }
  void edit(Vault& vault, const Uuid& id, std::string_view name, std::string_view value) {
    const FieldInput change[] = {{name, value}};
    ASSERT_TRUE(edit_entry(vault, id, change));
  }

  // Sealing with a fixed nonce makes a blob a function of its plaintext, so two folders with
  // equal contents have equal state hashes.
  sync::testing::FixedNonceRandom random_a_{1};
  sync::testing::FixedNonceRandom random_b_{2};
  VaultServices services_a_, services_b_;
  kitewharf::testing::TempDir dir_;
  RelayDouble relay_{dir_.path() / "relay.json"};
  std::optional<Vault> a_, b_;
  const Uuid e1_ = *Uuid::parse("e1e1e1e1-0000-4000-8000-000000000001");
  const Uuid e2_ = *Uuid::parse("e2e2e2e2-0000-4000-8000-000000000002");
  const Uuid e3_ = *Uuid::parse("e3e3e3e3-0000-4000-8000-000000000003");
};

TEST_F(RelaySyncTest, TwoFoldersConvergeThroughTheRelay) {
  add(a(), e1_, "mail", "one");
  add(a(), e2_, "bank", "two");
  edit(a(), e1_, "password", "three");
  ASSERT_TRUE(tombstone_entry(a(), e2_));

  const RelayApplyOutcome a_first = synced(a());
  EXPECT_EQ(a_first.ops.applied, 0u) << "the relay held nothing for A yet";
  const std::uint64_t a_seq = crdt::version_vector_counter(vv(a()), a().device_id);
  const std::uint64_t b_knew = crdt::version_vector_counter(vv(b()), a().device_id);
  const RelayApplyOutcome b_first = synced(b());
  EXPECT_TRUE(b_first.ops.rejected.empty());
  EXPECT_EQ(b_first.ops.applied + b_first.ops.superseded, a_seq - b_knew) << "every op B lacked, once";
  EXPECT_EQ(field(b(), e1_, "password"), "three");
  EXPECT_EQ(get_entry_content(b(), e2_).value(), std::nullopt) << "the delete reached B";
  EXPECT_EQ(state_hash(b()), state_hash(a()));

  // And back: B's edit and new entry reach A.
  edit(b(), e1_, "title", "mail (work)");
  add(b(), e3_, "shop", "four");
  const RelayApplyOutcome b_second = synced(b());
  EXPECT_EQ(b_second.ops.applied, 0u);
  const RelayApplyOutcome a_second = synced(a());
  EXPECT_TRUE(a_second.ops.rejected.empty());
  EXPECT_EQ(a_second.ops.applied, 2u);
  EXPECT_EQ(field(a(), e1_, "title"), "mail (work)");
  EXPECT_EQ(field(a(), e3_, "password"), "four");
  EXPECT_EQ(state_hash(a()), state_hash(b()));
  EXPECT_EQ(vv(a()).entries, vv(b()).entries);

  // A further round finds nothing new on either side.
  for (Vault* vault : {&a(), &b()}) {
    const RelayApplyOutcome again = synced(*vault);
    EXPECT_EQ(again.ops.applied + again.ops.superseded + again.ops.rejected.size(), 0u);
  }
  EXPECT_EQ(state_hash(a()), state_hash(b()));
}

// A rotates the vault key and B adopts it at its next unlock: the relay, which registered the
// vault with the token of its first key, takes both of them before and after, and edits
// sealed under either key travel both ways.
TEST_F(RelaySyncTest, RotationThenAdoptionKeepsBothDevicesSyncingThroughTheRelay) {
  add(a(), e1_, "mail", "one");
  synced(a());
  synced(b());
  const auto first_key = vault::testing::clear_vault_key(a());

  ASSERT_TRUE(rotate_vault_key(a(), vault::testing::fixture_password(), std::nullopt));
  ASSERT_NE(vault::testing::clear_vault_key(a()), first_key);
  edit(a(), e1_, "password", "two");  // sealed under the new key
  const RelayApplyOutcome a_rotated = synced(a());
  EXPECT_TRUE(a_rotated.ops.rejected.empty());

  // B takes the announcement and A's edit before it adopts the key.
  edit(b(), e1_, "title", "mail (home)");
  const RelayApplyOutcome b_pending = synced(b());
  EXPECT_TRUE(b_pending.ops.rejected.empty());
  EXPECT_EQ(field(b(), e1_, "password"), "two");

  // B's user unlocks again: B adopts the new key, edits and syncs; A takes it.
  b_.reset();
  auto reopened = open_vault(dir_.path() / "b", vault::testing::fixture_password(), services_b_);
  ASSERT_TRUE(reopened) << shown(reopened.error());
  b_.emplace(std::move(*reopened));
  ASSERT_EQ(vault::testing::clear_vault_key(b()), vault::testing::clear_vault_key(a()))
      << "B adopted the rotation";
  edit(b(), e1_, "url", "https://mail.example");
  const RelayApplyOutcome b_adopted = synced(b());
  EXPECT_TRUE(b_adopted.ops.rejected.empty());
  const RelayApplyOutcome a_after = synced(a());
  EXPECT_TRUE(a_after.ops.rejected.empty());
  synced(b());

  for (Vault* vault : {&a(), &b()}) {
    EXPECT_EQ(field(*vault, e1_, "title"), "mail (home)");
    EXPECT_EQ(field(*vault, e1_, "password"), "two");
    EXPECT_EQ(field(*vault, e1_, "url"), "https://mail.example");
    const auto token_key = relay_token_key(*vault);
    ASSERT_TRUE(token_key);
    EXPECT_TRUE(std::equal(first_key.begin(), first_key.end(), token_key->span().begin()))
        << "the token is the first key's";
  }
  EXPECT_EQ(vv(a()).entries, vv(b()).entries);
  EXPECT_EQ(state_hash(a()), state_hash(b()));
}

// One peer-to-peer exchange initiated by `from` and served by `to`, as the daemon runs it;
// the failure text, empty on success.
struct RelayPeerMemory {
  std::optional<Uuid> device;
  std::optional<std::uint64_t> cursor;
  std::optional<crdt::VersionVector> vv;
};
std::string peer_exchange(Vault& from, Vault& to, RelayPeerMemory& memory) {
  auto request = build_sync_request(from, from.folder, memory.device, memory.cursor, memory.vv);
  if (!request) return "request: " + request.error();
  const records::SyncResponse response = testing::serve_over_connection(from, to, *request);
  if (!response.accepted) return "responder: " + response.error.value_or("");
  memory.device = response.device_id;
  memory.cursor = response.checkpoint_cursor;
  if (auto decoded = records::decode_version_vector(response.version_vector)) memory.vv = *decoded;
  const std::string outcome = testing::answer_outcome(testing::apply_answer_from(from, to, response));
  return outcome.empty() ? outcome : "initiator: " + outcome;
}

std::int64_t relay_count_of(Vault& vault, const std::string& sql) {
  auto stmt = vault.db.prepare(sql);
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return stmt->column_int64(0);
}

// A rotates the key; B learns it only peer to peer from A, adopts it at its next unlock and
// seals a new entry under it; C never meets A peer to peer and syncs only through the relay.
// B's own relay stream announces the key ahead of the entry, so C's pull opens it; then C,
// still on the old key, and B keep syncing both ways, C adopts the key from B's announcement,
// and once A syncs through the relay too, all three hold the same vault.
TEST_F(RelaySyncTest, AKeyLearnedPeerToPeerReachesARelayOnlyDeviceThroughTheAdoptersStream) {
  sync::testing::FixedNonceRandom random_c{3};
  VaultServices services_c;
  services_c.random = &random_c;
  std::optional<Vault> c_vault(vault::testing::make_second_device(a(), dir_.path() / "c", services_c));
  Vault* c = &*c_vault;
  add(a(), e1_, "mail", "one");
  for (Vault* vault : {&a(), &b(), c, &a()}) synced(*vault);

  ASSERT_TRUE(rotate_vault_key(a(), vault::testing::fixture_password(), std::nullopt));
  RelayPeerMemory a_to_b, b_to_a;
  for (const std::string& failure : {peer_exchange(a(), b(), a_to_b), peer_exchange(b(), a(), b_to_a)}) {
    EXPECT_TRUE(failure.empty() || failure == "initiator: " + std::string(kDivergedWithoutSnapshot))
        << failure;
  }
  ASSERT_EQ(relay_count_of(b(), "SELECT COUNT(*) FROM vault_meta WHERE key = 'rekey_pending_epoch'"), 1)
      << "B holds A's rotation pending";
  b_.reset();
  auto reopened = open_vault(dir_.path() / "b", vault::testing::fixture_password(), services_b_);
  ASSERT_TRUE(reopened) << shown(reopened.error());
  b_.emplace(std::move(*reopened));
  ASSERT_EQ(vault::testing::clear_vault_key(b()), vault::testing::clear_vault_key(a()))
      << "B adopted the rotation";
  add(b(), e2_, "bank", "two");  // sealed under the new key
  synced(b());

  const RelayApplyOutcome c_first = synced(*c);
  EXPECT_TRUE(c_first.ops.rejected.empty());
  EXPECT_EQ(field(*c, e2_, "password"), "two");

  // Both ways while C is on the old key.
  edit(*c, e2_, "title", "bank (C, old key)");
  synced(*c);
  EXPECT_TRUE(synced(b()).ops.rejected.empty());
  EXPECT_EQ(field(b(), e2_, "title"), "bank (C, old key)");
  edit(b(), e1_, "password", "three");
  synced(b());
  EXPECT_TRUE(synced(*c).ops.rejected.empty());
  EXPECT_EQ(field(*c, e1_, "password"), "three");

  // C adopts the key at its next unlock, and A, which holds it already, takes every
  // announcement of it.
  c_vault.reset();
  auto c_reopened = open_vault(dir_.path() / "c", vault::testing::fixture_password(), services_c);
  ASSERT_TRUE(c_reopened) << shown(c_reopened.error());
  c_vault.emplace(std::move(*c_reopened));
  c = &*c_vault;
  ASSERT_EQ(vault::testing::clear_vault_key(*c), vault::testing::clear_vault_key(a()))
      << "C adopted the rotation";
  edit(*c, e1_, "url", "https://mail.example");
  for (Vault* vault : {c, &a(), &b(), c, &a()}) {
    EXPECT_TRUE(synced(*vault).ops.rejected.empty());
  }

  for (Vault* vault : {&a(), &b(), c}) {
    EXPECT_EQ(field(*vault, e1_, "password"), "three");
    EXPECT_EQ(field(*vault, e1_, "url"), "https://mail.example");
    EXPECT_EQ(field(*vault, e2_, "title"), "bank (C, old key)");
    EXPECT_EQ(relay_count_of(*vault, "SELECT COUNT(*) FROM isolated_ops"), 0);
    // One announcement by each device: the rotator's and one per adopter.
    EXPECT_EQ(relay_count_of(*vault, "SELECT COUNT(*) FROM op_log WHERE op_type = 8"), 3);
    EXPECT_EQ(relay_count_of(*vault, "SELECT COUNT(DISTINCT device_id) FROM op_log WHERE op_type = 8"), 3);
  }
  EXPECT_EQ(vv(a()).entries, vv(b()).entries);
  EXPECT_EQ(vv(a()).entries, vv(*c).entries);
  EXPECT_EQ(state_hash(a()), state_hash(b()));
  EXPECT_EQ(state_hash(a()), state_hash(*c));
}

std::uint64_t newest_checkpoint_time(Vault& holder, const Uuid& author) {
  const auto newest = sync::load_latest_checkpoint(holder.db, author).value();
  return newest ? newest->timestamp : 0;
}

// Two checkpoints of A between two of its pushes (two peer-to-peer meetings make them): B,
// which syncs only through the relay, links both and goes on syncing.
TEST_F(RelaySyncTest, TwoCheckpointsBetweenPushesReachARelayOnlyDevice) {
  add(a(), e1_, "mail", "one");
  ASSERT_TRUE(create_local_checkpoint(a()));
  synced(a());
  synced(b());
  ASSERT_EQ(newest_checkpoint_time(b(), a().device_id), newest_checkpoint_time(a(), a().device_id));

  for (std::string_view value : {"two", "three"}) {
    edit(a(), e1_, "password", value);
    ASSERT_TRUE(create_local_checkpoint(a()));
  }
  synced(a());
  const RelayApplyOutcome pulled = synced(b());
  EXPECT_EQ(pulled.unlinked_checkpoints, 0u);
  EXPECT_EQ(pulled.ops.applied, 2u);
  EXPECT_EQ(field(b(), e1_, "password"), "three");
  EXPECT_EQ(newest_checkpoint_time(b(), a().device_id), newest_checkpoint_time(a(), a().device_id))
      << "B holds A's chain up to its newest link";

  edit(a(), e1_, "password", "four");
  ASSERT_TRUE(create_local_checkpoint(a()));
  synced(a());
  EXPECT_EQ(synced(b()).unlinked_checkpoints, 0u);
  EXPECT_EQ(field(b(), e1_, "password"), "four");
  EXPECT_EQ(newest_checkpoint_time(b(), a().device_id), newest_checkpoint_time(a(), a().device_id));
}

// More checkpoints of A than one push carries: each push takes the next ones after the cursor
// the last accepted push left, so B, which syncs only through the relay, has A's whole chain
// after A's second push. A push that started from the oldest every time would carry the same
// first ones again, and B would never reach A's newest.
TEST_F(RelaySyncTest, MoreCheckpointsThanOnePushCarriesReachARelayOnlyDeviceByTheNextPush) {
  add(a(), e1_, "mail", "one");
  synced(a());
  synced(b());
  for (std::size_t i = 0; i < kRelayPushCheckpointCount + 2; ++i) {
    edit(a(), e1_, "password", "value " + std::to_string(i));
    ASSERT_TRUE(create_local_checkpoint(a()));
  }
  synced(a());
  synced(b());
  const std::uint64_t newest = newest_checkpoint_time(a(), a().device_id);
  ASSERT_LT(newest_checkpoint_time(b(), a().device_id), newest) << "one push carries at most its bound";
  synced(a());
  EXPECT_EQ(synced(b()).unlinked_checkpoints, 0u);
  EXPECT_EQ(newest_checkpoint_time(b(), a().device_id), newest) << "B holds A's chain up to its newest link";
}

// A relay that lacks a link of A's chain (here it only ever got A's newest checkpoint): the
// checkpoint that does not link is set aside and counted, and the operations of the pull are
// applied all the same, at every later pull too.
TEST_F(RelaySyncTest, ACheckpointThatDoesNotLinkNeverStopsTheOperations) {
  add(a(), e1_, "mail", "one");
  ASSERT_TRUE(create_local_checkpoint(a()));
  synced(a());
  synced(b());
  const auto push_only_newest = [&] {
    auto client = client_of(a(), relay_.base_url());
    ASSERT_TRUE(client);
    auto batch = build_relay_push(a(), a().folder, false);
    ASSERT_TRUE(batch) << shown(batch.error());
    ASSERT_GE(batch->checkpoints.size(), 2u);
    batch->checkpoints.erase(batch->checkpoints.begin(), batch->checkpoints.end() - 1);
    auto run = vault_sync::exchange_with_relay(*client, *batch);
    ASSERT_TRUE(run) << shown(run.error());
  };
  const std::uint64_t b_had = newest_checkpoint_time(b(), a().device_id);
  ASSERT_NE(b_had, 0u);
  for (std::string_view value : {"two", "three"}) {
    edit(a(), e1_, "password", value);
    ASSERT_TRUE(create_local_checkpoint(a()));
  }
  push_only_newest();

  for (std::string_view value : {"three", "four"}) {
    SCOPED_TRACE(value);
    if (value == "four") {
      edit(a(), e1_, "password", value);
      push_only_newest();
    }
    const RelayApplyOutcome pulled = synced(b());
    EXPECT_GE(pulled.unlinked_checkpoints, 1u);
    EXPECT_TRUE(pulled.ops.rejected.empty());
    EXPECT_EQ(field(b(), e1_, "password"), value);
    EXPECT_EQ(newest_checkpoint_time(b(), a().device_id), b_had) << "nothing unlinked is stored";
  }
}

TEST_F(RelaySyncTest, EveryRelayFaultEndsInAnErrorOrACountedRejection) {
  add(a(), e1_, "mail", "one");
  synced(a());
  synced(b());
  // A moves on by three edits, which only the relay holds so far.
  for (std::string_view value : {"two", "three", "four"}) edit(a(), e1_, "password", value);
  synced(a());
  const crdt::VersionVector b_vv = vv(b());
  auto peek = client_of(b(), relay_.base_url());
  ASSERT_TRUE(peek);
  auto fresh = relay::pull_relay_ops(*peek, b_vv, {}, false);
  ASSERT_TRUE(fresh) << shown(fresh.error());
  const std::vector<records::Operation> news = fresh->ops;
  ASSERT_EQ(news.size(), 3u);
  const crdt::VersionVector declared = fresh->version_vector;
  const sync::StateHash before = state_hash(b());
  const std::string untrusted =
      "serialization error: relay register: " + std::string(relay::kUntrustedRelayMessage);

  std::vector<records::Operation> flipped = news;
  flipped[0].encrypted_delta[0] ^= 0x01;
  const crypto::SigningKey stranger_key = crypto::generate_signing_key();
  const Uuid stranger = *Uuid::parse("5a5a5a5a-0000-4000-8000-00000000005a");
  records::Operation foreign =
      sync::sign_operation(stranger, 1, {1'700'000'000'000, 0, stranger}, records::OpType::Update, e1_,
                           "password", {1, 2, 3}, stranger_key)
          .value();
  // A refused op (its seq is signed, so the raised one breaks the signature) next to a vector
  // that claims A reached that seq.
  records::Operation inflated = news.back();
  inflated.seq = 1000;
  crdt::VersionVector inflated_vv = declared;
  inflated_vv.entries[a().device_id] = 1000;
  crdt::VersionVector with_stranger = declared;
  with_stranger.entries[stranger] = 1;
  // The first op of A again, with a vector that claims A has no more than that.
  crdt::VersionVector rolled_back;
  rolled_back.entries[a().device_id] = news.front().seq - 1;
  std::vector<records::Operation> old_ops;
  auto whole = relay::pull_relay_ops(*peek, {}, {}, false);
  ASSERT_TRUE(whole);
  for (const auto& op : whole->ops) {
    if (op.device_id == a().device_id && op.seq < news.front().seq) old_ops.push_back(op);
  }
  ASSERT_FALSE(old_ops.empty());

  RelayDouble elsewhere(dir_.path() / "elsewhere.json");
  ASSERT_TRUE(elsewhere.running());

  struct Case {
    std::string name;
    std::string kind, arg, match;
    std::string error;         // the run's error text; empty: the run succeeds
    std::size_t rejected = 0;  // counted rejections
    std::size_t duplicates_min = 0;
  };
  const std::string pull = "ops?since";
  const Case cases[] = {
      {"replayed old batch", "replay", "-", pull, "", 0, 1},
      {"flipped byte", "body", hex_of(pull_reply(flipped, declared)), pull, "", 3, 0},
      {"inflated counter", "body", hex_of(pull_reply({inflated}, inflated_vv)), pull, "", 1, 0},
      {"unknown device", "body", hex_of(pull_reply({foreign}, with_stranger)), pull, "", 1, 0},
      {"rolled-back version vector", "body", hex_of(pull_reply(old_ops, rolled_back)), pull, "", 0, 1},
      {"ops without version vector", "body", hex_of(pull_reply(news, {})), pull,
       "serialization error: relay response missing version_vector for non-empty op batch"},
      {"64 MiB + 1", "oversize", std::to_string(relay::kMaxRelayReplyBytes + 1), pull,
       "serialization error: pull ops: reply body exceeds 67108864 bytes"},
      {"reply that never ends", "hang", "-", pull, "serialization error: pull ops: "},
      {"302 to another port", "redirect", std::to_string(elsewhere.port()), "/vault/",
       "serialization error: relay register: http 302: "},
      {"health 401", "status", "401", "/health",
       "serialization error: [RELAY_HEALTH_UNREACHABLE] relay /health http 401: relay fault 401"},
      {"health 503", "status", "503", "/health",
       "serialization error: [RELAY_HEALTH_UNREACHABLE] relay /health http 503: relay fault 503"},
      {"register 401", "status", "401", "/register", untrusted},
      {"register 503", "status", "503", "/register",
       "serialization error: relay register: http 503: relay fault 503"},
      {"push 401", "status", "401", "/ops",
       "serialization error: push ops: " + std::string(relay::kUntrustedRelayMessage)},
      {"push 503", "status", "503", "/ops", "serialization error: push ops: http 503: relay fault 503"},
      {"pull 401", "status", "401", pull,
       "serialization error: pull ops: " + std::string(relay::kUntrustedRelayMessage)},
      {"pull 500", "status", "500", pull, "serialization error: pull ops: http 500: relay fault 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(relay_.fault(c.kind, c.arg, c.match));
    auto outcome = relay_sync(b(), relay_.base_url());
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << shown(outcome.error());
      EXPECT_EQ(outcome->ops.applied, 0u);
      EXPECT_EQ(outcome->ops.rejected.size(), c.rejected);
      EXPECT_GE(outcome->ops.duplicates, c.duplicates_min);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(shown(outcome.error()).substr(0, c.error.size()), c.error) << shown(outcome.error());
    }
    EXPECT_EQ(state_hash(b()), before) << "nothing unsigned reached the vault";
    ASSERT_TRUE(relay_.clear());
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "the redirect was not followed";
  // No watermark runs ahead of what B verified and holds: an honest sender declaring A's
  // true counter later is no "rollback".
  const crdt::VersionVector held = vv(b());
  const sync::WatermarkMap marks = sync::load_transport_watermarks(b().db).value();
  for (const auto& [device, mark] : marks) {
    EXPECT_LE(mark, crdt::version_vector_counter(held, device)) << device.to_string();
  }

  // Reordered ops are validly signed: they are held back until their predecessors arrive
  // and all apply.
  std::vector<records::Operation> reversed(news.rbegin(), news.rend());
  ASSERT_TRUE(relay_.fault("body", hex_of(pull_reply(reversed, declared)), pull));
  auto reordered = relay_sync(b(), relay_.base_url());
  ASSERT_TRUE(reordered) << shown(reordered.error());
  EXPECT_EQ(reordered->ops.applied, 3u);
  EXPECT_EQ(state_hash(b()), state_hash(a()));
  ASSERT_TRUE(relay_.clear());
}

// A checkpoint of a revoked author that fails to verify is skipped and counted; the ops of
// the same pull are still applied.
TEST_F(RelaySyncTest, ABadCheckpointOfARevokedAuthorIsSkippedAndCounted) {
  add(a(), e1_, "mail", "one");
  auto checkpoint = create_local_checkpoint(a());
  ASSERT_TRUE(checkpoint) << shown(checkpoint.error());
  sync::Checkpoint forged = *checkpoint;
  forged.signature[0] ^= 0x01;

  // B sees A's operations and a forged checkpoint of a device B has revoked.
  const Uuid revoked = *Uuid::parse("7e7e7e7e-0000-4000-8000-00000000007e");
  const crypto::SigningKey revoked_key = crypto::generate_signing_key();
  ASSERT_TRUE(authorize_device_via_pairing(b(), revoked, crypto::generate_exchange_keypair().public_key,
                                           revoked_key.public_key()));
  // Revoked here (as a DeviceRevoke would leave it).
  ASSERT_TRUE(b().db.exec("UPDATE devices SET revoked = 1 WHERE device_id = '" + revoked.to_string() + "'"));
  forged.device_id = revoked;

  auto pushed = build_relay_push(a(), a().folder, false);
  ASSERT_TRUE(pushed);
  relay::RelayPullBatch pulled;
  pulled.ops = pushed->ops;
  pulled.version_vector = vv(a());  // what the relay declares: all of a's log
  pulled.checkpoints = {sync::encode_checkpoint(forged)};
  auto outcome = apply_relay_pull_response(b(), b().folder, pulled);
  ASSERT_TRUE(outcome) << shown(outcome.error());
  EXPECT_EQ(outcome->rejected_checkpoints, 1u);
  EXPECT_GT(outcome->ops.applied, 0u);
  EXPECT_EQ(field(b(), e1_, "password"), "one");
}

}  // namespace
}  // namespace kitewharf::vault_sync

namespace kitewharf::vault_sync {
namespace {

// Audit envelopes of a revoked device through the relay: what this device took in while the
// signer was active stands; what arrives after the revocation is set aside and counted,
// whatever signing time it states (here 1 ms after the epoch), and neither ends the sync.
TEST(RelayEnvelopeSigners, ARevokedSignersEnvelopesCountOnlyIfTakenInBefore) {
  kitewharf::testing::TempDir dir;
  RelayDouble relay(dir.path() / "relay.json");
  ASSERT_TRUE(relay.running());
  ManualClock clock{1'700'000'000'000};
  ManualClock b_clock{1'700'000'000'000};
  VaultServices services;
  services.clock = &clock;
  services.monotonic = &clock;
  VaultServices b_services = services;
  b_services.clock = &b_clock;
  Vault a = vault::testing::make_vault(dir.path() / "a", services);
  Vault b = vault::testing::make_second_device(a, dir.path() / "b", b_services);
  auto audit_rows = [](Vault& v) {
    auto stmt = v.db.prepare("SELECT COUNT(*) FROM agent_audit_log");
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->column_int64(0);
  };
  const Uuid entry = *Uuid::parse("e4e4e4e4-0000-4000-8000-000000000004");
  const FieldInput fields[] = {{"title", "gone"}};
  ASSERT_TRUE(add_entry(b, entry, fields));
  ASSERT_TRUE(tombstone_entry(b, entry));  // b's audit row "delete"
  ASSERT_TRUE(relay_sync(b, relay.base_url()));
  const std::int64_t a_before = audit_rows(a);
  ASSERT_TRUE(relay_sync(a, relay.base_url()));
  const std::int64_t a_taken = audit_rows(a);
  ASSERT_GT(a_taken, a_before) << "taken in while b is active";

  // An approval b signs, stating a signing time long before any revocation.
  agent::ApprovalRecord approved;
  approved.request.request_id = Uuid::random_v4(os_random());
  approved.request.tool_name = "vault.read";
  approved.decision = agent::ApprovalDecision{agent::ApprovalDecisionKind::Approved, "b", "device", 2};
  const std::vector<std::string> early =
      sync::sign_approval_records(std::span(&approved, 1), b.device_id, b.signing_key, ManualClock{1});
  auto while_active = sort_envelopes(a, EnvelopeKind::Approval, early);
  ASSERT_TRUE(while_active) << shown(while_active.error());
  EXPECT_EQ(while_active->usable.size(), 1u) << "control: b is active";

  clock.advance_ms(1'000);
  ASSERT_TRUE(revoke_device(a, b.device_id));
  auto first = relay_sync(a, relay.base_url());
  ASSERT_TRUE(first) << shown(first.error());
  EXPECT_EQ(audit_rows(a), a_taken) << "what was taken in stands";

  auto after = sort_envelopes(a, EnvelopeKind::Approval, early);
  ASSERT_TRUE(after) << shown(after.error());
  EXPECT_TRUE(after->usable.empty());
  EXPECT_EQ(after->set_aside, early);

  // b goes on, its clock set to 1 ms after the epoch: its envelopes say they came first.
  const Uuid later = *Uuid::parse("e5e5e5e5-0000-4000-8000-000000000005");
  ASSERT_TRUE(add_entry(b, later, fields));
  ASSERT_TRUE(tombstone_entry(b, later));
  b_clock.set_ms(1);
  (void)relay_sync(b, relay.base_url());
  auto second = relay_sync(a, relay.base_url());
  ASSERT_TRUE(second) << shown(second.error());
  EXPECT_GE(second->set_aside_envelopes, 1u);
  EXPECT_EQ(audit_rows(a), a_taken) << "signed after the revocation: set aside";
}

}  // namespace
}  // namespace kitewharf::vault_sync
