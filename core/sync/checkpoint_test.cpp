/*
 * Checks that signed checkpoints keep fixed byte forms and that a store takes one only when it
 * properly extends its device's chain. The record tests compare payload, wire form, hash input and
 * signature with fixed constants, then alter a signed record field by field. The storage tests run
 * on an in-memory database and fill it through the insert and accept calls or with raw SQL rows.
 * The exchange tests run the whole path between two vaults on one manual clock: create, encode,
 * decode, find the author's key, verify and store. A record must be signed after its last edit to
 * verify, and records must reach a receiver oldest first, because a record names the hash of the
 * one before it.
 */
#include "core/sync/checkpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/crypto/hex.h"
#include "core/vault/devices.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "testing/temp_dir.h"

namespace kitewharf::sync {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The result is dereferenced without a check, so the text must be valid hex.
Bytes unhex(std::string_view text) { return *crypto::hex_decode(text); }

// ---- Golden record: every byte below was produced by python3-cbor2, python3-nacl and b3sum
// from the field values of `golden_checkpoint`, independently of this code.
constexpr std::string_view kGoldenPublicKey =
    "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
// CBOR map of eight keys (a8), with no signature key, since this is what gets signed. Hashes are
// byte strings here: 5820 announces 32 raw bytes. Integers are big-endian, so the timestamp
// 1'700'000'000'000 appears as 1b 0000018bcfe56800.
constexpr std::string_view kGoldenPayload =
    "a8696465766963655f69645000112233445566778899aabbccddeeff6e76657273696f6e5f766563746f72a167656e7472696573"
    "a150"
    "00112233445566778899aabbccddeeff036a73746174655f6861736858200008101820283038404850586068707880889098a0a8"
    "b0b8"
    "c0c8d0d8e0e8f0ff7273746174655f686173685f76657273696f6e016974696d657374616d701b0000018bcfe568006970726576"
    "5f68"
    "6173685820abababababababababababababababababababababababababababababababab7161756469745f616e63686f725f68"
    "6173"
    "68982001010101010101010101010101010101010101010101010101010101010101017661756469745f616e63686f725f74696d"
    "6573"
    "74616d701b0000018bcfe567ff";
// A fixed value can be expected only because signing is deterministic: the same key and message
// give the same 64 bytes.
constexpr std::string_view kGoldenSignature =
    "624020b3a95d11dd5babfc32ac0757b410f7ccb51ee5fe1a37d88beabe1d146c692a5aa4809a49e8d16ba7193a2de7316e8ca864"
    "5b82"
    "b8b0e60016cab1c52803";
// Nine keys (a9): the eight of the payload plus the signature. The hashes are written differently
// from the payload: 9820 opens an array of 32 integers, in which a value of 24 or more takes a
// prefix byte, so 0x10 stays 10 but 0xab becomes 18ab. The signature is still a byte string (5840,
// 64 bytes). The payload therefore can't be cut out of the wire bytes; it has to be encoded again
// from the fields.
constexpr std::string_view kGoldenWire =
    "a9696465766963655f69645000112233445566778899aabbccddeeff6e76657273696f6e5f766563746f72a167656e7472696573"
    "a150"
    "00112233445566778899aabbccddeeff036a73746174655f68617368982000081018181820182818301838184018481850185818"
    "60"
    "186818701878188018881890189818a018a818b018b818c018c818d018d818e018e818f018ff7273746174655f686173685f7665"
    "7273"
    "696f6e016974696d657374616d701b0000018bcfe5680069707265765f68617368982018ab18ab18ab18ab18ab18ab18ab18ab18"
    "ab18"
    "ab18ab18ab18ab18ab18ab18ab18ab18ab18ab18ab18ab18ab18ab18ab18ab18ab18ab18ab18ab18ab18ab18ab7161756469745f"
    "616e"
    "63686f725f68617368982001010101010101010101010101010101010101010101010101010101010101017661756469745f616e"
    "6368"
    "6f725f74696d657374616d701b0000018bcfe567ff697369676e61747572655840624020b3a95d11dd5babfc32ac0757b410f7cc"
    "b51e"
    "e5fe1a37d88beabe1d146c692a5aa4809a49e8d16ba7193a2de7316e8ca8645b82b8b0e60016cab1c52803";
// Plain concatenation, not one CBOR map: state hash, encoded version vector, timestamp, prev_hash,
// anchor hash, anchor time, signature. Times are eight little-endian bytes here
// (0068e5cf8b010000), and a present anchor field is preceded by 01. Neither the device_id field
// nor state_hash_version goes in.
constexpr std::string_view kGoldenHashInput =
    "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0ffa167656e7472696573a150001122334455667788"
    "99aabbccddeeff030068e5cf8b010000abababababababababababababababababababababababababababababababab01010101"
    "010101010101010101010101010101010101010101010101010101010101ff67e5cf8b010000624020b3a95d11dd5babfc32ac07"
    "57b410f7ccb51ee5fe1a37d88beabe1d146c692a5aa4809a49e8d16ba7193a2de7316e8ca8645b82b8b0e60016cab1c52803";
constexpr std::string_view kGoldenHash = "27dcf1baa85646a4568968a31b12d2397ff8505406e17b5dae1dfbf6718b2b08";
// The same checkpoint without its two anchor fields.
constexpr std::string_view kGoldenPayloadNoAnchor =
    "a6696465766963655f69645000112233445566778899aabbccddeeff6e76657273696f6e5f766563746f72a167656e7472696573"
    "a150"
    "00112233445566778899aabbccddeeff036a73746174655f6861736858200008101820283038404850586068707880889098a0a8"
    "b0b8"
    "c0c8d0d8e0e8f0ff7273746174655f686173685f76657273696f6e016974696d657374616d701b0000018bcfe568006970726576"
    "5f68"
    "6173685820abababababababababababababababababababababababababababababababab";
// Signs the six-key payload, so it differs from the signature above although the key and the
// remaining fields are the same.
constexpr std::string_view kGoldenSignatureNoAnchor =
    "8d78630db7eac1e009f0223cda5f8442a62d92d4411183f381967abcab7f4b5a7ad33ee22d8d7b99db84c88f18bbbba0c50aba1e"
    "0e49"
    "53c3fc3f18a24b0c660b";

// The seed is the bytes 0 to 31 in order. The golden signatures depend on it, so changing the seed
// invalidates them.
crypto::SigningKey golden_key() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
  return crypto::SigningKey::from_seed(seed);
}

// Source of the golden constants; a change to any value here means producing them anew. The
// signature is left for the caller to fill with sign_checkpoint.
Checkpoint golden_checkpoint() {
  Checkpoint cp;
  cp.device_id = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  cp.version_vector.entries[cp.device_id] = 3;
  // Gives 0x00, 0x08, 0x10 up to 0xf0, which covers values on both sides of 24, where a CBOR
  // integer grows from one byte to two. The last byte is set apart to 0xff, the largest value,
  // instead of continuing with 0xf8.
  for (std::size_t i = 0; i < 31; ++i) cp.state_hash[i] = static_cast<std::uint8_t>(i * 8);
  cp.state_hash[31] = 0xff;
  cp.state_hash_version = 1;
  cp.timestamp = 1'700'000'000'000;
  cp.prev_hash.fill(0xab);
  cp.audit_anchor_hash = Bytes(32, 0x01);
  cp.audit_anchor_timestamp = 1'699'999'999'999;
  return cp;
}

// Rebuilds the bytes behind checkpoint_hash_of from a record, so that tests can look at the layout
// and not just at the digest. The anchor span points into `cp` and is used only during the call.
Bytes hash_input_of(const Checkpoint& cp) {
  const Bytes vv = *encode_checkpoint_vv(cp.version_vector);
  std::optional<std::span<const std::uint8_t>> anchor;
  if (cp.audit_anchor_hash) anchor = std::span<const std::uint8_t>(*cp.audit_anchor_hash);
  return checkpoint_hash_input(cp.state_hash, vv, cp.timestamp, cp.prev_hash, anchor,
                               cp.audit_anchor_timestamp, cp.signature);
}

TEST(CheckpointRecord, GoldenBytesOfWireFormPayloadSignatureAndHash) {
  const crypto::SigningKey key = golden_key();
  ASSERT_EQ(crypto::hex_lower(key.public_key()), kGoldenPublicKey);
  Checkpoint cp = golden_checkpoint();
  // Signing writes cp.signature, so it has to come before the wire form and the hash, both of
  // which contain the signature.
  ASSERT_TRUE(sign_checkpoint(cp, key).has_value());
  EXPECT_EQ(crypto::hex_lower(cp.signature), kGoldenSignature);

  const Bytes payload = *encode_checkpoint_signing_payload(
      cp.device_id, cp.version_vector, cp.state_hash, cp.state_hash_version, cp.timestamp, cp.prev_hash,
      std::span<const std::uint8_t>(*cp.audit_anchor_hash), cp.audit_anchor_timestamp);
  EXPECT_EQ(crypto::hex_lower(payload), kGoldenPayload);
  const Bytes message = *checkpoint_signing_message(cp);
  // The signed message opens with a fixed 16-byte tag, the 15 characters of the text and a closing
  // zero byte, and the payload follows directly. A change to the tag would invalidate existing
  // signatures.
  EXPECT_EQ(Bytes(message.begin(), message.begin() + 16),
            Bytes({'k', 'i', 't', 'e', 'w', 'h', 'a', 'r', 'f', '-', 'c', 'p', '-', 'v', '1', 0}));
  EXPECT_EQ(Bytes(message.begin() + 16, message.end()), payload);

  const Bytes wire = encode_checkpoint(cp);
  EXPECT_EQ(crypto::hex_lower(wire), kGoldenWire);
  EXPECT_EQ(crypto::hex_lower(hash_input_of(cp)), kGoldenHashInput);
  EXPECT_EQ(crypto::hex_lower(*checkpoint_hash_of(cp)), kGoldenHash);

  // Read back, it is the same record and encodes to the same bytes.
  auto decoded = decode_checkpoint(unhex(kGoldenWire));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_EQ(*decoded, cp);
  EXPECT_EQ(encode_checkpoint(*decoded), wire);
  // The signature is checked on the decoded record, which shows that the payload can be rebuilt
  // from the wire form alone.
  EXPECT_TRUE(verify_checkpoint(*decoded, key.public_key()).has_value());
}

// An absent anchor field loses its key in the payload and on the wire, but still leaves a 0x00
// marker in the hash input. The two fields are independent there: one may be present without the
// other.
TEST(CheckpointRecord, AnchorFieldsAreEachLeftOutWhenAbsent) {
  const crypto::SigningKey key = golden_key();
  Checkpoint cp = golden_checkpoint();
  cp.audit_anchor_hash.reset();
  cp.audit_anchor_timestamp.reset();
  ASSERT_TRUE(sign_checkpoint(cp, key).has_value());
  EXPECT_EQ(crypto::hex_lower(cp.signature), kGoldenSignatureNoAnchor);
  // Skips the 16-byte tag, which is 32 hex digits.
  EXPECT_EQ(crypto::hex_lower(*checkpoint_signing_message(cp)).substr(32), kGoldenPayloadNoAnchor);
  EXPECT_EQ(encode_checkpoint(cp).front(), 0xa7);  // 7 keys
  // Between prev_hash and the signature: one 0x00 per absent anchor field.
  const Bytes input = hash_input_of(cp);
  // The signature is the last 64 bytes of the hash input. The 34 bytes before it are prev_hash
  // (32) and the two absence markers.
  const std::size_t before_signature = input.size() - 64;
  EXPECT_EQ(Bytes(input.begin() + before_signature - 34, input.begin() + before_signature), [&] {
    Bytes tail(cp.prev_hash.begin(), cp.prev_hash.end());
    tail.insert(tail.end(), {0x00, 0x00});
    return tail;
  }());

  // Only the anchor time present: 8 keys on the wire, 7 in the payload, 00 01 ts in the hash.
  cp.audit_anchor_timestamp = 0x0102;
  ASSERT_TRUE(sign_checkpoint(cp, key).has_value());
  EXPECT_EQ(encode_checkpoint(cp).front(), 0xa8);
  // Index 16 is the first payload byte, right after the tag. The map header there is one lower
  // than on the wire because the signature key is missing.
  EXPECT_EQ((*checkpoint_signing_message(cp))[16], 0xa7);
  const Bytes with_time = hash_input_of(cp);
  // Ten bytes stand between prev_hash and the signature: 00 for the absent hash, 01 for the
  // present time, then eight little-endian bytes, so 0x0102 reads 02 01 and six zeros.
  const std::size_t at = with_time.size() - 64 - 10;
  EXPECT_EQ(Bytes(with_time.begin() + at, with_time.begin() + at + 10),
            (Bytes{0x00, 0x01, 0x02, 0x01, 0, 0, 0, 0, 0, 0}));
  auto decoded = decode_checkpoint(encode_checkpoint(cp));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, cp);
}

// Edits a signed record without signing it again, one field at a time. A new field of Checkpoint
// needs a case here, otherwise nothing in this test shows that the signature covers it.
TEST(CheckpointRecord, VerificationAndHashCoverEveryField) {
  const crypto::SigningKey key = golden_key();
  Checkpoint signed_cp = golden_checkpoint();
  ASSERT_TRUE(sign_checkpoint(signed_cp, key).has_value());
  const CheckpointHash hash = *checkpoint_hash_of(signed_cp);

  struct Case {
    std::string_view name;
    void (*edit)(Checkpoint&);
  };
  // The last two entries change the length of the signature, not its content, and must give the
  // same error as a wrong signature. The vector edit turns the golden counter 3 into 4.
  const Case cases[] = {
      {"device", [](Checkpoint& c) { c.device_id.bytes[15] ^= 1; }},
      {"vv", [](Checkpoint& c) { c.version_vector.entries.begin()->second = 4; }},
      {"state hash", [](Checkpoint& c) { c.state_hash[3] ^= 1; }},
      {"state hash version", [](Checkpoint& c) { c.state_hash_version = 2; }},
      {"timestamp", [](Checkpoint& c) { c.timestamp += 1; }},
      {"prev hash", [](Checkpoint& c) { c.prev_hash[31] ^= 1; }},
      {"anchor hash", [](Checkpoint& c) { (*c.audit_anchor_hash)[0] = 2; }},
      {"anchor hash dropped", [](Checkpoint& c) { c.audit_anchor_hash.reset(); }},
      {"anchor time", [](Checkpoint& c) { *c.audit_anchor_timestamp += 1; }},
      {"signature byte", [](Checkpoint& c) { c.signature[10] ^= 1; }},
      {"signature of 63 bytes", [](Checkpoint& c) { c.signature.pop_back(); }},
      {"signature of 65 bytes", [](Checkpoint& c) { c.signature.push_back(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checkpoint edited = signed_cp;
    c.edit(edited);
    const auto verified = verify_checkpoint(edited, key.public_key());
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(format_vault_error(verified.error()), "signature verification failed");
    // These two fields aren't part of the hash input, so editing them leaves the hash as it was;
    // only the signature protects them. The device id inside the version vector is a separate
    // copy, which the "device" edit doesn't touch.
    if (c.name != "device" && c.name != "state hash version") {
      EXPECT_NE(*checkpoint_hash_of(edited), hash);
    }
  }
  // The record itself is valid, and a key of 31 bytes is reported as SignatureInvalid like any
  // other failed check.
  const std::array<std::uint8_t, 32> not_a_key{};
  EXPECT_EQ(verify_checkpoint(signed_cp, std::span<const std::uint8_t>(not_a_key).first(31)).error().kind(),
            VaultError::Kind::SignatureInvalid);
}

// ---- Storage rules on a scratch database ------------------------------------------------

class CheckpointStoreTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for every test, so each one starts with an empty database.
  CheckpointStoreTest() : db_(std::move(*store::open_memory_db(std::array<std::uint8_t, 32>{}))) {}

  // A signed checkpoint of the test device.
  Checkpoint make(std::uint64_t timestamp, const CheckpointHash& prev, crdt::VersionVector vv = {},
                  std::optional<std::uint64_t> anchor_ts = std::nullopt, std::uint8_t anchor_byte = 1) {
    Checkpoint cp;
    cp.device_id = device_;
    cp.version_vector = std::move(vv);
    cp.state_hash.fill(0x11);
    cp.timestamp = timestamp;
    cp.prev_hash = prev;
    // Both anchor fields are set or neither is. A test that needs a half or odd anchor edits the
    // record afterwards and signs it again.
    if (anchor_ts) {
      cp.audit_anchor_hash = Bytes(32, anchor_byte);
      cp.audit_anchor_timestamp = anchor_ts;
    }
    // Signing comes last because the signature covers the fields above. EXPECT is used since
    // ASSERT can't return from a function that has a return value.
    EXPECT_TRUE(sign_checkpoint(cp, key_).has_value());
    return cp;
  }
  // Usable only while every stored row of the device loads: one bad row fails the whole chain and
  // leaves no value to dereference.
  std::size_t chain_length() { return load_checkpoint_chain(db_, device_)->size(); }
  // A failed ASSERT here leaves this helper only; the calling test carries on.
  void exec(const std::string& sql) { ASSERT_TRUE(db_.exec(sql).has_value()) << sql; }
  // Builds an INSERT that goes around the checks of insert_checkpoint, for rows that are damaged
  // or break the chain. `values` must follow the column order after device_id: vector, state hash
  // and its version, timestamp, prev_hash, signature, anchor hash, anchor time.
  std::string raw_row(const std::string& values) {
    return "INSERT INTO checkpoints (device_id, version_vector, state_hash, state_hash_version, timestamp, "
           "prev_hash, signature, audit_anchor_hash, audit_anchor_timestamp) VALUES ('" +
           device_.to_string() + "', " + values + ")";
  }

  store::Database db_;
  const Uuid device_ = *Uuid::parse("d0d0d0d0-0000-4000-8000-000000000001");
  const Uuid other_ = *Uuid::parse("0e0e0e0e-0000-4000-8000-000000000002");
  const crypto::SigningKey key_ = golden_key();
};

// Pins down which odd column values are mended on loading and which make the row an error.
TEST_F(CheckpointStoreTest, StoredRowsLoadByTheirRules) {
  // CBOR for a map whose only key, "entries", holds an empty map, so it is a valid vector without
  // devices.
  const std::string vv = "X'a167656e7472696573a0'";
  // Loads despite three odd values: state hash version 0 becomes 1, an empty anchor hash counts as
  // absent, and the negative anchor time -5 becomes 0.
  exec(raw_row(vv + ", zeroblob(32), 0, 5, zeroblob(32), X'01', X'', -5"));
  auto loaded = load_latest_checkpoint(db_, device_);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->state_hash, StateHash{});
  EXPECT_EQ((*loaded)->state_hash_version, 1u);
  EXPECT_EQ((*loaded)->audit_anchor_hash, std::nullopt);
  EXPECT_EQ((*loaded)->audit_anchor_timestamp, std::optional<std::uint64_t>(0));
  EXPECT_EQ((*loaded)->device_id, device_);
  // A one-byte signature loads unchanged, so loading doesn't verify. That is left to
  // verify_checkpoint.
  EXPECT_EQ((*loaded)->signature, Bytes{1});

  // Timestamp 6 makes this the latest row, ahead of the one at 5. Only an empty anchor hash counts
  // as absent; 16 bytes is an error.
  exec(raw_row(vv + ", zeroblob(32), 1, 6, zeroblob(32), X'01', zeroblob(16), NULL"));
  EXPECT_EQ(format_vault_error(load_latest_checkpoint(db_, device_).error()),
            "serialization error: checkpoint audit anchor hash length invalid: 16");
  EXPECT_FALSE(load_checkpoint_chain(db_, device_).has_value());  // one bad row fails the chain
  exec("DELETE FROM checkpoints");

  // A map header that announces one pair, with nothing after it. Only the start of the error text
  // is compared, as the rest comes from the decoder.
  exec(raw_row("X'a1', zeroblob(32), 1, 7, zeroblob(32), X'01', NULL, NULL"));
  const auto bad_vv = load_latest_checkpoint(db_, device_);
  ASSERT_FALSE(bad_vv.has_value());
  EXPECT_TRUE(bad_vv.error().text().starts_with("checkpoint vv: ")) << bad_vv.error().text();
  exec("DELETE FROM checkpoints");

  // A negative checkpoint time is a database error, unlike a negative anchor time, which is read
  // as 0: the order of the chain depends on this column.
  exec(raw_row(vv + ", zeroblob(32), 1, -1, zeroblob(32), X'01', NULL, NULL"));
  EXPECT_EQ(load_latest_checkpoint(db_, device_).error().kind(), VaultError::Kind::Database);
  exec("DELETE FROM checkpoints");

  // A hash of the wrong length is a damaged row, never 32 zero bytes.
  struct Damaged {
    std::string_view name;
    std::string values;
    std::string want;
  };
  const Damaged damaged[] = {
      {"state hash of 31 bytes", vv + ", zeroblob(31), 1, 8, zeroblob(32), X'01', NULL, NULL",
       "checkpoints.state_hash: invalid length 31, expected 32"},
      {"empty prev_hash", vv + ", zeroblob(32), 1, 8, X'', X'01', NULL, NULL",
       "checkpoints.prev_hash: invalid length 0, expected 32"},
      {"prev_hash of 33 bytes", vv + ", zeroblob(32), 1, 8, zeroblob(33), X'01', NULL, NULL",
       "checkpoints.prev_hash: invalid length 33, expected 32"},
  };
  // Each round deletes its row at the end, so the next failure can only come from the next row.
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    exec(raw_row(d.values));
    const auto load = load_latest_checkpoint(db_, device_);
    ASSERT_FALSE(load.has_value());
    EXPECT_EQ(load.error().kind(), VaultError::Kind::Database);
    EXPECT_EQ(load.error().database_failure().message, d.want);
    EXPECT_FALSE(load_checkpoint_chain(db_, device_).has_value());
    exec("DELETE FROM checkpoints");
  }
}

// In a received record an empty anchor hash is refused too, although the same value in a stored
// row loads as absent.
TEST_F(CheckpointStoreTest, RemoteAnchorHashMustBe32Bytes) {
  const Checkpoint base = make(1000, {}, {}, 500);
  ASSERT_EQ(accept_remote_checkpoint(db_, base, key_.public_key()), Result<bool>(true));
  for (const std::size_t length : {0u, 16u, 31u, 33u}) {
    SCOPED_TRACE(length);
    // Time, link and anchor time (600 after 500) are all in order, so the length of the hash is
    // the only ground for refusal.
    Checkpoint odd = make(2000, *checkpoint_hash_of(base), {}, 600);
    odd.audit_anchor_hash = Bytes(length, 7);
    ASSERT_TRUE(sign_checkpoint(odd, key_).has_value());  // well signed, still refused
    const auto accepted = accept_remote_checkpoint(db_, odd, key_.public_key());
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(format_vault_error(accepted.error()),
              "serialization error: checkpoint audit anchor hash length invalid: " + std::to_string(length));
  }
  EXPECT_EQ(chain_length(), 1u);
}

TEST_F(CheckpointStoreTest, LatestHashIsPerDeviceAndMatchesTheRecord) {
  // With nothing stored the answer is 32 zero bytes, and that is also the prev_hash of a device's
  // first checkpoint.
  EXPECT_EQ(*latest_checkpoint_hash(db_, device_), CheckpointHash{});
  EXPECT_EQ(*latest_checkpoint_hash(db_, std::nullopt), CheckpointHash{});
  const Checkpoint first = make(100, {});
  ASSERT_TRUE(insert_checkpoint(db_, first).has_value());
  Checkpoint foreign = make(500, {});
  // The device id changes after signing, so this signature no longer matches. The insert still
  // succeeds: insert_checkpoint doesn't verify signatures, and a caller with a received record
  // must use accept_remote_checkpoint.
  foreign.device_id = other_;
  ASSERT_TRUE(insert_checkpoint(db_, foreign).has_value());

  EXPECT_EQ(*latest_checkpoint_hash(db_, device_), *checkpoint_hash_of(first));
  // Without a device the newest checkpoint of all devices counts, here the one at 500 and not the
  // one at 100.
  EXPECT_EQ(*latest_checkpoint_hash(db_, std::nullopt), *checkpoint_hash_of(foreign));

  // Equal timestamps: the chain keeps insertion order, and the last inserted is the newest.
  const Checkpoint twin = make(100, *checkpoint_hash_of(first), crdt::VersionVector{{{device_, 1}}});
  // A second record at time 100 can be inserted directly, whereas accept_remote_checkpoint refuses
  // a different record at the time of the latest one.
  ASSERT_TRUE(insert_checkpoint(db_, twin).has_value());
  EXPECT_EQ(*load_checkpoint_chain(db_, device_), (std::vector<Checkpoint>{first, twin}));
  EXPECT_EQ(**load_latest_checkpoint(db_, device_), twin);
  EXPECT_EQ(*latest_checkpoint_hash(db_, device_), *checkpoint_hash_of(twin));
}

TEST_F(CheckpointStoreTest, AcceptanceRules) {
  const Uuid x = *Uuid::parse("11111111-0000-4000-8000-000000000000");
  const Checkpoint base = make(1000, {}, crdt::VersionVector{{{x, 5}, {device_, 2}}});
  ASSERT_EQ(accept_remote_checkpoint(db_, base, key_.public_key()), Result<bool>(true));
  const CheckpointHash base_hash = *checkpoint_hash_of(base);

  struct Case {
    std::string_view name;
    Checkpoint cp;
    std::string text;
  };
  // Every record is properly signed and breaks one rule against `base`, whose vector is x:5 and
  // device_:2. A device missing from the new vector counts as 0, hence "expected 5, got 0". A rise
  // elsewhere doesn't make up for a fall: x going to 6 doesn't excuse device_ dropping to 1. The
  // second case differs from `base` only in its prev_hash and signature.
  const Case cases[] = {
      {"older", make(999, base_hash, base.version_vector),
       "rollback detected: expected seq >= 1000, got 999"},
      {"same time, other payload", make(1000, base_hash, base.version_vector),
       "invalid header: conflicting checkpoint payload at identical timestamp"},
      {"wrong prev_hash", make(1001, {}, base.version_vector),
       "invalid header: checkpoint prev_hash does not match latest known checkpoint"},
      {"device missing from the vector", make(1001, base_hash, crdt::VersionVector{{{device_, 9}}}),
       "rollback detected: expected seq >= 5, got 0"},
      {"counter moves back", make(1001, base_hash, crdt::VersionVector{{{x, 6}, {device_, 1}}}),
       "rollback detected: expected seq >= 2, got 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = accept_remote_checkpoint(db_, c.cp, key_.public_key());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(format_vault_error(result.error()), c.text);
    EXPECT_EQ(chain_length(), 1u);
  }
  // An exact copy of the latest record isn't an error: false means there was nothing new to store.
  EXPECT_EQ(accept_remote_checkpoint(db_, base, key_.public_key()), Result<bool>(false));
  // Counters may stand still, as x does at 5; they just may not fall.
  const Checkpoint next = make(1001, base_hash, crdt::VersionVector{{{x, 5}, {device_, 3}}});
  EXPECT_EQ(accept_remote_checkpoint(db_, next, key_.public_key()), Result<bool>(true));
  EXPECT_EQ(chain_length(), 2u);
}

TEST_F(CheckpointStoreTest, AuditAnchorContinuity) {
  const Checkpoint anchored = make(10, {}, {}, 1000, 0x01);
  ASSERT_TRUE(insert_checkpoint(db_, anchored).has_value());
  const CheckpointHash prev = *checkpoint_hash_of(anchored);
  struct Case {
    std::string_view name;
    Checkpoint cp;
    std::optional<std::string> text;  // none: stored
  };
  // The accepted case has to stay last. The refused ones expect a chain of one, and once a record
  // is stored, `prev` no longer names the latest one.
  const Case cases[] = {
      {"anchor rewound", make(11, prev, {}, 999, 0x01), "rollback detected: expected seq >= 1000, got 999"},
      {"same anchor time, other hash", make(11, prev, {}, 1000, 0x02),
       "invalid header: checkpoint audit anchor hash mismatch at same anchor timestamp"},
      {"anchor dropped", make(11, prev),
       "invalid header: checkpoint dropped audit anchor summary relative to previous checkpoint"},
      {"same anchor", make(11, prev, {}, 1000, 0x01), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = accept_remote_checkpoint(db_, c.cp, key_.public_key());
    if (c.text) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(format_vault_error(result.error()), *c.text);
      EXPECT_EQ(chain_length(), 1u);
    } else {
      EXPECT_EQ(result, Result<bool>(true));
    }
  }

  // A stored chain that once dropped its anchor refuses every further checkpoint.
  exec("DELETE FROM checkpoints");
  ASSERT_TRUE(insert_checkpoint(db_, make(1, {})).has_value());
  EXPECT_TRUE(check_checkpoint_chain_anchors(db_, device_).has_value());  // none, then an anchor: fine
  // Raw rows are used from here on because the chain should contain steps that acceptance refuses.
  // Their zero prev_hash and one-byte signature don't matter to this check, which passes on the
  // next line: it looks at the anchors.
  exec(raw_row("X'a167656e7472696573a0', zeroblob(32), 1, 2, zeroblob(32), X'01', zeroblob(32), 50"));
  EXPECT_TRUE(check_checkpoint_chain_anchors(db_, device_).has_value());
  exec(raw_row("X'a167656e7472696573a0', zeroblob(32), 1, 3, zeroblob(32), X'01', NULL, NULL"));
  EXPECT_EQ(format_vault_error(check_checkpoint_chain_anchors(db_, device_).error()),
            "invalid header: checkpoint chain dropped audit anchor summary");
  // This record is in order by itself: newer, linked to the latest row, signed and carrying an
  // anchor. It is refused because the whole stored chain is checked, not just the step from the
  // latest row.
  const Checkpoint later = make(4, *latest_checkpoint_hash(db_, device_), {}, 60);
  EXPECT_EQ(format_vault_error(accept_remote_checkpoint(db_, later, key_.public_key()).error()),
            "invalid header: checkpoint chain dropped audit anchor summary");

  exec("DELETE FROM checkpoints");
  exec(raw_row("X'a167656e7472696573a0', zeroblob(32), 1, 2, zeroblob(32), X'01', zeroblob(32), 50"));
  // Anchor time falls from 50 to 40 between two stored rows, which is reported like a rewound
  // record on arrival.
  exec(raw_row("X'a167656e7472696573a0', zeroblob(32), 1, 3, zeroblob(32), X'01', zeroblob(32), 40"));
  EXPECT_EQ(format_vault_error(check_checkpoint_chain_anchors(db_, device_).error()),
            "rollback detected: expected seq >= 50, got 40");
  // Now both rows carry anchor time 50 with different hashes. The check reports the conflict, not
  // the odd length of the one-byte hash.
  exec("UPDATE checkpoints SET audit_anchor_timestamp = 50, audit_anchor_hash = X'01' WHERE timestamp = 3");
  EXPECT_EQ(format_vault_error(check_checkpoint_chain_anchors(db_, device_).error()),
            "invalid header: checkpoint chain has conflicting audit anchor hash at same timestamp");
}

// 1 << 63 is one more than the largest signed 64-bit value. Both the checkpoint's own time and its
// anchor time are held to that limit, with the same message, and both on acceptance and on direct
// insert.
TEST_F(CheckpointStoreTest, TimestampsBeyondTheSignedRangeAreRefused) {
  const Checkpoint far = make(std::uint64_t{1} << 63, {});
  EXPECT_EQ(format_vault_error(accept_remote_checkpoint(db_, far, key_.public_key()).error()),
            "invalid header: checkpoint timestamp out of range");
  const Checkpoint far_anchor = make(5, {}, {}, std::uint64_t{1} << 63);
  EXPECT_EQ(format_vault_error(insert_checkpoint(db_, far_anchor).error()),
            "invalid header: checkpoint timestamp out of range");
  EXPECT_EQ(chain_length(), 0u);
}

// ---- Two folders of one vault ----------------------------------------------------------

class CheckpointExchangeTest : public ::testing::Test {
 protected:
  CheckpointExchangeTest() : clock_(1'700'000'000'000) {
    // The services must point at the clock before a vault is built with them, and b can only be
    // made once a exists. Both vaults share the one clock.
    services_.clock = &clock_;
    services_.monotonic = &clock_;
    a_.emplace(vault::testing::make_vault(dir_.path() / "a", services_));
    b_.emplace(vault::testing::make_second_device(*a_, dir_.path() / "b", services_));
  }

  // Creates the next own checkpoint of `v` at the clock's time, as the vault does.
  Checkpoint create(vault::Vault& v) {
    // The previous hash is that of the vault's own device, so checkpoints received from others
    // don't enter its chain. create_checkpoint also stores the record, which is why a second call
    // links to the first.
    auto vv = vault::local_version_vector(v);
    EXPECT_TRUE(vv.has_value());
    auto prev = latest_checkpoint_hash(v.db, v.device_id);
    EXPECT_TRUE(prev.has_value());
    auto cp = create_checkpoint(v.db, v.device_id, *vv, v.signing_key, *prev, clock_);
    EXPECT_TRUE(cp.has_value()) << format_vault_error(cp.error());
    return *cp;
  }

  // The receiving side: decode the wire bytes, look up the author among the active signers.
  Result<bool> receive(vault::Vault& to, const Bytes& wire) {
    auto cp = decode_checkpoint(wire);
    if (!cp) return fail(VaultError::serialization("checkpoint decode: " + cp.error().to_string()));
    KW_TRY_ASSIGN(const auto signers, vault::active_signers(to));
    // The key comes from the receiver's own list of signers, looked up by the device id in the
    // record. A record from an unlisted device is refused before its signature is looked at.
    const auto author = signers.find(cp->device_id);
    if (author == signers.end()) return fail(VaultError::invalid_header("unknown signer"));
    return accept_remote_checkpoint(to.db, *cp, author->second);
  }

  // The author's chain as `at` has stored it. Both arguments may be the same vault, which gives
  // its own chain.
  std::vector<Checkpoint> chain_of(vault::Vault& at, const vault::Vault& author) {
    auto chain = load_checkpoint_chain(at.db, author.device_id);
    EXPECT_TRUE(chain.has_value());
    return *chain;
  }

  // Members are destroyed in reverse order, so the directory, clock and services declared first
  // outlive the vaults that use them.
  kitewharf::testing::TempDir dir_;
  ManualClock clock_;
  vault::VaultServices services_;
  std::optional<vault::Vault> a_;
  std::optional<vault::Vault> b_;
};

TEST_F(CheckpointExchangeTest, ChainsTravelBetweenTheTwoFolders) {
  const std::uint64_t t1 = 1'700'000'001'000;
  clock_.set_ms(static_cast<std::int64_t>(t1));
  const Checkpoint a1 = create(*a_);
  EXPECT_EQ(a1.prev_hash, CheckpointHash{});
  EXPECT_EQ(a1.timestamp, t1);
  // Computed again after a1 was stored and still equal, so the checkpoint rows themselves don't
  // count towards the state hash.
  EXPECT_EQ(a1.state_hash, *compute_state_hash(a_->db));
  EXPECT_EQ(a1.audit_anchor_hash, std::nullopt);
  EXPECT_EQ(a1.signature.size(), 64u);
  // Both folders hold the same shared rows, so they agree on the state hash.
  EXPECT_EQ(a1.state_hash, *compute_state_hash(b_->db));

  EXPECT_EQ(receive(*b_, encode_checkpoint(a1)), Result<bool>(true));
  EXPECT_EQ(chain_of(*b_, *a_), std::vector<Checkpoint>{a1});
  EXPECT_EQ(*latest_checkpoint_hash(b_->db, a_->device_id), *latest_checkpoint_hash(a_->db, a_->device_id));
  // A resend is ignored.
  EXPECT_EQ(receive(*b_, encode_checkpoint(a1)), Result<bool>(false));
  EXPECT_EQ(chain_of(*b_, *a_).size(), 1u);

  // The other way round.
  clock_.advance_ms(10);
  const Checkpoint b1 = create(*b_);
  EXPECT_EQ(b1.prev_hash, CheckpointHash{});  // a's checkpoint does not count as b's previous
  EXPECT_EQ(receive(*a_, encode_checkpoint(b1)), Result<bool>(true));

  // The vault changes, a makes its next checkpoint; it links to the first.
  const Uuid third = Uuid::random_v4(os_random());
  // Authorizing a device changes the shared rows and so gives the next checkpoint another state
  // hash.
  ASSERT_TRUE(vault::authorize_device_via_pairing(*a_, third, crypto::generate_exchange_keypair().public_key,
                                                  crypto::generate_signing_key().public_key())
                  .has_value());
  clock_.advance_ms(1000);
  const Checkpoint a2 = create(*a_);
  EXPECT_EQ(a2.prev_hash, *checkpoint_hash_of(a1));
  EXPECT_NE(a2.state_hash, a1.state_hash);
  // b hasn't been given the new device's rows and still accepts a2, so acceptance doesn't compare
  // the state hash with the receiver's own.
  EXPECT_EQ(receive(*b_, encode_checkpoint(a2)), Result<bool>(true));
  EXPECT_EQ(chain_of(*b_, *a_), (std::vector<Checkpoint>{a1, a2}));

  // An older one is a rollback.
  const auto older = receive(*b_, encode_checkpoint(a1));
  // The same bytes were ignored as a resend while a1 was the latest. Now that a2 is, a1 counts as
  // a rollback even though b still holds it.
  ASSERT_FALSE(older.has_value());
  EXPECT_EQ(format_vault_error(older.error()),
            "rollback detected: expected seq >= " + std::to_string(a2.timestamp) + ", got " +
                std::to_string(a1.timestamp));

  // A tampered one fails its signature and is not stored.
  clock_.advance_ms(1000);
  const Checkpoint a3 = create(*a_);
  struct Tamper {
    std::string_view name;
    void (*edit)(Checkpoint&);
  };
  // The signature is checked before the chain rules: the altered prev_hash would otherwise be
  // reported as a broken link.
  const Tamper tampers[] = {
      {"state hash", [](Checkpoint& c) { c.state_hash[0] ^= 1; }},
      {"prev_hash", [](Checkpoint& c) { c.prev_hash[5] ^= 1; }},
      {"version vector", [](Checkpoint& c) { c.version_vector.entries.begin()->second += 1; }},
      {"timestamp", [](Checkpoint& c) { c.timestamp -= 1; }},
      {"signature", [](Checkpoint& c) { c.signature[63] ^= 0x80; }},
  };
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.name);
    Checkpoint forged = a3;
    t.edit(forged);
    const auto tampered = receive(*b_, encode_checkpoint(forged));
    ASSERT_FALSE(tampered.has_value());
    EXPECT_EQ(format_vault_error(tampered.error()), "signature verification failed");
  }
  EXPECT_EQ(chain_of(*b_, *a_).size(), 2u);
  // The untouched a3 is still accepted, so the refused attempts left nothing behind in b.
  EXPECT_EQ(receive(*b_, encode_checkpoint(a3)), Result<bool>(true));
}

// Own timestamps strictly increase: two checkpoints within one millisecond, or after the
// clock was set back, still make a chain that the other device accepts link by link.
TEST_F(CheckpointExchangeTest, OwnTimestampsStrictlyIncrease) {
  const std::uint64_t t = 1'700'000'005'000;
  clock_.set_ms(static_cast<std::int64_t>(t));
  const Checkpoint first = create(*a_);
  const Checkpoint same_ms = create(*a_);
  clock_.set_ms(static_cast<std::int64_t>(t - 60'000));  // the clock is set back a minute
  const Checkpoint set_back = create(*a_);
  clock_.set_ms(static_cast<std::int64_t>(t + 10));
  const Checkpoint later = create(*a_);
  // The times match the larger of the clock and the previous time plus one: t, then t + 1 within
  // the same millisecond, then t + 2 although the clock reads t - 60'000, then t + 10 once the
  // clock is ahead again.
  EXPECT_EQ(first.timestamp, t);
  EXPECT_EQ(same_ms.timestamp, t + 1);
  EXPECT_EQ(set_back.timestamp, t + 2);
  EXPECT_EQ(later.timestamp, t + 10);
  // Sent in the order of creation, since b accepts a record only if its prev_hash names the latest
  // one it holds.
  for (const Checkpoint* cp : {&first, &same_ms, &set_back, &later}) {
    SCOPED_TRACE(cp->timestamp);
    EXPECT_EQ(receive(*b_, encode_checkpoint(*cp)), Result<bool>(true));
  }
  EXPECT_EQ(chain_of(*b_, *a_), (std::vector<Checkpoint>{first, same_ms, set_back, later}));
}

TEST_F(CheckpointExchangeTest, AnAuditAnchorOnceCarriedMustStay) {
  // Writes an audit anchor row for a's device directly. Its signature is a single zero byte, and
  // create_checkpoint still takes over the anchor. A failed ASSERT leaves only the lambda.
  auto add_anchor = [&](const Bytes& hash, std::int64_t latest_ts, std::int64_t created_at) {
    auto stmt = a_->db.prepare(
        "INSERT INTO agent_audit_anchors (device_id, latest_rowid, latest_hash, latest_timestamp, "
        "window_start, "
        "window_end, entries_in_window, total_entries, signature, created_at) VALUES (?1, 1, ?2, ?3, 0, 0, "
        "0, 0, "
        "X'00', ?4)");
    ASSERT_TRUE(stmt->bind_text(1, a_->device_id.to_string()).has_value());
    ASSERT_TRUE(stmt->bind_blob(2, hash).has_value());
    ASSERT_TRUE(stmt->bind_int64(3, latest_ts).has_value());
    ASSERT_TRUE(stmt->bind_int64(4, created_at).has_value());
    ASSERT_TRUE(stmt->run().has_value());
  };
  // An anchor whose hash is not 32 bytes is no anchor.
  add_anchor(Bytes(16, 7), 500, 1);
  clock_.advance_ms(1);
  const Checkpoint plain = create(*a_);
  EXPECT_EQ(plain.audit_anchor_hash, std::nullopt);
  EXPECT_EQ(plain.audit_anchor_timestamp, std::nullopt);

  add_anchor(Bytes(32, 9), 1000, 2);
  clock_.advance_ms(1);
  // The checkpoint takes its anchor hash and time from the row's latest_hash and latest_timestamp.
  const Checkpoint anchored = create(*a_);
  EXPECT_EQ(anchored.audit_anchor_hash, std::optional<Bytes>(Bytes(32, 9)));
  EXPECT_EQ(anchored.audit_anchor_timestamp, std::optional<std::uint64_t>(1000));
  // `plain` has to go first because `anchored` names its hash. Going from no anchor to one is
  // allowed.
  EXPECT_EQ(receive(*b_, encode_checkpoint(plain)), Result<bool>(true));
  EXPECT_EQ(receive(*b_, encode_checkpoint(anchored)), Result<bool>(true));

  // The device's newest anchor now has a bad hash: its next checkpoint would drop the anchor,
  // and its own store refuses it.
  add_anchor(Bytes(31, 9), 2000, 3);
  clock_.advance_ms(1);
  // Called directly because the create() helper expects success.
  auto dropped = create_checkpoint(a_->db, a_->device_id, *vault::local_version_vector(*a_), a_->signing_key,
                                   *latest_checkpoint_hash(a_->db, a_->device_id), clock_);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(format_vault_error(dropped.error()),
            "invalid header: checkpoint dropped audit anchor summary relative to previous checkpoint");
  // The chain still holds just `plain` and `anchored`, so the refused checkpoint wasn't stored.
  EXPECT_EQ(chain_of(*a_, *a_).size(), 2u);

  // A forged-by-a checkpoint (properly signed) that rewinds the anchor is refused by b.
  Checkpoint rewound = anchored;
  // Time and link are made valid and the record is signed again with a's key, which leaves the
  // anchor time, 999 after 1000, as the only ground for refusal.
  rewound.timestamp += 5;
  rewound.prev_hash = *checkpoint_hash_of(anchored);
  rewound.audit_anchor_timestamp = 999;
  ASSERT_TRUE(sign_checkpoint(rewound, a_->signing_key).has_value());
  EXPECT_EQ(format_vault_error(receive(*b_, encode_checkpoint(rewound)).error()),
            "rollback detected: expected seq >= 1000, got 999");
  EXPECT_EQ(chain_of(*b_, *a_).size(), 2u);
}

}  // namespace
}  // namespace kitewharf::sync
