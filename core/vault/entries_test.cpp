/*
 * Exercises creating, editing, reading, walking and tombstoning entries on a fresh TestVault per
 * test, or per case where a test loops over cases. The changes go through the public functions,
 * and many of the results are then read straight from the `entries` and `op_log` tables and opened
 * with the vault key, so those checks do not pass through the reading code under test. A new vault
 * already holds one DeviceAuth operation with number 1, which is why the expected sequence numbers
 * of entry operations start at 2. Wall time and idle time move only where a test advances them,
 * and some equalities on timestamps need that.
 */
#include "core/vault/entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/audit_log.h"
#include "core/crdt/entry_merge.h"
#include "core/crypto/hex.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/seal.h"
#include "core/search/entry_source.h"
#include "core/sync/signed_op.h"
#include "core/vault/local_write.h"
#include "core/vault/open.h"
#include "core/vault/testing/listings_fixture.h"
#include "testing/run_command.h"

namespace kitewharf::vault {
namespace {

using records::OpType;
using testing::TestVault;
using Bytes = std::vector<std::uint8_t>;

// One op_log row, read back as the Operation it stores.
std::vector<records::Operation> stored_ops(Vault& vault) {
  // Rows come back ordered by device and then number, so in a vault with a single writing device
  // `back()` is the newest operation, which many tests rely on. A step that fails ends the loop
  // just as the last row does, so a read error shows up as a list that is too short.
  std::vector<records::Operation> ops;
  auto stmt = vault.db.prepare(
      "SELECT device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, field_key, "
      "encrypted_delta, "
      "signature FROM op_log ORDER BY device_id, seq");
  EXPECT_TRUE(stmt.has_value());
  while (stmt->step().value_or(false)) {
    records::Operation op;
    op.device_id = *Uuid::parse(stmt->column_text(0));
    op.seq = static_cast<std::uint64_t>(stmt->column_int64(1));
    op.tracking_id = *Uuid::parse(stmt->column_text(2));
    // The stamp's device is taken from the row's `device_id` column, because an operation is
    // stamped by the device that wrote it.
    op.hlc = {static_cast<std::uint64_t>(stmt->column_int64(3)),
              static_cast<std::uint32_t>(stmt->column_int64(4)), op.device_id};
    op.op_type = *records::op_type_from_code(stmt->column_int64(5));
    // NULL stays nullopt instead of turning into an empty value, so a test can tell an operation
    // without a field key from one whose key is empty.
    if (!stmt->column_is_null(6)) op.entry_id = Uuid::parse(stmt->column_text(6));
    if (!stmt->column_is_null(7)) op.field_key = stmt->column_text(7);
    op.encrypted_delta = stmt->column_blob(8);
    op.signature = stmt->column_blob(9);
    ops.push_back(std::move(op));
  }
  return ops;
}

// An `entries` row as stored, with the blob still sealed. `deleted_at` is optional so that NULL,
// the state of a row that was never tombstoned, is distinct from time 0.
struct EntryRow {
  Bytes blob;
  crdt::Hlc stamp;
  std::int64_t deleted = 0;
  std::optional<std::int64_t> deleted_at;
  std::int64_t created_at = 0;
};

// The query does not filter on `deleted`, so a tombstoned row is returned as well; nullopt means
// that no row has this id. This is what lets a test look at an entry that `get_entry_content`
// reports as absent.
std::optional<EntryRow> entry_row(Vault& vault, const Uuid& id) {
  auto stmt = vault.db.prepare(
      "SELECT encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, created_at FROM "
      "entries "
      "WHERE id = ?1");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->bind_text(1, id.to_string()).has_value());
  if (!stmt->step().value_or(false)) return std::nullopt;
  EntryRow row;
  row.blob = stmt->column_blob(0);
  row.stamp = {static_cast<std::uint64_t>(stmt->column_int64(1)),
               static_cast<std::uint32_t>(stmt->column_int64(2)), *Uuid::parse(stmt->column_text(3))};
  row.deleted = stmt->column_int64(4);
  if (!stmt->column_is_null(5)) row.deleted_at = stmt->column_int64(5);
  row.created_at = stmt->column_int64(6);
  return row;
}

// Works for row blobs and operation deltas alike, since both are sealed under the vault key with
// empty associated data. A box that does not open records a test failure but does not stop the
// test: the caller goes on with empty bytes.
crypto::SecretBytes open_with_vault_key(const Vault& vault, std::span<const std::uint8_t> sealed) {
  crypto::SecretArray<32> key;
  crypto::unmask_vault_key(vault.key, key.span());
  auto opened = crypto::open_sealed(key.span(), sealed, {});
  EXPECT_TRUE(opened.has_value());
  return opened ? std::move(*opened) : crypto::SecretBytes{};
}

// Copies by length and not up to a zero byte, so it also serves to compare whole encoded contents,
// which are binary.
std::string text_of(const crypto::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Returns a marker instead of failing, so a mismatch prints a readable reason. "<no entry>" covers
// a read error as well as a missing or tombstoned entry; "<absent>" means the entry is there but
// lacks the field.
std::string field(Vault& vault, const Uuid& id, std::string_view name) {
  auto content = get_entry_content(vault, id);
  if (!content || !*content) return "<no entry>";
  return crdt::entry_field_string(**content, name).value_or("<absent>");
}

TEST(Entries, CreateThenEditThreeFieldsSignsAndSealsEveryOperation) {
  TestVault tv;
  Vault& vault = tv.vault();
  const Uuid id = Uuid::random_v4(os_random());
  const std::array<FieldInput, 2> fields = {{{"title", "Bank"}, {"password", "hunter2"}}};
  ASSERT_TRUE(add_entry(vault, id, fields).has_value());
  // The order is deliberately not alphabetical and mixes two existing fields with a new one: the
  // operations must come out in the caller's order, whatever order the content map has.
  const std::array<FieldInput, 3> changes = {
      {{"password", "s3cret!"}, {"username", "alice"}, {"title", "Bank 2"}}};
  ASSERT_TRUE(edit_entry(vault, id, changes).has_value());

  auto ops = stored_ops(vault);
  ASSERT_EQ(ops.size(), 5U);  // the vault's own DeviceAuth (seq 1), then ours
  EXPECT_EQ(ops[0].op_type, OpType::DeviceAuth);
  // Expected values by operation index less one: ops[1] is the Create without a field key, and
  // ops[2] to ops[4] are the three Updates. The empty first value only keeps the two arrays
  // aligned; it is not compared, as deltas are decoded from i = 2 on.
  const std::array<std::optional<std::string>, 4> keys = {std::nullopt, "password", "username", "title"};
  const std::array<std::string_view, 4> values = {"", "s3cret!", "alice", "Bank 2"};
  // The public key comes from the `devices` table and not from the vault object, so the signatures
  // are checked against the key stored for this device.
  const Bytes device_key = [&] {
    auto stmt = vault.db.prepare("SELECT signing_key FROM devices WHERE device_id = ?1");
    EXPECT_TRUE(stmt->bind_text(1, vault.device_id.to_string()).has_value());
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->column_blob(0);
  }();
  for (std::size_t i = 1; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& op = ops[i];
    EXPECT_EQ(op.seq, i + 1);
    EXPECT_EQ(op.op_type, i == 1 ? OpType::Create : OpType::Update);
    EXPECT_EQ(op.entry_id, std::optional<Uuid>(id));
    EXPECT_EQ(op.field_key, keys[i - 1]);
    // Strict growth, starting with the Create over the DeviceAuth. No wall time is advanced here,
    // so operations made within the same millisecond must still get distinct stamps.
    EXPECT_GT(op.hlc, ops[i - 1].hlc);
    EXPECT_TRUE(sync::verify_operation(op, device_key).has_value());
    if (i >= 2) {
      const auto delta = records::decode_field_delta(open_with_vault_key(vault, op.encrypted_delta).span());
      ASSERT_TRUE(delta.has_value());
      EXPECT_EQ(delta->field_key, *keys[i - 1]);
      EXPECT_EQ(text_of(delta->value), values[i - 1]);
    }
  }
  // The counter and the clock held in memory must agree with the log after the commit: five
  // operations, and the stamp of the last one.
  EXPECT_EQ(vault.last_seq, 5U);
  EXPECT_EQ(vault.clock, ops.back().hlc);

  // The Create carries the creation content; the row the merged content.
  const auto created =
      records::decode_entry_content(open_with_vault_key(vault, ops[1].encrypted_delta).span());
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(crdt::entry_field_string(*created, "password"), std::optional<std::string>("hunter2"));
  // `add_entry` ticks the clock once for the fields before the write makes the stamp of the
  // Create, so each field is strictly older than the operation that carries it.
  for (const auto& [name, f] : created->fields) EXPECT_LT(f.hlc, ops[1].hlc) << name;

  const auto row = entry_row(vault, id);
  ASSERT_TRUE(row.has_value());
  // Still the Create's time after the edit, since the UPDATE in `edit_entry` does not touch
  // `created_at`.
  EXPECT_EQ(row->created_at, static_cast<std::int64_t>(ops[1].hlc.wall_time));
  EXPECT_EQ(row->stamp, ops.back().hlc);  // the greatest field stamp: the last change's
  const auto content = records::decode_entry_content(open_with_vault_key(vault, row->blob).span());
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->fields.size(), 3U);
  EXPECT_EQ(crdt::entry_field_string(*content, "password"), std::optional<std::string>("s3cret!"));
  // ops[3] is the Update of username. The field in the row and the operation in the log must share
  // one stamp, or this device and one that applies the operation would disagree on which write is
  // newer.
  EXPECT_EQ(content->fields.at("username").hlc, ops[3].hlc);
  EXPECT_EQ(field(vault, id, "title"), "Bank 2");
}

// An independent reader (PyNaCl's XChaCha20-Poly1305, cbor2) opens the row blob with the vault
// key and empty associated data, and finds the content map in its documented form.
TEST(Entries, RowBlobOpensWithAnIndependentImplementation) {
  TestVault tv;
  Vault& vault = tv.vault();
  const Uuid id = Uuid::random_v4(os_random());
  // "url" is given first but expected second in the output below, so the stored order of the map
  // is shown not to follow the order of the input.
  const std::array<FieldInput, 2> fields = {{{"url", "https://example.org"}, {"B", "x"}}};
  ASSERT_TRUE(add_entry(vault, id, fields).has_value());
  const auto row = entry_row(vault, id);
  ASSERT_TRUE(row.has_value());
  std::array<std::uint8_t, 32> key{};
  crypto::unmask_vault_key(vault.key, key);

  // The box is a 24-byte nonce followed by the ciphertext with its tag, which is why the script
  // splits it at 24. It prints the key names at every level, so a renamed, added or reordered key
  // changes the output and fails the comparison.
  const auto run = kitewharf::testing::run_python3(R"py(
import sys, cbor2
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt as dec
key, box = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
content = cbor2.loads(dec(box[24:], b"", box[:24], key))
print(list(content.keys()))
for name, f in content["fields"].items():
    print(name, list(f.keys()), f["value"].decode(), list(f["hlc"].keys()), f["hlc"]["wall_time"], f["hlc"]["logical"], f["hlc"]["device_id"].hex())
)py",
                                                   {crypto::hex_lower(key), crypto::hex_lower(row->blob)});
  // A plain array is not cleared when it goes out of scope, unlike a SecretArray, so the key is
  // zeroed by hand.
  crypto::secure_zero(key.data(), key.size());
  const auto created_fields = *records::decode_entry_content(open_with_vault_key(vault, row->blob).span());
  const crdt::Hlc stamp = created_fields.fields.at("url").hlc;
  // Both fields share this ending because `add_entry` gives all fields of a new entry one stamp.
  // The times are read from the content, since they are not known in advance.
  const std::string tail = " ['wall_time', 'logical', 'device_id'] " + std::to_string(stamp.wall_time) + " " +
                           std::to_string(stamp.logical) + " " + crypto::hex_lower(vault.device_id.bytes) +
                           "\n";
  EXPECT_EQ(run.output,
            "['fields']\nB ['value', 'hlc'] x" + tail + "url ['value', 'hlc'] https://example.org" + tail)
      << run.output;
}

// Ways a change can fail inside its transaction: a statement refused by a trigger, or the
// COMMIT itself refused (a deferred foreign key left violated).
struct Injection {
  // Also used as a key: the test below compares it to find which actions a trigger can meet, so
  // changing a text here means changing it there.
  std::string_view name;
  // Each script names its trigger `inject`, so one DROP TRIGGER clears whichever was installed.
  std::string sql;
};

// The last case lets every statement succeed: the row 42 in `guard` has no parent, and a deferred
// foreign key is only checked at COMMIT. It needs foreign key enforcement to be on for the
// connection, as SQLite otherwise ignores the violation.
const std::vector<Injection>& injections() {
  static const std::vector<Injection> all = {
      {"entries insert refused",
       "CREATE TRIGGER inject BEFORE INSERT ON entries BEGIN SELECT RAISE(ABORT, 'no'); END;"},
      {"entries update refused",
       "CREATE TRIGGER inject BEFORE UPDATE ON entries BEGIN SELECT RAISE(ABORT, 'no'); END;"},
      {"op_log insert refused",
       "CREATE TRIGGER inject BEFORE INSERT ON op_log BEGIN SELECT RAISE(ABORT, 'no'); END;"},
      {"commit refused",
       "CREATE TABLE guard_parent (id INTEGER PRIMARY KEY);"
       "CREATE TABLE guard (parent INTEGER REFERENCES guard_parent(id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER inject AFTER INSERT ON op_log BEGIN INSERT INTO guard VALUES (42); END;"},
  };
  return all;
}

TEST(Entries, FailedChangeLeavesNothingAndTheNextChangeTakesTheNextNumber) {
  enum class Action { Create, Edit, Delete };
  for (const Injection& injection : injections()) {
    for (const Action action : {Action::Create, Action::Edit, Action::Delete}) {
      SCOPED_TRACE(std::string(injection.name) + " / action " + std::to_string(static_cast<int>(action)));
      // A new vault for each pair of injection and action, so neither a trigger nor a moved clock
      // carries over into the next case.
      TestVault tv;
      Vault& vault = tv.vault();
      const Uuid existing = tv.add({{"title", "kept"}});
      tv.exec(injection.sql);
      // Taken after the trigger is installed, so that only the action can make the later dump
      // differ.
      const std::string before = tv.dump();
      const std::uint64_t seq_before = vault.last_seq;
      const crdt::Hlc clock_before = vault.clock;

      // Two changed fields matter for the edit: both Updates are already in `op_log` when the
      // write to the `entries` row is refused, and the equal dump then shows that they were rolled
      // back too.
      const std::array<FieldInput, 2> changes = {{{"title", "changed"}, {"notes", "n"}}};
      Status result;
      if (action == Action::Create) result = add_entry(vault, Uuid::random_v4(os_random()), changes);
      if (action == Action::Edit) result = edit_entry(vault, existing, changes);
      if (action == Action::Delete) result = tombstone_entry(vault, existing);

      // An insert trigger on `entries` fires only for a create, an update trigger only for an edit
      // or a delete. Of the 4 x 3 = 12 pairs this skips three and leaves nine to check.
      const bool touches = !(injection.name == "entries insert refused" && action != Action::Create) &&
                           !(injection.name == "entries update refused" && action == Action::Create);
      if (!touches) continue;  // this trigger does not meet this action
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), VaultError::Kind::Database);
      EXPECT_EQ(tv.dump(), before);  // no entry change, no operation, no audit row
      EXPECT_EQ(vault.last_seq, seq_before);
      EXPECT_GT(vault.clock, clock_before);  // the stamp made still moved the clock

      tv.exec("DROP TRIGGER inject;");
      const Uuid next = tv.add({{"title", "after"}});
      const auto ops = stored_ops(vault);
      // Before the failure there were two operations, DeviceAuth and the Create of `existing`, so
      // the new one is the third and takes number 3. A number used up by the failed change would
      // leave a gap in the loop below.
      ASSERT_EQ(ops.size(), seq_before + 1);
      for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(ops[i].seq, i + 1);
      EXPECT_EQ(ops.back().entry_id, std::optional<Uuid>(next));
      EXPECT_GT(ops.back().hlc, clock_before);
      EXPECT_EQ(field(vault, existing, "title"), "kept");
    }
  }
}

TEST(Entries, DeleteWritesTombstoneOperationAndAuditRow) {
  TestVault tv;
  Vault& vault = tv.vault();
  const Uuid id = tv.add({{"title", "gone soon"}});
  const auto before = entry_row(vault, id);
  // Moves the deletion away from the creation time, so `deleted_at` cannot match by accident if it
  // were filled from the wrong stamp.
  tv.wall.advance_ms(1000);
  ASSERT_TRUE(tombstone_entry(vault, id).has_value());

  const auto ops = stored_ops(vault);
  const auto& del = ops.back();
  EXPECT_EQ(del.op_type, OpType::Delete);
  // DeviceAuth is 1, the Create is 2.
  EXPECT_EQ(del.seq, 3U);
  EXPECT_EQ(del.entry_id, std::optional<Uuid>(id));
  EXPECT_EQ(del.field_key, std::nullopt);
  EXPECT_TRUE(del.encrypted_delta.empty());
  EXPECT_TRUE(sync::verify_operation(del, vault.signing_key.public_key()).has_value());

  const auto row = entry_row(vault, id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->deleted, 1);
  EXPECT_EQ(row->deleted_at, std::optional<std::int64_t>(static_cast<std::int64_t>(del.hlc.wall_time)));
  EXPECT_EQ(row->blob, before->blob);  // still in the trash, untouched
  // The Delete is stamped above the row's stamp, but that newer stamp goes only into the
  // operation, and its wall time into `deleted_at`; the row keeps the stamp of its last content
  // write.
  EXPECT_EQ(row->stamp, before->stamp);
  EXPECT_EQ(row->created_at, before->created_at);

  const auto audit = agent::recent_audit_entries(vault.db, 10);
  ASSERT_TRUE(audit.has_value());
  ASSERT_EQ(audit->size(), 1U);
  const agent::AuditEntry& a = (*audit)[0];
  EXPECT_EQ(a.agent_id.to_string(), "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(a.session_id.to_string(), "22222222-2222-2222-2222-222222222222");
  EXPECT_EQ(a.action, "delete");
  EXPECT_EQ(a.entry_id, std::optional<Uuid>(id));
  EXPECT_EQ(a.fields_accessed, std::nullopt);
  EXPECT_EQ(a.purpose, std::nullopt);
  EXPECT_EQ(a.approval_method, std::optional<std::string>("local_user"));
  EXPECT_EQ(a.approved_by, std::optional<std::string>("local_owner"));
  EXPECT_EQ(a.result, std::optional<std::string>("ok"));
  EXPECT_EQ(a.process_info, std::optional<std::string>("source_device=" + vault.device_id.to_string()));
  EXPECT_EQ(a.ip_source, std::nullopt);
  EXPECT_EQ(a.timestamp, static_cast<std::uint64_t>(tv.wall.now_ms()));
  ASSERT_TRUE(a.prev_hash.has_value());
  // The column is filled even in the first audit row, despite its name: it holds the hash over no
  // predecessor and this row's own id, time, agent and action. The values are taken from the row
  // read back, as the id is not known beforehand.
  const auto chain = agent::audit_chain_hash(std::nullopt, a.id, a.timestamp, a.agent_id, "delete");
  EXPECT_EQ(*a.prev_hash, Bytes(chain.begin(), chain.end()));

  // A tombstone reads as absent and cannot be edited.
  const auto read = get_entry_content(vault, id);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  const std::array<FieldInput, 1> change = {{{"title", "x"}}};
  // `edit_entry` reads the content first and gets nullopt for a tombstone, so it fails before a
  // transaction is begun.
  const auto edit = edit_entry(vault, id, change);
  ASSERT_FALSE(edit.has_value());
  EXPECT_EQ(edit.error(), VaultError::entry_not_found(id));

  // Deleting again moves deleted_at; deleting an unknown id still writes its operation and
  // audit row, and no entry row.
  tv.wall.advance_ms(1000);
  ASSERT_TRUE(tombstone_entry(vault, id).has_value());
  // The row's stamp is still that of the Create, two seconds back, so stamping above it yields the
  // current wall time.
  EXPECT_EQ(entry_row(vault, id)->deleted_at, std::optional<std::int64_t>(tv.wall.now_ms()));
  const Uuid unknown = Uuid::random_v4(os_random());
  ASSERT_TRUE(tombstone_entry(vault, unknown).has_value());
  EXPECT_FALSE(entry_row(vault, unknown).has_value());
  EXPECT_EQ(stored_ops(vault).back().entry_id, std::optional<Uuid>(unknown));
  // Two deletions of `id` and one of `unknown`.
  EXPECT_EQ(tv.scalar("SELECT count(*) FROM agent_audit_log WHERE action = 'delete'"), 3);
}

TEST(Entries, AuditFailureDoesNotFailTheDelete) {
  TestVault tv;
  const Uuid id = tv.add({{"title", "t"}});
  // Refuses the audit insert, which runs only after the deletion has committed;
  // `record_local_audit` drops the error, so the caller still gets success.
  tv.exec("CREATE TRIGGER no_audit BEFORE INSERT ON agent_audit_log BEGIN SELECT RAISE(ABORT, 'no'); END;");
  ASSERT_TRUE(tombstone_entry(tv.vault(), id).has_value());
  EXPECT_EQ(entry_row(tv.vault(), id)->deleted, 1);
  // Shows that the trigger really refused the row; without this the test would also pass if the
  // audit append had worked.
  EXPECT_EQ(tv.scalar("SELECT count(*) FROM agent_audit_log"), 0);
}

TEST(Entries, CreationRules) {
  TestVault tv;
  Vault& vault = tv.vault();

  const Uuid empty = Uuid::random_v4(os_random());
  ASSERT_TRUE(add_entry(vault, empty, {}).has_value());
  auto content = get_entry_content(vault, empty);
  ASSERT_TRUE(content.has_value() && content->has_value());
  EXPECT_TRUE((*content)->fields.empty());
  EXPECT_EQ(stored_ops(vault).back().op_type, OpType::Create);

  const Uuid twice = Uuid::random_v4(os_random());
  const std::array<FieldInput, 3> pairs = {{{"title", "first"}, {"url", "u"}, {"title", "second"}}};
  ASSERT_TRUE(add_entry(vault, twice, pairs).has_value());
  EXPECT_EQ(field(vault, twice, "title"), "second");
  content = get_entry_content(vault, twice);
  EXPECT_EQ((*content)->fields.at("title").hlc, (*content)->fields.at("url").hlc);  // one stamp for all

  // The same id again (live, or tombstoned) fails and stores nothing.
  ASSERT_TRUE(tombstone_entry(vault, empty).has_value());
  // The Create is appended to `op_log` before the row insert meets the existing id, so the equal
  // dump also shows that this operation was rolled back. A tombstone still occupies its id.
  for (const Uuid& taken : {twice, empty}) {
    const std::string before = tv.dump();
    const auto dup = add_entry(vault, taken, pairs);
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().kind(), VaultError::Kind::Database);
    EXPECT_EQ(tv.dump(), before);
  }

  // Same content twice: different boxes, each opening to the same bytes as its Create delta.
  const Uuid a = Uuid::random_v4(os_random());
  const Uuid b = Uuid::random_v4(os_random());
  const std::array<FieldInput, 1> same = {{{"title", "same"}}};
  ASSERT_TRUE(add_entry(vault, a, same).has_value());
  // Must be read before `b` is added, as `back()` would then be the Create of `b`.
  const auto create_a = stored_ops(vault).back();
  ASSERT_TRUE(add_entry(vault, b, same).has_value());
  const auto row_a = entry_row(vault, a);
  EXPECT_NE(row_a->blob, entry_row(vault, b)->blob);
  // The sharper of the two comparisons: the contents of `a` and `b` already differ in their
  // stamps, while the row and its Create delta seal identical bytes and can differ only through
  // the nonce.
  EXPECT_NE(row_a->blob, create_a.encrypted_delta);
  EXPECT_EQ(text_of(open_with_vault_key(vault, row_a->blob)),
            text_of(open_with_vault_key(vault, create_a.encrypted_delta)));
}

TEST(Entries, EditRules) {
  TestVault tv;
  Vault& vault = tv.vault();
  const Uuid id = tv.add({{"title", "t"}, {"password", "p"}});

  const std::array<FieldInput, 1> add_field = {{{"totp_secret", "JBFHX9CSUMMI2IFV"}}};
  ASSERT_TRUE(edit_entry(vault, id, add_field).has_value());
  EXPECT_EQ(field(vault, id, "totp_secret"), "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(field(vault, id, "password"), "p");

  // No change: no operation, a freshly sealed blob of the same content, row stamp = the
  // greatest field stamp.
  const auto before = entry_row(vault, id);
  const std::size_t ops_before = stored_ops(vault).size();
  // With time moved on, an edit that stamped anything would show it in the row stamp compared
  // below.
  tv.wall.advance_ms(5000);
  ASSERT_TRUE(edit_entry(vault, id, {}).has_value());
  const auto after = entry_row(vault, id);
  EXPECT_EQ(stored_ops(vault).size(), ops_before);
  EXPECT_NE(after->blob, before->blob);
  // The encoding includes the field stamps, so equal bytes mean that neither a value nor a stamp
  // has changed.
  EXPECT_EQ(text_of(open_with_vault_key(vault, after->blob)),
            text_of(open_with_vault_key(vault, before->blob)));
  EXPECT_EQ(after->stamp, before->stamp);

  const Uuid missing = Uuid::random_v4(os_random());
  const auto edit = edit_entry(vault, missing, add_field);
  ASSERT_FALSE(edit.has_value());
  EXPECT_EQ(edit.error(), VaultError::entry_not_found(missing));

  // A content without fields takes the clock as its row stamp.
  const Uuid bare = Uuid::random_v4(os_random());
  ASSERT_TRUE(add_entry(vault, bare, {}).has_value());
  tv.wall.advance_ms(10);
  ASSERT_TRUE(edit_entry(vault, bare, {}).has_value());
  // `edit_entry` finds the stamp the Create left in the row and keeps it. That is also the vault's
  // clock, as long as no stamp was made since, so an empty edit must not advance the clock either.
  EXPECT_EQ(entry_row(vault, bare)->stamp, vault.clock);
}

// A full-form save sends every field: only the ones whose text differs get a new stamp and
// an Update operation, so untouched fields keep losing to newer edits from other devices.
TEST(Entries, EditStampsOnlyChangedFields) {
  TestVault tv;
  Vault& vault = tv.vault();
  const Uuid id = tv.add({{"title", "t"}, {"username", "u"}, {"password", "p"}});
  // Reads the entry afresh on each call, so it gives the stamp stored at that moment; the field
  // must exist, since `at` throws otherwise.
  const auto stamp_of = [&](std::string_view name) {
    auto content = get_entry_content(vault, id);
    return (*content)->fields.at(std::string(name)).hlc;
  };
  const crdt::Hlc title_stamp = stamp_of("title");
  const std::size_t ops_before = stored_ops(vault).size();
  tv.wall.advance_ms(1000);
  // In `edit_entry`, title and username equal the stored text and are skipped, password differs,
  // and notes has no stored value at all. That makes two Updates, in the order of the form.
  const std::array<FieldInput, 4> form = {
      {{"title", "t"}, {"username", "u"}, {"password", "p2"}, {"notes", ""}}};
  ASSERT_TRUE(edit_entry(vault, id, form).has_value());
  const auto ops = stored_ops(vault);
  ASSERT_EQ(ops.size(), ops_before + 2);
  EXPECT_EQ(ops[ops.size() - 2].field_key, std::optional<std::string>("password"));
  EXPECT_EQ(ops.back().field_key, std::optional<std::string>("notes"));  // a new field, even empty
  EXPECT_EQ(stamp_of("title"), title_stamp);
  EXPECT_EQ(field(vault, id, "password"), "p2");
}

TEST(Entries, BlobUnderAnotherKeyIsTampered) {
  TestVault tv;
  const Uuid id = tv.add({{"title", "t"}});
  std::array<std::uint8_t, 32> other{};
  other.fill(3);
  // A well-formed box, but sealed under a key of 32 bytes of 3, so the failure must come from
  // opening it. It is written with plain SQL because `edit_entry` would seal under the vault key.
  const auto foreign = crypto::seal_xchacha(other, std::array<std::uint8_t, 1>{0xA0}, {});
  auto stmt = tv.db().prepare("UPDATE entries SET encrypted_blob = ?1 WHERE id = ?2");
  ASSERT_TRUE(stmt->bind_blob(1, *foreign).has_value());
  ASSERT_TRUE(stmt->bind_text(2, id.to_string()).has_value());
  ASSERT_TRUE(stmt->run().has_value());
  const auto read = get_entry_content(tv.vault(), id);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), VaultError::Kind::WrongPasswordOrTampered);
}

TEST(Entries, InactivityGateRefusesAfterTheTimeoutAndChangesNothing) {
  TestVault tv;
  Vault& vault = tv.vault();
  const Uuid id = tv.add({{"title", "t"}});
  tv.idle.advance(std::chrono::seconds(300));  // exactly the timeout still passes
  ASSERT_TRUE(get_entry_content(vault, id).has_value());

  // One nanosecond past the timeout even if the read above counted as activity, so the refusal
  // does not depend on that.
  tv.idle.advance(std::chrono::seconds(300) + std::chrono::nanoseconds(1));
  const std::string before = tv.dump();
  const std::array<FieldInput, 1> change = {{{"title", "x"}}};
  // All four calls run while this list is built, before the first check. `map` drops the value of
  // the read, so that its result fits the Status type of the others.
  const std::vector<std::pair<std::string_view, Status>> refused = {
      {"add", add_entry(vault, Uuid::random_v4(os_random()), change)},
      {"edit", edit_entry(vault, id, change)},
      {"delete", tombstone_entry(vault, id)},
      {"read", read_entry_blob(vault, id).map([](auto&&) {})},
  };
  for (const auto& [name, status] : refused) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind(), VaultError::Kind::AutoLocked);
  }
  // Covers the audit table's rows too: `tombstone_entry` returns at the gate, before it reaches
  // `record_local_audit`.
  EXPECT_EQ(tv.dump(), before);
}

TEST(Entries, SequenceNumbersContinueFromTheStoredMaximum) {
  TestVault tv;
  Vault& vault = tv.vault();
  tv.add({{"title", "one"}});
  vault.last_seq = 0;  // a counter behind the log (as after a restore) is raised inside the transaction
  tv.add({{"title", "two"}});
  // DeviceAuth, "one" and "two": the second add took 3, the number after the stored maximum, and
  // not 1 from the reset counter.
  EXPECT_EQ(vault.last_seq, 3U);

  std::array<std::uint8_t, 32> key{};
  crypto::unmask_vault_key(vault.key, key);
  auto reopened = open_vault_with_key(vault.folder, key, vault.services);
  // Zeroed before the assertion, because a failing ASSERT_TRUE returns from the test at once.
  crypto::secure_zero(key.data(), key.size());
  ASSERT_TRUE(reopened.has_value()) << format_vault_error(reopened.error());
  const std::array<FieldInput, 1> three = {{{"title", "three"}}};
  ASSERT_TRUE(add_entry(*reopened, Uuid::random_v4(os_random()), three).has_value());
  // The newly opened vault has its own counter, which must continue after the three operations
  // already in the log.
  EXPECT_EQ(stored_ops(*reopened).back().seq, 4U);
}

TEST(Entries, SearchIndexHoldsOnlyLiveEntries) {
  TestVault tv;
  const Uuid live = tv.add({{"title", "Kitchen"}, {"password", "secretword"}});
  const Uuid gone = tv.add({{"title", "Garage"}});
  tv.remove(gone);
  // Built after the removal, so this covers what a new index picks up, not the updating of an
  // existing one.
  auto index = search::build_search_index(tv.vault());
  ASSERT_TRUE(index.has_value()) << format_vault_error(index.error());
  EXPECT_EQ(index->entry_count(), 1U);
  EXPECT_NE(index->get(live), nullptr);
  EXPECT_EQ(index->get(gone), nullptr);
}

// The one-query walk that feeds the index: the ids and order of list_live_entry_ids, the
// contents get_entry_content gives, and a damaged row ends it with the opening's error.
TEST(Entries, LiveContentsWalkMatchesTheIdListAndStopsAtADamagedRow) {
  TestVault tv;
  Vault& vault = tv.vault();
  const Uuid first = tv.add({{"title", "first"}});
  const Uuid gone = tv.add({{"title", "gone"}});
  tv.add({{"title", "third"}, {"username", "u"}});
  tv.remove(gone);

  auto ids = list_live_entry_ids(vault);
  ASSERT_TRUE(ids.has_value());
  std::vector<Uuid> walked;
  auto walk = visit_live_entry_contents(vault, [&](const Uuid& id, const records::EntryContent& content) {
    walked.push_back(id);
    // Runs a second query while the walk's own SELECT is still open on the same database, so the
    // visitor may read entries during the walk. A failing ASSERT here only leaves the lambda; the
    // walk goes on to the next row.
    auto looked_up = get_entry_content(vault, id);
    ASSERT_TRUE(looked_up && *looked_up);
    // Compared in encoded form, which takes in the names, values and stamps of all fields at once.
    EXPECT_TRUE(std::ranges::equal(records::encode_entry_content(content).span(),
                                   records::encode_entry_content(**looked_up).span()));
  });
  ASSERT_TRUE(walk.has_value()) << format_vault_error(walk.error());
  EXPECT_EQ(walked, *ids);

  // 64 bytes leave room for the 24-byte nonce and the 16-byte tag, so the box is not merely too
  // short: it fails authentication when opened.
  auto damage = vault.db.prepare("UPDATE entries SET encrypted_blob = zeroblob(64) WHERE id = ?1");
  ASSERT_TRUE(damage && damage->bind_text(1, first.to_string()) && damage->run());
  auto damaged = visit_live_entry_contents(vault, [](const Uuid&, const records::EntryContent&) {});
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind(), VaultError::Kind::WrongPasswordOrTampered);
}

}  // namespace
}  // namespace kitewharf::vault
