/*
 * Checks a snapshot's whole path: the bytes that are signed, the signature, the sealed rows, the
 * state hash, and the merge into a database that may already hold rows of its own. Helpers fill
 * in-memory databases through plain SQL, so the rows are test values rather than products of the
 * normal write path. `make_snapshot` turns such a database into a signed snapshot, which the tests
 * then alter, verify or hand to `apply_snapshot_bundle`. Results are read back mostly as one text
 * value per query or as a state hash. Tests share only constants, and each opens its own
 * databases, so their order does not matter.
 */
#include "core/sync/snapshot.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/hex.h"
#include "core/crypto/labels.h"
#include "core/crypto/seal.h"
#include "core/crypto/sign.h"
#include "core/records/hlc_vv_codec.h"
#include "core/sync/state_hash.h"
#include "testing/run_command.h"

namespace kitewharf::sync {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The databases and the sealed bundles use this one key. The bundle sealed under a different key
// in VerificationFailures is the deliberate exception.
constexpr std::array<std::uint8_t, 32> kVaultKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                    12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                    23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Leaves the other fields at their defaults: nil local device, no fallback keys, no drift clock,
// and `admit_new_devices` true. The apply tests therefore exercise the join rules, under which
// device, policy and agent rows are taken, and not the rules for a device already in the vault.
// The span points at a constant with static lifetime, so the result may outlive the call.
EntryMergeKeys merge_keys() { return EntryMergeKeys{kVaultKey, os_random()}; }

// The same fill byte gives the same key pair each time, so a test can call `key_from(0x0b)` again
// instead of passing the key around.
crypto::SigningKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return crypto::SigningKey::from_seed(seed);
}

// The parse result is dereferenced unchecked, so the text must be a valid UUID; it is meant for
// literals.
Uuid uuid_from(std::string_view text) { return *Uuid::parse(text); }

// A is the device `make_snapshot` signs for, so it is also the id looked up in the bundle when the
// signer's key comes from there.
const Uuid kDeviceA = uuid_from("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kDeviceB = uuid_from("bbbbbbbb-0000-4000-8000-000000000002");

// Each call gives a separate, empty database. EXPECT is used because ASSERT returns without a
// value and so works only in void functions.
store::Database memory_db() {
  auto db = store::open_memory_db(kVaultKey);
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

// Binds `texts` to ?1, ?2 and so on, all as text; SQL that needs a number or a blob has to convert
// it itself. A failed ASSERT leaves only this helper, and the calling test goes on with the
// failure recorded.
void exec(store::Database& db, std::string_view sql, const std::vector<std::string>& texts = {}) {
  auto stmt = db.prepare(sql);
  ASSERT_TRUE(stmt.has_value()) << format_vault_error(stmt.error());
  for (std::size_t i = 0; i < texts.size(); ++i)
    ASSERT_TRUE(stmt->bind_text(static_cast<int>(i + 1), texts[i]));
  auto run = stmt->run();
  ASSERT_TRUE(run.has_value()) << format_vault_error(run.error());
}

// An empty `name_enc_hex` stores a NULL name, not an empty blob. last_seen is fixed at 1000, a
// value the bootstrap test looks for after the transfer.
void insert_device(store::Database& db, const Uuid& id, const crypto::SigningKey& key, int revoked = 0,
                   std::string_view name_enc_hex = "") {
  auto stmt = db.prepare(
      "INSERT INTO devices (device_id, name_enc, exchange_key, signing_key, last_seen, revoked) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->bind_text(1, id.to_string()));
  if (name_enc_hex.empty()) {
    ASSERT_TRUE(stmt->bind_null(2));
  } else {
    ASSERT_TRUE(stmt->bind_blob(2, *crypto::hex_decode(name_enc_hex)));
  }
  // Differs from the exchange keys the trust test puts in its bundle (0x97 to 0x99), so an
  // overwritten key shows up as something other than 32 times E0.
  const Bytes exchange(32, 0xe0);
  ASSERT_TRUE(stmt->bind_blob(3, exchange));
  ASSERT_TRUE(stmt->bind_blob(4, key.public_key()));
  ASSERT_TRUE(stmt->bind_int64(5, 1000));
  ASSERT_TRUE(stmt->bind_int64(6, revoked));
  ASSERT_TRUE(stmt->run());
}

// The blob is arbitrary bytes and not a sealed entry, so it works only where no merge has to open
// it. The stamp numbers pass through text because `exec` binds nothing else, hence the casts.
// favorite is set to 1 so a test can see whether an apply leaves this local-only column alone.
void insert_entry(store::Database& db, std::string_view id, std::int64_t wall, std::int64_t logical,
                  std::string_view device, std::string_view blob_hex = "c0ffee") {
  exec(db,
       "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, created_at, "
       "favorite) "
       "VALUES (?1, unhex(?2), CAST(?3 AS INTEGER), CAST(?4 AS INTEGER), ?5, 0, 7, 1)",
       {std::string(id), std::string(blob_hex), std::to_string(wall), std::to_string(logical),
        std::string(device)});
}

// The policy id is derived from the agent id, so "agent-1" gets "pol-agent-1" and several agents
// can be added to one database without a clash.
void insert_agent_and_policy(store::Database& db, std::string_view agent, std::string_view status) {
  exec(db,
       "INSERT INTO policies (policy_id, name, config_enc, created_at, updated_at) "
       "VALUES ('pol-' || ?1, 'Policy', x'0102', 1, 2)",
       {std::string(agent)});
  exec(db,
       "INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at, status) "
       "VALUES (?1, x'aa', 'cli', 'pol-' || ?1, 'dev', 3, ?2)",
       {std::string(agent), std::string(status)});
}

// A database with a little of everything: two entries (one tombstoned), two devices, an
// agent and its policy.
void fill_sample(store::Database& db, const crypto::SigningKey& signer) {
  insert_entry(db, "e1", 100, 0, "dev-a");
  insert_entry(db, "e2", 200, 3, "dev-b", "beef");
  // The deletion time 250 lies after the row's wall time 200, so the tombstone agrees with the
  // rule that a delete counts when it is not older than the row stamp.
  exec(db, "UPDATE entries SET deleted = 1, deleted_at = 250 WHERE id = 'e2'");
  // The signer's public key has to be in A's row, because `verify_snapshot_with_bundle_signer`
  // takes the key from there. Only A has a name, so both the NULL and the non-NULL case travel.
  insert_device(db, kDeviceA, signer, 0, "abcd");
  insert_device(db, kDeviceB, key_from(0x0b));
  insert_agent_and_policy(db, "agent-1", "active");
}

// On failure the test is marked failed and goes on with a zero-filled hash instead of
// dereferencing an error.
StateHash hash_of(store::Database& db) {
  auto hash = compute_state_hash(db);
  EXPECT_TRUE(hash.has_value()) << format_vault_error(hash.error());
  return hash.value_or(StateHash{});
}

// Always signs as device A with the vector {A: 4}, whatever key is passed. It also stores the
// snapshot in `db` and prunes older ones, which the retention test relies on. A fixed clock makes
// created_at predictable.
Snapshot make_snapshot(store::Database& db, const crypto::SigningKey& key,
                       std::int64_t now_ms = 1'700'000'000'000) {
  ManualClock clock(now_ms);
  crdt::VersionVector vv;
  vv.entries[kDeviceA] = 4;
  auto snapshot = create_snapshot(db, kDeviceA, vv, kVaultKey, key, clock);
  EXPECT_TRUE(snapshot.has_value()) << format_vault_error(snapshot.error());
  return snapshot.value_or(Snapshot{});
}

// Turns success into "ok", so one string comparison covers both outcomes and a mismatch prints the
// actual error.
std::string error_text(const auto& result) { return result ? "ok" : format_vault_error(result.error()); }

// Runs a query expected to give one row of one text column.
std::string query_text(store::Database& db, std::string_view sql) {
  // A NULL column comes back as the word NULL, so an aggregate over no rows fails the comparison
  // readably.
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.has_value());
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return stmt->column_is_null(0) ? "NULL" : stmt->column_text(0);
}

// Pins the exact bytes, since devices can verify each other's signatures only if they build the
// same message.
TEST(SnapshotSigningTest, MessageLayoutAndGoldenBytes) {
  Snapshot s;
  s.device_id = kDeviceA;
  // Rising bytes a0 to bf make a shifted, reversed or truncated hash visible in the expected hex.
  for (std::size_t i = 0; i < 32; ++i) s.state_hash[i] = static_cast<std::uint8_t>(0xa0 + i);
  s.created_at = 1'700'000'000'000;

  const Bytes empty_vv = snapshot_signing_message(s);
  // The empty vector encodes to 10 bytes, so 72 + 10 = 82.
  ASSERT_EQ(empty_vv.size(), 82u);
  EXPECT_EQ(crypto::hex_lower(empty_vv),
            "6b69746577686172662d736e2d763100"                                  // label
            "aaaaaaaa000040008000000000000001"                                  // device id
            "a167656e7472696573a0"                                              // empty vector
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"  // state hash
            "0068e5cf8b010000");                                                // created_at LE

  // One entry lengthens the vector by 18 bytes: a one-byte prefix, the 16 id bytes and one byte
  // for the counter 5. That gives 28 vector bytes and 72 + 28 = 100 in all.
  s.version_vector.entries[kDeviceB] = 5;
  const Bytes one_vv = snapshot_signing_message(s);
  ASSERT_EQ(one_vv.size(), 100u);
  // The vector starts at offset 32, after 16 label and 16 device id bytes.
  EXPECT_EQ(crypto::hex_lower(std::span(one_vv).subspan(32, 28)),
            "a167656e7472696573a150bbbbbbbb00004000800000000000000205");
  // created_at is still the last 8 bytes, so the longer vector moved it without changing it.
  EXPECT_EQ(crypto::hex_lower(std::span(one_vv).last(8)), "0068e5cf8b010000");
}

TEST(SnapshotSigningTest, SignatureCoversTheHeaderFieldsOnly) {
  store::Database db = memory_db();
  const crypto::SigningKey key = key_from(0x0a);
  fill_sample(db, key);
  const Snapshot good = make_snapshot(db, key);
  ASSERT_TRUE(verify_snapshot_signature(good, key.public_key()));

  // An independent Ed25519 (python3-nacl) accepts the signature over the message rebuilt from
  // the fields by the documented layout.
  constexpr std::string_view kScript = R"PY(
import sys
from nacl.signing import VerifyKey
pub, dev, vv, h, created, sig = sys.argv[1:7]
msg = b"kitewharf-sn-v1\x00" + bytes.fromhex(dev) + bytes.fromhex(vv) + bytes.fromhex(h) + int(created).to_bytes(8, "little")
VerifyKey(bytes.fromhex(pub)).verify(msg, bytes.fromhex(sig))
print("ok")
)PY";
  // The arguments follow the order in which the script unpacks them. A rejected signature raises
  // in Python before the print, so "ok" appears only after a successful check. The test needs
  // python3 with the nacl module on the machine that runs it.
  const auto run = kitewharf::testing::run_python3(
      kScript, {crypto::hex_lower(key.public_key()), crypto::hex_lower(good.device_id.bytes),
                crypto::hex_lower(records::encode_version_vector(good.version_vector)),
                crypto::hex_lower(good.state_hash), std::to_string(good.created_at),
                crypto::hex_lower(good.signature)});
  EXPECT_EQ(run.output, "ok\n");

  // The lambdas capture nothing, which lets them convert to the plain function pointer `change`.
  struct Case {
    std::string_view name;
    void (*change)(Snapshot&);
    bool still_valid;
  };
  // Flipping a byte of `data` leaves the signature valid because the rows are bound only through
  // the state hash; that is why a caller also needs the bundle and hash checks. Each other case
  // changes one signed field (the counter goes from 4 to 5, for example) or the signature's
  // length.
  const Case cases[] = {
      {"data", [](Snapshot& s) { s.data[50] ^= 1; }, true},
      {"device id", [](Snapshot& s) { s.device_id.bytes[0] ^= 1; }, false},
      {"counter", [](Snapshot& s) { s.version_vector.entries[kDeviceA] += 1; }, false},
      {"state hash", [](Snapshot& s) { s.state_hash[31] ^= 1; }, false},
      {"created_at", [](Snapshot& s) { s.created_at += 1; }, false},
      {"63-byte signature", [](Snapshot& s) { s.signature.pop_back(); }, false},
      {"65-byte signature", [](Snapshot& s) { s.signature.push_back(0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so changes do not add up.
    Snapshot changed = good;
    c.change(changed);
    auto verdict = verify_snapshot_signature(changed, key.public_key());
    EXPECT_EQ(verdict.has_value(), c.still_valid);
    if (!verdict) {
      EXPECT_EQ(verdict.error(), VaultError::signature_invalid());
    }
  }
  // A 31-byte key and a wrong key of the right size must give the same error, so a caller cannot
  // tell a malformed key from a mismatch.
  const Bytes short_key(key.public_key().begin(), key.public_key().end() - 1);
  EXPECT_EQ(verify_snapshot_signature(good, short_key).error(), VaultError::signature_invalid());
  EXPECT_EQ(verify_snapshot_signature(good, key_from(0x0b).public_key()).error(),
            VaultError::signature_invalid());
}

// Follows a joining device: encode, decode, verify with the signer's key from the bundle, apply,
// then compare hashes.
TEST(SnapshotTest, BootstrapIntoEmptyDatabaseReproducesTheStateHash) {
  store::Database a = memory_db();
  const crypto::SigningKey key = key_from(0x0a);
  fill_sample(a, key);
  const Snapshot snapshot = make_snapshot(a, key);
  EXPECT_EQ(snapshot.state_hash, hash_of(a));
  EXPECT_EQ(snapshot.signature.size(), 64u);

  // The same snapshot after a trip through its CBOR form, on a device that knows nothing yet.
  auto received = records::decode_snapshot(records::encode_snapshot(snapshot));
  ASSERT_TRUE(received.has_value());
  auto bundle = verify_snapshot_with_bundle_signer(*received, kVaultKey, kDeviceA);
  ASSERT_TRUE(bundle.has_value()) << error_text(bundle);
  EXPECT_EQ(bundle->entries.size(), 2u);
  EXPECT_EQ(bundle->devices.size(), 2u);
  EXPECT_EQ(bundle->agents.size(), 1u);
  EXPECT_EQ(bundle->policies.size(), 1u);

  store::Database b = memory_db();
  // `b` is empty, so no merge rule comes into play and each row must arrive unchanged; otherwise
  // the hashes below would differ.
  ASSERT_TRUE(apply_snapshot_bundle(*bundle, b, merge_keys()));
  EXPECT_EQ(hash_of(b), snapshot.state_hash);
  // Carried columns the hash does not cover arrive too.
  EXPECT_EQ(query_text(b, "SELECT created_at || '/' || updated_at FROM policies"), "1/2");
  EXPECT_EQ(query_text(b, "SELECT hex(name_enc) FROM agents"), "AA");
  EXPECT_EQ(
      query_text(b, "SELECT last_seen FROM devices WHERE device_id = 'bbbbbbbb-0000-4000-8000-000000000002'"),
      "1000");

  // The known-key road gives the same bundle.
  auto again = verify_snapshot(*received, kVaultKey, key.public_key());
  ASSERT_TRUE(again.has_value()) << error_text(again);
  EXPECT_EQ(*again, *bundle);
}

TEST(SnapshotTest, EmptyTables) {
  store::Database db = memory_db();
  const crypto::SigningKey key = key_from(0x0a);
  // Works without a device row for A, since making a snapshot does not need one. Verification must
  // then use the known key, because the bundle has no row in which to find the signer.
  const Snapshot snapshot = make_snapshot(db, key);
  auto bundle = verify_snapshot(snapshot, kVaultKey, key.public_key());
  ASSERT_TRUE(bundle.has_value()) << error_text(bundle);
  EXPECT_EQ(*bundle, SnapshotBundle{});
  // Taken after the snapshot was stored in this database, so its equality with the snapshot's hash
  // also shows that rows of `snapshots` do not enter the state hash.
  const StateHash before = hash_of(db);
  EXPECT_EQ(snapshot.state_hash, before);
  ASSERT_TRUE(apply_snapshot_bundle(*bundle, db, merge_keys()));
  EXPECT_EQ(hash_of(db), before);
}

TEST(SnapshotTest, VerificationFailures) {
  store::Database db = memory_db();
  const crypto::SigningKey key = key_from(0x0a);
  fill_sample(db, key);
  const Snapshot snapshot = make_snapshot(db, key);
  auto bundle = decode_snapshot_bundle(snapshot, kVaultKey);
  ASSERT_TRUE(bundle.has_value());

  // Rows changed and sealed again with the right key: the signature still holds, the hash not.
  const auto resealed = [&](auto&& change) {
    // Works on copies and leaves the signature and state hash as they were, so only the sealed
    // rows differ from the signed state.
    SnapshotBundle rows = *bundle;
    change(rows);
    Snapshot s = snapshot;
    s.data = *crypto::seal_xchacha(kVaultKey, records::encode_snapshot_bundle(rows),
                                   crypto::label_bytes(crypto::kSnapshotDataLabel));
    return s;
  };
  // Changes only the signer's row, found by its id, since the rows come back from the database in
  // no fixed order.
  const auto with_signer_row = [&](auto&& change) {
    return resealed([&](SnapshotBundle& rows) {
      for (auto& d : rows.devices) {
        if (d.device_id == kDeviceA.to_string()) change(d);
      }
    });
  };
  // Flipping one byte of the key is enough for the box not to open.
  std::array<std::uint8_t, 32> other_key = kVaultKey;
  other_key[0] ^= 0xff;
  Snapshot other_vault = snapshot;
  other_vault.data = *crypto::seal_xchacha(other_key, records::encode_snapshot_bundle(*bundle),
                                           crypto::label_bytes(crypto::kSnapshotDataLabel));
  Snapshot not_a_bundle = snapshot;
  // One byte that is a complete CBOR integer, 1. The box opens and the reader then fails on the
  // type, which is why the expected text names the integer.
  const Bytes junk = {0x01};
  not_a_bundle.data = *crypto::seal_xchacha(kVaultKey, junk, crypto::label_bytes(crypto::kSnapshotDataLabel));
  Snapshot wrong_label = snapshot;
  // The label is the associated data of the seal, so a box made under another label does not open
  // even with the right key. The error is the same as for a wrong key.
  wrong_label.data = *crypto::seal_xchacha(kVaultKey, records::encode_snapshot_bundle(*bundle),
                                           crypto::label_bytes(crypto::kOpSigningLabel));

  struct Case {
    std::string_view name;
    Snapshot snapshot;
    bool bundle_signer;  // verify_snapshot_with_bundle_signer instead of the known key
    std::string want;
  };
  // The expected texts also pin the order of checks. A revoked, overlong or replaced signer key
  // changes the rows and would fail the state hash too, yet the signer's own error must come
  // first: missing, then revoked, then key length, then signature, then hash.
  const Case cases[] = {
      {"tampered entry", resealed([](SnapshotBundle& r) { r.entries[0].encrypted_blob.push_back(0); }), false,
       "invalid header: snapshot state hash mismatch"},
      {"extra device", resealed([](SnapshotBundle& r) {
         // Copying an existing row keeps its keys usable, so the bundle fails on the hash and not
         // on a bad device key. The signer's own row is still found, as the copy gets a different
         // id.
         r.devices.push_back(r.devices[0]);
         r.devices.back().device_id = "x";
       }),
       true, "invalid header: snapshot state hash mismatch"},
      {"other vault key", other_vault, false, "incorrect master password or header tampered"},
      {"other label", wrong_label, false, "incorrect master password or header tampered"},
      {"not a bundle", not_a_bundle, false,
       "serialization error: snapshot bundle: semantic error: invalid type: integer `1`, expected map"},
      {"signer only in upper case", with_signer_row([](auto& d) {
         // The signer is looked up by exact bytes, so "AAAAAAAA-..." does not match
         // "aaaaaaaa-...". The cast to unsigned char is needed because toupper is undefined for
         // negative values.
         for (char& c : d.device_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       true,
       "invalid header: snapshot signer aaaaaaaa-0000-4000-8000-000000000001 missing from bundle devices"},
      {"signer key of 33 bytes", with_signer_row([](auto& d) { d.signing_key.push_back(0); }), true,
       "invalid key length: expected 32, got 33"},
      {"signer revoked in its own bundle", with_signer_row([](auto& d) { d.revoked = true; }), true,
       "device revoked: aaaaaaaa-0000-4000-8000-000000000001"},
      {"signer key replaced in the bundle", with_signer_row([](auto& d) {
         // Held in a local so that begin and end belong to one object that is still alive.
         const auto pk = key_from(0x0c).public_key();
         d.signing_key.assign(pk.begin(), pk.end());
       }),
       true, "signature verification failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.bundle_signer ? verify_snapshot_with_bundle_signer(c.snapshot, kVaultKey, kDeviceA)
                                  : verify_snapshot(c.snapshot, kVaultKey, key.public_key());
    EXPECT_EQ(error_text(result), c.want);
  }
}

TEST(SnapshotTest, RetentionKeepsTheThreeNewestPerDevice) {
  store::Database db = memory_db();
  const crypto::SigningKey key = key_from(0x0a);
  // Having no snapshot is a success with an empty optional, not an error.
  EXPECT_FALSE(load_latest_snapshot(db, kDeviceA).value().has_value());
  EXPECT_FALSE(latest_snapshot_version_vector(db).value().has_value());

  // Another device's rows (a table of this device's own snapshots never holds them, but the
  // prune must leave them alone all the same).
  exec(db,
       "INSERT INTO snapshots (device_id, version_vector, state_hash, data, signature, created_at) "
       "VALUES ('other', x'a167656e7472696573a0', zeroblob(32), x'', x'', 1)");
  // After the third snapshot 5000, 1000 and 1000 are kept. Adding 3000 drops the 1000 with the
  // lower id, and adding 2000 drops the other one. The times are out of order on purpose: pruning
  // by id alone would have dropped 5000.
  const std::int64_t times[] = {5000, 1000, 1000, 3000, 2000};
  std::vector<Snapshot> made;
  for (std::int64_t t : times) made.push_back(make_snapshot(db, key, t));

  // Kept: 5000, 3000, 2000. Of the two at 1000, the lower id went first, then the other.
  auto stmt = db.prepare(
      "SELECT group_concat(created_at, ',') FROM "
      "(SELECT created_at FROM snapshots WHERE device_id = ?1 ORDER BY id)");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->bind_text(1, kDeviceA.to_string()));
  ASSERT_TRUE(stmt->step().value());
  // Sorted by id, so the times appear in the order they were inserted, not by age.
  EXPECT_EQ(stmt->column_text(0), "5000,3000,2000");
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM snapshots WHERE device_id = 'other'"), "1");

  auto latest = load_latest_snapshot(db, kDeviceA);
  ASSERT_TRUE(latest.has_value() && latest->has_value()) << error_text(latest);
  // The snapshot at 5000 was made first and has the lowest id of those kept, so this shows that
  // "newest" goes by created_at.
  EXPECT_EQ(**latest, made[0]);
  auto vv = latest_snapshot_version_vector(db);
  ASSERT_TRUE(vv.has_value() && vv->has_value());
  // The other device's row holds an empty vector, so getting {A: 4} shows that its older row was
  // not chosen.
  EXPECT_EQ(**vv, made[0].version_vector);

  // A fourth snapshot at a later time prunes the oldest kept one (2000).
  make_snapshot(db, key, 6000);
  // With ids in order, 6000 comes last and 2000 has gone. Excluding 'other' leaves just A's rows.
  EXPECT_EQ(query_text(db,
                       "SELECT group_concat(created_at, ',') FROM (SELECT created_at FROM snapshots "
                       "WHERE device_id <> 'other' ORDER BY id)"),
            "5000,3000,6000");
}

TEST(SnapshotTest, ReadingRowsChecksColumnTypes) {
  struct Case {
    std::string_view name;
    std::string_view sql;
  };
  // SQLite columns accept values of other types, and text such as 'soon' that is no number stays
  // text even in an integer column. The reader therefore has to check the stored type itself, or
  // such a row would travel as a converted value.
  const Case cases[] = {
      {"policy config as text", "INSERT INTO policies VALUES ('p', 'n', 'text', 1, 2)"},
      {"entry wall time as text",
       "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at) "
       "VALUES ('e', x'00', 'soon', 0, 'd', 1)"},
      {"device revoked NULL",
       "INSERT INTO devices (device_id, exchange_key, signing_key, revoked) "
       "VALUES ('d', x'00', x'00', NULL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, so the one bad row is the only possible cause of the error.
    store::Database db = memory_db();
    exec(db, c.sql);
    auto rows = read_snapshot_rows(db);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().kind(), VaultError::Kind::Database);
  }
  // NULL agent names are carried as empty bytes, and stored back as an empty blob.
  store::Database db = memory_db();
  // Leaves out name_enc, which makes it NULL.
  exec(db,
       "INSERT INTO agents (agent_id, agent_type, policy_id, created_by, created_at) VALUES ('a', 't', 'p', "
       "'c', 1)");
  auto rows = read_snapshot_rows(db);
  ASSERT_TRUE(rows.has_value()) << error_text(rows);
  ASSERT_EQ(rows->agents.size(), 1u);
  EXPECT_TRUE(rows->agents[0].name_enc.empty());
  store::Database target = memory_db();
  ASSERT_TRUE(apply_snapshot_bundle(*rows, target, merge_keys()));
  // "blob0" is the type followed by the length: NULL becomes a zero-length blob on the receiver
  // and is not turned back.
  EXPECT_EQ(query_text(target, "SELECT typeof(name_enc) || length(name_enc) FROM agents"), "blob0");
}

// The stamp devices here are not UUIDs, so a greater stamp replaces the whole stored row and no
// blob has to be opened. Stamps compare by wall time, then logical counter, then device text.
// "newer" wins at 100/5 because dev-c is greater than dev-b; "equal" ties and the stored row
// stays; "older" loses on 4 against 5, although dev-z is the greatest device. "fresh" has no
// stored row, so even a wall time of -1 goes in.
TEST(SnapshotApplyTest, EntriesFollowTheirClocks) {
  store::Database db = memory_db();
  insert_entry(db, "newer", 100, 5, "dev-b", "01");
  insert_entry(db, "equal", 100, 5, "dev-b", "02");
  insert_entry(db, "older", 100, 5, "dev-b", "03");
  insert_entry(db, "local-only", 1, 0, "dev-b", "04");
  SnapshotBundle bundle;
  bundle.entries = {{"newer", {0xa1}, 100, 5, "dev-c", true, 9, 7},
                    {"equal", {0xa2}, 100, 5, "dev-b", false, std::nullopt, 7},
                    {"older", {0xa3}, 100, 4, "dev-z", false, std::nullopt, 7},
                    {"fresh", {0xa4}, -1, 0, "dev-a", false, std::nullopt, 7}};
  ASSERT_TRUE(apply_snapshot_bundle(bundle, db, merge_keys()));
  // The last part is favorite. The replaced row "newer" keeps its local 1, while "fresh" gets the
  // column's default 0.
  EXPECT_EQ(query_text(db,
                       "SELECT group_concat(id || ':' || hex(encrypted_blob) || ':' || deleted || ':' || "
                       "ifnull(deleted_at, '-') || ':' || ifnull(favorite, '-'), ' ') FROM "
                       "(SELECT * FROM entries ORDER BY id)"),
            "equal:02:0:-:1 fresh:A4:0:-:0 local-only:04:0:-:1 newer:A1:1:9:1 older:03:0:-:1");
}

// A device revoked here stays revoked, a known device keeps its keys and name, an agent
// revoked here stays revoked - whatever the snapshot says. Unknown rows come in as they are.
TEST(SnapshotApplyTest, TrustDecisionsMadeHereSurvive) {
  store::Database db = memory_db();
  const crypto::SigningKey key_a = key_from(0x0a);
  const crypto::SigningKey key_b = key_from(0x0b);
  // A starts active and B revoked. The bundle then claims other keys for both and calls both
  // active, so any column that follows the bundle is easy to see.
  insert_device(db, kDeviceA, key_a, 0, "abcd");
  insert_device(db, kDeviceB, key_b, 1, "beef");
  insert_agent_and_policy(db, "agent-revoked", "revoked");
  insert_agent_and_policy(db, "agent-active", "active");

  const crypto::SigningKey attacker = key_from(0x66);
  const Bytes attacker_key(attacker.public_key().begin(), attacker.public_key().end());
  SnapshotBundle bundle;
  bundle.devices = {
      {kDeviceA.to_string(), Bytes(32, 0x99), attacker_key, 5000, false},
      {kDeviceB.to_string(), Bytes(32, 0x98), attacker_key, 6000, false},
      {"cccccccc-0000-4000-8000-000000000003", Bytes(32, 0x97), attacker_key, std::nullopt, false}};
  // The kept status protects nothing else: "agent-revoked" still takes the new name and policy
  // from the bundle. "agent-active" also takes the new status.
  bundle.agents = {{"agent-revoked", {0x01}, "cli", "pol-x", "dev", 4, "active"},
                   {"agent-active", {0x02}, "bot", "pol-y", "dev", 5, "suspended"}};
  bundle.policies = {{"pol-agent-active", "Renamed", {0x03}, 8, 9}};
  ASSERT_TRUE(apply_snapshot_bundle(bundle, db, merge_keys()));

  // Upper case because SQLite's hex() returns upper-case digits.
  const std::string key_a_hex = crypto::hex_upper(key_a.public_key());
  const std::string key_b_hex = crypto::hex_upper(key_b.public_key());
  // For A and B only last_seen follows the bundle (5000 and 6000). The third device is new, so it
  // takes the bundle's keys and has a NULL name and no last_seen.
  EXPECT_EQ(
      query_text(
          db,
          "SELECT group_concat(device_id || ' ' || hex(signing_key) || ' ' || hex(exchange_key) || ' ' || "
          "CASE WHEN name_enc IS NULL THEN 'NULL' ELSE hex(name_enc) END || ' ' || ifnull(last_seen, '-') || "
          "' ' || revoked, '|') "
          "FROM (SELECT * FROM devices ORDER BY device_id)"),
      kDeviceA.to_string() + " " + key_a_hex + " " + crypto::hex_upper(Bytes(32, 0xe0)) + " ABCD 5000 0|" +
          kDeviceB.to_string() + " " + key_b_hex + " " + crypto::hex_upper(Bytes(32, 0xe0)) +
          " BEEF 6000 1|cccccccc-0000-4000-8000-000000000003 " + crypto::hex_upper(attacker_key) + " " +
          crypto::hex_upper(Bytes(32, 0x97)) + " NULL - 0");
  EXPECT_EQ(query_text(db,
                       "SELECT group_concat(agent_id || ' ' || hex(name_enc) || ' ' || agent_type || ' ' || "
                       "policy_id || ' ' || status, '|') FROM (SELECT * FROM agents ORDER BY agent_id)"),
            "agent-active 02 bot pol-y suspended|agent-revoked 01 cli pol-x revoked");
  EXPECT_EQ(query_text(db, "SELECT name || updated_at FROM policies WHERE policy_id = 'pol-agent-active'"),
            "Renamed9");

  // A snapshot may revoke a device that is active here.
  bundle.devices = {{kDeviceA.to_string(), Bytes(32, 0x99), attacker_key, 7000, true}};
  // Going from active to revoked is the one direction a bundle may change this flag; B above
  // covered the other.
  ASSERT_TRUE(apply_snapshot_bundle(bundle, db, merge_keys()));
  EXPECT_EQ(
      query_text(db, "SELECT revoked FROM devices WHERE device_id = 'aaaaaaaa-0000-4000-8000-000000000001'"),
      "1");
}

// A device row whose key would let anyone sign as that device refuses the whole bundle.
TEST(SnapshotApplyTest, ImpersonableDeviceKeysRefuseTheBundle) {
  // Any usable key will do. It must be a real one, or the row meant to pass would be refused as
  // well.
  const auto good = crypto::generate_signing_key().public_key();
  const Bytes good_key(good.begin(), good.end());
  const Bytes order8 =
      *crypto::hex_decode("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  struct Case {
    std::string_view name;
    records::SnapshotDevice bad;
    std::string want;
  };
  // Each row has one bad key and one usable one, so the message shows which of the two checks
  // refused it. The identity case is 01 followed by 31 zero bytes, the encoding of the curve's
  // neutral point.
  const Case cases[] = {
      {"small-order signing key",
       {"bad", Bytes(32, 0x42), order8, 1, false},
       "invalid header: device bad has an unusable signing key"},
      {"identity signing key",
       {"bad", Bytes(32, 0x42), *crypto::hex_decode("01" + std::string(62, '0')), 1, false},
       "invalid header: device bad has an unusable signing key"},
      {"all-zero exchange key",
       {"bad", Bytes(32, 0), good_key, 1, false},
       "invalid header: device bad has an unusable exchange key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Database db = memory_db();
    SnapshotBundle bundle;
    bundle.entries = {{"e", {0x01}, 1, 0, "d", false, std::nullopt, 1}};
    // The usable row comes first and must not remain when the second is refused.
    bundle.devices = {{"good", Bytes(32, 0x42), good_key, 1, false}, c.bad};
    const auto applied = apply_snapshot_bundle(bundle, db, merge_keys());
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(format_vault_error(applied.error()), c.want);
    // The sum is zero only if both tables are empty.
    EXPECT_EQ(query_text(db, "SELECT (SELECT count(*) FROM entries) + (SELECT count(*) FROM devices)"), "0");
  }
}

TEST(SnapshotApplyTest, AFailingRowRollsBackTheWholeBundle) {
  store::Database db = memory_db();
  // The trigger makes the insert of this one agent fail inside SQLite. Agents are written last, so
  // devices, entries and policies are already in the open transaction by then and the rollback has
  // something to undo.
  exec(db,
       "CREATE TRIGGER refuse_bad BEFORE INSERT ON agents WHEN NEW.agent_id = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  SnapshotBundle bundle;
  bundle.entries = {{"e", {0x01}, 1, 0, "d", false, std::nullopt, 1}};
  // Needs a usable key, or the bundle would be refused for the device row and the failing
  // statement would not be reached.
  const auto device_key = crypto::generate_signing_key().public_key();
  bundle.devices = {{"d", Bytes(32, 0x02), Bytes(device_key.begin(), device_key.end()), std::nullopt, false}};
  bundle.policies = {{"p", "n", {0x04}, 1, 1}};
  // "good" precedes "bad", so rows of the failing table itself are covered too.
  bundle.agents = {{"good", {}, "t", "p", "c", 1, "active"}, {"bad", {}, "t", "p", "c", 1, "active"}};
  auto applied = apply_snapshot_bundle(bundle, db, merge_keys());
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().kind(), VaultError::Kind::Database);
  // One count over four tables: a single row left in any of them makes the result differ from 0.
  EXPECT_EQ(query_text(db,
                       "SELECT (SELECT count(*) FROM entries) + (SELECT count(*) FROM devices) + "
                       "(SELECT count(*) FROM policies) + (SELECT count(*) FROM agents)"),
            "0");
}

}  // namespace
}  // namespace kitewharf::sync
