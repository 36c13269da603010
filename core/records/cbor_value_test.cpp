#include "core/records/cbor_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/records/testing/cbor_test_record.h"

namespace kitewharf::records {
namespace {

using testing::Bytes;
using testing::cat;
using testing::text_item;

CborResult<CborValue> read(const Bytes& input, const CborValueOptions& options = {}) {
  CborReader reader(input);
  return read_cbor_value(reader, options);
}

TEST(CborValue, KeepsEntriesInOrderWithAnyKeysAndRepeats) {
  // {"op": "x", 0: h'01', "op": [], -1: {}} : repeated keys and integer keys are kept as
  // they come, for the reader that decides what they mean.
  const Bytes input = cat(
      {{0xa4}, text_item("op"), text_item("x"), {0x00, 0x41, 0x01}, text_item("op"), {0x80}, {0x20, 0xa0}});
  auto value = read(input);
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  const auto& entries = value->entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].key.text(), "op");
  EXPECT_EQ(entries[1].key, CborValue::unsigned_integer(0));
  EXPECT_EQ(entries[1].value.bytes(), (Bytes{0x01}));
  EXPECT_EQ(entries[2].key.text(), "op");
  EXPECT_EQ(entries[3].key.describe(), "integer `-1`");
}

// `arrays` one-element arrays, then `tags` tags, around the integer 0.
Bytes tags_in_arrays(std::size_t arrays, std::size_t tags) {
  Bytes out(arrays, 0x81);
  out.insert(out.end(), tags, 0xc0);
  out.push_back(0x00);
  return out;
}

TEST(CborValue, RefusalsWithTheirTexts) {
  struct Case {
    std::string_view name;
    Bytes input;
    bool refuse_tags;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"tag deep inside, tags refused",
       {0xa1, 0x61, 'k', 0x81, 0xc1, 0x00},
       true,
       "semantic error: invalid type: tag, expected untagged value"},
      {"unassigned simple value",
       {0x81, 0xe0},
       false,
       "semantic error: invalid type: simple, expected known simple value"},
      {"stray break", {0x82, 0x01, 0xff}, false, "semantic error: invalid type: break, expected non-break"},
      {"invalid UTF-8", {0x81, 0x61, 0xff}, false, "syntax error at offset 1"},
      {"map declaring 2^32 - 1 entries in 8 bytes",
       {0xba, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02, 0x03},
       false,
       "input error: failed to fill whole buffer"},
      {"array declaring 2^64 - 1 elements",
       {0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       false,
       "input error: failed to fill whole buffer"},
      {"257 nested arrays", Bytes(257, 0x81), false, "recursion limit exceeded"},
      {"257 nested tags", Bytes(257, 0xc0), false, "recursion limit exceeded"},
      {"a long run of one-byte tags", Bytes(20'000, 0xc0), false, "recursion limit exceeded"},
      {"tags and arrays share the budget", tags_in_arrays(128, 129), false, "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CborValueOptions options;
    options.refuse_tags = c.refuse_tags;
    auto value = read(c.input, options);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().to_string(), c.want);
  }
  // Exactly the budget still reads: 256 levels of tags, or of tags and arrays together.
  Bytes deepest(256, 0xc0);
  deepest.push_back(0x00);
  EXPECT_TRUE(read(deepest).has_value());
  EXPECT_TRUE(read(tags_in_arrays(128, 128)).has_value());
  // Without the refusal the tag is kept.
  auto tagged = read({0xc1, 0x00});
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(tagged->type(), CborValue::Type::Tag);
  EXPECT_EQ(tagged->number(), 1u);
}

}  // namespace
}  // namespace kitewharf::records
