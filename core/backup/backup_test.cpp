// The backup file's checks, key chain and bounds, the export's row selection and the row
// restore, on hand-made files and scratch databases.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "core/backup/backup_export.h"
#include "core/backup/backup_file.h"
#include "core/backup/backup_restore.h"
#include "core/crypto/hex.h"
#include "core/crypto/kdf.h"
#include "core/crypto/labels.h"
#include "core/crypto/seal.h"
#include "core/records/backup_records.h"
#include "core/records/hlc_vv_codec.h"
#include "core/store/db.h"
#include "core/vault/testing/cheap_kdf.h"

namespace kitewharf::backup {
namespace {

using crypto::KdfParams;
using records::BackupBundle;
using records::BackupFile;

constexpr std::string_view kPassphrase = "correct staple";
// One repeated byte, so a near miss is easy to make: the key chain test changes only the last byte
// to 8.
constexpr std::array<std::uint8_t, 32> kRecoveryKey{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
// All bytes differ, so a shifted or reordered key would show when an opened vault key is compared
// with this one.
constexpr std::array<std::uint8_t, 32> kVaultKey{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Both parse as UUIDs, and A sorts before B as text, which fixes the order expected from an
// export. A also serves as the vault id.
const Uuid kDeviceA = *Uuid::parse("0a0a0a0a-0000-4000-8000-00000000000a");
const Uuid kDeviceB = *Uuid::parse("0b0b0b0b-0000-4000-8000-00000000000b");

// Only a view, so the text must outlive it, as the literals used here do. The terminator is not
// counted: "\x82" gives one byte.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string error_text(const VaultError& error) { return format_vault_error(error); }

// Exactly 32 bytes are read from `key` whatever its size, so callers must pass at least that many.
// A failed seal is recorded by the EXPECT and gives an empty box.
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain,
                               std::string_view label) {
  auto sealed = crypto::seal_xchacha(std::span<const std::uint8_t, 32>(key.data(), 32), plain,
                                     crypto::label_bytes(label));
  EXPECT_TRUE(sealed.has_value());
  return sealed.value_or(std::vector<std::uint8_t>{});
}

// A file made by hand along the key chain, so that single links can be broken: the data key
// and the vault key may have other lengths than 32, the bundle may be any bytes.
struct HandMade {
  std::vector<std::uint8_t> data_key = std::vector<std::uint8_t>(32, 0x5a);
  std::vector<std::uint8_t> vault_key{kVaultKey.begin(), kVaultKey.end()};
  std::vector<std::uint8_t> bundle_plain;
  KdfParams costs = vault::testing::cheap_kdf_params();

  // Builds the smallest useful bundle, with one entry, from constants only. Two HandMade objects
  // therefore hold the same `bundle_plain`, which the key chain test relies on when it compares
  // against a new one.
  HandMade() {
    BackupBundle bundle;
    bundle.vault_id = kDeviceA;
    bundle.version = 1;
    bundle.recovery_wrapped_vk = {9, 9};
    bundle.entries.push_back({"e-1", {1, 2, 3}, 10, 1, "dev", false, std::nullopt, 5});
    bundle_plain = records::encode_backup_bundle(bundle);
  }

  // Follows the same key chain as `build_backup_file`, but takes the keys, bundle bytes and costs
  // from the fields, so a test changes one field and then calls this.
  [[nodiscard]] BackupFile file() const {
    BackupFile f;
    f.magic = kBackupMagic;
    f.format_version = kBackupFormatVersion;
    f.passphrase_salt.fill(3);
    // The file states `costs` even when the derivation below ran with the cheap ones.
    f.kdf_params = costs;
    // A cheap derivation stands in for any costs, so that out-of-bounds files stay fast to make.
    auto passphrase_key = crypto::derive_master_key(bytes_of(kPassphrase), f.passphrase_salt,
                                                    vault::testing::cheap_kdf_params());
    EXPECT_TRUE(passphrase_key.has_value());
    if (costs == vault::testing::cheap_kdf_params()) {
      // A real box is made only when the stated costs are those used for the derivation, as
      // otherwise a reader would derive another key.
      f.passphrase_wrapped_dek = seal(passphrase_key->span(), data_key, crypto::kBackupPassphraseDekLabel);
    } else {
      // Has the length of a sealed 32-byte key but opens with nothing. The tests that come this
      // way expect an error from the costs, before the box is touched.
      f.passphrase_wrapped_dek = std::vector<std::uint8_t>(72, 0);
    }
    f.recovery_wrapped_dek = seal(kRecoveryKey, data_key, crypto::kBackupRecoveryDekLabel);
    // `seal` needs 32 key bytes, so a data key of another length cannot seal the last two boxes.
    // That does not disturb the test, because the data key's length is refused before either box
    // is opened.
    const std::vector<std::uint8_t> dek32 =
        data_key.size() == 32 ? data_key : std::vector<std::uint8_t>(32, 0);
    f.backup_wrapped_vault_key = seal(dek32, vault_key, crypto::kBackupVaultKeyLabel);
    f.encrypted_bundle = seal(dek32, bundle_plain, crypto::kBackupBundleLabel);
    return f;
  }
  [[nodiscard]] std::vector<std::uint8_t> bytes() const { return records::encode_backup_file(file()); }
};

// Folds success and failure into one string, so a test can compare the outcome of an opening with
// a single EXPECT_EQ.
std::string open_error_with_passphrase(std::span<const std::uint8_t> bytes) {
  auto opened = open_backup_with_passphrase(bytes, bytes_of(kPassphrase));
  return opened ? "ok" : error_text(opened.error());
}

std::string open_error_with_recovery_key(std::span<const std::uint8_t> bytes,
                                         const std::array<std::uint8_t, 32>& key = kRecoveryKey) {
  auto opened = open_backup_with_recovery_key(bytes, key);
  return opened ? "ok" : error_text(opened.error());
}

// Breaks a good file in one place to show each refusal, and in two places to show which check
// comes first. Both openers must give the same text as the decoder, since each starts with it.
TEST(BackupFileTest, DecodeChecksComeInTheirOrder) {
  const BackupFile good = HandMade().file();
  // Changes a copy and encodes it, so `good` stays intact for the next case and for the check at
  // the end.
  auto with = [&](auto change) {
    BackupFile f = good;
    change(f);
    return records::encode_backup_file(f);
  };
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    std::string want;  // a full text, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"empty file", {}, "invalid header: backup file: "},
      {"random bytes", {0x9f, 0x13, 0x77, 0xc4, 0x01}, "invalid header: backup file: "},
      {"a text, not a map", {0x63, 'a', 'b', 'c'}, "invalid header: backup file: "},
      {"one byte of the magic", with([](BackupFile& f) { f.magic[7] = 'Q'; }),
       "invalid header: not a Kitewharf backup"},
      {"magic before version", with([](BackupFile& f) {
         // Magic and version are both wrong here, and the answer must be the one about the magic.
         f.magic[0] = 'k';
         f.format_version = 1;
       }),
       "invalid header: not a Kitewharf backup"},
      {"version 1", with([](BackupFile& f) { f.format_version = 1; }),
       "invalid header: unsupported backup format version 1 (expected 2)"},
      {"version before wrapped key", with([](BackupFile& f) {
         // The version is wrong and the wrapped key is missing; the version must be reported.
         f.format_version = 3;
         f.backup_wrapped_vault_key.clear();
       }),
       "invalid header: unsupported backup format version 3 (expected 2)"},
      {"legacy file", with([](BackupFile& f) { f.backup_wrapped_vault_key.clear(); }),
       "invalid header: missing backup_wrapped_vault_key (legacy backup format is unsupported or file is "
       "corrupted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_backup_file(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    const std::string text = error_text(decoded.error());
    // The reader's own words follow the prefix and are not fixed here; the size comparison only
    // demands that there are some.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.want) && text.size() > c.want.size()) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    // Both openers stop at the same check, before any key derivation.
    EXPECT_EQ(open_error_with_passphrase(c.bytes), text);
    EXPECT_EQ(open_error_with_recovery_key(c.bytes), text);
  }
  // The unchanged file passes the same encoding and decoding, so the refusals above come from the
  // changes made.
  EXPECT_TRUE(decode_backup_file(records::encode_backup_file(good)).has_value());
}

// Checks the bounds alone first, then through the openers, with one file that asks for too much
// and one that asks for too little.
TEST(BackupFileTest, CostBoundsAdmitWhatWeWriteAndRefuseMore) {
  struct Case {
    KdfParams costs;
    bool admitted;
  };
  // The second row sits exactly on all three limits. Each of the next three goes one step over a
  // single limit, so a check that missed one of them would show, and the row after them uses the
  // largest 32-bit value throughout.
  const Case cases[] = {
      {KdfParams::defaults(), true},
      {{524288, 16, 8}, true},
      {{524289, 4, 2}, false},
      {{262144, 17, 2}, false},
      {{262144, 4, 9}, false},
      {{4294967295u, 4294967295u, 4294967295u}, false},
      {vault::testing::cheap_kdf_params(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.costs.m_cost) + "/" + std::to_string(c.costs.t_cost) + "/" +
                 std::to_string(c.costs.p_cost));
    EXPECT_EQ(check_backup_kdf_bounds(c.costs).has_value(), c.admitted);
  }

  // A file asking for 4 TiB is refused at once, before the derivation could take the memory;
  // the recovery key, which needs no derivation, still opens it.
  HandMade hostile;
  // This many KiB is one short of 4 TiB. The other two costs are within bounds, yet the error text
  // lists all three.
  hostile.costs = {4294967295u, 4, 2};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(
      open_error_with_passphrase(hostile.bytes()),
      "invalid header: backup kdf_params exceed the accepted maximum: m_cost 4294967295 (at most 524288 "
      "KiB), t_cost 4 (at most 16), p_cost 2 (at most 8)");
  // The text above already shows the refusal came from the bounds check; the wait only tells
  // a refusal from a derivation attempted at such a cost, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(open_error_with_recovery_key(hostile.bytes()), "ok");

  HandMade too_small;
  // These costs pass the bounds check, which has only upper limits, so the error must come from
  // the derivation. Argon2 needs at least 8 KiB of memory per lane, and this asks for 4.
  too_small.costs = {4, 1, 1};
  EXPECT_EQ(open_error_with_passphrase(too_small.bytes()),
            "encryption failed: argon2 params: memory cost is too small");
}

// Damages one link at a time and opens each file both ways, which shows which links the two paths
// share. Wrong keys and a full round trip follow.
TEST(BackupFileTest, EveryBrokenLinkOfTheKeyChainIsRefused) {
  const std::string tampered = "incorrect master password or header tampered";
  // The pointer to member lets one helper flip a bit in whichever box is named. Index 30 exists in
  // each of them, as sealing adds 40 bytes even to an empty plaintext.
  auto flipped = [](std::vector<std::uint8_t> BackupFile::*field) {
    BackupFile f = HandMade().file();
    (f.*field)[30] ^= 0x01;
    return records::encode_backup_file(f);
  };
  HandMade short_vault_key;
  // The shortened key is sealed correctly, so its box opens and only the length check can refuse
  // it.
  short_vault_key.vault_key.resize(31);
  HandMade short_data_key;
  // Both wrapped copies hold the 16 bytes and open, so the refusal comes from the length check at
  // the start of `open_backup_bundle`.
  short_data_key.data_key.resize(16);
  HandMade not_a_bundle;
  // Sealed correctly as well, so the failure has to come from the bundle decoder and not from
  // authentication.
  not_a_bundle.bundle_plain = {0x82, 0x01, 0x02};

  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    std::string with_passphrase;
    std::string with_recovery_key;
  };
  // A damaged passphrase or recovery box stops only its own path, while the other still gives
  // "ok". The vault key box and the bundle box lie behind the data key, so damage there stops
  // both.
  const Case cases[] = {
      {"sound file", HandMade().bytes(), "ok", "ok"},
      {"passphrase box", flipped(&BackupFile::passphrase_wrapped_dek), tampered, "ok"},
      {"recovery box", flipped(&BackupFile::recovery_wrapped_dek), "ok", tampered},
      {"vault key box", flipped(&BackupFile::backup_wrapped_vault_key), tampered, tampered},
      {"bundle box", flipped(&BackupFile::encrypted_bundle), tampered, tampered},
      {"31-byte vault key", short_vault_key.bytes(), "invalid key length: expected 32, got 31",
       "invalid key length: expected 32, got 31"},
      {"16-byte data key", short_data_key.bytes(), "invalid key length: expected 32, got 16",
       "invalid key length: expected 32, got 16"},
      {"bundle that is no bundle", not_a_bundle.bytes(),
       "serialization error: backup bundle decode: ", "serialization error: backup bundle decode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string by_passphrase = open_error_with_passphrase(c.bytes);
    const std::string by_recovery = open_error_with_recovery_key(c.bytes);
    // Only the passphrase text decides between prefix and full comparison, which works because the
    // one row with a prefix uses the same text for both paths.
    if (c.with_passphrase.ends_with(": ")) {
      EXPECT_TRUE(by_passphrase.starts_with(c.with_passphrase)) << by_passphrase;
      EXPECT_TRUE(by_recovery.starts_with(c.with_recovery_key)) << by_recovery;
    } else {
      EXPECT_EQ(by_passphrase, c.with_passphrase);
      EXPECT_EQ(by_recovery, c.with_recovery_key);
    }
  }
  std::array<std::uint8_t, 32> other = kRecoveryKey;
  other[31] = 8;
  // A wrong key must read exactly like an altered box; the two cannot be told apart by the text.
  EXPECT_EQ(open_error_with_recovery_key(HandMade().bytes(), other), tampered);
  EXPECT_EQ(error_text(open_backup_with_passphrase(HandMade().bytes(), bytes_of("correct stapler")).error()),
            tampered);

  auto opened = open_backup_with_passphrase(HandMade().bytes(), bytes_of(kPassphrase));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(crypto::hex_lower(opened->vault_key.span()), crypto::hex_lower(kVaultKey));
  // Re-encoding gives back the very bytes that were sealed, so no field of the bundle was lost or
  // changed on the way.
  EXPECT_EQ(records::encode_backup_bundle(opened->bundle), HandMade().bundle_plain);
}

// ---- Export ----------------------------------------------------------------------------

class BackupExportTest : public ::testing::Test {
 protected:
  // The tests insert rows straight away, so the opened database must already have its tables.
  BackupExportTest() {
    auto db = store::open_memory_db(kVaultKey);
    EXPECT_TRUE(db.has_value());
    db_ = std::move(*db);
  }

  // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test runs
  // on.
  void exec(const std::string& sql) { ASSERT_TRUE(db_.exec(sql).has_value()) << sql; }

  // The device is plain text, so a test can store an id that is no UUID. Device and seq together
  // form the tracking id, which keeps it different for each operation added.
  void add_op(const std::string& device, int seq) {
    exec(
        "INSERT INTO op_log (device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, "
        "field_key, "
        "encrypted_delta, signature) VALUES ('" +
        device + "', " + std::to_string(seq) + ", '" + device + "/" + std::to_string(seq) +
        "', 1, 0, 2, NULL, NULL, x'', x'00')");
  }

  // The vector goes in as a hex blob literal. The device is the same for all snapshots, as the
  // query under test does not look at it.
  void add_snapshot(int id, std::int64_t created_at, std::span<const std::uint8_t> vv) {
    exec(
        "INSERT INTO snapshots (id, device_id, version_vector, state_hash, data, signature, created_at) "
        "VALUES (" +
        std::to_string(id) + ", 'any', x'" + crypto::hex_lower(vv) + "', x'', x'', x'', " +
        std::to_string(created_at) + ")");
  }

  // Passes no random source, so the default one is used and two exports of the same rows differ.
  Result<std::vector<std::uint8_t>> export_file() {
    return build_backup_file(db_, kVaultKey, bytes_of("header"), kDeviceA, 1, 0, bytes_of("rwvk"),
                             bytes_of(kPassphrase), kRecoveryKey, vault::testing::cheap_kdf_params());
  }

  // Reads back through the recovery key, which spares a second key derivation. Failures are
  // recorded and lead to an empty bundle, so the caller's own checks still run.
  BackupBundle exported_bundle() {
    auto file = export_file();
    EXPECT_TRUE(file.has_value()) << error_text(file.error());
    auto opened = open_backup_with_recovery_key(file.value_or(std::vector<std::uint8_t>{}), kRecoveryKey);
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(opened->bundle) : BackupBundle{};
  }

  std::vector<std::string> exported_ops() {
    std::vector<std::string> ops;
    // The loop range is a data member of the returned bundle, and binding to it keeps the whole
    // temporary alive until the loop ends.
    for (const auto& op : exported_bundle().op_log)
      ops.push_back(op.device_id + "/" + std::to_string(op.seq));
    return ops;
  }

  // gtest builds a new fixture for each test, so rows do not carry over from one test to the next.
  store::Database db_;
};

// First exports without a snapshot, then with three that would each give a different list, and
// last with a newest one that does not decode.
TEST_F(BackupExportTest, TheNewestSnapshotOfAnyDeviceFiltersTheOperationLog) {
  const std::string a = kDeviceA.to_string();
  const std::string b = kDeviceB.to_string();
  // Seven operations of A, two of B and one with an id that is no UUID make the ten expected
  // below, B's seq 0 among them.
  for (int seq = 1; seq <= 7; ++seq) add_op(a, seq);
  add_op(b, 0);
  add_op(b, 1);
  add_op("not-a-uuid", 3);
  EXPECT_EQ(exported_ops().size(), 10u);  // no snapshot: everything

  crdt::VersionVector a5;
  a5.entries[kDeviceA] = 5;
  crdt::VersionVector a1;
  a1.entries[kDeviceA] = 1;
  // Choosing this older vector by mistake would leave only A's seq 7 and the operation without a
  // UUID; choosing `a1` would leave A's 2 to 7.
  crdt::VersionVector a6_b1;
  a6_b1.entries[kDeviceA] = 6;
  a6_b1.entries[kDeviceB] = 1;
  add_snapshot(1, 100, records::encode_version_vector(a6_b1));  // older
  add_snapshot(2, 200, records::encode_version_vector(a1));     // newest time, smaller id
  add_snapshot(3, 200, records::encode_version_vector(a5));     // newest time, larger id: this one
  // The chosen vector has 5 for A, so 6 and 7 stay. B is absent and counts as 0, which drops its
  // seq 0 and keeps 1. The last id does not parse and is kept.
  const std::vector<std::string> want = {a + "/6", a + "/7", b + "/1", "not-a-uuid/3"};
  EXPECT_EQ(exported_ops(), want);

  // Now the newest by time, with a single byte that does not decode. The export must fail and not
  // go back to snapshot 3.
  add_snapshot(4, 300, bytes_of("\x82"));
  auto file = export_file();
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(
      error_text(file.error())
          .starts_with("serialization error: backup snapshot version_vector decode: VV deserialization: "))
      << error_text(file.error());
}

// Covers three things in turn: rows carried with their flags, fresh random values for each export,
// and column values that must stop it.
TEST_F(BackupExportTest, RowsAreCarriedUnfilteredInKeyOrderAndBadColumnsFail) {
  // Rows go in with the higher key first, here and for the devices, so the expected order can only
  // come from the sort.
  exec(
      "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, "
      "created_at) "
      "VALUES ('e-2', x'02', 5, 1, 'd', 1, 77, 3), ('e-1', x'01', 4, 0, 'd', 0, NULL, 2)");
  exec(
      "INSERT INTO devices (device_id, exchange_key, signing_key, revoked) VALUES ('d-2', x'aa', x'bb', 1), "
      "('d-1', x'cc', x'dd', 0)");
  // The agent names a policy that has no row here; the export carries the agent as it stands.
  exec(
      "INSERT INTO agents (agent_id, agent_type, policy_id, created_by, created_at, status) VALUES "
      "('g-1', 'cli', 'p-1', 'd-1', 9, 'suspended')");
  const BackupBundle bundle = exported_bundle();
  // The sizes are asserted before any element is read, so a short list ends the test and is not
  // indexed past its end.
  ASSERT_EQ(bundle.entries.size(), 2u);
  EXPECT_EQ(bundle.entries[0].id, "e-1");
  EXPECT_EQ(bundle.entries[0].deleted_at, std::nullopt);
  EXPECT_TRUE(bundle.entries[1].deleted);
  EXPECT_EQ(bundle.entries[1].deleted_at, 77u);
  ASSERT_EQ(bundle.devices.size(), 2u);
  EXPECT_TRUE(bundle.devices[1].revoked);
  ASSERT_EQ(bundle.agents.size(), 1u);
  EXPECT_EQ(bundle.agents[0].status, "suspended");
  EXPECT_EQ(bundle.header_bytes,
            std::vector<std::uint8_t>(bytes_of("header").begin(), bytes_of("header").end()));

  // Each export draws its own data key and salt.
  auto first = records::decode_backup_file_cbor(*export_file());
  auto second = records::decode_backup_file_cbor(*export_file());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->passphrase_salt, second->passphrase_salt);
  EXPECT_NE(first->recovery_wrapped_dek, second->recovery_wrapped_dek);

  struct Case {
    std::string_view name;
    std::string change;
    std::string want;
  };
  // 4294967296 is 2 to the power of 32, one more than 32 bits can hold. The index in each text is
  // the zero-based place of the column in its SELECT: id, blob and wall time come before
  // hlc_logical, hence 3.
  const Case cases[] = {
      {"logical counter over 32 bits", "UPDATE entries SET hlc_logical = 4294967296 WHERE id = 'e-1'",
       "database error: entries.hlc_logical: value 4294967296 out of range at index 3"},
      {"negative deletion time", "UPDATE entries SET deleted_at = -1 WHERE id = 'e-2'",
       "database error: entries.deleted_at: negative value -1 at index 6"},
      {"revoked as text", "UPDATE devices SET revoked = 'yes' WHERE device_id = 'd-1'",
       "database error: devices.revoked: invalid column type Text at index 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each change is undone before the next case. Otherwise the bad entry of the first case, read
    // before the devices, would answer for the later ones too.
    ASSERT_TRUE(db_.exec("SAVEPOINT s").has_value());
    exec(c.change);
    auto file = export_file();
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(error_text(file.error()), c.want);
    // ROLLBACK TO undoes the change but leaves the savepoint open; RELEASE removes it, so the next
    // round can use the name again.
    ASSERT_TRUE(db_.exec("ROLLBACK TO s; RELEASE s").has_value());
  }
}

// ---- Row restore ---------------------------------------------------------------------

TEST_F(BackupExportTest, RowRestoreWritesAllRowsOrNone) {
  // Holds rows of the three kinds that are restored, plus a device that must not be written.
  BackupBundle bundle;
  bundle.policies.push_back({"p-1", "Default", {1}, 1, 2});
  bundle.entries.push_back({"e-1", {1}, 10, 0, "d", false, std::nullopt, 1});
  bundle.entries.push_back({"e-1", {2}, 11, 0, "d", true, 12, 1});  // same id: the later row wins
  bundle.entries.push_back({"e-2", {3}, 10, 0, "d", false, std::nullopt, 1});
  // Goes in as active, so the count of revoked agents below shows that the status was replaced.
  bundle.agents.push_back({"g-1", "cli", "p-1", "d", 5, "active"});
  bundle.devices.push_back({"d-9", {1}, {2}, false});
  ASSERT_TRUE(restore_backup_rows(db_, bundle).has_value());
  // Returns the first column of the first row, so it also serves to read a single value. A query
  // without a row fails the test, as does an error.
  auto count = [&](const std::string& sql) {
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt->column_int64(0);
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries"), 2);
  // The value 12 belongs to the second "e-1" row. Together with the count of two for three rows
  // given, it shows that the later one replaced the earlier.
  EXPECT_EQ(count("SELECT deleted_at FROM entries WHERE id = 'e-1'"), 12);
  // The name column is not among those written, so it must still be NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agents WHERE status = 'revoked' AND name_enc IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log"), 0);

  // A refused entry in the middle undoes the policies and entries written before it.
  exec("DELETE FROM entries; DELETE FROM agents; DELETE FROM policies");
  // By the time "e-2" is refused, the policy and both "e-1" rows have been written. ABORT in
  // SQLite undoes only the failing statement, so their absence afterwards shows that the
  // transaction was rolled back.
  exec(
      "CREATE TRIGGER refuse_e2 BEFORE INSERT ON entries WHEN NEW.id = 'e-2' BEGIN SELECT RAISE(ABORT, "
      "'no'); END");
  auto refused = restore_backup_rows(db_, bundle);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VaultError::Kind::Database);
  // Counts cannot be negative, so a sum of zero means that all three tables are empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM policies") + count("SELECT COUNT(*) FROM entries") +
                count("SELECT COUNT(*) FROM agents"),
            0);
}

}  // namespace
}  // namespace kitewharf::backup
