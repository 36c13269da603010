/*
 * Runs the trust-list calls against a real vault in a temporary folder and checks both the
 * `devices` rows and the op log by direct SQL. A manual clock drives the stamps, so expected
 * last_seen values are exact. Refusal and failure tests take a picture of rows and log first and
 * compare it afterwards. States the public calls would not produce, such as short keys, a NULL
 * last_seen or an id that is no UUID, are put in with raw SQL. Revoking through revoke_device is
 * not exercised; revoked rows are inserted directly.
 */
#include "core/vault/devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/hex.h"
#include "core/crypto/seal.h"
#include "core/records/op_payloads.h"
#include "core/sync/signed_op.h"
#include "core/vault/testing/device_fixture.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault {
namespace {

using kitewharf::testing::TempDir;

// In milliseconds, so the offsets added in the tests are too: + 5000 is five seconds after the
// vault's creation.
constexpr std::int64_t kDevicesStart = 1'700'000'000'000;

// Decimal numbers without spaces, to match the payload's JSON text exactly: the bytes 1 and 20
// give [1,20], and no bytes give [].
std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

// One op_log row as an operation.
records::Operation op_from_row(const store::Statement& stmt) {
  // The column numbers follow the SELECT list in ops(); a change to one needs the same change in
  // the other.
  records::Operation op;
  op.device_id = *Uuid::parse(stmt.column_text(0));
  op.seq = static_cast<std::uint64_t>(stmt.column_int64(1));
  op.tracking_id = *Uuid::parse(stmt.column_text(2));
  // Reads op.device_id, so the device id has to be assigned before this.
  op.hlc = {static_cast<std::uint64_t>(stmt.column_int64(3)),
            static_cast<std::uint32_t>(stmt.column_int64(4)), op.device_id};
  op.op_type = *records::op_type_from_code(stmt.column_int64(5));
  // NULL leaves the optional empty, which lets a test tell an absent entry id or field key from an
  // empty one.
  if (!stmt.column_is_null(6)) op.entry_id = *Uuid::parse(stmt.column_text(6));
  if (!stmt.column_is_null(7)) op.field_key = stmt.column_text(7);
  op.encrypted_delta = stmt.column_blob(8);
  op.signature = stmt.column_blob(9);
  return op;
}

// Each test gets a fresh vault that already holds its own device row and one DeviceAuth operation,
// so counts of rows and operations start at one. `other_`, `exchange_` and `signing_` describe a
// second device that is not yet authorized.
class DevicesTest : public ::testing::Test {
 protected:
  // The clocks must be in services_ before make_vault runs, since creation already stamps an
  // operation. That is why the vault is an optional filled in here and not in the initializer
  // list.
  DevicesTest() : clock_(kDevicesStart) {
    services_.clock = &clock_;
    services_.monotonic = &clock_;
    vault_.emplace(testing::make_vault(dir_.path() / "vault", services_));
  }

  // Ordering by seq alone is enough because these tests log operations of the vault's own device
  // only; back() is then the newest.
  std::vector<records::Operation> ops() {
    auto stmt = vault_->db.prepare(
        "SELECT device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, field_key, "
        "encrypted_delta, "
        "signature FROM op_log ORDER BY seq");
    std::vector<records::Operation> out;
    while (*stmt->step()) out.push_back(op_from_row(*stmt));
    return out;
  }

  // Every devices row as text, to see that a refused call changed nothing.
  std::vector<std::string> device_rows() {
    // The COALESCE calls matter: in SQL, joining NULL with || makes the whole text NULL. hex()
    // writes upper case, so expected rows are built with hex_upper.
    auto stmt = vault_->db.prepare(
        "SELECT device_id || '|' || hex(exchange_key) || '|' || hex(signing_key) || '|' || "
        "COALESCE(last_seen, 'null') || '|' || COALESCE(revoked, 'null') FROM devices ORDER BY device_id");
    std::vector<std::string> out;
    while (*stmt->step()) out.push_back(stmt->column_text(0));
    return out;
  }

  std::optional<std::int64_t> last_seen(const Uuid& id) {
    auto stmt = vault_->db.prepare("SELECT last_seen FROM devices WHERE device_id = ?1");
    EXPECT_TRUE(stmt->bind_text(1, id.to_string()).has_value());
    // The row must exist; an empty result of this helper then means a NULL last_seen and not a
    // missing device.
    EXPECT_TRUE(*stmt->step());
    if (stmt->column_is_null(0)) return std::nullopt;
    return stmt->column_int64(0);
  }

  // A failed ASSERT leaves only this helper, and the calling test goes on.
  void exec(const std::string& sql) { ASSERT_TRUE(vault_->db.exec(sql).has_value()) << sql; }

  // Members are destroyed in reverse order, so the vault goes before the services, the clock and
  // the folder it was built with. Keep vault_ declared after them.
  TempDir dir_;
  ManualClock clock_;
  VaultServices services_;
  std::optional<Vault> vault_;
  const Uuid other_ = *Uuid::parse("5e1f0000-0000-4000-8000-00000000abcd");
  std::array<std::uint8_t, 32> exchange_{};
  std::array<std::uint8_t, 32> signing_{};

  // Bytes 0 to 31 for the exchange key and 255 down to 224 for the signing key: no value is in
  // both, so swapped columns or arguments would show.
  void SetUp() override {
    for (std::size_t i = 0; i < 32; ++i) {
      exchange_[i] = static_cast<std::uint8_t>(i);
      signing_[i] = static_cast<std::uint8_t>(255 - i);
    }
  }
};

TEST_F(DevicesTest, AuthorizingANewDeviceWritesItsRowAndASignedDeviceAuth) {
  // Moves time on from creation, so a last_seen or stamp taken from the wrong moment cannot pass.
  clock_.set_ms(kDevicesStart + 5000);
  ASSERT_TRUE(authorize_device_via_pairing(*vault_, other_, exchange_, signing_).has_value());
  const std::uint64_t wall = static_cast<std::uint64_t>(kDevicesStart + 5000);

  EXPECT_EQ(last_seen(other_), std::optional<std::int64_t>(kDevicesStart + 5000));
  const auto rows = device_rows();
  const std::string want_row = other_.to_string() + "|" + crypto::hex_upper(exchange_) + "|" +
                               crypto::hex_upper(signing_) + "|" + std::to_string(kDevicesStart + 5000) +
                               "|0";
  EXPECT_NE(std::find(rows.begin(), rows.end(), want_row), rows.end());

  const auto log = ops();
  ASSERT_EQ(log.size(), 2u);  // the creation's own DeviceAuth, then this one
  const records::Operation& op = log.back();
  EXPECT_EQ(op.device_id, vault_->device_id);
  EXPECT_EQ(op.seq, 2u);
  EXPECT_EQ(op.op_type, records::OpType::DeviceAuth);
  EXPECT_EQ(op.entry_id, std::optional<Uuid>(other_));
  EXPECT_EQ(op.field_key, std::nullopt);
  EXPECT_EQ(op.hlc.wall_time, wall);
  // The signer is the device that authorizes, so the check uses the vault's own public key, not
  // `signing_`.
  EXPECT_TRUE(sync::verify_operation(op, vault_->signing_key.public_key()).has_value());
  EXPECT_EQ(vault_->last_seq, 2u);
  EXPECT_EQ(vault_->clock.wall_time, wall);

  const auto key = testing::clear_vault_key(*vault_);
  auto opened = crypto::open_sealed(key, op.encrypted_delta, {});
  ASSERT_TRUE(opened.has_value());
  const std::string json(opened->span().begin(), opened->span().end());
  // Compared as text, which also fixes the order of the fields and the form of the keys as number
  // arrays.
  EXPECT_EQ(json, R"({"device_id":")" + other_.to_string() + R"(","exchange_key":)" + byte_list(exchange_) +
                      R"(,"signing_key":)" + byte_list(signing_) + R"(,"last_seen":)" + std::to_string(wall) +
                      "}");
  // Sealed with empty associated data only.
  const std::uint8_t ad[] = {0};
  EXPECT_FALSE(crypto::open_sealed(key, op.encrypted_delta, ad).has_value());
  auto payload = records::read_device_auth_payload(json);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->last_seen, std::optional<std::uint64_t>(wall));
}

TEST_F(DevicesTest, RefusalsChangeNothing) {
  ASSERT_TRUE(authorize_device_via_pairing(*vault_, other_, exchange_, signing_).has_value());
  const Uuid revoked = *Uuid::parse("7e000000-0000-4000-8000-000000000001");
  const Uuid short_key = *Uuid::parse("7e000000-0000-4000-8000-000000000002");
  // This row holds the same keys the call will present, so revocation is the only ground left for
  // refusing it.
  exec("INSERT INTO devices (device_id, exchange_key, signing_key, last_seen, revoked) VALUES ('" +
       revoked.to_string() + "', X'" + crypto::hex_lower(exchange_) + "', X'" + crypto::hex_lower(signing_) +
       "', 1, 1)");
  // The first 31 bytes equal the given key, so only a comparison that includes the length refuses
  // this row.
  std::array<std::uint8_t, 31> prefix{};
  std::copy_n(exchange_.begin(), 31, prefix.begin());
  exec("INSERT INTO devices (device_id, exchange_key, signing_key, last_seen, revoked) VALUES ('" +
       short_key.to_string() + "', X'" + crypto::hex_lower(prefix) + "', X'" + crypto::hex_lower(signing_) +
       "', 1, 0)");

  auto flipped_exchange = exchange_;
  // One bit differs: byte 17 goes from 17 to 16.
  flipped_exchange[17] ^= 1;
  // A properly generated key passes the usability check, so the refusal has to come from the
  // comparison with the stored one.
  const auto other_signing = crypto::generate_signing_key().public_key();
  const auto order8 =
      crypto::hex_decode("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a").value();
  std::array<std::uint8_t, 32> small_order{};
  std::copy(order8.begin(), order8.end(), small_order.begin());
  // No row has this id, so the cases using it can be refused only for their keys.
  const Uuid fresh = *Uuid::parse("f4e50000-0000-4000-8000-000000000003");
  const std::string overwrite = " already exists with different keys; key overwrite is forbidden";
  struct Case {
    std::string name;
    Uuid id;
    std::array<std::uint8_t, 32> exchange;
    std::array<std::uint8_t, 32> signing;
    std::string text;
  };
  // The texts also fix the order of the checks: a known device with a small-order key gets the
  // unusable-key error, not the overwrite one, so the key check has to run before the lookup.
  const Case cases[] = {
      {"own id", vault_->device_id, exchange_, signing_, "cannot authorize own device id via pairing"},
      {"other exchange key", other_, flipped_exchange, signing_, "device " + other_.to_string() + overwrite},
      {"other signing key", other_, exchange_, other_signing, "device " + other_.to_string() + overwrite},
      {"small-order signing key of a new device", fresh, exchange_, small_order,
       "device " + fresh.to_string() + " has an unusable signing key"},
      {"all-zero exchange key of a new device",
       fresh,
       {},
       signing_,
       "device " + fresh.to_string() + " has an unusable exchange key"},
      {"small-order key for a known device", other_, exchange_, small_order,
       "device " + other_.to_string() + " has an unusable signing key"},
      {"stored key of 31 bytes", short_key, exchange_, signing_,
       "device " + short_key.to_string() + overwrite},
      {"revoked, same keys", revoked, exchange_, signing_,
       "cannot re-authorize revoked device " + revoked.to_string()},
  };
  // Taken once, after the setup; each case is compared with this same state, so a change made by
  // one case also shows in those after it.
  const auto rows_before = device_rows();
  const auto ops_before = ops();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = authorize_device_via_pairing(*vault_, c.id, c.exchange, c.signing);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(format_vault_error(result.error()), "invalid header: " + c.text);
    EXPECT_EQ(device_rows(), rows_before);
    EXPECT_EQ(ops(), ops_before);
    // The counter still equals the last logged number, so a refused call uses up no sequence
    // number.
    EXPECT_EQ(vault_->last_seq, ops_before.back().seq);
  }
}

TEST_F(DevicesTest, ReauthorizingAKnownDeviceOnlyMovesLastSeenForward) {
  ASSERT_TRUE(authorize_device_via_pairing(*vault_, other_, exchange_, signing_).has_value());
  clock_.set_ms(kDevicesStart + 60'000);
  ASSERT_TRUE(authorize_device_via_pairing(*vault_, other_, exchange_, signing_).has_value());
  EXPECT_EQ(last_seen(other_), std::optional<std::int64_t>(kDevicesStart + 60'000));

  // Puts last_seen ahead of the clock: the next call runs at + 120'000 while the row says +
  // 999'999, and the row has to win.
  exec("UPDATE devices SET last_seen = " + std::to_string(kDevicesStart + 999'999) + " WHERE device_id = '" +
       other_.to_string() + "'");
  clock_.set_ms(kDevicesStart + 120'000);
  ASSERT_TRUE(authorize_device_via_pairing(*vault_, other_, exchange_, signing_).has_value());
  EXPECT_EQ(last_seen(other_), std::optional<std::int64_t>(kDevicesStart + 999'999));

  // NULL counts as earlier than any stamp, so re-authorizing fills it in.
  exec("UPDATE devices SET last_seen = NULL WHERE device_id = '" + other_.to_string() + "'");
  ASSERT_TRUE(authorize_device_via_pairing(*vault_, other_, exchange_, signing_).has_value());
  EXPECT_EQ(last_seen(other_), std::optional<std::int64_t>(vault_->clock.wall_time));

  const auto log = ops();
  // The creation's operation plus four authorizations, including the one that left last_seen as it
  // was.
  ASSERT_EQ(log.size(), 5u);
  for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].seq, i + 1);
  EXPECT_EQ(device_rows().size(), 2u);
}

TEST_F(DevicesTest, AFailureInsideTheTransactionLeavesNoRowNoOperationAndNoGap) {
  // The row is written before the operation is appended. With the trigger on `devices` the first
  // write fails; with it on `op_log` the row insert has already gone through, so that round shows
  // it is taken back.
  for (std::string_view table : {"devices", "op_log"}) {
    SCOPED_TRACE(table);
    // Fires on INSERT only. It works in both rounds because the device is still unknown each time;
    // a known one would go through UPDATE.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON " + std::string(table) +
         " BEGIN SELECT RAISE(ABORT, 'injected'); END");
    const auto rows_before = device_rows();
    const auto ops_before = ops();
    const auto result = authorize_device_via_pairing(*vault_, other_, exchange_, signing_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), VaultError::Kind::Database);
    EXPECT_EQ(device_rows(), rows_before);
    EXPECT_EQ(ops(), ops_before);
    EXPECT_EQ(vault_->last_seq, ops_before.back().seq);
    exec("DROP TRIGGER refuse");
  }
  ASSERT_TRUE(authorize_device_via_pairing(*vault_, other_, exchange_, signing_).has_value());
  const auto log = ops();
  ASSERT_EQ(log.size(), 2u);
  // Two failed attempts came before this one, so a number lost to either would give 3 or more
  // here.
  EXPECT_EQ(log.back().seq, 2u);
}

TEST_F(DevicesTest, ListingAndActiveSigners) {
  ASSERT_TRUE(authorize_device_via_pairing(*vault_, other_, exchange_, signing_).has_value());
  const std::string k = "X'" + crypto::hex_lower(signing_) + "'";
  const Uuid never_seen = *Uuid::parse("00000000-0000-4000-8000-0000000000aa");
  // Stored below with revoked = 3, to show that any non-zero value counts and not just 1.
  const Uuid gone = *Uuid::parse("00000000-0000-4000-8000-0000000000bb");
  const Uuid short_signer = *Uuid::parse("00000000-0000-4000-8000-0000000000cc");
  // Each row breaks one rule: a NULL last_seen, a non-zero revoked, a 2-byte signing key, an id
  // that is no UUID. The exchange keys are a single byte because neither reading call looks at
  // them.
  exec(
      "INSERT INTO devices (device_id, exchange_key, signing_key, last_seen, revoked) VALUES "
      "('" +
      never_seen.to_string() + "', X'00', " + k +
      ", NULL, 0), "
      "('" +
      gone.to_string() + "', X'00', " + k +
      ", 5, 3), "
      "('" +
      short_signer.to_string() +
      "', X'00', X'0102', 7, 0), "
      "('not-a-uuid', X'00', " +
      k + ", 9, 0)");
  // The own device row's last_seen comes from creation (kDevicesStart); the other device is later.
  exec("UPDATE devices SET last_seen = " + std::to_string(kDevicesStart + 1) + " WHERE device_id = '" +
       other_.to_string() + "'");

  auto listed = list_devices(*vault_);
  ASSERT_TRUE(listed.has_value());
  std::vector<Uuid> order;
  for (const auto& d : *listed) order.push_back(d.device_id);
  // By last_seen: start + 1, start, 7, 5, NULL. The row with the bad id has 9 and would stand
  // third if it were not skipped.
  EXPECT_EQ(order, (std::vector<Uuid>{other_, vault_->device_id, short_signer, gone, never_seen}));
  for (const auto& d : *listed) {
    SCOPED_TRACE(d.device_id.to_string());
    EXPECT_EQ(d.is_current, d.device_id == vault_->device_id);
    EXPECT_EQ(d.revoked, d.device_id == gone);
  }
  EXPECT_EQ((*listed)[0].signing_key_hex, crypto::hex_lower(signing_));
  EXPECT_EQ((*listed)[0].signing_key_hex.size(), 64u);
  // The listing shows a key of the wrong length as it is stored; only active_signers leaves it
  // out.
  EXPECT_EQ((*listed)[2].signing_key_hex, "0102");
  EXPECT_EQ(listed->back().last_seen, std::nullopt);

  auto signers = active_signers(*vault_);
  ASSERT_TRUE(signers.has_value());
  sync::SignerMap want;
  want[vault_->device_id] = vault_->signing_key.public_key();
  want[other_] = signing_;
  // Never having been seen does not bar a device from signing: only revocation, the id and the key
  // length decide.
  want[never_seen] = signing_;
  EXPECT_EQ(*signers, want);

  // A key stored as text is a database error, not a skipped row.
  exec("UPDATE devices SET signing_key = 'text' WHERE device_id = '" + never_seen.to_string() + "'");
  EXPECT_EQ(active_signers(*vault_).error().kind(), VaultError::Kind::Database);
  // The changed row sorts last, so the entries already collected are dropped and no partial list
  // comes back.
  EXPECT_EQ(list_devices(*vault_).error().kind(), VaultError::Kind::Database);
}

}  // namespace
}  // namespace kitewharf::vault
