// A vault-key rotation on one device while others keep working: every logged operation stays
// verifiable on every device, and payloads sealed on either side of the rotation still open,
// through the peer-to-peer exchange and through a relay-style batch.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/sign.h"
#include "core/records/hlc_vv_codec.h"
#include "core/sync/signed_op.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/open.h"
#include "core/vault/rotation.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/exchange.h"
#include "core/vault_sync/op_export.h"
#include "core/vault_sync/peer_batch.h"
#include "core/vault_sync/testing/connection.h"
#include "core/vault_sync/vault_snapshots.h"
#include "testing/temp_dir.h"

namespace kitewharf::sync {
namespace {

using vault::Vault;
using vault::testing::fixture_password;

struct PeerMemory {
  std::optional<Uuid> device;
  std::optional<std::uint64_t> cursor;
  std::optional<crdt::VersionVector> vv;
};

// One exchange initiated by `a` and served by `b`, as the daemon runs it; the failure text,
// empty on success.
std::string exchange(Vault& a, Vault& b, PeerMemory& memory) {
  auto request = vault_sync::build_sync_request(a, a.folder, memory.device, memory.cursor, memory.vv);
  if (!request) return "request: " + request.error();
  const records::SyncResponse response = vault_sync::testing::serve_over_connection(a, b, *request);
  if (!response.accepted) return "responder: " + response.error.value_or("");
  memory.device = response.device_id;
  memory.cursor = response.checkpoint_cursor;
  if (auto vv = records::decode_version_vector(response.version_vector)) memory.vv = *vv;
  auto handled = vault_sync::handle_sync_response(a, a.folder, response);
  return handled ? std::string() : "initiator: " + handled.error();
}

// Exchanges in both directions until the two version vectors agree (at most four rounds).
// When both sides changed since they last met, the initiator of the first exchange may
// decide it needs a snapshot that the responder did not send; the next exchange brings it.
// Any other failure is one.
void settle(Vault& x, Vault& y, PeerMemory& x_to_y, PeerMemory& y_to_x) {
  for (int round = 0; round < 4; ++round) {
    for (const std::string& failure : {exchange(x, y, x_to_y), exchange(y, x, y_to_x)}) {
      if (!failure.empty() && failure != "initiator: " + std::string(vault_sync::kDivergedWithoutSnapshot)) {
        ADD_FAILURE() << "round " << round << ": " << failure;
        return;
      }
    }
    if (vault::local_version_vector(x)->entries == vault::local_version_vector(y)->entries) return;
  }
  ADD_FAILURE() << "no agreement after four rounds";
}

void edit(Vault& v, const Uuid& id, std::string_view field, std::string_view value) {
  const vault::FieldInput change[] = {{field, value}};
  ASSERT_TRUE(vault::edit_entry(v, id, change));
}

std::map<std::string, std::string> fields_of(Vault& v, const Uuid& id) {
  std::map<std::string, std::string> out;
  auto content = vault::get_entry_content(v, id);
  EXPECT_TRUE(content && *content);
  if (!content || !*content) return out;
  for (const auto& [name, field] : (*content)->fields) {
    const auto bytes = field.value.span();
    out[name] = std::string(bytes.begin(), bytes.end());
  }
  return out;
}

// Every logged operation of `v` checked against its author's key in `v`'s device table.
void expect_every_logged_op_verifies(Vault& v, std::string_view who) {
  SCOPED_TRACE(std::string(who));
  auto ops = vault_sync::ops_since(v, {});
  ASSERT_TRUE(ops) << format_vault_error(ops.error());
  std::map<Uuid, std::vector<std::uint8_t>> keys;
  auto stmt = v.db.prepare("SELECT device_id, signing_key FROM devices");
  ASSERT_TRUE(stmt);
  while (stmt->step().value_or(false)) keys[*Uuid::parse(stmt->column_text(0))] = stmt->column_blob(1);
  for (const records::Operation& op : *ops) {
    SCOPED_TRACE(op.device_id.to_string() + ":" + std::to_string(op.seq));
    ASSERT_EQ(keys[op.device_id].size(), 32u);
    EXPECT_TRUE(verify_operation(op, std::span<const std::uint8_t, 32>(keys[op.device_id].data(), 32)));
  }
}

std::int64_t quarantined(Vault& v) {
  auto stmt = v.db.prepare("SELECT COUNT(*) FROM isolated_ops");
  return stmt && stmt->step().value_or(false) ? stmt->column_int64(0) : -1;
}

class RotationExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.emplace(vault::testing::make_vault(dir_.path() / "a"));
    b_.emplace(vault::testing::make_second_device(*a_, dir_.path() / "b"));
    const vault::FieldInput fields[] = {{"title", "mail"}, {"password", "one"}};
    ASSERT_TRUE(vault::add_entry(a(), entry_, fields));
    ASSERT_EQ(exchange(a(), b(), a_to_b_), "");
    ASSERT_EQ(fields_of(b(), entry_), fields_of(a(), entry_));
  }
  Vault& a() { return *a_; }
  Vault& b() { return *b_; }

  // B reopened with the password: it adopts a rotation it holds pending.
  void reopen_b() {
    b().db.close();
    auto reopened = vault::open_vault(b().folder, fixture_password());
    ASSERT_TRUE(reopened) << format_vault_error(reopened.error());
    b_.emplace(std::move(*reopened));
  }

  kitewharf::testing::TempDir dir_;
  std::optional<Vault> a_, b_;
  PeerMemory a_to_b_, b_to_a_;
  const Uuid entry_ = *Uuid::parse("e1e1e1e1-0000-4000-8000-000000000001");
};

// A rotates while B edits under the old key; B receives A's new-key edits before it adopts,
// adopts at its next opening, and both go on editing and syncing in both directions. No
// operation is refused or quarantined anywhere, every logged operation verifies on both
// devices, and both end with the same entry.
TEST_F(RotationExchange, RotationThenAdoptionThenSyncBothWaysKeepsEverySignature) {
  edit(b(), entry_, "title", "mail (B, old key)");
  auto rotated = vault::rotate_vault_key(a(), fixture_password(), std::nullopt);
  ASSERT_TRUE(rotated) << format_vault_error(rotated.error());
  expect_every_logged_op_verifies(a(), "A right after its rotation");
  edit(a(), entry_, "password", "two (A, new key)");

  // B (old key) meets A (new key): each opens what the other sealed.
  settle(b(), a(), b_to_a_, a_to_b_);
  EXPECT_EQ(fields_of(a(), entry_).at("title"), "mail (B, old key)");
  EXPECT_EQ(fields_of(b(), entry_).at("password"), "two (A, new key)");
  edit(b(), entry_, "username", "ada (B, still old key)");

  reopen_b();
  EXPECT_EQ(vault::testing::clear_vault_key(b()), vault::testing::clear_vault_key(a()));
  EXPECT_EQ(b().header.rekey_epoch, a().header.rekey_epoch);
  expect_every_logged_op_verifies(b(), "B right after its adoption");
  edit(b(), entry_, "notes", "after adoption");
  edit(a(), entry_, "url", "https://mail.example");

  settle(a(), b(), a_to_b_, b_to_a_);
  const std::map<std::string, std::string> want = {{"title", "mail (B, old key)"},
                                                   {"password", "two (A, new key)"},
                                                   {"username", "ada (B, still old key)"},
                                                   {"notes", "after adoption"},
                                                   {"url", "https://mail.example"}};
  EXPECT_EQ(fields_of(a(), entry_), want);
  EXPECT_EQ(fields_of(b(), entry_), want);
  EXPECT_EQ(vault::local_version_vector(a())->entries, vault::local_version_vector(b())->entries);
  EXPECT_EQ(quarantined(a()), 0);
  EXPECT_EQ(quarantined(b()), 0);
  expect_every_logged_op_verifies(a(), "A at the end");
  expect_every_logged_op_verifies(b(), "B at the end");

  // A device that joins now starts from the state and a floor at A's vector, and then
  // receives A's whole log as its authors signed it: each operation is verified and known.
  Vault c = vault::testing::make_second_device(a(), dir_.path() / "c");
  auto all = vault_sync::ops_since(a(), {});
  ASSERT_TRUE(all);
  auto floor = vault::local_version_vector(a());
  ASSERT_TRUE(floor);
  ASSERT_TRUE(c.db.exec("DELETE FROM op_log"));
  ASSERT_TRUE(vault::store_sync_vv_floor(c, *floor));
  auto applied = vault_sync::apply_peer_op_batch(c, *all, *floor, "p2p:" + a().device_id.to_string());
  ASSERT_TRUE(applied) << format_vault_error(applied.error());
  for (const RejectedOp& refused : applied->rejected) ADD_FAILURE() << refused.reason;
  EXPECT_EQ(applied->duplicates, all->size());
}

// A and B both change the vault after A rotates, so A answers B with a snapshot sealed under
// the new key, which B learns only from the RekeyComplete among that answer's operations. The
// snapshot waits for them and the exchange goes on; B takes every change of A in one meeting.
TEST_F(RotationExchange, ASnapshotUnderAKeyAnnouncedInTheSameAnswerWaitsForIt) {
  ASSERT_TRUE(vault_sync::create_local_checkpoint(a()));
  edit(b(), entry_, "title", "mail (B)");
  ASSERT_TRUE(vault_sync::create_local_checkpoint(b()));
  ASSERT_EQ(exchange(b(), a(), b_to_a_), "");
  auto rotated = vault::rotate_vault_key(a(), fixture_password(), std::nullopt);
  ASSERT_TRUE(rotated) << format_vault_error(rotated.error());
  edit(a(), entry_, "password", "two (A, new key)");
  ASSERT_TRUE(vault_sync::create_local_checkpoint(a()));
  edit(b(), entry_, "username", "ada (B, old key)");
  ASSERT_TRUE(vault_sync::create_local_checkpoint(b()));

  auto request = vault_sync::build_sync_request(b(), b().folder, b_to_a_.device, b_to_a_.cursor, b_to_a_.vv);
  ASSERT_TRUE(request) << request.error();
  const records::SyncResponse response = vault_sync::testing::serve_over_connection(b(), a(), *request);
  ASSERT_TRUE(response.accepted) << response.error.value_or("");
  ASSERT_TRUE(response.snapshot.has_value()) << "the case needs an answer with a snapshot";
  auto handled = vault_sync::handle_sync_response(b(), b().folder, response);
  ASSERT_TRUE(handled) << handled.error();
  EXPECT_EQ(fields_of(b(), entry_).at("password"), "two (A, new key)");
  EXPECT_EQ(quarantined(b()), 0);
}

// C has heard of no rotation. One batch brings it an edit that B sealed under the new key
// after adopting A's rotation, ahead of A's RekeyComplete: the key announced later in the
// batch opens the edit, and the batch applies whole.
TEST_F(RotationExchange, AnEditUnderTheNewKeyAheadOfItsAnnouncementInOneBatchOpens) {
  Vault c = vault::testing::make_second_device(a(), dir_.path() / "c");
  ASSERT_EQ(exchange(b(), a(), b_to_a_), "");  // B knows C's DeviceAuth
  auto rotated = vault::rotate_vault_key(a(), fixture_password(), std::nullopt);
  ASSERT_TRUE(rotated) << format_vault_error(rotated.error());
  settle(b(), a(), b_to_a_, a_to_b_);
  reopen_b();
  ASSERT_EQ(vault::testing::clear_vault_key(b()), vault::testing::clear_vault_key(a()));
  edit(b(), entry_, "title", "mail (B, new key)");

  auto from_b = vault_sync::ops_of_device(b(), b().device_id);
  auto from_a = vault_sync::ops_of_device(a(), a().device_id);
  ASSERT_TRUE(from_b && from_a);
  std::vector<records::Operation> batch = *from_b;
  batch.insert(batch.end(), from_a->begin(), from_a->end());
  crdt::VersionVector declared;
  declared.entries[a().device_id] = from_a->back().seq;
  declared.entries[b().device_id] = from_b->back().seq;
  auto applied = vault_sync::apply_peer_op_batch(c, batch, declared, "p2p:" + b().device_id.to_string());
  ASSERT_TRUE(applied) << format_vault_error(applied.error());
  for (const RejectedOp& refused : applied->rejected) ADD_FAILURE() << refused.reason;
  EXPECT_EQ(fields_of(c, entry_).at("title"), "mail (B, new key)");
  EXPECT_EQ(quarantined(c), 0);
}

}  // namespace
}  // namespace kitewharf::sync
