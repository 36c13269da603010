/*
 * Pins down the wire form of sync requests and responses and what their readers accept. The layout
 * and round-trip tests fill a struct, write it, and compare the bytes with hand-spelled CBOR or
 * let a Python decoder look at them. The reading cases go the other way: request_entries and
 * response_entries give a small map that reads, and `with` and `without` change it entry by entry
 * before a reader sees it. Operations travel as blobs inside a message, so they take a second
 * decoding step through decode_sync_ops, whose error is a plain string rather than a reader error.
 */
#include "core/records/sync_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/hex.h"
#include "core/records/hlc_vv_codec.h"
#include "core/records/snapshot_records.h"
#include "core/records/testing/cbor_test_record.h"
#include "core/records/testing/sample_values.h"
#include "core/sync/checkpoint.h"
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
using testing::without;

using testing::id;

// Bad hex marks the running test as failed without stopping it and yields empty bytes, so a typo
// in a golden value shows up under its own message beside the mismatch it causes.
Bytes hex(std::string_view text) {
  auto bytes = crypto::hex_decode(text);
  if (!bytes) ADD_FAILURE() << "bad hex in test: " << text;
  return bytes.value_or(Bytes{});
}

// Each value is a constant or derives from `seq`, so two calls with the same `seq` compare equal,
// while different ones differ in sequence, tracking id and clock. For seq 2 the tracking id is
// sixteen bytes of 0x32 and the clock starts from 1'700'000'000'002. The signature is 64 filler
// bytes; these tests compare it but do not verify it.
Operation sample_op(std::uint64_t seq) {
  Operation op;
  op.device_id = id(0x22);
  op.seq = seq;
  op.tracking_id = id(static_cast<std::uint8_t>(0x30 + seq));
  op.hlc = crdt::Hlc{1'700'000'000'000 + seq, 0, id(0x22)};
  op.op_type = OpType::Update;
  op.entry_id = id(0x44);
  op.field_key = "password";
  op.encrypted_delta = Bytes(48, 0x2a);
  op.signature = Bytes(64, 0x05);
  return op;
}

// The empty version vector, A1 67 "entries" A0, as each side sends it.
const Bytes kEmptyVv = encode_version_vector({});

// Sets just the two ids and the version vector, so the golden bytes also show which fields are
// written when empty (`ops` as 80, `checkpoints_has_more` as f4) and which leave no key at all,
// such as `snapshot` and `contact`.
TEST(SyncMessagesTest, MinimalRequestIsTheFiveEntryMap) {
  SyncRequest request;
  request.vault_id = id(0x11);
  request.device_id = id(0x22);
  // The encoded vector is ten bytes long, hence the array head 8a in the golden bytes. All ten
  // values are 0x18 or above, so each takes two bytes on the wire, twenty after the head.
  request.version_vector = kEmptyVv;
  // Spelled out byte by byte: the version vector travels as an array of integers, each byte
  // from 0x18 up with its one-byte head (0xA1 -> 18 A1), never as a byte string.
  const Bytes golden =
      hex("a5"
          "68"
          "7661756c745f6964"
          "50"
          "11111111111111111111111111111111"
          "69"
          "6465766963655f6964"
          "50"
          "22222222222222222222222222222222"
          "6e"
          "76657273696f6e5f766563746f72"
          "8a"
          "18a1"
          "1867"
          "1865"
          "186e"
          "1874"
          "1872"
          "1869"
          "1865"
          "1873"
          "18a0"
          "63"
          "6f7073"
          "80"
          "74"
          "636865636b706f696e74735f6861735f6d6f7265"
          "f4");
  const Bytes written = write_sync_request(request);
  // Compared as hex text so that a failure prints two readable strings.
  EXPECT_EQ(crypto::hex_lower(written), crypto::hex_lower(golden));

  // python3-cbor2, an independent decoder, sees the same five entries and values.
  constexpr std::string_view kScript = R"PY(
import sys, cbor2
data = bytes.fromhex(sys.argv[1])
req = cbor2.loads(data)
assert list(req) == ["vault_id", "device_id", "version_vector", "ops", "checkpoints_has_more"], list(req)
assert req["vault_id"] == bytes([0x11] * 16) and req["device_id"] == bytes([0x22] * 16)
assert req["version_vector"] == list(b"\xa1\x67entries\xa0"), req["version_vector"]
assert cbor2.loads(bytes(req["version_vector"])) == {"entries": {}}
assert req["ops"] == [] and req["checkpoints_has_more"] is False
assert cbor2.dumps(req) == data
print("ok")
)PY";
  // The message goes in as one hex argument. Printing `ok` is the script's last statement, so a
  // failed assert leaves the output different from the expected text. The script's re-dump must
  // also give the same bytes, which holds only while the writer uses the shortest heads.
  const auto run = kitewharf::testing::run_python3(kScript, {crypto::hex_lower(written)});
  EXPECT_EQ(run.output, "ok\n");

  auto back = decode_sync_request(written);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, request);
}

// Fills the optional fields of both messages, which gives twelve keys each. The response reuses
// the request's blobs, so one set of structs can be compared with what comes out of either
// message.
TEST(SyncMessagesTest, FullMessagesRoundTrip) {
  const std::vector<Operation> ops = {sample_op(1), sample_op(2)};
  Snapshot snapshot;
  snapshot.device_id = id(0x22);
  snapshot.version_vector.entries[id(0x22)] = 2;
  snapshot.data = Bytes(70, 0x99);
  snapshot.signature = Bytes(64, 0x01);
  snapshot.created_at = 1'700'000'000'500;
  sync::Checkpoint checkpoint;
  checkpoint.device_id = id(0x22);
  checkpoint.version_vector.entries[id(0x22)] = 2;
  checkpoint.timestamp = 1'700'000'000'600;
  checkpoint.audit_anchor_hash = Bytes(32, 0x0c);
  checkpoint.audit_anchor_timestamp = 5;
  checkpoint.signature = Bytes(64, 0x03);
  const Bytes approval(R"({"schema":"approval"})", R"({"schema":"approval"})" + 21);

  SyncRequest request;
  request.vault_id = id(0x11);
  request.device_id = id(0x22);
  request.version_vector = encode_version_vector(snapshot.version_vector);
  request.ops = encode_sync_ops(ops);
  request.snapshot = encode_snapshot(snapshot);
  request.checkpoint_cursor = 1'700'000'000'000;
  request.checkpoint_tip = sync::encode_checkpoint(checkpoint);
  // The second element is an empty blob. It must stay in the list as an empty array instead of
  // being dropped, since that would shorten the list; the script checks it as element 1.
  request.checkpoints = {sync::encode_checkpoint(checkpoint), {}};
  request.checkpoints_has_more = true;
  request.approvals = {approval};
  request.audits = {Bytes{0x7b, 0x7d}};
  // Covers both sizes of integer inside a blob: 0x01 is written as the single byte 01, while 0x2a
  // and 0xff need two bytes each, 18 2a and 18 ff.
  request.contact = Bytes{0x01, 0x2a, 0xff};

  SyncResponse response;
  response.device_id = id(0x33);
  response.version_vector = request.version_vector;
  response.ops = request.ops;
  response.snapshot = request.snapshot;
  // Zero is a present cursor, not an absent one. If the writer took it for absent, the response
  // would have eleven entries and start with 0xab.
  response.checkpoint_cursor = 0;
  response.checkpoint_tip = request.checkpoint_tip;
  response.checkpoints = request.checkpoints;
  response.checkpoints_has_more = true;
  response.approvals = request.approvals;
  response.audits = request.audits;
  response.accepted = true;
  response.error = "busy";

  const Bytes request_bytes = write_sync_request(request);
  const Bytes response_bytes = write_sync_response(response);
  // A CBOR map head is 0xa0 plus the entry count for counts up to 23, so 0xa0 + 12 = 0xac. An
  // optional key lost by the writer changes this first byte.
  EXPECT_EQ(request_bytes[0], 0xac);   // map of 12
  EXPECT_EQ(response_bytes[0], 0xac);  // map of 12
  auto request_back = decode_sync_request(request_bytes);
  ASSERT_TRUE(request_back.has_value()) << request_back.error().to_string();
  EXPECT_EQ(*request_back, request);
  auto response_back = decode_sync_response(response_bytes);
  ASSERT_TRUE(response_back.has_value()) << response_back.error().to_string();
  EXPECT_EQ(*response_back, response);

  // The carried records come back out of the blobs unchanged.
  auto ops_back = decode_sync_ops(request_back->ops);
  ASSERT_TRUE(ops_back.has_value()) << ops_back.error();
  EXPECT_EQ(*ops_back, ops);
  auto snapshot_back = decode_snapshot(*response_back->snapshot);
  ASSERT_TRUE(snapshot_back.has_value());
  EXPECT_EQ(*snapshot_back, snapshot);
  auto tip_back = sync::decode_checkpoint(*response_back->checkpoint_tip);
  ASSERT_TRUE(tip_back.has_value());
  EXPECT_EQ(*tip_back, checkpoint);

  // Every blob and list element is an array of integers on the wire, never a byte string.
  constexpr std::string_view kScript = R"PY(
import sys, cbor2
req = cbor2.loads(bytes.fromhex(sys.argv[1]))
resp = cbor2.loads(bytes.fromhex(sys.argv[2]))
assert list(req) == ["vault_id", "device_id", "version_vector", "ops", "snapshot", "checkpoint_cursor",
                     "checkpoint_tip", "checkpoints", "checkpoints_has_more", "approvals", "audits",
                     "contact"], list(req)
assert list(resp) == ["device_id", "version_vector", "ops", "snapshot", "checkpoint_cursor", "checkpoint_tip",
                      "checkpoints", "checkpoints_has_more", "approvals", "audits", "accepted", "error"], list(resp)
for msg in (req, resp):
    for key in ("version_vector", "snapshot", "checkpoint_tip"):
        assert isinstance(msg[key], list) and all(isinstance(b, int) for b in msg[key]), key
    for key in ("ops", "checkpoints", "approvals", "audits"):
        assert all(isinstance(e, list) for e in msg[key]), key
op = cbor2.loads(bytes(req["ops"][1]))
assert op["seq"] == 2 and op["op_type"] == "Update" and op["field_key"] == "password"
assert cbor2.loads(bytes(req["snapshot"]))["created_at"] == 1700000000500
assert bytes(req["approvals"][0]) == b'{"schema":"approval"}'
assert req["checkpoints"][1] == [] and resp["checkpoint_cursor"] == 0
assert req["contact"] == [1, 42, 255]
assert resp["accepted"] is True and resp["error"] == "busy"
print("ok")
)PY";
  // The request goes first and the response second, matching sys.argv[1] and sys.argv[2] in the
  // script.
  const auto run = kitewharf::testing::run_python3(
      kScript, {crypto::hex_lower(request_bytes), crypto::hex_lower(response_bytes)});
  EXPECT_EQ(run.output, "ok\n");
}

// The refusal has six entries, hence the head a6, and `error` is the one optional value set. Its
// version vector is a zero-length blob, written as 80, and not the ten-byte encoding of an empty
// vector that kEmptyVv holds.
TEST(SyncMessagesTest, VaultMismatchResponseLayout) {
  const Bytes written = write_sync_response(vault_mismatch_response(id(0x33)));
  const Bytes golden = cat({{0xa6},
                            text_item("device_id"),
                            bytes_item(Bytes(16, 0x33)),
                            text_item("version_vector"),
                            {0x80},
                            text_item("ops"),
                            {0x80},
                            text_item("checkpoints_has_more"),
                            {0xf4},
                            text_item("accepted"),
                            {0xf4},
                            text_item("error"),
                            text_item("vault ID mismatch")});
  EXPECT_EQ(crypto::hex_lower(written), crypto::hex_lower(golden));
  // A processed response with no error still writes the key, as null.
  SyncResponse ok;
  ok.accepted = true;
  // `accepted` and `error` are the last two keys written, so they can be checked at the end of the
  // bytes without spelling out the rest of the message.
  const Bytes ok_bytes = write_sync_response(ok);
  const Bytes tail = cat({text_item("accepted"), {0xf5}, text_item("error"), {0xf6}});
  // Must stop the test when it fails: with a shorter message the subtraction below would step
  // before begin().
  ASSERT_GE(ok_bytes.size(), tail.size());
  EXPECT_EQ(Bytes(ok_bytes.end() - static_cast<std::ptrdiff_t>(tail.size()), ok_bytes.end()), tail);
}

// Leaves out `checkpoints_has_more` although the writer puts it in every request seen here. The
// cases that expect success with this map therefore also show that the reader accepts its absence.
Entries request_entries() {
  return {{text_item("vault_id"), bytes_item(Bytes(16, 0x11))},
          {text_item("device_id"), bytes_item(Bytes(16, 0x22))},
          {text_item("version_vector"), byte_vector_item(kEmptyVv)},
          {text_item("ops"), head(CborMajor::Array, 0)}};
}

// Has no `error` key, which the reader must treat as no error; the cases add one when they need
// it. `accepted` is 0xf5, CBOR true.
Entries response_entries() {
  return {{text_item("device_id"), bytes_item(Bytes(16, 0x22))},
          {text_item("version_vector"), byte_vector_item(kEmptyVv)},
          {text_item("ops"), head(CborMajor::Array, 0)},
          {text_item("accepted"), {0xf5}}};
}

// Appends without looking for an existing key, so adding `vault_id` here gives a map that holds it
// twice. To replace an entry, take it out with `without` first; the new one then stands at the
// end.
Entries with(Entries entries, Bytes key, Bytes value) {
  entries.emplace_back(std::move(key), std::move(value));
  return entries;
}

TEST(SyncMessagesTest, Reading) {
  // A real encoded operation, so the byte-string case can compare the element it gets back with
  // known bytes.
  const Bytes op_element = encode_operation(sample_op(1));
  struct Case {
    std::string_view name;
    bool response;
    Bytes input;
    std::string want_error;  // the reader's error text; empty: it reads
  };
  // The offset in the has_more case points at the offending value. The base map is 95 bytes, and
  // its head stays one byte when the count goes from 4 to 5; the added key takes 1 + 20 = 21
  // bytes, so the value sits at offset 116. In the 256 case, 81 81 19 01 00 is a list of one blob
  // of one integer, 0x0100, which is one more than a byte can hold.
  const Case cases[] = {
      {"request: no ops", false, map_of(without(request_entries(), "ops")),
       "semantic error: missing field `ops`"},
      {"request: keys reversed and as byte strings", false,
       [] {
         Entries e;
         // Inserting at the front reverses the order. Dropping one byte from the key item leaves
         // the bare name because names under 24 bytes have a one-byte head; a longer key would
         // need more skipped.
         for (auto& [key, value] : request_entries()) {
           const std::string name(key.begin() + 1, key.end());
           e.insert(e.begin(), {bytes_item(Bytes(name.begin(), name.end())), value});
         }
         return map_of(e);
       }(),
       ""},
      {"request: unknown key skipped", false,
       map_of(with(request_entries(), text_item("extra"), map_of({{text_item("a"), {0x9f, 0x01, 0xff}}}))),
       ""},
      {"request: vault_id twice", false,
       map_of(with(request_entries(), text_item("vault_id"), bytes_item(Bytes(16, 0x11)))),
       "semantic error: duplicate field `vault_id`"},
      {"request: vault_id as text", false,
       map_of(with(without(request_entries(), "vault_id"), text_item("vault_id"), text_item("x"))),
       "semantic error: invalid type: string, expected bytes"},
      {"request: snapshot null reads absent", false,
       map_of(with(request_entries(), text_item("snapshot"), {0xf6})), ""},
      {"request: has_more as 1", false,
       map_of(with(request_entries(), text_item("checkpoints_has_more"), {0x01})),
       "semantic error at offset " + std::to_string(map_of(request_entries()).size() + 21) +
           ": expected bool"},
      {"response: no accepted", true, map_of(without(response_entries(), "accepted")),
       "semantic error: missing field `accepted`"},
      {"response: no error key", true, map_of(response_entries()), ""},
      {"response: error undefined", true, map_of(with(response_entries(), text_item("error"), {0xf7})), ""},
      {"response: error as bytes", true,
       map_of(with(response_entries(), text_item("error"), bytes_item({1}))),
       "semantic error: invalid type: bytes, expected string"},
      {"response: ops element as a byte string", true,
       map_of(with(without(response_entries(), "ops"), text_item("ops"),
                   cat({head(CborMajor::Array, 1), bytes_item(op_element)}))),
       ""},
      {"response: ops element 256", true,
       map_of(with(without(response_entries(), "ops"), text_item("ops"), hex("8181190100"))),
       "semantic error: invalid value: integer `256`, expected u8"},
      {"response: an array", true, hex("80"), "semantic error: invalid type: sequence, expected map"},
      {"response: one byte short", true,
       [] {
         // Cuts off the final 0xf5, so the key `accepted` is present but its value is not. The
         // reader must report the end of the input here, not a missing field.
         Bytes b = map_of(response_entries());
         b.pop_back();
         return b;
       }(),
       "input error: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the input reads, so the one comparison at the end of the loop serves both
    // outcomes: an empty want_error demands success.
    std::string got;
    if (c.response) {
      auto r = decode_sync_response(c.input);
      if (!r) got = r.error().to_string();
      // Selected by the case's name, so renaming the case in the table without changing this text
      // silently drops the check. A blob element may arrive as a byte string even though the
      // writer uses an integer array, and both must give the same bytes.
      if (r && c.name == std::string_view("response: ops element as a byte string")) {
        ASSERT_EQ(r->ops.size(), 1u);
        EXPECT_EQ(r->ops[0], op_element);
      }
      // Holds for each response case that reads: a missing `error` key and an undefined value both
      // come back as no error.
      if (r) {
        EXPECT_FALSE(r->error.has_value());
      }
    } else {
      auto r = decode_sync_request(c.input);
      if (!r) got = r.error().to_string();
      // The accepted request variants differ only in key order, key type, an extra key or a null
      // snapshot, so all must give the same ids and vector. An absent snapshot and a null one are
      // not told apart.
      if (r) {
        EXPECT_EQ(r->vault_id, id(0x11));
        EXPECT_EQ(r->version_vector, kEmptyVv);
        EXPECT_FALSE(r->snapshot.has_value());
      }
    }
    EXPECT_EQ(got, c.want_error);
  }
}

TEST(SyncMessagesTest, RequestCarriesASnapshotAndTrailingBytes) {
  Bytes input = map_of(with(request_entries(), text_item("snapshot"), byte_vector_item({0xde, 0xad})));
  // A lone 0xff is the CBOR break code and cannot start an item, so a reader that went on past the
  // map would fail here.
  input.push_back(0xff);  // after the record: not looked at
  auto r = decode_sync_request(input);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->snapshot, Bytes({0xde, 0xad}));
}

// One bad element fails the whole list: the caller gets an error and no operations, not even the
// good one before it.
TEST(SyncMessagesTest, DecodeOpsStopsAtTheFirstBadElement) {
  // The second element is an Operation map without `seq`.
  const Bytes good = encode_operation(sample_op(1));
  // The head for a map of eight, since the nine-field operation lacks one. It is spelled by hand
  // and must match the number of keys written below; with another count the reader would fail for
  // a different reason than the missing field.
  Bytes no_seq = {0xa8};
  {
    // Collects only keys and values; they are put behind the 0xa8 head once all are written.
    Bytes rest;
    CborWriter w(rest);
    Operation op = sample_op(2);
    w.key("device_id");
    w.uuid(op.device_id);
    w.key("tracking_id");
    w.uuid(op.tracking_id);
    w.key("hlc");
    write_hlc_cbor(op.hlc, w);
    w.key("op_type");
    write_op_type_cbor(w, op.op_type);
    w.key("entry_id");
    w.null();
    w.key("field_key");
    w.null();
    w.key("encrypted_delta");
    w.bytes({});
    w.key("signature");
    w.bytes({});
    no_seq.insert(no_seq.end(), rest.begin(), rest.end());
  }
  // The good element after the bad one must not hide the error. The text is the reader's own
  // message behind the prefix `op deserialize: `.
  auto ops = decode_sync_ops({good, no_seq, good});
  ASSERT_FALSE(ops.has_value());
  EXPECT_EQ(ops.error(), "op deserialize: semantic error: missing field `seq`");

  // Bytes after the record inside one element are ignored.
  Bytes padded = good;
  // A zero byte would itself be a valid CBOR item, the integer 0, but the element's record has
  // already ended before it.
  padded.push_back(0x00);
  auto one = decode_sync_ops({padded});
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(one->at(0), sample_op(1));
}

}  // namespace
}  // namespace kitewharf::records
