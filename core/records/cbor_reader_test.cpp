/*
 * Feeds hand-built CBOR bytes to the record reader and compares the decoded TestHeader, or the
 * error's exact text, with what is expected. Inputs start from base_entries, pairs of an encoded
 * key and an encoded value, which helpers such as with, without and join reshape before map_of
 * turns them into one map; decode then reads the bytes through kTestHeaderRecord. One table test
 * runs the accepted and refused forms. The tests after it look at what a table of texts shows less
 * well: error kinds and offsets, how far an overlong array is read, and the nesting count after a
 * skip.
 */
#include "core/records/cbor_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/records/cbor_record.h"
#include "core/records/cbor_writer.h"
#include "core/records/testing/cbor_test_record.h"

namespace kitewharf::records {
namespace {

using testing::byte_vector_item;
using testing::Bytes;
using testing::bytes_item;
using testing::cat;
using testing::Entries;
using testing::filled;
using testing::head;
using testing::join;
using testing::map_of;
using testing::TestHeader;
using testing::text_item;
using testing::uint_item;
using testing::without;

// Reused wherever a case has to give the identifier again in another form, so that the decoded
// header can still equal the base one.
const Bytes kVaultId = filled(16, 0x10);

// The order matters: tests reach the salt as entries[2] and kdf_params as base_entries()[3], and
// the truncation case relies on sealed standing last. Moving or inserting a pair changes what
// those tests touch. Optional and defaulted fields are left out, so cases can append them.
Entries base_entries() {
  return {
      {text_item("vault_id"), bytes_item(kVaultId)},
      {text_item("version"), uint_item(7)},
      {text_item("salt"), byte_vector_item(filled(32))},
      {text_item("kdf_params"), map_of({{text_item("m_cost"), uint_item(65536)},
                                        {text_item("t_cost"), uint_item(3)},
                                        {text_item("p_cost"), uint_item(2)}})},
      {text_item("sealed"), bytes_item({1, 2, 3})},
  };
}

// The entries with the value under `key` replaced (or the pair appended).
Entries with(Entries entries, std::string_view key, Bytes value) {
  // Keys are compared in their encoded form, so a key written as a byte string or behind a tag is
  // not found, and a second pair is appended instead.
  const Bytes key_item = text_item(key);
  for (auto& [k, v] : entries) {
    if (k == key_item) {
      v = std::move(value);
      // Stops at the first match; a later pair with the same key would keep its value.
      return entries;
    }
  }
  // The new pair becomes the last one in the map. ErrorsWithOffsets relies on this to put the
  // flag's value on the final byte, and passes an empty value to make the input end right after a
  // key.
  entries.emplace_back(key_item, std::move(value));
  return entries;
}

// Only the outer pairs change places; the kdf_params value is already encoded, so its own keys
// keep their order.
Entries reversed(Entries entries) {
  std::reverse(entries.begin(), entries.end());
  return entries;
}

// n arrays nested inside each other, the innermost empty.
Bytes nested_arrays(std::size_t n) {
  // 0x81 is the head of an array with one element and 0x80 that of an empty one, so n = 3 gives 81
  // 81 80. n must be at least 1, because back() needs a byte to overwrite.
  Bytes out(n, 0x81);
  out.back() = 0x80;
  return out;
}

// decode_cbor_record makes a fresh reader for each call, so no position or nesting level carries
// over from one case to the next.
CborResult<TestHeader> decode(const Bytes& input) {
  return decode_cbor_record(input, testing::kTestHeaderRecord);
}

// Gives the value that equivalent encodings must decode to. The check is an EXPECT because ASSERT
// cannot leave a function that returns a value; if the decode fails, a default TestHeader comes
// back and the tests go on with that.
TestHeader base_header() {
  auto header = decode(map_of(base_entries()));
  EXPECT_TRUE(header.has_value());
  return header.value_or(TestHeader{});
}

// One row of the table. The name is a view, so it must point at text that outlives the row, as the
// string literals do.
struct Case {
  std::string_view name;
  Bytes input;
  std::string want_error;  // empty: the decode succeeds
  // Runs only after a successful decode, and may stay empty when success is all the case claims,
  // as with the 255 nested arrays.
  std::function<void(const TestHeader&)> check = nullptr;
};

TEST(CborRecordReader, EdgeCasesTable) {
  // Declared before the cases because their lambdas capture it by reference and run in the loop at
  // the end.
  const TestHeader base = base_header();
  // Used in front of the map, a key and several values, once or twice in a row, since a run of
  // tags must be skipped at each of these points.
  const Bytes tag = head(CborMajor::Tag, 55799);
  // Overruns the 32-byte salt by 8 bytes. Its first 32 bytes are those of filled(32), which lets
  // the case compare with base.salt as well.
  const Bytes salt40 = filled(40);
  // Tag 1 around a null. An optional field is absent only for an untagged null, so this item goes
  // on to the identifier's own reader, which refuses it.
  const Bytes tagged_null = cat({head(CborMajor::Tag, 1), {0xf6}});

  // An accepted case leaves want_error empty; a refused one gives the whole to_string() text,
  // prefix included, so a change of wording in the reader has to be repeated here.
  const std::vector<Case> cases = {
      // --- Accepted forms -------------------------------------------------------------
      {"required fields only, defaults applied", map_of(base_entries()), "",
       [](const TestHeader& h) {
         EXPECT_EQ(h.vault_id.bytes[0], 0x10);
         EXPECT_EQ(h.version, 7u);
         EXPECT_EQ(h.salt[31], 32);
         EXPECT_EQ(h.kdf_params.m_cost, 65536u);
         EXPECT_EQ(h.sealed, (Bytes{1, 2, 3}));
         // From here on the members had no key in the input: defaulted ones keep what a
         // default-constructed TestHeader holds, such as "start" for cursor, and the optional
         // entry_id stays empty.
         EXPECT_FALSE(h.flag);
         EXPECT_EQ(h.phase, 0);
         EXPECT_EQ(h.cursor, "start");
         EXPECT_FALSE(h.entry_id.has_value());
         EXPECT_TRUE(h.rows.empty());
       }},
      {"keys in reverse order", map_of(reversed(base_entries())), "", [&](const TestHeader& h) { EXPECT_EQ(h, base); }},
      {"key given as a byte string",
       map_of(join({{{bytes_item({'v', 'a', 'u', 'l', 't', '_', 'i', 'd'}), bytes_item(kVaultId)}},
                   without(base_entries(), {"vault_id"})})),
       "", [&](const TestHeader& h) { EXPECT_EQ(h, base); }},
      {"tags in front of the map, keys and values are skipped",
       cat({tag, tag,
            map_of({{cat({tag, text_item("vault_id")}), cat({tag, bytes_item(kVaultId)})},
                    {text_item("version"), cat({tag, tag, uint_item(7)})},
                    {text_item("salt"), cat({tag, byte_vector_item(filled(32))})},
                    {text_item("kdf_params"), base_entries()[3].second},
                    {text_item("sealed"), cat({tag, bytes_item({1, 2, 3})})}})}),
       "", [&](const TestHeader& h) { EXPECT_EQ(h, base); }},
      {"indefinite map, text and byte string",
       cat({{0xbf},
            text_item("vault_id"), bytes_item(kVaultId),
            text_item("version"), uint_item(7),
            text_item("salt"), byte_vector_item(filled(32)),
            text_item("kdf_params"), base_entries()[3].second,
            text_item("sealed"), {0x5f, 0x41, 1, 0x42, 2, 3, 0xff},
            text_item("cursor"), {0x7f, 0x62, 'a', 'b', 0x61, 'c', 0xff},
            {0xff}}),
       "", [](const TestHeader& h) {
         // Two chunks are joined: 0x41 carries the byte 1, 0x42 carries 2 and 3, and 0xff ends the
         // string.
         EXPECT_EQ(h.sealed, (Bytes{1, 2, 3}));
         // 0x62 carries "ab" and 0x61 carries "c". Of the two 0xff bytes that follow, the first
         // closes the text and the second the map.
         EXPECT_EQ(h.cursor, "abc");
       }},
      {"trailing bytes after the record are ignored", cat({map_of(base_entries()), {0xff, 0x00, 0x1c}}), "",
       [&](const TestHeader& h) { EXPECT_EQ(h, base); }},
      {"fixed array as a 40-byte string reads its first 32 bytes", map_of(with(base_entries(), "salt", bytes_item(salt40))),
       "",
       [&](const TestHeader& h) {
         // The last 8 bytes are dropped without an error. An array of integers gets no such
         // leniency: one of 34 elements is refused further down.
         EXPECT_TRUE(std::equal(h.salt.begin(), h.salt.end(), salt40.begin()));
         EXPECT_EQ(h.salt, base.salt);
       }},
      {"fixed array as a 32-byte string reads as the array", map_of(with(base_entries(), "salt", bytes_item(filled(32)))),
       "", [&](const TestHeader& h) { EXPECT_EQ(h.salt, base.salt); }},
      {"byte-string field as an array, byte vector as a byte string",
       map_of(with(with(base_entries(), "sealed", byte_vector_item({1, 2, 3})), "blob", bytes_item({0x01, 0xff}))), "",
       [](const TestHeader& h) {
         // Either form can be read into either field; the field's kind settles only which of the
         // two is written.
         EXPECT_EQ(h.sealed, (Bytes{1, 2, 3}));
         EXPECT_EQ(h.blob, (Bytes{0x01, 0xff}));
       }},
      {"unknown key with 255 nested arrays: 256 levels with the record",
       map_of(with(base_entries(), "deep", nested_arrays(255))), ""},
      {"unknown nested map holding an indefinite array is skipped whole",
       map_of(with(with(base_entries(), "extra", map_of({{uint_item(1), {0x9f, 0x01, 0xa0, 0x82, 0xf6, 0xf7, 0xff}},
                                                          {text_item("x"), {0xfb, 0, 0, 0, 0, 0, 0, 0, 0}}})),
                   "phase", uint_item(9))),
       "", [](const TestHeader& h) { EXPECT_EQ(h.phase, 9); }},
      {"repeated unknown key is skipped again",
       map_of(join({base_entries(), {{text_item("zz"), uint_item(1)}, {text_item("zz"), uint_item(2)}}})), ""},
      {"text key with invalid UTF-8 sent as bytes is compared, matches nothing",
       map_of(join({base_entries(), {{bytes_item({0xc3, 0x28}), uint_item(0)}}})), ""},
      {"optional null and undefined read as absent",
       map_of(with(with(base_entries(), "entry_id", {0xf6}), "note", {0xf7})), "",
       [](const TestHeader& h) {
         // 0xf6 is null and 0xf7 is undefined; with no tag in front, both count as absent.
         EXPECT_FALSE(h.entry_id.has_value());
         EXPECT_FALSE(h.note.has_value());
       }},
      {"big numbers: tag 2 for unsigned, tag 3 for signed",
       map_of(with(with(base_entries(), "epoch", cat({{0xc2}, bytes_item({0, 0, 0x01, 0x00})})), "delta",
                   cat({{0xc3}, bytes_item({0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})}))),
       "",
       [](const TestHeader& h) {
         // Leading zero bytes do not change the number: 00 00 01 00 is 256.
         EXPECT_EQ(h.epoch, 256u);
         // Tag 3 with the content n stands for -1 - n, so n = 2^63 - 1 gives -2^63, the lowest
         // value an int64 can hold.
         EXPECT_EQ(h.delta, INT64_MIN);
       }},
      {"rows as an indefinite array of three rows; list of rows as an empty byte string",
       map_of(with(base_entries(), "rows",
                   cat({{0x9f},
                        map_of({{text_item("n"), uint_item(1)}, {text_item("label"), text_item("a")}}),
                        map_of({{text_item("label"), text_item("b")}, {text_item("n"), uint_item(2)}}),
                        map_of({{text_item("n"), uint_item(3)}, {text_item("label"), text_item("c")}}),
                        {0xff}}))),
       "",
       [](const TestHeader& h) {
         // ASSERT leaves this lambda when the count is wrong, which keeps the indexing below
         // inside the vector.
         ASSERT_EQ(h.rows.size(), 3u);
         // The second row gives label before n, so this also shows that keys in a nested record
         // may come in another order.
         EXPECT_EQ(h.rows[1].label, "b");
         EXPECT_EQ(h.rows[2].n, 3u);
       }},
      {"list of rows given as an empty byte string", map_of(with(base_entries(), "rows", {0x40})), "",
       [](const TestHeader& h) { EXPECT_TRUE(h.rows.empty()); }},

      // --- Refused forms, with the exact texts ----------------------------------------
      {"257 nested levels", map_of(with(base_entries(), "deep", nested_arrays(256))), "recursion limit exceeded"},
      {"identifier as an array of 16 integers", map_of(with(base_entries(), "vault_id", byte_vector_item(kVaultId))),
       "semantic error: invalid type: sequence, expected a 16 byte array"},
      {"identifier of 15 bytes", map_of(with(base_entries(), "vault_id", bytes_item(filled(15)))),
       "semantic error: UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"identifier as text", map_of(with(base_entries(), "vault_id", text_item("0123456789abcdef"))),
       "semantic error: invalid type: string, expected bytes"},
      {"identifier as an indefinite byte string",
       map_of(with(base_entries(), "vault_id", cat({{0x5f}, bytes_item(kVaultId), {0xff}}))),
       "semantic error: invalid type: bytes, expected bytes"},
      {"known key twice, equal values",
       map_of(join({base_entries(), {{text_item("vault_id"), bytes_item(kVaultId)}}})),
       "semantic error: duplicate field `vault_id`"},
      {"fixed array as a 31-byte string", map_of(with(base_entries(), "salt", bytes_item(filled(31)))),
       "semantic error: invalid length 31, expected an array of length 32"},
      {"fixed array as an array of 31", map_of(with(base_entries(), "salt", byte_vector_item(filled(31)))),
       "semantic error: invalid length 31, expected an array of length 32"},
      {"fixed array as an indefinite array of 34",
       map_of(with(base_entries(), "salt", cat({{0x9f}, Bytes(34, 0x01), {0xff}}))),
       "semantic error: invalid length 34, expected an array of length 32"},
      {"fixed array as text", map_of(with(base_entries(), "salt", text_item("salt"))),
       "semantic error: invalid type: string, expected array"},
      {"missing required field", map_of(without(base_entries(), {"version"})), "semantic error: missing field `version`"},
      {"first missing field in declaration order", map_of(without(base_entries(), {"salt", "vault_id"})),
       "semantic error: missing field `vault_id`"},
      {"key spelled with a capital letter is another key",
       map_of(join({without(base_entries(), {"vault_id"}), {{text_item("Vault_id"), bytes_item(kVaultId)}}})),
       "semantic error: missing field `vault_id`"},
      {"u32 field given 2^32", map_of(with(base_entries(), "version", uint_item(4294967296ULL))),
       "semantic error: invalid value: integer `4294967296`, expected u32"},
      {"u8 field given 256", map_of(with(base_entries(), "phase", uint_item(256))),
       "semantic error: invalid value: integer `256`, expected u8"},
      {"u16 field given 65536", map_of(with(base_entries(), "port", uint_item(65536))),
       "semantic error: invalid value: integer `65536`, expected u16"},
      {"unsigned field given -1", map_of(with(base_entries(), "epoch", {0x20})),
       "semantic error: unexpected negative integer"},
      {"unsigned field given a 9-byte big number", map_of(with(base_entries(), "epoch", cat({{0xc2}, bytes_item(filled(9))}))),
       "semantic error: integer too large"},
      {"big number of 17 significant bytes", map_of(with(base_entries(), "epoch", cat({{0xc2}, bytes_item(filled(17))}))),
       "semantic error: bigint too large"},
      {"signed field given 2^63", map_of(with(base_entries(), "delta", uint_item(1ULL << 63))),
       "semantic error: integer too large"},
      {"signed field given -2^63 - 1", map_of(with(base_entries(), "delta", head(CborMajor::Negative, 1ULL << 63))),
       "semantic error: integer too large"},
      {"integer field given text", map_of(with(base_entries(), "epoch", text_item("1"))),
       "semantic error: invalid type: string, expected integer"},
      {"defaulted text given null", map_of(with(base_entries(), "cursor", {0xf6})),
       "semantic error: invalid type: null, expected string"},
      {"byte-string field given null", map_of(with(base_entries(), "sealed", {0xf6})),
       "semantic error: invalid type: null, expected byte buffer"},
      {"byte vector given a map", map_of(with(base_entries(), "blob", {0xa0})),
       "semantic error: invalid type: map, expected array"},
      {"byte vector element 256", map_of(with(base_entries(), "blob", cat({{0x82, 0x01}, uint_item(256)}))),
       "semantic error: invalid value: integer `256`, expected u8"},
      {"nested record given an array", map_of(with(base_entries(), "kdf_params", {0x83, 1, 2, 3})),
       "semantic error: invalid type: sequence, expected map"},
      {"nested record without a required field",
       map_of(with(base_entries(), "kdf_params", map_of({{text_item("m_cost"), uint_item(1)}, {text_item("t_cost"), uint_item(1)}}))),
       "semantic error: missing field `p_cost`"},
      {"optional field given a tagged null", map_of(with(base_entries(), "entry_id", tagged_null)),
       "semantic error: invalid type: null, expected bytes"},
      {"integer key", map_of(join({{{uint_item(0), uint_item(1)}}, base_entries()})),
       "semantic error: invalid type: integer `0`, expected str or bytes"},
      {"text key of 5000 bytes", map_of(join({{{text_item(std::string(5000, 'k')), uint_item(1)}}, base_entries()})),
       "semantic error: invalid type: string, expected str or bytes"},
      {"indefinite text key", map_of(join({{{{0x7f, 0x61, 'a', 0xff}, uint_item(1)}}, base_entries()})),
       "semantic error: invalid type: string, expected str or bytes"},
      {"unknown key holding an unassigned simple value", map_of(join({{{text_item("x"), {0xf0}}}, base_entries()})),
       "semantic error: invalid type: simple, expected known simple value"},
      {"unknown key holding a stray break", map_of(join({{{text_item("x"), {0xff}}}, base_entries()})),
       "semantic error: invalid type: break, expected non-break"},
      {"list of rows given a one-byte byte string", map_of(with(base_entries(), "rows", bytes_item({5}))),
       "semantic error: invalid type: integer `5`, expected struct TestRow"},
      {"list of rows given a map", map_of(with(base_entries(), "rows", {0xa0})),
       "semantic error: invalid type: map, expected array"},
      {"record given an array", {0x80}, "semantic error: invalid type: sequence, expected map"},
      {"input ending one byte early", [] {
         // Cuts the last byte of sealed, the final pair: its head still announces 3 bytes, but
         // only 2 are left.
         Bytes input = map_of(base_entries());
         input.pop_back();
         return input;
       }(),
       "input error: failed to fill whole buffer"},
      {"empty input", {}, "input error: failed to fill whole buffer"},
      {"string length beyond the input", map_of(with(base_entries(), "sealed", {0x5a, 0xff, 0xff, 0xff, 0xff, 1})),
       "input error: failed to fill whole buffer"},
  };

  for (const Case& c : cases) {
    // All cases fail at the same few lines below, so the name is what tells them apart in the
    // output.
    SCOPED_TRACE(c.name);
    auto result = decode(c.input);
    if (c.want_error.empty()) {
      // A wrong outcome ends the whole test, and the cases after it do not run. A wrong error text
      // is checked with EXPECT, so the loop goes on after that.
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      // Calling an empty std::function throws, hence the test before the call.
      if (c.check) c.check(*result);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), c.want_error);
    }
  }
}

// Covers errors that carry an offset. Offsets at the end of an input are computed from its size,
// so they follow changes to base_entries.
TEST(CborRecordReader, ErrorsWithOffsets) {
  // "expected bool" carries the item's offset; syntax errors the offending head's.
  const Bytes flag_null = map_of(with(base_entries(), "flag", {0xf6}));
  auto result = decode(flag_null);
  ASSERT_FALSE(result.has_value());
  // Kind, message and offset are checked one by one first, since to_string() merges the three into
  // a single text.
  EXPECT_EQ(result.error().kind, CborError::Kind::Semantic);
  EXPECT_EQ(result.error().message, "expected bool");
  // The flag is the last pair and null takes one byte, so the item starts at size() - 1.
  EXPECT_EQ(result.error().offset, flag_null.size() - 1);
  EXPECT_EQ(result.error().to_string(),
            "semantic error at offset " + std::to_string(flag_null.size() - 1) + ": expected bool");

  // The integer 1 does not pass for true.
  const Bytes flag_one = map_of(with(base_entries(), "flag", uint_item(1)));
  result = decode(flag_one);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "expected bool");

  struct SyntaxCase {
    std::string_view name;
    Bytes input;
    // Where the offending head starts, which may lie inside the value and not at its beginning.
    std::size_t offset;
  };
  // A map whose last key, "cursor", still lacks its value: each case appends one.
  const Bytes with_key = map_of(with(base_entries(), "cursor", {}));
  // The map's count already includes cursor, so the bytes appended here are read as its value, and
  // the first of them sits at with_key.size(). In the chunk case 0x7f opens the text there and the
  // byte chunk 0x41 comes one byte later. The key case builds its own map: six pairs fit in a
  // one-byte head, so the bad key starts at 1.
  const std::vector<SyntaxCase> cases = {
      {"reserved additional information 28", cat({with_key, {0x1c}}), with_key.size()},
      {"indefinite-length integer", cat({with_key, {0x1f}}), with_key.size()},
      {"byte chunk inside an indefinite text", cat({with_key, {0x7f, 0x41, 'a', 0xff}}), with_key.size() + 1},
      {"invalid UTF-8 in a text value", cat({with_key, {0x62, 0xc3, 0x28}}), with_key.size()},
      {"invalid UTF-8 in a text key", map_of(join({{{{0x62, 0xc3, 0x28}, uint_item(0)}}, base_entries()})),
       1},
      {"two-byte simple value below 32", cat({with_key, {0xf8, 0x14}}), with_key.size()},
  };
  for (const SyntaxCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode(c.input);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, CborError::Kind::Syntax);
    // A syntax error prints its offset and no reason, so two causes at the same place would give
    // the same text.
    EXPECT_EQ(decoded.error().to_string(), "syntax error at offset " + std::to_string(c.offset));
  }
}

TEST(CborRecordReader, FixedArrayLongerThanItsLengthIsConsumedAndRefused) {
  // 33 elements where the 33rd is the text "phase", followed by the value 200: a reader
  // that stopped after 32 elements would take "phase" for the next key and succeed.
  Entries entries = base_entries();
  // entries[2] is the salt. Bytes(32, 0x01) makes 32 elements, because 0x01 is the integer 1
  // encoded in a single byte.
  entries[2].second = cat({head(CborMajor::Array, 33), Bytes(32, 0x01), text_item("phase")});
  Bytes input = map_of(entries);
  input.insert(input.end(), {0x18, 200});
  auto result = decode(input);
  ASSERT_FALSE(result.has_value());
  // The text says 33 and not 32, so the surplus element was counted before the refusal.
  EXPECT_EQ(result.error().to_string(), "semantic error: invalid length 33, expected an array of length 32");

  // A byte string of more than N bytes still reads as its first N.
  entries[2].second = bytes_item(filled(33));
  ASSERT_TRUE(decode(map_of(entries)).has_value());

  // Extra elements must still be well-formed and complete.
  entries[2].second = cat({head(CborMajor::Array, 33), Bytes(32, 0x01), {0xf0}});
  // The 0xf0 in the 33rd place fails while it is read, so its own error comes back and the length
  // error is not reached.
  result = decode(map_of(entries));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "semantic error: invalid type: simple, expected known simple value");
}

TEST(CborRecordReader, NestingBudgetIsGivenBackAfterEachContainer) {
  // Many sibling containers never exhaust the budget: each gives its level back.
  Entries entries = base_entries();
  // At most 201 levels are open at once, the record's map and 200 arrays. If levels were not given
  // back, the second entry would need 401 and pass the limit of 256.
  for (int i = 0; i < 300; ++i) entries.emplace_back(text_item("x" + std::to_string(i)), nested_arrays(200));
  auto result = decode(map_of(entries));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();

  // skip_value runs here with no record around it, so the whole limit is free: 256 arrays pass and
  // 257 fail. In the table the record's map takes one level itself, which moves the border to 255
  // and 256.
  const Bytes levels_256 = nested_arrays(256);
  const Bytes levels_257 = nested_arrays(257);
  CborReader reader(levels_256);
  EXPECT_TRUE(reader.skip_value().has_value());
  // The count is back at the limit, so the 256 levels taken on the way in were returned on the way
  // out.
  EXPECT_EQ(reader.nesting_left(), CborReader::kNestingLimit);
  CborReader deeper(levels_257);
  auto skipped = deeper.skip_value();
  ASSERT_FALSE(skipped.has_value());
  // The table holds this kind's text, "recursion limit exceeded", which has no "semantic error"
  // prefix.
  EXPECT_EQ(skipped.error().kind, CborError::Kind::Nesting);
}

// The wrappers put their own error class and the caller's context in front of the CBOR text, which
// stays unchanged behind them.
TEST(CborRecordReader, CallersPrefixTheirContext) {
  auto result = decode({0x80});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(format_vault_error(cbor_invalid_header_error("header read", result.error())),
            "invalid header: header read: semantic error: invalid type: sequence, expected map");
  // CborError::input() gives the same text as a truncated input, so the formatting can be checked
  // without decoding anything.
  EXPECT_EQ(format_vault_error(cbor_serialization_error("op deserialize", CborError::input())),
            "serialization error: op deserialize: input error: failed to fill whole buffer");
}

}  // namespace
}  // namespace kitewharf::records
