/*
 * Checks the CBOR form of an operation in both directions, along with the type names, numbers and
 * key matching it rests on. Most tests start from one sample operation. Reading is tested by
 * writing that operation as a list of key and value writers, altering the list, joining it into a
 * map and decoding the bytes. The written form is also decoded by a Python CBOR library, so that a
 * mistake shared by the writer and the reader cannot hide.
 */
#include "core/records/operation_record.h"

#include <gtest/gtest.h>

#include "core/records/testing/field_writers.h"

#include <functional>
#include <string>
#include <string_view>

#include "core/crypto/hex.h"
#include "core/records/testing/sample_values.h"
#include "testing/run_command.h"

namespace kitewharf::records {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::id;

// Fills in each field, both optionals included, since `entries_of` dereferences them. The tests
// below copy this value and change single fields to get their expected results.
Operation sample_op() {
  Operation op;
  op.device_id = id(0x11);
  op.seq = 42;
  op.tracking_id = id(0x22);
  op.hlc = crdt::Hlc{1'700'000'000'123, 7, id(0x11)};
  op.op_type = OpType::Update;
  op.entry_id = id(0x33);
  op.field_key = "password";
  op.encrypted_delta = Bytes(45, 0xab);
  op.signature = Bytes(64, 0x5a);
  return op;
}

// An operation map written field by field, so that tests can drop, repeat, reorder or
// replace entries. Each entry is (key, writer of the value).
using Entry = records::testing::FieldWriter;
using records::testing::map_of;
using records::testing::without;

// The operation must have `entry_id` and `field_key` set, because their writers dereference them
// when run. Each writer captures its own copy of the operation and so stays valid after this call.
// The order matters: `Reading` picks entries by position, with `seq` at 1 and `entry_id` at 5.
std::vector<Entry> entries_of(const Operation& op) {
  return {
      {"device_id", [op](CborWriter& w) { w.uuid(op.device_id); }},
      {"seq", [op](CborWriter& w) { w.uint(op.seq); }},
      {"tracking_id", [op](CborWriter& w) { w.uuid(op.tracking_id); }},
      {"hlc", [op](CborWriter& w) { write_hlc_cbor(op.hlc, w); }},
      {"op_type", [op](CborWriter& w) { w.text(op_type_name(op.op_type)); }},
      {"entry_id", [op](CborWriter& w) { w.uuid(*op.entry_id); }},
      {"field_key", [op](CborWriter& w) { w.text(*op.field_key); }},
      {"encrypted_delta", [op](CborWriter& w) { w.bytes(op.encrypted_delta); }},
      {"signature", [op](CborWriter& w) { w.bytes(op.signature); }},
  };
}

// Works on its own copy of the list, so the caller's entries stay as they were and calls can be
// nested to replace two values. A key that matches no entry changes nothing and raises no error,
// so a misspelled key would quietly test the unaltered operation.
std::vector<Entry> replaced(std::vector<Entry> entries, std::string_view key,
                            std::function<void(CborWriter&)> value) {
  for (auto& e : entries) {
    if (e.key == key) e.value = value;
  }
  return entries;
}

TEST(OperationRecordTest, RoundTripAndAbsentOptionalsWrittenAsNull) {
  Operation op = sample_op();
  auto back = decode_operation(encode_operation(op));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, op);

  // With both optionals absent and the payload empty, the round trip must keep "absent" and
  // "empty" as they are. The same bytes then go to Python, which shows that absence is written as
  // null and not by leaving the key out.
  op.entry_id.reset();
  op.field_key.reset();
  op.encrypted_delta.clear();
  const Bytes bytes = encode_operation(op);
  back = decode_operation(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, op);

  // Independent check with python3-cbor2: nine keys in order, nulls, byte strings, a text type.
  const auto run = kitewharf::testing::run_python3(R"(
import sys, cbor2
m = cbor2.loads(bytes.fromhex(sys.argv[1]))
print(list(m.keys()))
print(m["entry_id"], m["field_key"], m["op_type"], type(m["encrypted_delta"]).__name__, len(m["encrypted_delta"]),
      type(m["device_id"]).__name__, len(m["signature"]), m["hlc"]["logical"], m["seq"])
)",
                                                   {crypto::hex_lower(bytes)});
  // Python ends with a non-zero status when the import or the decoding raises an exception, so
  // that is reported with its output before the text comparison.
  ASSERT_EQ(run.exit_status, 0) << run.output;
  // Printing the type names shows that ids and payload are byte strings; an array of integers
  // would print `list`. The 7 and 42 at the end are the sample's logical counter and sequence
  // number.
  EXPECT_EQ(
      run.output,
      "['device_id', 'seq', 'tracking_id', 'hlc', 'op_type', 'entry_id', 'field_key', 'encrypted_delta', "
      "'signature']\nNone None Update bytes 0 bytes 64 7 42\n");
}

TEST(OperationRecordTest, OpTypeNamesAndNumbers) {
  // Goes from number to type and back, then from type to name and back, for each of the ten types.
  for (std::size_t i = 0; i < kOpTypeCount; ++i) {
    const auto type = op_type_from_code(static_cast<std::int64_t>(i));
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(op_type_code(*type), i);
    EXPECT_EQ(op_type_from_name(op_type_name(*type)), type);
  }
  // The loop above would still pass if entries of the name table changed places. These literals
  // tie one name and one number to fixed enumerators.
  EXPECT_EQ(op_type_name(OpType::DeleteReview), "DeleteReview");
  EXPECT_EQ(op_type_code(OpType::RekeyComplete), 8);
  // 10 is the first number past the last type, and -1 would become a large index if it were cast
  // without a range check.
  EXPECT_FALSE(op_type_from_code(10).has_value());
  EXPECT_FALSE(op_type_from_code(-1).has_value());
  EXPECT_FALSE(op_type_from_name("create").has_value());
}

TEST(OperationRecordTest, Reading) {
  const Operation base = sample_op();
  const auto all = entries_of(base);
  auto reversed = all;
  // Puts `signature` first and `device_id` last, so a reader that relied on the written order
  // would fail.
  std::reverse(reversed.begin(), reversed.end());
  // The value is an array holding a text and an empty map, so skipping the unknown key means
  // walking through nested items and not just over one head.
  reversed.push_back({"extra", [](CborWriter& w) {
                        w.array_header(2);
                        w.text("x");
                        w.map_header(0);
                      }});
  auto entry_twice = all;
  // Position 5 is where the real `entry_id` stands, so the null comes first and the id follows. A
  // reader that judged "already seen" by whether the optional holds a value would miss this
  // repeat.
  entry_twice.insert(entry_twice.begin() + 5, Entry{"entry_id", [](CborWriter& w) { w.null(); }});
  auto seq_twice = all;
  // Repeats `seq` with the very same value, which must be refused just like a differing one.
  seq_twice.push_back(all[1]);

  // The expected results for the accepted variants; each starts from the sample and differs only
  // in what its altered map changes.
  Operation no_optionals = base;
  no_optionals.entry_id.reset();
  no_optionals.field_key.reset();
  Operation type9 = base;
  type9.op_type = OpType::DeleteReview;
  Operation empty_delta = base;
  empty_delta.encrypted_delta.clear();
  Operation short_signature = base;
  short_signature.signature = Bytes(63, 1);
  Operation array_delta = base;
  array_delta.encrypted_delta = {1, 2, 0xff};

  struct Case {
    std::string_view name;
    Bytes input;
    // Also chooses the kind of check: with a value the decoding must succeed and match it, without
    // one it must fail with exactly the text in `error`.
    std::optional<Operation> want;
    std::string_view error;  // semantic message when `want` is empty
  };
  const auto null_value = [](CborWriter& w) { w.null(); };
  // 0xf7 is the CBOR simple value "undefined", written here as a raw byte.
  const auto undefined_value = [](CborWriter& w) { w.raw(Bytes{0xf7}); };
  const Case cases[] = {
      {"reverse key order with an unknown key", map_of(reversed), base, ""},
      {"optionals missing", map_of(without(all, {"entry_id", "field_key"})), no_optionals, ""},
      {"optionals null", map_of(replaced(replaced(all, "entry_id", null_value), "field_key", null_value)),
       no_optionals, ""},
      {"optionals undefined",
       map_of(replaced(replaced(all, "entry_id", undefined_value), "field_key", undefined_value)),
       no_optionals, ""},
      {"type by name", map_of(replaced(all, "op_type", [](CborWriter& w) { w.text("DeleteReview"); })), type9,
       ""},
      {"tagged type name",
       map_of(replaced(all, "op_type",
                       [](CborWriter& w) {
                         // A tag head comes before the text it applies to. `decode_op_type` skips
                         // tags before it looks at the major type, so the name is read as if
                         // untagged.
                         w.head(CborMajor::Tag, 32);
                         w.text("DeleteReview");
                       })),
       type9, ""},
      {"empty payload", map_of(replaced(all, "encrypted_delta", [](CborWriter& w) { w.bytes({}); })),
       empty_delta, ""},
      {"payload as an integer array",
       map_of(replaced(all, "encrypted_delta",
                       [](CborWriter& w) {
                         // In CBOR's shortest form 1 and 2 fit into their head byte, while 0xff
                         // takes a second byte, so the array mixes both widths.
                         w.byte_vector(Bytes{1, 2, 0xff});
                       })),
       array_delta, ""},
      {"63-byte signature", map_of(replaced(all, "signature", [](CborWriter& w) { w.bytes(Bytes(63, 1)); })),
       short_signature, ""},
      {"lower-case type", map_of(replaced(all, "op_type", [](CborWriter& w) { w.text("create"); })),
       std::nullopt,
       "unknown variant `create`, expected one of `Create`, `Update`, `Delete`, `DeviceAuth`, "
       "`DeviceRevoke`, "
       "`AgentRegister`, `AgentRevoke`, `PolicyUpdate`, `RekeyComplete`, `DeleteReview`"},
      {"type as its number", map_of(replaced(all, "op_type", [](CborWriter& w) { w.uint(1); })), std::nullopt,
       "invalid type: integer `1`, expected enum"},
      {"type as bytes",
       map_of(replaced(all, "op_type",
                       [](CborWriter& w) {
                         // The content does not matter: byte strings are refused by their major
                         // type before a name is looked up, although map keys may be given as
                         // bytes.
                         w.bytes(Bytes{'U', 'p'});
                       })),
       std::nullopt, "invalid type: bytes, expected enum"},
      {"type null", map_of(replaced(all, "op_type", null_value)), std::nullopt,
       "invalid type: null, expected enum"},
      {"type as indefinite text",
       map_of(replaced(all, "op_type",
                       [](CborWriter& w) {
                         // 0x7f opens a text of indefinite length, 0x66 starts a chunk of six
                         // bytes and 0xff ends the text. The chunk spells a valid name, so only
                         // the indefinite form can be the cause of the error.
                         w.raw(Bytes{0x7f, 0x66, 'U', 'p', 'd', 'a', 't', 'e', 0xff});
                       })),
       std::nullopt, "invalid type: string, expected str or bytes"},
      {"type and signature missing", map_of(without(all, {"op_type", "signature"})), std::nullopt,
       "missing field `op_type`"},
      {"device missing with much else", map_of(without(all, {"device_id", "seq", "hlc", "signature"})),
       std::nullopt, "missing field `device_id`"},
      {"entry id twice, null first", map_of(entry_twice), std::nullopt, "duplicate field `entry_id`"},
      {"seq twice", map_of(seq_twice), std::nullopt, "duplicate field `seq`"},
      {"entry id as text",
       map_of(replaced(all, "entry_id", [](CborWriter& w) { w.text(id(0x33).to_string()); })), std::nullopt,
       "invalid type: string, expected bytes"},
      {"tracking id of 15 bytes",
       map_of(replaced(all, "tracking_id", [](CborWriter& w) { w.bytes(Bytes(15, 0)); })), std::nullopt,
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"logical beyond 32 bits",
       map_of(replaced(all, "hlc",
                       [](CborWriter& w) {
                         w.map_header(3);
                         w.key("wall_time");
                         w.uint(1);
                         w.key("logical");
                         // 2^32 is 4294967296, one more than a 32-bit counter can hold; it must be
                         // refused and not cut down to 0. The shifted operand is 64 bits wide
                         // because shifting a 32-bit integer by 32 is undefined.
                         w.uint(std::uint64_t{1} << 32);
                         w.key("device_id");
                         w.uuid(Uuid{});
                       })),
       std::nullopt, "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto op = decode_operation(c.input);
    if (c.want) {
      ASSERT_TRUE(op.has_value()) << op.error().to_string();
      EXPECT_EQ(*op, *c.want);
    } else {
      ASSERT_FALSE(op.has_value());
      // The kind is checked as well as the message, since these inputs are well-formed CBOR and
      // must not be reported as syntax errors.
      EXPECT_EQ(op.error().kind, CborError::Kind::Semantic);
      // Compares the whole message. Where several fields are missing, this also fixes which one is
      // named: the first in record order.
      EXPECT_EQ(op.error().message, c.error);
    }
  }
}

TEST(OperationRecordTest, TypeNameTakesANestingLevel) {
  Bytes input;
  CborWriter w(input);
  w.text("Create");
  CborReader reader(input);
  // Uses up the whole nesting allowance by hand, without any enclosing maps in the input. Each of
  // these calls must succeed, which shows that the limit itself is still allowed.
  for (std::size_t i = 0; i < CborReader::kNestingLimit; ++i) ASSERT_TRUE(reader.enter_level());
  const auto type = decode_op_type(reader);
  ASSERT_FALSE(type.has_value());
  // The name is valid, so the failure comes from the one extra level that `decode_op_type` enters
  // before reading it.
  EXPECT_EQ(type.error().kind, CborError::Kind::Nesting);
}

TEST(OperationRecordTest, FieldMatching) {
  // The returned span only views the characters, which is fine here because the arguments are
  // string literals.
  const auto key = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // The first and last positions fix both ends of the field order. The two near misses below
  // differ by a capital letter and a trailing space, so matching must be exact.
  EXPECT_EQ(match_operation_field(key("device_id")), 0u);
  EXPECT_EQ(match_operation_field(key("signature")), 8u);
  EXPECT_EQ(match_operation_field(key("Signature")), kOperationFieldOther);
  EXPECT_EQ(match_operation_field(key("seq ")), kOperationFieldOther);

  // The same key sent as a byte string is accepted like the text key.
  Bytes input = encode_operation(sample_op());
  // 0x63 is the head of a three-byte text. Below it is overwritten with 0x43, the head of a
  // three-byte byte string: only the major type changes, and the length and the letters stay.
  const Bytes text_key = {0x63, 's', 'e', 'q'};
  const auto at = std::search(input.begin(), input.end(), text_key.begin(), text_key.end());
  // Must hold before the head byte is overwritten, as writing through the end iterator would be
  // undefined.
  ASSERT_NE(at, input.end());
  *at = 0x43;
  const auto op = decode_operation(input);
  ASSERT_TRUE(op.has_value()) << op.error().to_string();
  EXPECT_EQ(*op, sample_op());
}

}  // namespace
}  // namespace kitewharf::records
