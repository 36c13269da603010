/*
 * Exercises building, signing, checking and logging an operation, from plain field values to a
 * stored row. The tests get their operations from the local `sign` helper, which feeds fixed keys
 * and a counting random source to `sign_operation`, so payload bytes can be compared with
 * literals. Tamper tests copy a signed operation, change one part and look at the verdict. One
 * test runs Python as a second implementation, and the last writes to an in-memory database and
 * reads the rows back as text.
 */
#include "core/sync/signed_op.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "core/crypto/hex.h"
#include "core/crypto/labels.h"
#include "core/store/db.h"
#include "testing/run_command.h"

namespace kitewharf::sync {
namespace {

using records::Operation;
using records::OpType;

// `sign` uses this id as the author, and the tests also put it in the stamp. The two fields
// therefore start equal, and the coverage test has to change each one separately to show that both
// are signed.
const Uuid kDevice = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
const Uuid kEntry = *Uuid::parse("0f0e0d0c-0b0a-0908-0706-050403020100");

// A repeatable byte stream, so that tracking ids are predictable in tests.
class CountingRandom final : public RandomSource {
 public:
  // The counter carries on from one call to the next and wraps from 0xff to 0x00. If an id takes
  // 16 bytes, the stream repeats after 16 ids, so a test that needs more distinct ids than that
  // needs a wider source.
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_ = 0x40;
};

// The same seed byte gives the same key pair in every run, and tests use different bytes where
// they need different signers.
crypto::SigningKey op_key_from(std::uint8_t seed_byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  return crypto::SigningKey::from_seed(seed);
}

// The tests fill this with positional braces, so the member order is part of every call. There is
// no author field because `sign` supplies `kDevice`.
struct Fields {
  std::uint64_t seq;
  crdt::Hlc hlc;
  OpType type;
  std::optional<Uuid> entry_id;
  std::optional<std::string> field_key;
  std::vector<std::uint8_t> delta;
};

// The fields are passed on as copies, so a case's own values stay intact and can be compared with
// the finished operation afterwards.
Operation sign(const Fields& f, const crypto::SigningKey& key) {
  static CountingRandom random;  // shared, so that every operation gets its own tracking id
  auto op = sign_operation(kDevice, f.seq, f.hlc, f.type, f.entry_id, f.field_key, f.delta, key, random);
  EXPECT_TRUE(op.has_value());
  return *op;
}

TEST(SignedOpTest, SigningPayloadIsTheCanonicalMapWithNullsForAbsentFields) {
  struct Case {
    const char* name;
    Fields fields;
    std::string_view golden;
  };
  // The first and third cases differ only in the field key, absent against empty, which shows as
  // f6 against 60 after the key's name. The second has a seq of 300, too big for a one-byte head,
  // so it is written 19 01 2c, where seq 1 is just 01.
  const Case cases[] = {
      {"device auth: no entry, no field key, empty delta",
       {1, {1700000000000, 0, kDevice}, OpType::DeviceAuth, std::nullopt, std::nullopt, {}},
       "a9696465766963655f69645000112233445566778899aabbccddeeff637365710168686c635f77616c6c1b0000018bcfe5680"
       "06b686c635f6c6f676963616c006a686c635f6465766963655000112233445566778899aabbccddeeff676f705f7479706503"
       "68656e7472795f6964f6696669656c645f6b6579f66f656e637279707465645f64656c746140"},
      {"update with every field present",
       {300, {1700000000123, 7, kDevice}, OpType::Update, kEntry, "password", {1, 2, 3}},
       "a9696465766963655f69645000112233445566778899aabbccddeeff6373657119012c68686c635f77616c6c1b0000018bcfe"
       "5"
       "687b6b686c635f6c6f676963616c076a686c635f6465766963655000112233445566778899aabbccddeeff676f705f7479706"
       "5"
       "0168656e7472795f6964500f0e0d0c0b0a09080706050403020100696669656c645f6b65796870617373776f72646f656e637"
       "2"
       "79707465645f64656c746143010203"},
      {"empty field key is text, not null",
       {1, {1700000000000, 0, kDevice}, OpType::DeviceAuth, std::nullopt, std::string(), {}},
       "a9696465766963655f69645000112233445566778899aabbccddeeff637365710168686c635f77616c6c1b0000018bcfe5680"
       "06b686c635f6c6f676963616c006a686c635f6465766963655000112233445566778899aabbccddeeff676f705f7479706503"
       "68656e7472795f6964f6696669656c645f6b6579606f656e637279707465645f64656c746140"},
  };
  const auto key = op_key_from(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Operation op = sign(c.fields, key);
    const auto payload = encode_op_signing_payload(signing_payload_of(op));
    EXPECT_EQ(crypto::hex_lower(payload), c.golden);

    const auto message = op_signing_message(signing_payload_of(op));
    // Stops the test on a wrong size, because the next two checks read 16 bytes and then the
    // payload's length from this buffer.
    ASSERT_EQ(message.size(), 16 + payload.size());
    EXPECT_EQ(std::string(message.begin(), message.begin() + 16), std::string(crypto::kOpSigningLabel));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), message.begin() + 16));

    // The operation carries the given fields, a version-4 tracking id and a 64-byte signature.
    EXPECT_EQ(op.device_id, kDevice);
    EXPECT_EQ(op.seq, c.fields.seq);
    EXPECT_EQ(op.field_key, c.fields.field_key);
    EXPECT_EQ(op.encrypted_delta, c.fields.delta);
    // The upper four bits of byte 6 hold the version of a UUID.
    EXPECT_EQ(op.tracking_id.bytes[6] >> 4, 4);
    EXPECT_EQ(op.signature.size(), 64u);
    EXPECT_TRUE(verify_operation(op, key.public_key()).has_value());
  }
}

// Ed25519 signing is deterministic: equal messages under one key give equal signatures. The two
// operations also have different tracking ids, but those are not signed, so the difference can
// only come from the field key.
TEST(SignedOpTest, NullAndEmptyFieldKeysSignDifferently) {
  const auto key = op_key_from(7);
  const Operation absent =
      sign({1, {5, 0, kDevice}, OpType::DeviceAuth, std::nullopt, std::nullopt, {}}, key);
  const Operation empty =
      sign({1, {5, 0, kDevice}, OpType::DeviceAuth, std::nullopt, std::string(), {}}, key);
  EXPECT_NE(absent.signature, empty.signature);
}

// An independent Ed25519 implementation (python3-nacl) verifies our signature over the
// prefix and a payload that Python builds itself from the same field values (python3-cbor2).
TEST(SignedOpTest, PythonNaclVerifiesTheSignatureOverPrefixAndPayload) {
  const auto key = op_key_from(42);
  // These values are repeated as literals in the script below, so a change here has to be made
  // there too. The dict's key order matters as well, since it is written out in insertion order.
  const Operation op =
      sign({300, {1700000000123, 7, kDevice}, OpType::Update, kEntry, "password", {1, 2, 3}}, key);

  const char* script = R"py(
import sys, cbor2, nacl.signing
pk, sig, dev, ent = (bytes.fromhex(a) for a in sys.argv[1:5])
payload = cbor2.dumps({"device_id": dev, "seq": 300, "hlc_wall": 1700000000123, "hlc_logical": 7,
                       "hlc_device": dev, "op_type": 1, "entry_id": ent, "field_key": "password",
                       "encrypted_delta": b"\x01\x02\x03"})
label = sys.argv[5].encode("ascii") + b"\x00"
assert len(label) == 16
nacl.signing.VerifyKey(pk).verify(label + payload, sig)
try:
    nacl.signing.VerifyKey(pk).verify(payload, sig)
    print("verified without the prefix")
    sys.exit(1)
except nacl.exceptions.BadSignatureError:
    pass
print("ok")
)py";
  // A command-line argument cannot contain a zero byte, so only the 15 letters are passed and the
  // script adds the zero itself.
  const std::string label(crypto::kOpSigningLabel.substr(0, 15));
  const auto run = kitewharf::testing::run_python3(
      script, {crypto::hex_lower(key.public_key()), crypto::hex_lower(op.signature),
               crypto::hex_lower(kDevice.bytes), crypto::hex_lower(kEntry.bytes), label});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(run.output, "ok\n");
}

TEST(SignedOpTest, EverySignedFieldIsCoveredButTheTrackingIdIsNot) {
  const auto key = op_key_from(9);
  // The delta has two bytes because one case flips the byte at index 1.
  const Operation base =
      sign({12, {1700000000000, 3, kDevice}, OpType::Update, kEntry, "title", {9, 9}}, key);
  const Uuid other = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

  struct Case {
    const char* name;
    std::function<void(Operation&)> change;
    bool still_valid;
  };
  const Case cases[] = {
      {"device_id", [&](Operation& op) { op.device_id = other; }, false},
      {"seq", [](Operation& op) { op.seq += 1; }, false},
      {"hlc wall", [](Operation& op) { op.hlc.wall_time += 1; }, false},
      {"hlc logical", [](Operation& op) { op.hlc.logical += 1; }, false},
      {"hlc device", [&](Operation& op) { op.hlc.device_id = other; }, false},
      {"op_type", [](Operation& op) { op.op_type = OpType::Delete; }, false},
      {"entry_id removed", [](Operation& op) { op.entry_id.reset(); }, false},
      {"field_key", [](Operation& op) { op.field_key = "titlE"; }, false},
      {"delta byte", [](Operation& op) { op.encrypted_delta[1] ^= 0x01; }, false},
      {"signature byte", [](Operation& op) { op.signature[10] ^= 0x80; }, false},
      {"63-byte signature", [](Operation& op) { op.signature.pop_back(); }, false},
      {"65-byte signature", [](Operation& op) { op.signature.push_back(0); }, false},
      {"tracking_id", [&](Operation& op) { op.tracking_id = other; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so changes do not add up and a refusal is due to that
    // one change.
    Operation op = base;
    c.change(op);
    const auto verdict = verify_operation(op, key.public_key());
    if (c.still_valid) {
      EXPECT_TRUE(verdict.has_value());
    } else {
      // `error()` may only be read on a failed result, so an unexpected success has to end the
      // test here.
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(format_vault_error(verdict.error()), "signature verification failed");
    }
  }
  // A wrong-length signature is refused before the key is looked at, even a key that is no point.
  Operation short_sig = base;
  short_sig.signature.resize(63);
  const std::array<std::uint8_t, 32> not_a_point = {
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  EXPECT_EQ(verify_operation(short_sig, not_a_point).error().kind(), VaultError::Kind::SignatureInvalid);
  // This signature has its full 64 bytes, so the length check cannot be what refuses it, yet the
  // kind of error is the same.
  EXPECT_EQ(verify_operation(base, not_a_point).error().kind(), VaultError::Kind::SignatureInvalid);
}

TEST(SignedOpTest, ReceivedOperationIsRefusedWithItsReason) {
  const auto author = op_key_from(1);
  const auto stranger = op_key_from(2);
  const Uuid unknown = *Uuid::parse("99999999-9999-4999-8999-999999999999");
  const Operation good =
      sign({3, {1700000000000, 0, kDevice}, OpType::Delete, kEntry, std::nullopt, {}}, author);
  // Only `kDevice` is known here, under its real key. Cases that need another view of the signers
  // bring their own map.
  const SignerMap signers = {{kDevice, author.public_key()}};

  struct Case {
    const char* name;
    std::function<void(Operation&)> change;
    SignerMap signers;
    std::optional<std::string> want;
  };
  // Changing the author to an unknown id also breaks the signature, since the device id is signed.
  // The expected reason is still the unknown device, which fixes the order: the author is looked
  // up before the signature is judged. With the stranger's key the lookup succeeds and the
  // signature fails.
  const Case cases[] = {
      {"trusted", [](Operation&) {}, signers, std::nullopt},
      {"flipped byte", [](Operation& op) { op.signature[0] ^= 0x01; }, signers, "invalid signature"},
      {"63-byte signature", [](Operation& op) { op.signature.resize(63); }, signers, "invalid signature"},
      {"other device's key", [](Operation&) {}, SignerMap{{kDevice, stranger.public_key()}},
       "invalid signature"},
      {"unknown device", [&](Operation& op) { op.device_id = unknown; }, signers,
       "unknown device 99999999-9999-4999-8999-999999999999"},
      {"empty signer map", [](Operation&) {}, SignerMap{},
       "unknown device 00112233-4455-6677-8899-aabbccddeeff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Operation op = good;
    c.change(op);
    EXPECT_EQ(verify_received_operation(op, c.signers), c.want);
  }
}

TEST(SignedOpTest, AppendOpLogStoresTheTenColumns) {
  std::array<std::uint8_t, 32> db_key{};
  auto db = store::open_memory_db(db_key);
  ASSERT_TRUE(db.has_value());
  const auto key = op_key_from(5);
  const Operation first =
      sign({1, {1700000000000, 0, kDevice}, OpType::DeviceAuth, kDevice, std::nullopt, {}}, key);
  const Operation second = sign({2, {1700000000001, 4, kDevice}, OpType::Update, kEntry, "url", {7, 8}}, key);
  ASSERT_TRUE(append_op_log(*db, first).has_value());
  ASSERT_TRUE(append_op_log(*db, second).has_value());

  // `quote()` keeps apart what plain text would blur: an absent value reads NULL, an empty blob
  // X'' and text stands in quotes. The ordering by seq makes the row order certain.
  auto stmt = db->prepare(
      "SELECT device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, quote(entry_id), "
      "quote(field_key), "
      "quote(encrypted_delta), length(signature) FROM op_log ORDER BY seq");
  ASSERT_TRUE(stmt.has_value());
  std::vector<std::string> rows;
  // The outer star reads the bool inside the step's result, and the loop ends when no row is left.
  while (*stmt->step()) {
    std::string row;
    for (int i = 0; i < 10; ++i) row += (i ? "|" : "") + stmt->column_text(i);
    rows.push_back(row);
  }
  // The op types appear as their numeric codes, 3 for DeviceAuth and 1 for Update. The first row's
  // empty delta must come back as X'', not NULL.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "00112233-4455-6677-8899-aabbccddeeff|1|" + first.tracking_id.to_string() +
                          "|1700000000000|0|3|'00112233-4455-6677-8899-aabbccddeeff'|NULL|X''|64",
                      "00112233-4455-6677-8899-aabbccddeeff|2|" + second.tracking_id.to_string() +
                          "|1700000000001|4|1|'0f0e0d0c-0b0a-0908-0706-050403020100'|'url'|X'0708'|64",
                  }));

  // The same (device_id, seq) again is a database error.
  Operation again = second;
  // A new tracking id leaves (device_id, seq) as the only clash. With the old one, the error could
  // have come from the repeated tracking id instead.
  again.tracking_id = *Uuid::parse("12345678-1234-4234-8234-123456789abc");
  const auto duplicate = append_op_log(*db, again);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().kind(), VaultError::Kind::Database);
}

}  // namespace
}  // namespace kitewharf::sync
