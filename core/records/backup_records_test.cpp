/*
 * Tests the CBOR form of the backup file, the bundle and their rows from two directions. Filled-in
 * structs go through the encoders, come back through the decoders and are also checked by Python's
 * cbor2. Hand-built maps then go through the decoders alone: small helpers start from a valid list
 * of key and value items, change one thing and compare the whole error text. Errors that carry a
 * byte offset get their expected offset by searching the built input, so the helpers and the case
 * tables have to change together.
 */
#include "core/records/backup_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/hex.h"
#include "core/records/testing/cbor_test_record.h"
#include "testing/run_command.h"

namespace kitewharf::records {
namespace {

using testing::byte_vector_item;
using testing::Bytes;
using testing::bytes_item;
using testing::cat;
using testing::Entries;
using testing::head;
using testing::map_of;
using testing::text_item;
using testing::uint_item;
using testing::without;

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }
// CBOR stores a negative integer as -1 minus its argument, so neg_item(0) is -1 and neg_item(9) is
// -10.
Bytes neg_item(std::uint64_t argument) { return head(CborMajor::Negative, argument); }
const Bytes kNull{0xf6};
const Bytes kUndefined{0xf7};

// The Python script in the round-trip test repeats many of these values, so a change here needs
// the same change there. Lists with two rows pair a plain row with one that has extreme, empty or
// absent values.
BackupBundle sample_bundle() {
  BackupBundle b;
  b.vault_id.bytes.fill(0x11);
  b.version = 1;
  b.rekey_epoch = 3;
  b.header_bytes = {0xa1, 0x00};
  // The second row holds the largest clock values, an empty blob and a `deleted_at` of 0. That
  // zero must stay apart from the absent value in the first row: one is written as 0, the other as
  // null.
  b.entries = {{"e-1", {0xaa}, 10, 0, "dev-a", false, std::nullopt, 1'700'000'000'000},
               {"e-2", {}, UINT64_MAX, UINT32_MAX, "dev-b", true, 0, 0}};
  b.devices = {{"dev-a", Bytes(32, 1), Bytes(32, 2), false}, {"dev-b", {3}, {}, true}};
  b.agents = {{"ag-1", "cli", "pol-1", "dev-a", 7, "revoked"}};
  b.policies = {{"pol-1", "Default", {0x10, 0x20}, 1, 2}};
  // INT64_MIN is the lowest number the signed `op_type` can hold, and the same row leaves both
  // optional texts absent, so the nulls and the extreme value are written side by side.
  b.op_log = {{"dev-a", 1, "t-1", 10, 1, 0, "e-1", "password", {0x01}, Bytes(64, 5)},
              {"dev-b", 2, "t-2", 11, 0, INT64_MIN, std::nullopt, std::nullopt, {}, {}}};
  BackupCheckpoint with_anchor;
  with_anchor.device_id = "dev-a";
  with_anchor.version_vector = {0xa1};
  with_anchor.state_hash = Bytes(32, 9);
  with_anchor.timestamp = 99;
  with_anchor.prev_hash = Bytes(32, 0);
  with_anchor.audit_anchor_hash = Bytes{1, 2, 3};
  with_anchor.audit_anchor_timestamp = 5;
  with_anchor.signature = Bytes(64, 7);
  // Copied before the two anchor fields are cleared, so the rows differ in those fields and in the
  // hash version alone. The script expects 9 keys in the first map and 7 in the second: absent
  // anchor fields are left out here, not written as null as in the entry and op log rows.
  BackupCheckpoint plain = with_anchor;
  plain.audit_anchor_hash.reset();
  plain.audit_anchor_timestamp.reset();
  plain.state_hash_version = 2;
  b.checkpoints = {with_anchor, plain};
  b.recovery_wrapped_vk = Bytes(72, 0x4b);
  return b;
}

// The three wrapped keys have the same length but different fill bytes, so two of them swapped in
// the record table would show up when the file is compared or read by Python.
BackupFile sample_file(const Bytes& bundle_bytes) {
  BackupFile f;
  const Bytes magic = ascii("KWBACKUP");
  // The copy has no bound of its own: the text must be exactly as long as the 8-byte array it
  // fills.
  std::copy(magic.begin(), magic.end(), f.magic.begin());
  f.format_version = 2;
  // Counting up from 0 to 31 gives each position its own value, so a lost or reordered salt byte
  // is noticed.
  for (std::size_t i = 0; i < f.passphrase_salt.size(); ++i)
    f.passphrase_salt[i] = static_cast<std::uint8_t>(i);
  f.kdf_params = {19456, 2, 1};
  f.passphrase_wrapped_dek = Bytes(72, 1);
  f.recovery_wrapped_dek = Bytes(72, 2);
  f.backup_wrapped_vault_key = Bytes(72, 3);
  f.encrypted_bundle = bundle_bytes;  // unsealed here: the layout is what is tested
  return f;
}

// The round trip alone would pass if writing and reading shared a mistake, since both use the same
// tables. The second half therefore lets another CBOR library read the bytes.
TEST(BackupRecordsTest, RoundTripAndIndependentDecoder) {
  const BackupBundle bundle = sample_bundle();
  const Bytes bundle_bytes = encode_backup_bundle(bundle);
  auto bundle_back = decode_backup_bundle_cbor(bundle_bytes);
  ASSERT_TRUE(bundle_back.has_value()) << bundle_back.error().to_string();
  EXPECT_EQ(*bundle_back, bundle);
  const BackupFile file = sample_file(bundle_bytes);
  const Bytes file_bytes = encode_backup_file(file);
  auto file_back = decode_backup_file_cbor(file_bytes);
  ASSERT_TRUE(file_back.has_value()) << file_back.error().to_string();
  EXPECT_EQ(*file_back, file);

  // Python dicts keep insertion order, so comparing list(f) with the names checks the order of the
  // keys in the bytes. The comparison of cbor2.dumps(f) with the input checks the exact spelling
  // too, such as the length of each integer. The literal is raw so that escapes like \xa1 reach
  // Python unchanged.
  constexpr std::string_view kScript = R"PY(
import sys, cbor2
data = bytes.fromhex(sys.argv[1])
f = cbor2.loads(data)
assert list(f) == ["magic", "format_version", "passphrase_salt", "kdf_params", "passphrase_wrapped_dek",
                   "recovery_wrapped_dek", "backup_wrapped_vault_key", "encrypted_bundle"], list(f)
assert f["magic"] == list(b"KWBACKUP") and f["format_version"] == 2
assert f["passphrase_salt"] == list(range(32))
assert list(f["kdf_params"].items()) == [("m_cost", 19456), ("t_cost", 2), ("p_cost", 1)]
assert f["backup_wrapped_vault_key"] == bytes([3] * 72)
assert cbor2.dumps(f) == data
b = cbor2.loads(f["encrypted_bundle"])
assert list(b) == ["vault_id", "version", "rekey_epoch", "header_bytes", "entries", "devices", "agents",
                   "policies", "op_log", "checkpoints", "recovery_wrapped_vk"], list(b)
assert b["vault_id"] == bytes([0x11] * 16) and b["header_bytes"] == b"\xa1\x00"
e1, e2 = b["entries"]
assert list(e1) == ["id", "encrypted_blob", "hlc_wall", "hlc_logical", "hlc_device", "deleted", "deleted_at",
                    "created_at"]
assert e1["deleted_at"] is None and e2["deleted_at"] == 0 and e2["hlc_wall"] == 2 ** 64 - 1
assert b["devices"][1] == {"device_id": "dev-b", "exchange_key": b"\x03", "signing_key": b"", "revoked": True}
assert list(b["agents"][0]) == ["agent_id", "agent_type", "policy_id", "created_by", "created_at", "status"]
assert list(b["policies"][0]) == ["policy_id", "name", "config_enc", "created_at", "updated_at"]
o1, o2 = b["op_log"]
assert list(o1) == ["device_id", "seq", "tracking_id", "hlc_wall", "hlc_logical", "op_type", "entry_id",
                    "field_key", "encrypted_delta", "signature"]
assert o2["op_type"] == -(2 ** 63) and o2["entry_id"] is None and o2["field_key"] is None
c1, c2 = b["checkpoints"]
assert c1["audit_anchor_hash"] == [1, 2, 3] and len(c1) == 9 and len(c2) == 7
assert c2["state_hash_version"] == 2 and c2["version_vector"] == b"\xa1"
print("ok")
)PY";
  // A failed assert ends the script before its last line, so the output equals "ok" only when all
  // the checks held.
  const auto run = kitewharf::testing::run_python3(kScript, {crypto::hex_lower(file_bytes)});
  EXPECT_EQ(run.output, "ok\n");
}

// A valid file spelled item by item, without the encoder under test. It stays a list of pairs
// rather than finished bytes so that a case can drop, replace or add one key before map_of builds
// the map.
Entries file_entries() {
  Bytes salt_item = head(CborMajor::Array, 32);
  for (std::uint64_t i = 0; i < 32; ++i) {
    const Bytes element = uint_item(i);
    // Appends a whole item because the elements differ in size: 0 to 23 fit in one byte, while 24
    // to 31 need a head byte and a value byte.
    salt_item.insert(salt_item.end(), element.begin(), element.end());
  }
  return {{text_item("magic"), byte_vector_item(ascii("KWBACKUP"))},
          {text_item("format_version"), uint_item(2)},
          {text_item("passphrase_salt"), salt_item},
          {text_item("kdf_params"), map_of({{text_item("m_cost"), uint_item(8)},
                                            {text_item("t_cost"), uint_item(1)},
                                            {text_item("p_cost"), uint_item(1)}})},
          {text_item("passphrase_wrapped_dek"), bytes_item({1})},
          {text_item("recovery_wrapped_dek"), bytes_item({2})},
          {text_item("backup_wrapped_vault_key"), bytes_item({3})},
          {text_item("encrypted_bundle"), bytes_item({4})}};
}

// Works on its own copy and keeps the position of the key. The key is given as plain text and
// compared in its encoded form; if no key matches, the entries come back unchanged, so the
// spelling matters.
Entries replaced(Entries entries, std::string_view key, Bytes value) {
  for (auto& [k, v] : entries) {
    if (k == text_item(key)) v = value;
  }
  return entries;
}
// Appends without looking for an existing key, which is how the duplicate-key cases are made.
// Unlike in `replaced`, the key is an already encoded item.
Entries with(Entries entries, Bytes key, Bytes value) {
  entries.emplace_back(std::move(key), std::move(value));
  return entries;
}

// An array of `count` integers 1, 2, ...; `last` replaces the final element when given.
Bytes int_array(std::size_t count, const Bytes& last = {}) {
  // The head states `count` whether or not the final element is replaced, so `last` has to be
  // exactly one complete item. A count of 7 without `last` gives the head and then the bytes 1 to
  // 7.
  Bytes out = head(CborMajor::Array, count);
  for (std::size_t i = 1; i <= count; ++i) {
    if (i == count && !last.empty()) {
      out.insert(out.end(), last.begin(), last.end());
    } else {
      out.push_back(static_cast<std::uint8_t>(i % 24));  // below 24: one byte each
    }
  }
  return out;
}

// Where `part` starts inside `whole`, plus `extra`.
std::size_t offset_in(const Bytes& whole, const Bytes& part, std::size_t extra = 0) {
  // This is a plain byte search, not a parse: the first match wins, and a `part` that does not
  // occur gives the size of `whole`. Callers pass a part whose first match is the intended one.
  return static_cast<std::size_t>(std::search(whole.begin(), whole.end(), part.begin(), part.end()) -
                                  whole.begin()) +
         extra;
}
// The offset of the value under `key` in a map spelled with text keys.
std::size_t value_offset(const Bytes& map, std::string_view key) {
  // Searching for the encoded key includes its length byte, so "deleted" (0x67 and 7 letters)
  // cannot match inside "deleted_at" (0x6a and 10 letters). Adding the 8 bytes of the encoded key
  // then lands on the first byte of the value.
  return offset_in(map, text_item(key), text_item(key).size());
}
// The offset is that of the value's first byte, counted from the start of the whole input. The
// other errors expected in these tests carry no offset.
std::string bool_error_at(std::size_t offset) {
  return "semantic error at offset " + std::to_string(offset) + ": expected bool";
}

// Each case makes one kind of change to a valid file, so the error can be traced to that change.
// The cases that read keep the same magic and salt, which lets one set of checks serve them all.
TEST(BackupRecordsTest, FileReading) {
  struct Case {
    std::string_view name;
    Bytes input;
    std::string want_error;  // empty: reads
  };
  // With both `magic` and `kdf_params` gone, `magic` is reported, because the record's order
  // decides and not the order of removal. The salt of 33 elements ends in the text "magic" for the
  // same reason as the magic of 9. A null vault key fails although the key may be missing, since
  // the default does not cover null. 2^32 is one more than a u32 can hold.
  const Case cases[] = {
      {"as written", map_of(file_entries()), ""},
      {"magic as the byte string", map_of(replaced(file_entries(), "magic", bytes_item(ascii("KWBACKUP")))),
       ""},
      {"magic as a longer byte string: first 8",
       map_of(replaced(file_entries(), "magic", bytes_item(ascii("KWBACKUPxyz")))), ""},
      {"magic of 7 elements", map_of(replaced(file_entries(), "magic", int_array(7))),
       "semantic error: invalid length 7, expected an array of length 8"},
      // The ninth element would otherwise be read as the next key, here a second format_version.
      {"magic of 9 elements",
       map_of(replaced(file_entries(), "magic", int_array(9, text_item("format_version")))),
       "semantic error: invalid length 9, expected an array of length 8"},
      {"salt of 31 bytes", map_of(replaced(file_entries(), "passphrase_salt", bytes_item(Bytes(31, 0)))),
       "semantic error: invalid length 31, expected an array of length 32"},
      {"salt of 33 elements",
       map_of(replaced(file_entries(), "passphrase_salt", int_array(33, text_item("magic")))),
       "semantic error: invalid length 33, expected an array of length 32"},
      {"no encrypted_bundle", map_of(without(file_entries(), {"encrypted_bundle"})),
       "semantic error: missing field `encrypted_bundle`"},
      {"no magic and no kdf_params", map_of(without(file_entries(), {"kdf_params", "magic"})),
       "semantic error: missing field `magic`"},
      {"no backup_wrapped_vault_key", map_of(without(file_entries(), {"backup_wrapped_vault_key"})), ""},
      {"backup_wrapped_vault_key null", map_of(replaced(file_entries(), "backup_wrapped_vault_key", kNull)),
       "semantic error: invalid type: null, expected byte buffer"},
      {"kdf_params without p_cost",
       map_of(replaced(file_entries(), "kdf_params",
                       map_of({{text_item("m_cost"), uint_item(8)}, {text_item("t_cost"), uint_item(1)}}))),
       "semantic error: missing field `p_cost`"},
      {"format_version 2^32", map_of(replaced(file_entries(), "format_version", uint_item(1ULL << 32))),
       "semantic error: invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_backup_file_cbor(c.input);
    if (!c.want_error.empty()) {
      // An ASSERT leaves the whole test, not just this case. That is needed here because the next
      // line asks for an error, which a successful result does not have.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(Bytes(got->magic.begin(), got->magic.end()), ascii("KWBACKUP"));
    // The last element can only be 31 if all 32 were read in order, with the two-byte ones taken
    // as single integers.
    EXPECT_EQ(got->passphrase_salt[31], 31);
  }
  // The loop does not look at this field, so the file without it is decoded once more to see that
  // the default is an empty vector.
  auto legacy = decode_backup_file_cbor(map_of(without(file_entries(), {"backup_wrapped_vault_key"})));
  ASSERT_TRUE(legacy.has_value());
  EXPECT_TRUE(legacy->backup_wrapped_vault_key.empty());
}

// A valid entry row with no `deleted_at`, so its uses also cover the missing optional key, and a
// case can add that key without making a duplicate. The byte 0xf4 is CBOR false.
Entries entry_row() {
  return {{text_item("id"), text_item("e-1")},         {text_item("encrypted_blob"), bytes_item({1, 2, 3})},
          {text_item("hlc_wall"), uint_item(10)},      {text_item("hlc_logical"), uint_item(0)},
          {text_item("hlc_device"), text_item("dev")}, {text_item("deleted"), {0xf4}},
          {text_item("created_at"), uint_item(1)}};
}

// `policies` and `op_log` are left out, so a bundle built from this relies on their defaults
// unless a case adds them. The value for `entries` is taken already encoded, which lets a case
// pass something other than an array.
Entries bundle_entries(const Bytes& entries_value) {
  return {{text_item("vault_id"), bytes_item(Bytes(16, 0x11))},
          {text_item("version"), uint_item(1)},
          {text_item("rekey_epoch"), uint_item(0)},
          {text_item("header_bytes"), bytes_item({})},
          {text_item("entries"), entries_value},
          {text_item("devices"), head(CborMajor::Array, 0)},
          {text_item("agents"), head(CborMajor::Array, 0)},
          {text_item("checkpoints"), head(CborMajor::Array, 0)},
          {text_item("recovery_wrapped_vk"), bytes_item({9})}};
}

TEST(BackupRecordsTest, BundleReading) {
  const Bytes good_row = map_of(entry_row());
  // The integer 1 takes one byte, as false does, so this row has the length of a good one and
  // differs from it in that byte alone.
  const Bytes bad_row = map_of(replaced(entry_row(), "deleted", uint_item(1)));
  const Bytes two_good = cat({head(CborMajor::Array, 2), good_row, good_row});
  // Kept in a variable because its expected error offset is worked out from these same bytes. The
  // bad row stands between good ones, so the reader has to get past a good row before it fails.
  const Bytes with_bad =
      map_of(bundle_entries(cat({head(CborMajor::Array, 3), good_row, bad_row, good_row})));
  struct Case {
    std::string_view name;
    Bytes input;
    std::string want_error;  // empty: reads
    std::size_t want_entries = 0;
  };
  // The offset for the bad row is the place of the row in the bundle plus the place of the value
  // in the row. 0x9f opens an array of unstated length and 0xff closes it. A byte string is taken
  // as a list of integers, so an empty one is an empty list, while the byte 7 is refused as a row.
  // The checkpoint row lacks other keys as well, but the wrong type is met first, while the row is
  // still being read.
  const Case cases[] = {
      {"no policies and no op_log", map_of(bundle_entries(two_good)), "", 2},
      {"one bad row among good ones", with_bad,
       bool_error_at(offset_in(with_bad, bad_row, value_offset(bad_row, "deleted"))), 0},
      {"indefinite array of three rows",
       map_of(bundle_entries(cat({{0x9f}, good_row, good_row, good_row, {0xff}}))), "", 3},
      {"entries as an empty byte string", map_of(bundle_entries(bytes_item({}))), "", 0},
      {"entries as a one-byte byte string", map_of(bundle_entries(bytes_item({7}))),
       "semantic error: invalid type: integer `7`, expected struct BackupEntry"},
      {"entries as a map", map_of(bundle_entries(map_of({}))),
       "semantic error: invalid type: map, expected array"},
      {"no checkpoints", map_of(without(bundle_entries(two_good), {"checkpoints"})),
       "semantic error: missing field `checkpoints`"},
      {"no agents", map_of(without(bundle_entries(two_good), {"agents"})),
       "semantic error: missing field `agents`"},
      {"op_log twice",
       map_of(with(with(bundle_entries(two_good), text_item("op_log"), head(CborMajor::Array, 0)),
                   text_item("op_log"), head(CborMajor::Array, 0))),
       "semantic error: duplicate field `op_log`"},
      {"a checkpoint row whose device_id is bytes",
       map_of(replaced(
           bundle_entries(two_good), "checkpoints",
           cat({head(CborMajor::Array, 1), map_of({{text_item("device_id"), bytes_item(Bytes(16, 1))}})}))),
       "semantic error: invalid type: bytes, expected string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_backup_bundle_cbor(c.input);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->entries.size(), c.want_entries);
    // None of the cases that read supplies either list, so both must be at their defaults.
    EXPECT_TRUE(got->policies.empty());
    EXPECT_TRUE(got->op_log.empty());
    // This key comes last in the input, after the lists, so its value is right only if the reader
    // stopped exactly at the end of each list, including the one of unstated length.
    EXPECT_EQ(got->recovery_wrapped_vk, Bytes{9});
  }
}

// Decodes a single row against its own table, without a bundle around it. Success gives an empty
// string, so cases that read and cases that fail fit the same comparison.
template <const auto& Table>
std::string row_error(const Bytes& input) {
  auto got = decode_cbor_record(input, Table);
  return got ? std::string() : got.error().to_string();
}

// A valid op log row without `entry_id` and `field_key`, the two keys that may be absent, so a
// case can add either one itself.
Entries op_row() {
  return {{text_item("device_id"), text_item("dev-a")},   {text_item("seq"), uint_item(1)},
          {text_item("tracking_id"), text_item("t-1")},   {text_item("hlc_wall"), uint_item(10)},
          {text_item("hlc_logical"), uint_item(0)},       {text_item("op_type"), uint_item(0)},
          {text_item("encrypted_delta"), bytes_item({})}, {text_item("signature"), bytes_item({})}};
}

TEST(BackupRecordsTest, RowReading) {
  const Bytes negative_2_63 = neg_item(INT64_MAX);  // argument 2^63 - 1: the value -2^63
  // Argument 2^63 stands for -2^63 - 1, one below the lowest signed 64-bit integer. Together with
  // the value above it, this tests both sides of the limit.
  const Bytes negative_beyond = head(CborMajor::Negative, 1ULL << 63);
  const Bytes revoked_1 = map_of({{text_item("device_id"), text_item("d")},
                                  {text_item("exchange_key"), bytes_item({})},
                                  {text_item("signing_key"), bytes_item({})},
                                  {text_item("revoked"), uint_item(1)}});
  // `got` is filled in while the table is built, so the decoding is over before the loop starts
  // and the loop just compares strings.
  struct Case {
    std::string_view name;
    std::string got;
    std::string want;
  };
  // A null `entry_id` still counts as seen, so a second one is a duplicate. The offset for
  // "deleted null" can be taken from the unchanged row, because replacing a value does not move
  // where it starts. The device keys of 33 and 31 bytes read because lengths are not checked here.
  // The two short policy maps show that the first missing key in record order is the one named.
  const Case cases[] = {
      {"op_type -2^63",
       row_error<kBackupOpLogRowRecord>(map_of(replaced(op_row(), "op_type", negative_2_63))), ""},
      {"op_type -2^63 - 1",
       row_error<kBackupOpLogRowRecord>(map_of(replaced(op_row(), "op_type", negative_beyond))),
       "semantic error: integer too large"},
      {"op_type as text",
       row_error<kBackupOpLogRowRecord>(map_of(replaced(op_row(), "op_type", text_item("Create")))),
       "semantic error: invalid type: string, expected integer"},
      {"entry_id null then text",
       row_error<kBackupOpLogRowRecord>(
           map_of(with(with(op_row(), text_item("entry_id"), kNull), text_item("entry_id"), text_item("e")))),
       "semantic error: duplicate field `entry_id`"},
      {"op row keys as bytes, reversed", row_error<kBackupOpLogRowRecord>([] {
         Entries e;
         // Inserting at the front reverses the order. Each key loses its first byte, the text
         // head, and is wrapped again as a byte string; one byte is enough because these names are
         // shorter than 24 characters.
         for (auto& [key, value] : op_row())
           e.insert(e.begin(), {bytes_item(Bytes(key.begin() + 1, key.end())), value});
         return map_of(e);
       }()),
       ""},
      {"hlc_logical 2^32 - 1",
       row_error<kBackupEntryRecord>(map_of(replaced(entry_row(), "hlc_logical", uint_item(UINT32_MAX)))),
       ""},
      {"hlc_logical 2^32",
       row_error<kBackupEntryRecord>(map_of(replaced(entry_row(), "hlc_logical", uint_item(1ULL << 32)))),
       "semantic error: invalid value: integer `4294967296`, expected u32"},
      {"created_at -1",
       row_error<kBackupEntryRecord>(map_of(replaced(entry_row(), "created_at", neg_item(0)))),
       "semantic error: unexpected negative integer"},
      {"deleted null", row_error<kBackupEntryRecord>(map_of(replaced(entry_row(), "deleted", kNull))),
       bool_error_at(value_offset(map_of(entry_row()), "deleted"))},
      {"id as 16 bytes",
       row_error<kBackupEntryRecord>(map_of(replaced(entry_row(), "id", bytes_item(Bytes(16, 1))))),
       "semantic error: invalid type: bytes, expected string"},
      {"deleted_at undefined",
       row_error<kBackupEntryRecord>(map_of(with(entry_row(), text_item("deleted_at"), kUndefined))), ""},
      {"encrypted_blob element 256",
       row_error<kBackupEntryRecord>(
           map_of(replaced(entry_row(), "encrypted_blob", cat({{0x81}, uint_item(256)})))),
       "semantic error: invalid value: integer `256`, expected u8"},
      {"device row with last_seen",
       row_error<kBackupDeviceRecord>(map_of({{text_item("device_id"), text_item("d")},
                                              {text_item("exchange_key"), bytes_item(Bytes(33, 1))},
                                              {text_item("last_seen"), uint_item(5)},
                                              {text_item("signing_key"), bytes_item(Bytes(31, 1))},
                                              {text_item("revoked"), {0xf5}}})),
       ""},
      {"device revoked 1", row_error<kBackupDeviceRecord>(revoked_1),
       bool_error_at(value_offset(revoked_1, "revoked"))},
      {"agent row with name_enc",
       row_error<kBackupAgentRecord>(map_of({{text_item("agent_id"), text_item("a")},
                                             {text_item("name_enc"), bytes_item({1})},
                                             {text_item("agent_type"), text_item("cli")},
                                             {text_item("policy_id"), text_item("p")},
                                             {text_item("created_by"), text_item("d")},
                                             {text_item("created_at"), uint_item(0)},
                                             {text_item("status"), text_item("active")}})),
       ""},
      {"policy: empty map", row_error<kBackupPolicyRecord>(map_of({})),
       "semantic error: missing field `policy_id`"},
      {"policy: only id and name",
       row_error<kBackupPolicyRecord>(
           map_of({{text_item("policy_id"), text_item("p")}, {text_item("name"), text_item("n")}})),
       "semantic error: missing field `config_enc`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // `row_error` gives back just the error text, so these rows are decoded again to look at the
  // values. The lowest integer must arrive as it is, without wrapping around.
  auto op = decode_cbor_record(map_of(replaced(op_row(), "op_type", negative_2_63)), kBackupOpLogRowRecord);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->op_type, INT64_MIN);
  EXPECT_FALSE(op->entry_id.has_value());
  // The blob is given here as an array of integers instead of a byte string; both forms must fill
  // the same vector.
  auto blob = decode_cbor_record(map_of(replaced(entry_row(), "encrypted_blob", byte_vector_item({1, 2, 3}))),
                                 kBackupEntryRecord);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->encrypted_blob, Bytes({1, 2, 3}));
  EXPECT_FALSE(blob->deleted_at.has_value());
}

}  // namespace
}  // namespace kitewharf::records
