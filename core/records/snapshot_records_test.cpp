/*
 * Checks the snapshot record readers and writers from both sides. Some tests compare written bytes
 * with forms spelled out by hand or with what Python's cbor2 sees, and the others feed hand-built
 * CBOR to the readers and compare the values or the exact error text. Inputs start as lists of
 * encoded key and value pairs, which small helpers alter, shorten, extend or reorder before they
 * are joined into maps, so a case usually differs from a valid record in one place. The rejected
 * cases pin the wording of error messages, so a change of wording in the readers shows up here.
 */
#include "core/records/snapshot_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/hex.h"
#include "core/records/testing/cbor_test_record.h"
#include "testing/run_command.h"

namespace kitewharf::records {
namespace {

using testing::Bytes;
using testing::bytes_item;
using testing::cat;
using testing::Entries;
using testing::head;
using testing::join;
using testing::map_of;
using testing::text_item;
using testing::uint_item;
using testing::without;

// Gives the characters alone, with no CBOR head. An expected form that uses it has to spell the
// head byte itself, while text_item supplies the head too.
Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }
// CBOR stores a negative integer n as the argument -1 - n, so neg_item(0) is -1 and neg_item(4) is
// -5. The argument is therefore one less than the magnitude of the number meant.
Bytes neg_item(std::uint64_t argument) { return head(CborMajor::Negative, argument); }
// Each of these constants is a complete one-byte CBOR item, so it can stand wherever a pair needs
// an encoded value.
const Bytes kNull{0xf6};
const Bytes kUndefined{0xf7};
const Bytes kFalse{0xf4};
const Bytes kTrue{0xf5};

// The pairs of a valid row of each table, in the written order.
Entries entry_pairs() {
  // A null deleted_at is part of the valid row, so the cases that remove the key or make it
  // undefined test other ways of saying that there is no value.
  return {{text_item("id"), text_item("0b1e6a3c-0000-4000-8000-000000000001")},
          {text_item("encrypted_blob"), bytes_item({1, 2})},
          {text_item("hlc_wall"), uint_item(10)},
          {text_item("hlc_logical"), uint_item(0)},
          {text_item("hlc_device"), text_item("dev")},
          {text_item("deleted"), kFalse},
          {text_item("deleted_at"), kNull},
          {text_item("created_at"), uint_item(5)}};
}
Entries device_pairs() {
  // last_seen is the one optional value in this row and starts as null. The cases below drop it
  // without harm, while dropping signing_key is an error.
  return {{text_item("device_id"), text_item("d")},
          {text_item("exchange_key"), bytes_item({7})},
          {text_item("signing_key"), bytes_item({8})},
          {text_item("last_seen"), kNull},
          {text_item("revoked"), kFalse}};
}
Entries agent_pairs() {
  // name_enc is present but empty, which is valid. Only removing the key makes the row fail, and
  // the two agent cases in BundleReading keep that difference apart.
  return {{text_item("agent_id"), text_item("a")},     {text_item("name_enc"), bytes_item({})},
          {text_item("agent_type"), text_item("cli")}, {text_item("policy_id"), text_item("p")},
          {text_item("created_by"), text_item("d")},   {text_item("created_at"), uint_item(1)},
          {text_item("status"), text_item("active")}};
}

// Works on its own copy of the pairs, so the caller's list stays valid for the next case. It only
// replaces values: a key that is not in the list changes nothing and raises no error, so a
// misspelled name would quietly test the unaltered row. To add a key, join a further pair instead.
Entries with(Entries pairs, std::string_view key, const Bytes& value) {
  for (auto& pair : pairs) {
    // Keys are compared in encoded form, so only a key written as a text string matches, not the
    // same name written as a byte string.
    if (pair.first == text_item(key)) pair.second = value;
  }
  return pairs;
}
Bytes array_of(const std::vector<Bytes>& items) {
  // The head carries the number of items, not of bytes. Each element must be exactly one complete
  // encoded item, or the count and the content no longer agree.
  Bytes out = head(CborMajor::Array, items.size());
  for (const Bytes& item : items) out.insert(out.end(), item.begin(), item.end());
  return out;
}
// Builds a bundle with one entry and one device and leaves out agents and policies. Each case that
// uses it and expects success therefore also relies on those two lists being optional.
Bytes bundle_of(const Bytes& entries_row, const Bytes& devices_row) {
  return map_of(
      {{text_item("entries"), array_of({entries_row})}, {text_item("devices"), array_of({devices_row})}});
}

// The values sit at edges on purpose: INT64_MIN and INT64_MAX, negative numbers, empty blobs, and
// each optional time once present and once absent. The Python script in
// RoundTripAndIndependentDecoder repeats many of these values as literals, so the two must be
// changed together.
SnapshotBundle sample_bundle() {
  SnapshotBundle b;
  b.entries.push_back({"e1", {0xaa, 0xbb}, -1, 0, "dev-a", false, std::nullopt, 1'700'000'000'000});
  b.entries.push_back({"e2", {}, 1, -1, "dev-b", true, -5, INT64_MIN});
  b.devices.push_back({"dev-a", {1, 2, 3}, {4, 5}, std::nullopt, false});
  b.devices.push_back({"dev-b", {}, {9}, 42, true});
  b.agents.push_back({"ag", {}, "cli", "pol", "dev-a", 7, "revoked"});
  b.policies.push_back({"pol", "Default", {0x10}, 1, INT64_MAX});
  return b;
}

// Pins the bytes themselves, which a round trip cannot do, since a writer and reader that changed
// together would still agree. In the first form 0xa4 opens a map of four pairs, 0x67, 0x66 and
// 0x68 are the heads of texts of seven, six and eight bytes, and each 0x80 is an empty array, so
// empty lists are written and not left out.
TEST(SnapshotRecordsTest, WrittenFormsAreExact) {
  // Four empty lists.
  EXPECT_EQ(encode_snapshot_bundle({}), cat({{0xa4, 0x67},
                                             ascii("entries"),
                                             {0x80, 0x67},
                                             ascii("devices"),
                                             {0x80, 0x66},
                                             ascii("agents"),
                                             {0x80, 0x68},
                                             ascii("policies"),
                                             {0x80}}));

  // An entry with a negative wall time and no deletion time; an agent whose name is empty.
  Bytes entry;
  CborWriter entry_writer(entry);
  write_snapshot_entry_cbor(entry_writer, {"x", {0x01}, -1, 0, "d", false, std::nullopt, 3});
  // The head 0xa8 counts eight pairs even though there is no deletion time, because the key is
  // written with null and not omitted. 0x41 opens a byte string of one byte, and 0x20 is the
  // integer -1.
  EXPECT_EQ(entry, cat({{0xa8},
                        text_item("id"),
                        text_item("x"),
                        text_item("encrypted_blob"),
                        {0x41, 0x01},
                        text_item("hlc_wall"),
                        {0x20},
                        text_item("hlc_logical"),
                        {0x00},
                        text_item("hlc_device"),
                        text_item("d"),
                        text_item("deleted"),
                        kFalse,
                        text_item("deleted_at"),
                        kNull,
                        text_item("created_at"),
                        {0x03}}));
  Bytes agent;
  CborWriter agent_writer(agent);
  write_snapshot_agent_cbor(agent_writer, {"a", {}, "t", "p", "c", 0, "active"});
  // The empty name_enc is written as 0x40, a byte string of length zero, so the map still has all
  // seven pairs. The reader needs that, because it rejects an agent without the key.
  EXPECT_EQ(agent, cat({{0xa7},
                        text_item("agent_id"),
                        text_item("a"),
                        text_item("name_enc"),
                        {0x40},
                        text_item("agent_type"),
                        text_item("t"),
                        text_item("policy_id"),
                        text_item("p"),
                        text_item("created_by"),
                        text_item("c"),
                        text_item("created_at"),
                        {0x00},
                        text_item("status"),
                        text_item("active")}));

  // The snapshot: the state hash as an array of integers, created_at as a 9-byte head.
  Snapshot snapshot;
  snapshot.device_id.bytes.fill(0x11);
  snapshot.state_hash[0] = 0x00;
  snapshot.state_hash[1] = 0xff;
  snapshot.data = {0xde, 0xad};
  snapshot.signature = {0x01};
  snapshot.created_at = 1'700'000'000'000;
  // 0x98 0x20 is an array head whose count, 32, follows in its own byte. Integers up to 23 fit in
  // a single byte, so 0 is 0x00, while 255 needs the prefix 0x18 and becomes 0x18 0xff.
  Bytes hash_item = {0x98, 0x20, 0x00, 0x18, 0xff};
  // Elements 2 to 31 were never assigned above, so this also expects a new Snapshot to start with
  // a zeroed hash.
  for (int i = 2; i < 32; ++i) hash_item.push_back(0x00);
  // The time does not fit in 32 bits, so it is written as 0x1b followed by eight big-endian bytes:
  // 0x0000018bcfe56800 is 1700000000000. The version vector is compared with its own encoder's
  // output, so this test fixes its place in the map but not its inner form.
  EXPECT_EQ(encode_snapshot(snapshot), cat({{0xa6},
                                            text_item("device_id"),
                                            bytes_item(Bytes(16, 0x11)),
                                            text_item("version_vector"),
                                            encode_version_vector({}),
                                            text_item("state_hash"),
                                            hash_item,
                                            text_item("data"),
                                            bytes_item({0xde, 0xad}),
                                            text_item("signature"),
                                            bytes_item({0x01}),
                                            text_item("created_at"),
                                            {0x1b, 0x00, 0x00, 0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x00}}));
}

// Nests one record in the other: the encoded bundle becomes the snapshot's data, so a single
// argument to the script carries both. The C++ readers must return equal records first, then a
// separate decoder has to agree on the same bytes.
TEST(SnapshotRecordsTest, RoundTripAndIndependentDecoder) {
  const SnapshotBundle bundle = sample_bundle();
  const Bytes bundle_bytes = encode_snapshot_bundle(bundle);
  CborReader reader(bundle_bytes);
  auto back = read_snapshot_bundle_fields(reader);
  // Stops the test on failure, because the next line dereferences the result and that is only
  // allowed when it holds a value.
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, bundle);

  Snapshot snapshot;
  snapshot.device_id.bytes.fill(0x22);
  snapshot.version_vector.entries[snapshot.device_id] = 5;
  // Runs from 0 to 248 in steps of 8, so each value fits in a byte. The first three values, 0, 8
  // and 16, encode as one byte, and from 24 on each takes two, which covers both integer forms
  // inside the array.
  for (std::size_t i = 0; i < 32; ++i) snapshot.state_hash[i] = static_cast<std::uint8_t>(i * 8);
  snapshot.data = bundle_bytes;
  snapshot.signature = Bytes(64, 0x5a);
  snapshot.created_at = 1'700'000'000'123;
  const Bytes snapshot_bytes = encode_snapshot(snapshot);
  auto snapshot_back = decode_snapshot(snapshot_bytes);
  ASSERT_TRUE(snapshot_back.has_value()) << snapshot_back.error().to_string();
  EXPECT_EQ(*snapshot_back, snapshot);

  // python3-cbor2 sees the same structure and re-encodes it to the same bytes.
  constexpr std::string_view kScript = R"PY(
import sys, cbor2
data = bytes.fromhex(sys.argv[1])
snap = cbor2.loads(data)
assert list(snap) == ["device_id", "version_vector", "state_hash", "data", "signature", "created_at"], list(snap)
assert snap["device_id"] == bytes([0x22] * 16)
assert snap["version_vector"] == {"entries": {bytes([0x22] * 16): 5}}
assert snap["state_hash"] == [i * 8 for i in range(32)]
assert snap["created_at"] == 1700000000123 and snap["signature"] == bytes([0x5a] * 64)
assert cbor2.dumps(snap) == data
b = cbor2.loads(snap["data"])
assert list(b) == ["entries", "devices", "agents", "policies"]
e1, e2 = b["entries"]
assert list(e1) == ["id", "encrypted_blob", "hlc_wall", "hlc_logical", "hlc_device", "deleted", "deleted_at", "created_at"]
assert e1 == {"id": "e1", "encrypted_blob": b"\xaa\xbb", "hlc_wall": -1, "hlc_logical": 0, "hlc_device": "dev-a",
              "deleted": False, "deleted_at": None, "created_at": 1700000000000}
assert e2["deleted"] is True and e2["deleted_at"] == -5 and e2["created_at"] == -(2 ** 63) and e2["hlc_logical"] == -1
assert b["devices"][0] == {"device_id": "dev-a", "exchange_key": b"\x01\x02\x03", "signing_key": b"\x04\x05",
                           "last_seen": None, "revoked": False}
assert b["devices"][1]["last_seen"] == 42 and b["devices"][1]["revoked"] is True
assert b["agents"][0] == {"agent_id": "ag", "name_enc": b"", "agent_type": "cli", "policy_id": "pol",
                          "created_by": "dev-a", "created_at": 7, "status": "revoked"}
assert b["policies"][0] == {"policy_id": "pol", "name": "Default", "config_enc": b"\x10", "created_at": 1,
                            "updated_at": 2 ** 63 - 1}
print("ok")
)PY";
  // The script compares key order through list(snap), and a Python dict keeps the order in which
  // keys were decoded. Its cbor2.dumps check also requires the integer and length heads to have
  // the form cbor2 itself would choose. A failed assert ends Python with a nonzero status and its
  // output is shown with the failure.
  const auto run = kitewharf::testing::run_python3(kScript, {crypto::hex_lower(snapshot_bytes)});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  // The final print is reached only after all the asserts, so this output shows that the script
  // ran to its end.
  EXPECT_EQ(run.output, "ok\n");
}

// Goes through the rules for reading a bundle one input at a time: which keys may be missing,
// which other CBOR types a field accepts, and which error comes first.
TEST(SnapshotRecordsTest, BundleReading) {
  const Bytes entry = map_of(entry_pairs());
  const Bytes device = map_of(device_pairs());
  const Bytes agent = map_of(agent_pairs());
  struct Case {
    std::string_view name;
    Bytes input;
    std::string want_error;  // the semantic message; empty: reads
  };
  // A byte string given as a list reads as a list of integers: an empty one has no elements and
  // passes, while {7} fails at its first element because 7 is not a row. With both lists missing,
  // entries is the one reported. A null still counts as a key seen, so a second deleted_at is a
  // duplicate. For created_at, 2^63 is one more than int64 can hold and fails, while neg_item(2^63
  // - 1) is exactly -2^63 and passes. Booleans accept neither 0 nor null.
  const Case cases[] = {
      {"entries and devices only", bundle_of(entry, device), ""},
      {"devices only", map_of({{text_item("devices"), array_of({})}}), "missing field `entries`"},
      {"entries only", map_of({{text_item("entries"), array_of({})}}), "missing field `devices`"},
      {"neither", map_of({}), "missing field `entries`"},
      {"empty byte string as agents",
       map_of({{text_item("entries"), array_of({})},
               {text_item("devices"), array_of({})},
               {text_item("agents"), bytes_item({})}}),
       ""},
      {"one-byte string as entries",
       map_of({{text_item("entries"), bytes_item({7})}, {text_item("devices"), array_of({})}}),
       "invalid type: integer `7`, expected struct SnapshotEntry"},
      {"byte string as devices",
       map_of({{text_item("entries"), array_of({})}, {text_item("devices"), bytes_item({1})}}),
       "invalid type: integer `1`, expected struct SnapshotDevice"},
      {"text as agents",
       map_of({{text_item("entries"), array_of({})},
               {text_item("devices"), array_of({})},
               {text_item("agents"), text_item("x")}}),
       "invalid type: string, expected array"},
      {"bundle not a map", array_of({}), "invalid type: sequence, expected map"},
      {"row not a map",
       map_of({{text_item("entries"), array_of({uint_item(1)})}, {text_item("devices"), array_of({})}}),
       "invalid type: integer `1`, expected map"},
      {"entries twice",
       map_of({{text_item("entries"), array_of({})},
               {text_item("entries"), array_of({})},
               {text_item("devices"), array_of({})}}),
       "duplicate field `entries`"},
      {"deleted_at missing", bundle_of(map_of(without(entry_pairs(), "deleted_at")), device), ""},
      {"deleted_at undefined", bundle_of(map_of(with(entry_pairs(), "deleted_at", kUndefined)), device), ""},
      {"deleted_at null then again",
       bundle_of(map_of(join({entry_pairs(), {{text_item("deleted_at"), uint_item(1)}}})), device),
       "duplicate field `deleted_at`"},
      {"created_at 2^63", bundle_of(map_of(with(entry_pairs(), "created_at", uint_item(1ull << 63))), device),
       "integer too large"},
      {"created_at -2^63",
       bundle_of(map_of(with(entry_pairs(), "created_at", neg_item((1ull << 63) - 1))), device), ""},
      {"deleted as 0", bundle_of(map_of(with(entry_pairs(), "deleted", uint_item(0))), device),
       "expected bool"},
      {"deleted as null", bundle_of(map_of(with(entry_pairs(), "deleted", kNull)), device), "expected bool"},
      {"revoked as 1", bundle_of(entry, map_of(with(device_pairs(), "revoked", uint_item(1)))),
       "expected bool"},
      {"blob as integer array",
       bundle_of(map_of(with(entry_pairs(), "encrypted_blob", array_of({uint_item(1), uint_item(2)}))),
                 device),
       ""},
      {"blob as text", bundle_of(map_of(with(entry_pairs(), "encrypted_blob", text_item("x"))), device),
       "invalid type: string, expected byte buffer"},
      {"id as bytes", bundle_of(map_of(with(entry_pairs(), "id", bytes_item(Bytes(16, 1)))), device),
       "invalid type: bytes, expected string"},
      {"hlc_wall as text", bundle_of(map_of(with(entry_pairs(), "hlc_wall", text_item("1"))), device),
       "invalid type: string, expected integer"},
      {"unknown key in an entry",
       bundle_of(map_of(join({entry_pairs(), {{text_item("name_enc"), bytes_item({})}}})), device), ""},
      {"device without last_seen", bundle_of(entry, map_of(without(device_pairs(), "last_seen"))), ""},
      {"device without signing_key", bundle_of(entry, map_of(without(device_pairs(), "signing_key"))),
       "missing field `signing_key`"},
      {"agent without name_enc",
       map_of({{text_item("entries"), array_of({})},
               {text_item("devices"), array_of({})},
               {text_item("agents"), array_of({map_of(without(agent_pairs(), "name_enc"))})}}),
       "missing field `name_enc`"},
      {"agent with empty name_enc",
       map_of({{text_item("entries"), array_of({})},
               {text_item("devices"), array_of({})},
               {text_item("agents"), array_of({agent})}}),
       ""},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure below, since all the cases share the same assertion lines.
    SCOPED_TRACE(c.name);
    CborReader reader(c.input);
    auto bundle = read_snapshot_bundle_fields(reader);
    if (c.want_error.empty()) {
      // The text after << is evaluated only when the expectation fails, which is the only time the
      // result holds an error to print.
      EXPECT_TRUE(bundle.has_value()) << bundle.error().to_string();
    } else {
      ASSERT_FALSE(bundle.has_value());
      // Compares the bare message and not to_string(), so the test depends on the wording alone.
      EXPECT_EQ(bundle.error().message, c.want_error);
    }
  }
}

// BundleReading checks mainly whether input is accepted. This test checks that accepted input
// lands in the right fields, whatever the order of the keys and whether they come as text or as
// bytes.
TEST(SnapshotRecordsTest, RowValuesAsRead) {
  // Keys given as byte strings, in reverse order; absent and undefined options.
  const Entries forward = entry_pairs();
  Entries reversed;
  for (auto it = forward.rbegin(); it != forward.rend(); ++it) {
    // Skips the head byte of the encoded text key to get the bare name, then wraps it again as a
    // byte string. A text of 24 bytes or more has a longer head, so a longer key would leave part
    // of it in the name.
    const std::string key(it->first.begin() + 1, it->first.end());  // keys here are under 24 bytes
    reversed.push_back({bytes_item(ascii(key)), it->second});
  }
  // Mixes both key forms in one map, with entries as text and devices as a byte string. Agents and
  // policies are left out and must come back as empty lists.
  const Bytes input =
      map_of({{text_item("entries"), array_of({map_of(reversed)})},
              {bytes_item(ascii("devices")), array_of({map_of(without(device_pairs(), "last_seen"))})}});
  CborReader reader(input);
  auto bundle = read_snapshot_bundle_fields(reader);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().to_string();
  ASSERT_EQ(bundle->entries.size(), 1u);
  const SnapshotEntry& e = bundle->entries[0];
  EXPECT_EQ(e.id, "0b1e6a3c-0000-4000-8000-000000000001");
  EXPECT_EQ(e.encrypted_blob, (Bytes{1, 2}));
  EXPECT_EQ(e.hlc_wall, 10);
  EXPECT_FALSE(e.deleted_at.has_value());
  EXPECT_EQ(e.created_at, 5);
  ASSERT_EQ(bundle->devices.size(), 1u);
  EXPECT_FALSE(bundle->devices[0].last_seen.has_value());
  EXPECT_TRUE(bundle->agents.empty());
  EXPECT_TRUE(bundle->policies.empty());

  // The arguments 4 and 0 stand for -5 and -1, so both an optional and a plain integer field are
  // read with a negative value.
  const Bytes negatives =
      bundle_of(map_of(with(with(entry_pairs(), "deleted_at", neg_item(4)), "hlc_logical", neg_item(0))),
                map_of(device_pairs()));
  CborReader negative_reader(negatives);
  auto negative = read_snapshot_bundle_fields(negative_reader);
  ASSERT_TRUE(negative.has_value()) << negative.error().to_string();
  // Comparing the optional with -5 also fails when it is empty, so no separate has_value check is
  // needed.
  EXPECT_EQ(negative->entries[0].deleted_at, -5);
  EXPECT_EQ(negative->entries[0].hlc_logical, -1);
}

// Reads the outer snapshot record through decode_snapshot, which takes bytes directly and needs no
// reader set up by the caller.
TEST(SnapshotRecordsTest, SnapshotReading) {
  // Supplies only the expected device id for the accepted cases. The input itself is built from
  // the pairs below.
  Snapshot base;
  base.device_id.bytes.fill(0x33);
  base.data = {};
  const Bytes hash_bytes(32, 0x44);
  // The hash is given here as a byte string, though the writer produces an array of integers, so
  // both forms must read. The signature is 63 bytes long to show that reading a snapshot does not
  // enforce a signature length.
  const Entries pairs = {{text_item("device_id"), bytes_item(Bytes(16, 0x33))},
                         {text_item("version_vector"), encode_version_vector({})},
                         {text_item("state_hash"), bytes_item(hash_bytes)},
                         {text_item("data"), bytes_item({})},
                         {text_item("signature"), bytes_item(Bytes(63, 1))},
                         {text_item("created_at"), uint_item(0)}};
  struct Case {
    std::string_view name;
    Bytes input;
    std::string want_error;
  };
  // The accepted cases share one set of expected values below, so a new one must keep the id,
  // hash, data and signature length of the pairs. The id written as text is refused because this
  // record takes it only as bytes, and a hash of 31 bytes is refused because its length is fixed
  // at 32.
  const Case cases[] = {
      {"hash as byte string, empty data, short signature", map_of(pairs), ""},
      {"extra keys skipped",
       map_of(
           join({pairs,
                 {{text_item("state_hash_version"), uint_item(1)}, {text_item("timestamp"), uint_item(2)}}})),
       ""},
      {"without created_at", map_of(without(pairs, "created_at")), "missing field `created_at`"},
      {"device id as text",
       map_of(with(pairs, "device_id", text_item("33333333-3333-3333-3333-333333333333"))),
       "invalid type: string, expected bytes"},
      {"hash of 31 bytes", map_of(with(pairs, "state_hash", bytes_item(Bytes(31, 1)))),
       "invalid length 31, expected an array of length 32"},
      {"array instead of map", array_of({}), "invalid type: sequence, expected map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto snapshot = decode_snapshot(c.input);
    if (c.want_error.empty()) {
      ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
      EXPECT_EQ(snapshot->device_id, base.device_id);
      // The hash is copied into a byte vector because the expected value is one, and the
      // comparison then covers length and content.
      EXPECT_EQ(Bytes(snapshot->state_hash.begin(), snapshot->state_hash.end()), hash_bytes);
      EXPECT_TRUE(snapshot->data.empty());
      EXPECT_EQ(snapshot->signature.size(), 63u);
    } else {
      ASSERT_FALSE(snapshot.has_value());
      EXPECT_EQ(snapshot.error().message, c.want_error);
    }
  }
}

// In this row the device id is text, and a byte string is refused, which is the reverse of the
// snapshot record. The second half writes two rows and reads them back as a list.
TEST(SnapshotRecordsTest, BackupCheckpointRowReading) {
  // Holds only the keys a row is written with when it has no audit anchor. The lone 0xff is not a
  // complete CBOR item, so accepting it shows that the version vector is passed on as raw bytes.
  const Entries pairs = {{text_item("device_id"), text_item("aaaaaaaa-0000-4000-8000-000000000001")},
                         {text_item("version_vector"), bytes_item({0xff})},  // not decoded here
                         {text_item("state_hash"), bytes_item({1, 2})},
                         {text_item("state_hash_version"), uint_item(2)},
                         {text_item("timestamp"), uint_item(9)},
                         {text_item("prev_hash"), bytes_item({})},
                         {text_item("signature"), bytes_item({})}};
  struct Case {
    std::string_view name;
    Bytes input;
    std::string want_error;
    // Matches the version in the shared pairs, so only the case that drops the key has to name
    // another value.
    std::uint32_t want_version = 2;
  };
  // A row without state_hash_version reads as version 1, but a null under the key is an error: the
  // default stands in for a missing key, not for a null value. The two anchor keys are absent from
  // the first case, which shows that they are optional.
  const Case cases[] = {
      {"as written", map_of(pairs), ""},
      {"without state_hash_version", map_of(without(pairs, "state_hash_version")), "", 1},
      {"state_hash_version null", map_of(with(pairs, "state_hash_version", kNull)),
       "invalid type: null, expected integer"},
      {"device id as bytes", map_of(with(pairs, "device_id", bytes_item(Bytes(16, 1)))),
       "invalid type: bytes, expected string"},
      {"anchor hash as integers",
       map_of(
           join({pairs,
                 {{text_item("audit_anchor_hash"), array_of({uint_item(1), uint_item(2), uint_item(3)})}}})),
       ""},
      {"anchor hash as text", map_of(join({pairs, {{text_item("audit_anchor_hash"), text_item("x")}}})),
       "invalid type: string, expected array"},
      {"without prev_hash", map_of(without(pairs, "prev_hash")), "missing field `prev_hash`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CborReader reader(c.input);
    auto row = read_backup_checkpoint_fields(reader);
    if (c.want_error.empty()) {
      ASSERT_TRUE(row.has_value()) << row.error().to_string();
      EXPECT_EQ(row->device_id, "aaaaaaaa-0000-4000-8000-000000000001");
      EXPECT_EQ(row->version_vector, Bytes{0xff});
      EXPECT_EQ(row->state_hash_version, c.want_version);
    } else {
      ASSERT_FALSE(row.has_value());
      EXPECT_EQ(row.error().message, c.want_error);
    }
  }

  // Round trip through the list reader; the anchor hash is written as an array of integers.
  BackupCheckpoint full{"d", {1}, {2}, 1, 3, {4}, Bytes{5, 6}, 7, {8}};
  // The array head is placed by hand, as the rows are written one at a time. The writer appends to
  // the same buffer, so the count of 2 must match the number of write calls below.
  Bytes list = head(CborMajor::Array, 2);
  CborWriter writer(list);
  write_backup_checkpoint_cbor(writer, full);
  // The same object is changed between the writes, so the first row has anchors and the second has
  // none. From here on it equals the second row only, which is why the first row's anchor is
  // checked on its own.
  full.audit_anchor_hash.reset();
  full.audit_anchor_timestamp.reset();
  write_backup_checkpoint_cbor(writer, full);
  CborReader reader(list);
  auto rows = read_backup_checkpoint_list(reader);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].audit_anchor_hash, (Bytes{5, 6}));
  EXPECT_EQ((*rows)[1], full);
  // Puts the expected value right after its key: 0x82 0x05 0x06 is an array of two integers, where
  // a byte string would be 0x42 0x05 0x06. Reading the list back could not tell the two apart,
  // because the reader accepts both.
  Bytes anchor_form = text_item("audit_anchor_hash");
  anchor_form.insert(anchor_form.end(), {0x82, 0x05, 0x06});
  EXPECT_NE(std::search(list.begin(), list.end(), anchor_form.begin(), anchor_form.end()), list.end());
}

}  // namespace
}  // namespace kitewharf::records
