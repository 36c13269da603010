#include "core/vault_sync/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/agent/approval_bus.h"
#include "core/crypto/seal.h"
#include "core/crypto/sign.h"
#include "core/records/entry_content_record.h"
#include "core/records/hlc_vv_codec.h"
#include "core/store/statement_cache.h"
#include "core/sync/approval_envelope.h"
#include "core/sync/audit_envelope.h"
#include "core/sync/revocation.h"
#include "core/sync/state_hash.h"
#include "core/sync/testing/fixed_nonce_random.h"
#include "core/sync/transport.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/listings.h"
#include "core/vault/local_write.h"
#include "core/vault/open.h"
#include "core/vault/rotation.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/op_export.h"
#include "core/vault_sync/peer_batch.h"
#include "core/vault_sync/testing/connection.h"
#include "core/vault_sync/vault_snapshots.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {
namespace {

using kitewharf::testing::TempDir;
using vault::Vault;
using vault_sync::CheckpointDecision;

constexpr std::int64_t kExchangeStart = 1'700'000'000'000;

std::string error_text(const auto& result) {
  if (result) return "ok";
  if constexpr (std::is_same_v<std::decay_t<decltype(result.error())>, std::string>) {
    return result.error();
  } else {
    return format_vault_error(result.error());
  }
}

// What an initiator remembers of a peer between exchanges.
struct ExchangeMemory {
  std::optional<Uuid> device;
  std::optional<std::uint64_t> cursor;
  std::optional<crdt::VersionVector> vv;
};

struct ExchangeRun {
  records::SyncRequest request;
  records::SyncResponse response;
  std::string initiator_error;  // empty when the answer was applied
  bool whole_log_due = false;   // the applied answer makes the next request carry the whole log
};

// One exchange from `a` to `b`, as the daemon runs it.
ExchangeRun exchange(Vault& a, Vault& b, ExchangeMemory& memory, const ExchangeLimits& limits = {}) {
  ExchangeRun run;
  auto request = build_sync_request(a, a.folder, memory.device, memory.cursor, memory.vv, limits);
  EXPECT_TRUE(request) << error_text(request);
  if (!request) return run;
  run.request = *request;
  run.response = testing::serve_over_connection(a, b, run.request, limits);
  EXPECT_TRUE(run.response.accepted) << run.response.error.value_or("");
  memory.device = run.response.device_id;
  memory.cursor = run.response.checkpoint_cursor;
  if (auto vv = records::decode_version_vector(run.response.version_vector)) memory.vv = *vv;
  if (!run.response.accepted) return run;
  const auto outcome = testing::apply_answer_from(a, b, run.response);
  run.initiator_error = testing::answer_outcome(outcome);
  run.whole_log_due = outcome && !outcome->not_applied && outcome->applied.whole_log_due;
  return run;
}

void add(Vault& v, const Uuid& id, std::string_view title) {
  const std::array<vault::FieldInput, 1> fields = {{{"title", title}}};
  ASSERT_TRUE(vault::add_entry(v, id, fields));
}
void edit(Vault& v, const Uuid& id, std::string_view field, std::string_view value) {
  const std::array<vault::FieldInput, 1> change = {{{field, value}}};
  ASSERT_TRUE(vault::edit_entry(v, id, change));
}

sync::StateHash state_of(Vault& v) {
  auto hash = sync::compute_state_hash(v.db);
  EXPECT_TRUE(hash) << error_text(hash);
  return hash ? *hash : sync::StateHash{};
}

std::string title_of(Vault& v, const Uuid& id) {
  auto content = vault::get_entry_content(v, id);
  if (!content || !*content) return "<none>";
  const auto found = (*content)->fields.find("title");
  if (found == (*content)->fields.end()) return "<no title>";
  const auto bytes = found->second.value.span();
  return {bytes.begin(), bytes.end()};
}

int env_count(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<int>(std::strtol(text, nullptr, 10));
}

// A host and its paired device, each with its own clock.
struct Pair : ::testing::Test {
  TempDir dir;
  ManualClock clock_a{kExchangeStart};
  ManualClock clock_b{kExchangeStart};
  Vault a = vault::testing::make_vault(dir.path() / "a", services(clock_a));
  Vault b = vault::testing::make_second_device(a, dir.path() / "b", services(clock_b));
  ExchangeMemory a_knows_b;

  // Seals with a fixed nonce, so that equal contents give equal blobs and state hashes.
  static inline sync::testing::FixedNonceRandom random{7};
  static vault::VaultServices services(ManualClock& clock) {
    vault::VaultServices s;
    s.clock = &clock;
    s.monotonic = &clock;
    s.random = &random;
    return s;
  }
  void tick(std::int64_t ms = 1000) {
    clock_a.advance_ms(ms);
    clock_b.advance_ms(ms);
  }
};

TEST_F(Pair, TwoFoldersConvergeInEitherDirection) {
  const Uuid shared = Uuid::random_v4(os_random());
  const Uuid only_b = Uuid::random_v4(os_random());
  add(a, shared, "from a");
  tick();
  add(b, only_b, "from b");
  tick();
  exchange(a, b, a_knows_b);
  tick();
  exchange(a, b, a_knows_b);
  EXPECT_EQ(state_of(a), state_of(b));
  EXPECT_EQ(title_of(a, only_b), "from b");
  EXPECT_EQ(title_of(b, shared), "from a");
  auto ids_a = vault::list_live_entry_ids(a);
  auto ids_b = vault::list_live_entry_ids(b);
  ASSERT_TRUE(ids_a && ids_b);
  EXPECT_EQ(*ids_a, *ids_b);
  auto devices_a = vault::active_signers(a);
  auto devices_b = vault::active_signers(b);
  ASSERT_TRUE(devices_a && devices_b);
  EXPECT_EQ(*devices_a, *devices_b);
}

bool is_live(Vault& v, const Uuid& id) {
  auto live = vault::list_live_entry_ids(v);
  EXPECT_TRUE(live);
  return live && std::find(live->begin(), live->end(), id) != live->end();
}

// `b` edits another field of an entry between `a`'s edit and `a`'s delete, and the two have
// diverged, so `b`'s response carries a snapshot made before `b` saw the delete. Taking that
// snapshot's row in place of `a`'s (its row stamp is newer) would bring the entry back and
// drop `a`'s title; `a` never re-applies its own operations, so the two would stay apart
// (equal state hashes also mean equal sealed contents: the fixture seals deterministically).
TEST_F(Pair, SnapshotOfAPeerThatLacksADeleteKeepsTheDeleteAndEveryNewerField) {
  const Uuid id = Uuid::random_v4(os_random());
  add(a, id, "first");
  tick();
  exchange(a, b, a_knows_b);
  tick();
  edit(a, id, "title", "renamed by a");
  tick();
  edit(b, id, "username", "set by b");
  ASSERT_TRUE(vault_sync::create_local_checkpoint(b));
  tick();
  ASSERT_TRUE(vault::tombstone_entry(a, id));
  tick();

  const auto run = exchange(a, b, a_knows_b);
  ASSERT_TRUE(run.response.snapshot.has_value());
  EXPECT_EQ(run.initiator_error, "");
  EXPECT_FALSE(is_live(a, id));
  for (int round = 0; round < 3; ++round) {
    tick();
    exchange(a, b, a_knows_b);
  }
  EXPECT_EQ(state_of(a), state_of(b));
  EXPECT_FALSE(is_live(a, id));
  EXPECT_FALSE(is_live(b, id));
}

std::int64_t count_of(Vault& v, const std::string& sql, const std::string& text) {
  auto stmt = v.db.prepare(sql);
  EXPECT_TRUE(stmt && stmt->bind_text(1, text) && *stmt->step()) << sql;
  return stmt ? stmt->column_int64(0) : -1;
}

// A revoked device that has heard of its own revocation signs snapshots whose rows hold what
// it did after the cut-off, and says so in its bundle. A device that does not know of the
// revocation yet must take none of it: not the later edit, not a device admitted after the
// cut-off. Everything valid reaches it through the operations.
TEST_F(Pair, ARevokedDevicesSnapshotBringsNothingItDidAboveItsCutoff) {
  const Uuid id = Uuid::random_v4(os_random());
  add(a, id, "first");
  ManualClock clock_x{kExchangeStart};
  Vault x = vault::testing::make_second_device(a, dir.path() / "x", services(clock_x));
  const auto tick_all = [&] {
    tick();
    clock_x.advance_ms(1000);
  };
  tick_all();
  edit(x, id, "title", "by x before the cut-off");
  ExchangeMemory x_knows_a, b_knows_x;
  ExchangeMemory b_knows_a;
  tick_all();
  exchange(x, a, x_knows_a);
  exchange(b, a, b_knows_a);
  ASSERT_EQ(title_of(b, id), "by x before the cut-off");
  ASSERT_TRUE(vault::revoke_device(b, x.device_id));
  tick_all();
  exchange(b, x, b_knows_x);
  {
    store::StatementCache sql(x.db);
    const auto known = sync::load_revocation(sql, x.device_id);
    ASSERT_TRUE(known && *known && (*known)->cutoff_seq == 1) << "x has heard of its revocation";
  }
  tick_all();
  x.revoked_hold.reset();  // a program that ignores its revocation writes on
  edit(x, id, "title", "by x after the cut-off");
  const Uuid late_device = Uuid::random_v4(os_random());
  ASSERT_TRUE(vault::authorize_device_via_pairing(x, late_device,
                                                  crypto::generate_exchange_keypair().public_key,
                                                  crypto::generate_signing_key().public_key()));
  tick_all();
  auto snapshot = vault_sync::create_local_snapshot(x);
  ASSERT_TRUE(snapshot) << error_text(snapshot);
  {
    auto ok = vault_sync::verify_snapshot_signer(a, *snapshot);
    ASSERT_TRUE(ok) << error_text(ok);
  }

  const std::string devices = "SELECT COUNT(*) FROM devices WHERE device_id = ?1";
  for (int round = 0; round < 3; ++round) {
    tick_all();
    exchange(a, b, a_knows_b);
  }
  for (Vault* v : {&a, &b}) {
    SCOPED_TRACE(v == &a ? "a" : "b");
    EXPECT_EQ(title_of(*v, id), "by x before the cut-off");
    EXPECT_EQ(count_of(*v, devices, late_device.to_string()), 0);
  }
  EXPECT_EQ(state_of(a), state_of(b));
}

// A snapshot does not bring the revoking device what the revoked device did beyond the
// operations it logged (a row is its signer's word); its cut-off (its own vector) refuses
// those operations, so the device that logged them loses them at the revocation, and both
// end alike.
TEST_F(Pair, ASnapshotBringsTheRevokerNothingOfTheRevokedDevicesUnloggedOperations) {
  const Uuid id = Uuid::random_v4(os_random());
  add(a, id, "first");
  tick();
  exchange(b, a, a_knows_b);
  ManualClock clock_x{kExchangeStart + 1000};
  Vault x = vault::testing::make_second_device(a, dir.path() / "x", services(clock_x));
  tick();
  {  // b learns of x's admission (a snapshot admits no device)
    auto b_holds = vault::local_version_vector(b);
    ASSERT_TRUE(b_holds);
    auto admission = vault_sync::ops_since(a, *b_holds);
    auto declared = vault::local_version_vector(a);
    ASSERT_TRUE(admission && declared);
    ASSERT_TRUE(vault_sync::apply_peer_op_batch(b, *admission, *declared, "p2p:" + a.device_id.to_string()));
  }
  clock_x.advance_ms(1000);
  edit(x, id, "title", "by x");
  ExchangeMemory x_knows_a;
  exchange(x, a, x_knows_a);
  ASSERT_EQ(title_of(a, id), "by x");

  auto snapshot = vault_sync::create_local_snapshot(a);
  ASSERT_TRUE(snapshot) << error_text(snapshot);
  ASSERT_TRUE(vault_sync::verify_snapshot_signer(b, *snapshot));
  EXPECT_EQ(title_of(b, id), "first") << "the snapshot brought x's edit without x's operation";
  ASSERT_TRUE(vault::revoke_device(b, x.device_id));
  EXPECT_EQ(title_of(b, id), "first");
  for (int round = 0; round < 3; ++round) {
    tick();
    exchange(a, b, a_knows_b);
  }
  EXPECT_EQ(title_of(a, id), "first");
  EXPECT_EQ(state_of(a), state_of(b));
}

bool is_unknown_signer_text(const std::string& error) {
  return error.find("unknown approval signer") != std::string::npos ||
         error.find("unknown audit signer") != std::string::npos;
}

void set_revoked(Vault& v, const Uuid& device) {
  auto stmt = v.db.prepare("UPDATE devices SET revoked = 1 WHERE device_id = ?1");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind_text(1, device.to_string()));
  ASSERT_TRUE(stmt->run());
}

TEST_F(Pair, RequestsFromUnknownOrRevokedDevicesGetOnlyTheRefusal) {
  add(a, Uuid::random_v4(os_random()), "secret title");
  add(b, Uuid::random_v4(os_random()), "other");
  auto request = build_sync_request(a, a.folder, std::nullopt, std::nullopt);
  ASSERT_TRUE(request) << error_text(request);
  const ConnectionEnds ends = testing::connection_between(a, b);
  sign_contact(a, *request, ends);
  const auto refusal =
      records::write_sync_response(refused_response(b.device_id, std::string(kPeerNotAuthorized)));

  records::SyncRequest unknown = *request;
  unknown.device_id = Uuid::random_v4(os_random());
  records::SyncRequest no_tip = *request;
  no_tip.checkpoint_tip.reset();
  records::SyncRequest foreign_tip = *request;  // a known device id with another device's tip
  foreign_tip.device_id = b.device_id;
  for (const auto* sent : {&unknown, &no_tip, &foreign_tip}) {
    const auto response = serve_sync_request(b, b.folder, *sent, ends.seen_from_remote());
    EXPECT_EQ(records::write_sync_response(response), refusal);
  }
  set_revoked(b, a.device_id);
  const auto revoked = serve_sync_request(b, b.folder, *request, ends.seen_from_remote());
  EXPECT_EQ(records::write_sync_response(revoked), refusal);
  // Nothing of the request was taken either.
  auto ids = vault::list_live_entry_ids(b);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 1u);
}

// The initiator's road takes an answer only from the device the connection proved, answering
// as itself while it is active: anything else is left whole, whatever it carries.
TEST_F(Pair, AnAnswerIsAppliedOnlyFromTheProvenActiveDevice) {
  add(b, Uuid::random_v4(os_random()), "b's entry");
  auto request = build_sync_request(a, a.folder, std::nullopt, std::nullopt);
  ASSERT_TRUE(request) << error_text(request);
  const records::SyncResponse answer = testing::serve_over_connection(a, b, *request);
  ASSERT_TRUE(answer.accepted) << answer.error.value_or("");
  records::SyncResponse rejected = answer;
  rejected.accepted = false;
  const Uuid stranger = Uuid::random_v4(os_random());
  struct Case {
    std::string_view name;
    const records::SyncResponse* response;
    std::optional<Uuid> proven;
    bool revoke_first;
    AnswerRefusal want;
  };
  const Case cases[] = {
      {"rejected", &rejected, b.device_id, false, AnswerRefusal::Rejected},
      {"no device proven", &answer, std::nullopt, false, AnswerRefusal::Unproven},
      {"another device proven", &answer, stranger, false, AnswerRefusal::OtherDevice},
      {"proven device revoked", &answer, b.device_id, true, AnswerRefusal::Inactive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.revoke_first) set_revoked(a, b.device_id);
    const sync::StateHash before = state_of(a);
    auto outcome = apply_sync_answer(a, a.folder, *c.response, c.proven);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->not_applied, c.want);
    EXPECT_EQ(state_of(a), before);
  }
}

// A request that a device signed for its connection to b, captured and sent again on another
// connection or changed: b refuses it with the bare refusal and takes nothing from it. The same
// request on the connection it was signed for is served.
TEST_F(Pair, ACapturedRequestAdmitsNothingOnAnotherConnection) {
  add(a, Uuid::random_v4(os_random()), "secret title");
  add(b, Uuid::random_v4(os_random()), "other");
  auto captured = build_sync_request(a, a.folder, std::nullopt, std::nullopt);
  ASSERT_TRUE(captured) << error_text(captured);
  const ConnectionEnds signed_for = testing::connection_between(a, b);
  sign_contact(a, *captured, signed_for);
  const std::vector<std::uint8_t> attacker(34, 0x5a), other_device(34, 0x6b);
  const auto empty_vv = records::encode_version_vector(crdt::VersionVector{});
  struct Case {
    std::string name;
    std::vector<std::uint8_t> from;  // the peer id the connection proved for the sender
    bool empty_vector = false;
    bool drop_statement = false;
  };
  const Case cases[] = {
      {"replayed from another identity", attacker},
      {"replayed from another identity, vector emptied", attacker, true},
      {"vector emptied on its own connection", signed_for.local, true},
      {"statement taken away", signed_for.local, false, true},
      {"replayed by another device of the vault", other_device},
  };
  const auto refusal =
      records::write_sync_response(refused_response(b.device_id, std::string(kPeerNotAuthorized)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::SyncRequest sent = *captured;
    if (c.empty_vector) sent.version_vector = empty_vv;
    if (c.drop_statement) sent.contact.reset();
    const ConnectionEnds at_b{signed_for.remote, c.from};
    EXPECT_EQ(records::write_sync_response(serve_sync_request(b, b.folder, sent, at_b)), refusal);
  }
  auto ids = vault::list_live_entry_ids(b);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 1u) << "nothing of a refused request was taken";
  // A statement naming another receiver is refused by b too, wherever it comes from.
  records::SyncRequest for_c = *captured;
  sign_contact(a, for_c, {signed_for.local, other_device});
  EXPECT_EQ(
      records::write_sync_response(serve_sync_request(b, b.folder, for_c, signed_for.seen_from_remote())),
      refusal);

  const auto served = serve_sync_request(b, b.folder, *captured, signed_for.seen_from_remote());
  EXPECT_TRUE(served.accepted) << served.error.value_or("");
  ids = vault::list_live_entry_ids(b);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);
}

TEST_F(Pair, JunkCountersDoNotRaiseWatermarks) {
  // A batch claiming 1000 operations of `a` whose operation does not verify.
  records::Operation junk;
  junk.device_id = a.device_id;
  junk.seq = 1000;
  junk.tracking_id = Uuid::random_v4(os_random());
  junk.hlc = crdt::Hlc{static_cast<std::uint64_t>(kExchangeStart), 0, a.device_id};
  junk.op_type = records::OpType::Delete;
  junk.entry_id = Uuid::random_v4(os_random());
  junk.signature.assign(64, 0);
  crdt::VersionVector inflated;
  inflated.entries[a.device_id] = 1000;
  const std::vector<records::Operation> batch = {junk};
  auto outcome =
      vault_sync::apply_peer_op_batch(b, batch, inflated, sync::p2p_watermark_channel(a.device_id));
  ASSERT_TRUE(outcome) << error_text(outcome);
  EXPECT_EQ(outcome->applied, 0u);
  // The honest device then syncs as usual.
  add(a, Uuid::random_v4(os_random()), "after");
  const auto run = exchange(a, b, a_knows_b);
  EXPECT_TRUE(run.response.accepted) << run.response.error.value_or("");
  EXPECT_EQ(run.initiator_error, "");
  EXPECT_EQ(state_of(a), state_of(b));
}

TEST_F(Pair, LargeLogsTravelInRoundsBelowTheByteBudget) {
  for (int i = 0; i < 12; ++i) add(a, Uuid::random_v4(os_random()), "entry " + std::to_string(i));
  const ExchangeLimits small{2000};
  int rounds = 0;
  bool more = true;
  while (more && rounds < 20) {
    tick();
    const auto run = exchange(a, b, a_knows_b, small);
    ++rounds;
    std::size_t bytes = 0;
    for (const auto& op : run.request.ops) bytes += op.size();
    if (run.request.ops.size() > 1) {
      EXPECT_LE(bytes, small.ops_bytes);
    }
    more = run.request.checkpoints_has_more || run.response.checkpoints_has_more;
  }
  EXPECT_GT(rounds, 2);
  EXPECT_FALSE(more);
  EXPECT_EQ(state_of(a), state_of(b));
  auto ids = vault::list_live_entry_ids(b);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 12u);
}

TEST_F(Pair, CheckpointsPageAs128ThenTheRest) {
  auto existing = vault_sync::export_checkpoint_page(a, std::nullopt, 100000, SIZE_MAX);
  ASSERT_TRUE(existing);
  // One own checkpoint is made by the request itself when none matches the current state.
  const std::size_t have = existing->checkpoints.size();
  for (std::size_t i = have; i < 129; ++i) {
    tick();
    ASSERT_TRUE(vault_sync::create_local_checkpoint(a));
  }
  tick();
  const auto first = exchange(a, b, a_knows_b);
  EXPECT_EQ(first.request.checkpoints.size(), 128u);
  EXPECT_TRUE(first.request.checkpoints_has_more);
  ASSERT_TRUE(first.response.checkpoint_cursor.has_value());
  tick();
  const auto second = exchange(a, b, a_knows_b);
  EXPECT_EQ(second.request.checkpoints.size(), 1u);
  EXPECT_FALSE(second.request.checkpoints_has_more);
}

// Two devices that have synced, then the change of each case; the responder's decision on
// the request's tip and the outcome of the whole exchange.
TEST_F(Pair, DecisionCases) {
  exchange(a, b, a_knows_b);
  tick();
  exchange(a, b, a_knows_b);
  ASSERT_EQ(state_of(a), state_of(b));
  const struct {
    const char* name;
    bool a_edits;
    bool b_edits;
    CheckpointDecision responder;
  } cases[] = {
      {"same", false, false, CheckpointDecision::Same},
      {"responder ahead", false, true, CheckpointDecision::LocalAhead},
      {"requester ahead", true, false, CheckpointDecision::RemoteAhead},
      {"diverged", true, true, CheckpointDecision::Diverged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tick();
    if (c.a_edits) add(a, Uuid::random_v4(os_random()), std::string("a ") + c.name);
    if (c.b_edits) {
      add(b, Uuid::random_v4(os_random()), std::string("b ") + c.name);
      ASSERT_TRUE(vault_sync::create_local_checkpoint(b));
    }
    auto request = build_sync_request(a, a.folder, a_knows_b.device, a_knows_b.cursor, a_knows_b.vv);
    ASSERT_TRUE(request) << error_text(request);
    auto handled = handle_sync_request(b, b.folder, *request);
    ASSERT_TRUE(handled) << error_text(handled);
    EXPECT_EQ(handled->decision, c.responder);
    EXPECT_EQ(handled->ops_skipped,
              c.responder == CheckpointDecision::LocalAhead || c.responder == CheckpointDecision::Diverged);
    auto response = build_sync_response(b, b.folder, request->version_vector, handled->decision, a.device_id,
                                        request->checkpoint_cursor);
    ASSERT_TRUE(response) << error_text(response);
    if (c.responder == CheckpointDecision::LocalAhead) {
      // The initiator decides "peer ahead" and cannot go on without the snapshot.
      ASSERT_TRUE(response->snapshot.has_value());
      records::SyncResponse stripped = *response;
      stripped.snapshot.reset();
      auto refused = handle_sync_response(a, a.folder, stripped);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), kDivergedWithoutSnapshot);
    }
    auto applied = handle_sync_response(a, a.folder, *response);
    EXPECT_TRUE(applied) << error_text(applied);
    for (int round = 0; round < 3 && state_of(a) != state_of(b); ++round) {
      tick();
      exchange(a, b, a_knows_b);
    }
    EXPECT_EQ(state_of(a), state_of(b));
  }
}

agent::ApprovalRecord approval_at(std::uint64_t now) {
  agent::ApprovalRecord record;
  record.request.request_id = Uuid::random_v4(os_random());
  record.request.created_at_ms = now;
  record.request.expires_at_ms = now + 600'000;
  record.request.tool_name = "fill";
  record.request.operation = "read";
  return record;
}

// An approval envelope that names a device of the vault under another key and an audit
// envelope that does not read, beside a message's operations and a good approval: in a
// request and in an answer, the two are counted and passed over, and the rest is applied.
TEST_F(Pair, EnvelopesThatDoNotReadOrVerifyAreCountedAndTheRestApplied) {
  const crypto::SigningKey stranger_key = crypto::generate_signing_key();
  const auto junk_approval = [&](const Vault& named) {
    const agent::ApprovalRecord forged = approval_at(kExchangeStart);
    return sync::sign_approval_records(std::vector{forged}, named.device_id, stranger_key).front();
  };
  const auto add_junk = [](auto& message, const std::string& approval) {
    message.approvals.emplace_back(approval.begin(), approval.end());
    const std::string audit = "not an envelope";
    message.audits.emplace_back(audit.begin(), audit.end());
  };
  const auto has_approval = [](Vault& v, ManualClock& clock, const agent::ApprovalRecord& record) {
    auto loaded = agent::ApprovalBus(v.folder, clock).load_approval_record(record.request.request_id);
    return loaded && loaded->has_value();
  };

  // b's answer to a: a takes b's entry and b's approval, refuses the two.
  const Uuid from_b = Uuid::random_v4(os_random());
  add(b, from_b, "from b");
  const agent::ApprovalRecord good_b = approval_at(kExchangeStart);
  ASSERT_TRUE(agent::ApprovalBus(b.folder, clock_b).write_approval_record(good_b));
  auto request = build_sync_request(a, a.folder, std::nullopt, std::nullopt);
  ASSERT_TRUE(request) << error_text(request);
  auto response = testing::serve_over_connection(a, b, *request);
  ASSERT_TRUE(response.accepted) << response.error.value_or("");
  add_junk(response, junk_approval(b));
  auto answered = handle_sync_response(a, a.folder, response);
  ASSERT_TRUE(answered) << error_text(answered);
  EXPECT_EQ(answered->refused_envelopes, 2u);
  EXPECT_EQ(title_of(a, from_b), "from b");
  EXPECT_TRUE(has_approval(a, clock_a, good_b));

  tick();
  // A request from a: b serves it, takes a's entry and a's approval, refuses the two.
  const Uuid from_a = Uuid::random_v4(os_random());
  add(a, from_a, "from a");
  const agent::ApprovalRecord good_a = approval_at(kExchangeStart);
  ASSERT_TRUE(agent::ApprovalBus(a.folder, clock_a).write_approval_record(good_a));
  request = build_sync_request(a, a.folder, std::nullopt, std::nullopt);
  ASSERT_TRUE(request) << error_text(request);
  add_junk(*request, junk_approval(a));
  auto served = handle_sync_request(b, b.folder, *request);
  ASSERT_TRUE(served) << error_text(served);
  EXPECT_EQ(served->refused_envelopes, 2u);
  EXPECT_GE(served->applied, 1u);
  EXPECT_EQ(title_of(b, from_a), "from a");
  EXPECT_TRUE(has_approval(b, clock_b, good_a));
}

// `c` joins after `b` was paired, so `b` learns of `c` only from the DeviceAuth operation
// that `c`'s response carries along with `c`'s signed approval. `c`'s response carries no
// snapshot here (as when it decides "same" or "peer ahead" with nothing uncovered stored),
// since `b` could not yet trust a snapshot signed by `c`.
// Two devices with equal vectors whose contents differ (here b's row is sealed again with
// another title under the same stamps, as a device that took other operations for the same
// sequence numbers would hold it): no exchange sends anything, and the snapshot merge keeps
// each side's row. The initiator says so in one line, at most once an hour per peer, and every
// such answer, whether a line is printed for it or not, makes the next request to the peer carry
// the whole log.
TEST_F(Pair, ContentThatDiffersAtEqualVectorsIsReportedOnceAnHour) {
  std::ostringstream log;
  a.services.diagnostics = &log;
  const Uuid id = Uuid::random_v4(os_random());
  add(a, id, "from a");
  tick();
  exchange(a, b, a_knows_b);
  EXPECT_FALSE(exchange(a, b, a_knows_b).whole_log_due) << "equal contents";
  ASSERT_EQ(log.str(), "");
  {
    auto content = vault::get_entry_content(b, id);
    ASSERT_TRUE(content && *content);
    const std::string other = "other";
    (*content)->fields.at("title").value = crypto::SecretBytes::from(
        std::span(reinterpret_cast<const std::uint8_t*>(other.data()), other.size()));
    const auto key = vault::testing::clear_vault_key(b);
    auto blob = crypto::seal_xchacha(key, records::encode_entry_content(**content).span(), {}, random);
    ASSERT_TRUE(blob);
    auto update = b.db.prepare("UPDATE entries SET encrypted_blob = ?1 WHERE id = ?2");
    ASSERT_TRUE(update && update->bind_blob(1, *blob) && update->bind_text(2, id.to_string()) &&
                update->run());
  }
  // b's checkpoint states what it holds, as the one it made on applying the operations would.
  ASSERT_TRUE(vault_sync::create_local_checkpoint(b));
  const std::string line = "P2P: state differs from " + b.device_id.to_string() +
                           " at the same version vector; syncing cannot reconcile it\n";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    tick();
    const ExchangeRun run = exchange(a, b, a_knows_b);
    EXPECT_EQ(run.initiator_error, "");
    EXPECT_TRUE(run.whole_log_due);
  }
  EXPECT_EQ(log.str(), line);
  EXPECT_EQ(title_of(a, id), "from a");
  EXPECT_EQ(title_of(b, id), "other");
  tick(3'600'000);
  EXPECT_TRUE(exchange(a, b, a_knows_b).whole_log_due);
  EXPECT_EQ(log.str(), line + line);
}

// While a rotation is under way the two devices hold the same content sealed under different
// keys, so their state hashes differ at equal vectors: that is no divergence.
TEST_F(Pair, ARotationInFlightIsNoDivergence) {
  std::ostringstream log;
  a.services.diagnostics = &log;
  b.services.diagnostics = &log;
  add(a, Uuid::random_v4(os_random()), "before");
  tick();
  exchange(a, b, a_knows_b);
  ASSERT_TRUE(vault::rotate_vault_key(a, vault::testing::fixture_password(), std::nullopt));
  add(a, Uuid::random_v4(os_random()), "after");
  ExchangeMemory b_knows_a;
  for (int round = 0; round < 3; ++round) {
    tick();
    EXPECT_EQ(exchange(a, b, a_knows_b).initiator_error, "");
    EXPECT_EQ(exchange(b, a, b_knows_a).initiator_error, "");
  }
  ASSERT_EQ(vault::local_version_vector(a).value(), vault::local_version_vector(b).value());
  EXPECT_NE(state_of(a), state_of(b)) << "b has not adopted the new key";
  EXPECT_EQ(log.str(), "");
}

TEST_F(Pair, ApprovalSignedByDeviceAuthorizedInSameMessage) {
  ManualClock clock_c{kExchangeStart};
  Vault c = vault::testing::make_second_device(a, dir.path() / "c", services(clock_c));
  const agent::ApprovalBus bus_c(c.folder, clock_c);
  const auto record = approval_at(kExchangeStart);
  ASSERT_TRUE(bus_c.write_approval_record(record));
  auto request = build_sync_request(b, b.folder, std::nullopt, std::nullopt);
  ASSERT_TRUE(request);
  auto response = testing::serve_over_connection(b, c, *request);
  ASSERT_TRUE(response.accepted) << response.error.value_or("");
  ASSERT_FALSE(response.approvals.empty());
  response.snapshot.reset();

  records::SyncResponse revoked_case = response;
  auto applied = handle_sync_response(b, b.folder, response);
  ASSERT_TRUE(applied) << error_text(applied);
  const agent::ApprovalBus bus_b(b.folder, clock_b);
  auto loaded = bus_b.load_approval_record(record.request.request_id);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->has_value());

  // Once `c` is revoked here (with no revocation time known, so nothing it signs counts),
  // its envelopes are set aside: the exchange itself goes on.
  set_revoked(b, c.device_id);
  auto set_aside = handle_sync_response(b, b.folder, revoked_case);
  EXPECT_TRUE(set_aside) << error_text(set_aside);
}

// The revoking device's DeviceRevoke with its cut-off, the revoked flag and the revocation.
void revoke(Vault& revoker, const Uuid& target) { ASSERT_TRUE(vault::revoke_device(revoker, target)); }

// Random edits on three devices of one vault, exchanged between random pairs in random
// order; midway `a` revokes `c`. All three share one clock that moves on before every edit,
// so the last edit of a field in time is the one that must win everywhere. Before the
// revocation all three converge (so what `c` wrote while trusted is everywhere); after it
// `c` goes on editing and deleting but only `a` talks to it: `a` refuses `c`'s requests and
// takes none of `c`'s later edits, and `c`'s deletes only become reviews. `c` is not
// expected to catch up (its peers refuse it); `a` and `b` must end equal, with exactly the
// entries and titles that the active devices' edits and deletes leave.
// KW_THREE_DEVICE_RUNS=n (default 40) and KW_THREE_DEVICE_FIRST_RUN=r run other runs; each
// run is a function of its number alone, so a failing one can be replayed by itself.
TEST(ThreeDevices, RandomEditsRevocationAndExchangesConverge) {
  const int first_run = env_count("KW_THREE_DEVICE_FIRST_RUN", 0);
  const int runs = env_count("KW_THREE_DEVICE_RUNS", 40);
  // Three folders made once, from a seeded source; each run starts from fresh copies of them,
  // with its own clock and seeded source.
  TempDir templates;
  {
    ManualClock template_clock{kExchangeStart};
    sync::testing::FixedNonceRandom template_random{7};
    vault::VaultServices services;
    services.clock = &template_clock;
    services.monotonic = &template_clock;
    services.random = &template_random;
    Vault a = vault::testing::make_vault(templates.path() / "a", services);
    Vault b = vault::testing::make_second_device(a, templates.path() / "b", services);
    Vault c = vault::testing::make_second_device(a, templates.path() / "c", services);
  }
  auto open_copy = [&](const std::filesystem::path& into, std::string_view name,
                       const vault::VaultServices& services) {
    std::filesystem::copy(templates.path() / name, into / name, std::filesystem::copy_options::recursive);
    auto opened = vault::open_vault(into / name, vault::testing::fixture_password(), services);
    if (!opened) {
      ADD_FAILURE() << format_vault_error(opened.error());
      std::abort();
    }
    // Durability is not under test here; waiting for the disk on every commit is most of
    // the cost of a run.
    EXPECT_TRUE(opened->db.exec("PRAGMA synchronous = OFF"));
    return std::move(*opened);
  };
  for (int run = first_run; run < first_run + runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::mt19937 rng(static_cast<std::uint32_t>(run) * 7919u + 17u);
    ManualClock clock{kExchangeStart + 60'000};
    sync::testing::FixedNonceRandom random{static_cast<std::uint64_t>(run) + 1000};
    vault::VaultServices services;
    services.clock = &clock;
    services.monotonic = &clock;
    services.random = &random;
    TempDir dir;
    Vault a = open_copy(dir.path(), "a", services);
    Vault b = open_copy(dir.path(), "b", services);
    Vault c = open_copy(dir.path(), "c", services);
    std::array<Vault*, 3> devices = {&a, &b, &c};
    std::array<std::array<ExchangeMemory, 3>, 3> memory{};
    std::map<Uuid, std::string> expected;  // live entry -> winning title
    bool c_revoked = false;
    auto sync_pair = [&](std::size_t i, std::size_t j) {
      Vault& from = *devices[i];
      Vault& to = *devices[j];
      ExchangeMemory& known = memory[i][j];
      auto request = build_sync_request(from, from.folder, known.device, known.cursor, known.vv);
      ASSERT_TRUE(request) << error_text(request);
      const auto response = testing::serve_over_connection(from, to, *request);
      if (!response.accepted) {
        // Only a device that has not yet learned of the sender, or knows it is revoked,
        // may refuse it.
        EXPECT_EQ(response.error.value_or(""), kPeerNotAuthorized);
        return;
      }
      known.device = response.device_id;
      known.cursor = response.checkpoint_cursor;
      if (auto vv = records::decode_version_vector(response.version_vector)) known.vv = *vv;
      auto outcome = testing::apply_answer_from(from, to, response);
      if (outcome && outcome->not_applied) {
        // Only an answer of a device this one knows is revoked is left aside.
        EXPECT_EQ(outcome->not_applied, AnswerRefusal::Inactive);
        return;
      }
      auto handled = outcome.map([](AnswerApplied& done) { return std::move(done.applied); });
      // Refusals the exchange itself defines, after which the next exchange goes on: a
      // responder that saw nothing uncovered sends no snapshot; a snapshot from a device
      // this one has not learned of yet is not trusted; a revoked responder's snapshot and
      // envelopes are refused.
      if (!handled) {
        const std::string& error = handled.error();
        bool expected_refusal =
            error == kDivergedWithoutSnapshot || error.find("is not trusted locally") != std::string::npos;
        if (j == 2 && c_revoked) {
          expected_refusal = expected_refusal || error.find("device revoked") != std::string::npos ||
                             is_unknown_signer_text(error);
        }
        EXPECT_TRUE(expected_refusal) << error;
      }
    };
    // A random pair; once `c` is revoked, `c` only meets `a`.
    auto random_pair = [&] {
      std::size_t i = rng() % 3;
      std::size_t j = (i + 1 + rng() % 2) % 3;
      if (c_revoked && (i == 2 || j == 2) && i + j != 2) {
        if (i == 1) i = 0;
        if (j == 1) j = 0;
      }
      sync_pair(i, j);
    };
    auto state_equal = [&](std::size_t count) {
      const sync::StateHash first = state_of(*devices[0]);
      for (std::size_t k = 1; k < count; ++k) {
        if (state_of(*devices[k]) != first) return false;
      }
      return true;
    };
    auto converge = [&](std::size_t count) {
      for (int round = 0; round < 6 && !state_equal(count); ++round) {
        clock.advance_ms(1000);
        for (std::size_t i = 0; i < count; ++i) {
          for (std::size_t j = 0; j < count; ++j) {
            if (i != j) sync_pair(i, j);
          }
        }
      }
      ASSERT_TRUE(state_equal(count));
    };
    const int steps = 16 + static_cast<int>(rng() % 9);
    const int revoke_at = steps / 3 + static_cast<int>(rng() % static_cast<unsigned>(steps / 3));
    for (int step = 0; step < steps; ++step) {
      if (step == revoke_at) {
        converge(3);
        clock.advance_ms(1000);
        revoke(a, c.device_id);
        c_revoked = true;
      }
      clock.advance_ms(1000);
      const std::size_t who = rng() % 3;
      Vault& v = *devices[who];
      const bool counts = !(c_revoked && who == 2);
      // A revoked c that knows it holds its writes; one whose program ignores that writes on,
      // and what it writes counts nowhere.
      if (!counts) c.revoked_hold.reset();
      const unsigned what = rng() % 6;
      auto live = vault::list_live_entry_ids(v);
      ASSERT_TRUE(live);
      std::vector<Uuid> editable;
      for (const auto& id : *live) {
        if (expected.contains(id)) editable.push_back(id);
      }
      if (what < 2 || editable.empty()) {
        Uuid id;
        for (auto& byte : id.bytes) byte = static_cast<std::uint8_t>(rng());
        id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
        id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
        const std::string title = "t" + std::to_string(step);
        add(v, id, title);
        if (counts) expected[id] = title;
      } else if (what < 5) {
        const Uuid id = editable[rng() % editable.size()];
        const std::string title = "e" + std::to_string(step);
        edit(v, id, "title", title);
        if (counts) expected[id] = title;
      } else {
        const Uuid id = editable[rng() % editable.size()];
        ASSERT_TRUE(vault::tombstone_entry(v, id));
        if (counts) expected.erase(id);
      }
      if (rng() % 2 == 0) random_pair();
    }
    // Then pairs in random order, then every ordered pair of the active devices until they
    // hold the same state.
    for (int round = 0; round < 3; ++round) {
      clock.advance_ms(1000);
      random_pair();
    }
    converge(c_revoked ? 2 : 3);
    for (std::size_t k = 0; k < (c_revoked ? 2u : 3u); ++k) {
      auto live = vault::list_live_entry_ids(*devices[k]);
      ASSERT_TRUE(live);
      ASSERT_EQ(live->size(), expected.size());
      for (const auto& [id, title] : expected) EXPECT_EQ(title_of(*devices[k], id), title);
    }
    if (HasFailure()) break;  // one failing run is enough to read
  }
}

}  // namespace
}  // namespace kitewharf::vault_sync
