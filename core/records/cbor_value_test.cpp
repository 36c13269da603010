#include "core/records/cbor_value.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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
      {"257 nested arrays around a tag", tags_in_arrays(257, 1), false, "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CborValueOptions options;
    options.refuse_tags = c.refuse_tags;
    auto value = read(c.input, options);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().to_string(), c.want);
  }
  // Without the refusal the tag is kept.
  auto tagged = read({0xc1, 0x00});
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(tagged->type(), CborValue::Type::Tag);
  EXPECT_EQ(tagged->tags(), (std::vector<std::uint64_t>{1}));
}

// The tree and the skipper count nesting alike: every array and map takes a level, a tag
// none. Each case, and every input of the reader's fuzz corpus (inputs on which the two once
// disagreed among them), gets the same verdict, end offset and error from both.
TEST(CborValue, TreeAndSkipperShareOneNestingRule) {
  struct Case {
    std::string name;
    Bytes input;
    // The shared verdict: empty when the item reads, else the error's text; none for a
    // corpus file whose verdict is free (only shared).
    std::optional<std::string> want;
  };
  const std::string truncated = "input error: failed to fill whole buffer";
  std::vector<Case> cases = {
      {"256 nested arrays around a long run of tags", tags_in_arrays(256, 20'000), ""},
      {"257 nested arrays around a tag", tags_in_arrays(257, 1), "recursion limit exceeded"},
      {"a tag run inside and around every array", cat({{0xc0, 0xc1}, tags_in_arrays(200, 300)}), ""},
      {"input ending inside a tag run", Bytes(300, 0xc0), truncated},
  };
  const std::filesystem::path corpus =
      std::filesystem::path(KW_SOURCE_DIR) / "core/records/fuzz_corpus/cbor_reader_fuzz";
  for (const auto& file : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(file.path(), std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Arrays and maps 214 deep, 58 tags among them, then a string the input cuts short: the
    // skipper reached the cut, the tree (counting tags, 272 levels) stopped at its limit.
    const std::string name = file.path().filename().string();
    cases.push_back({name, std::move(bytes),
                     name == "nested_tags_disagreement_301" ? std::optional(truncated) : std::nullopt});
  }
  ASSERT_GT(cases.size(), 5u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CborReader tree_reader(c.input);
    auto value = read_cbor_value(tree_reader);
    CborReader skip_reader(c.input);
    auto skipped = skip_reader.skip_value();
    ASSERT_EQ(value.has_value(), skipped.has_value());
    if (value) {
      EXPECT_EQ(tree_reader.offset(), skip_reader.offset());
      Bytes written;
      CborWriter writer(written);
      write_cbor_value(writer, *value);
      CborReader back(written);
      EXPECT_EQ(read_cbor_value(back), value);
    } else {
      EXPECT_EQ(value.error(), skipped.error());
    }
    if (c.want) {
      EXPECT_EQ(value ? std::string() : value.error().to_string(), *c.want);
    }
  }
}

}  // namespace
}  // namespace kitewharf::records
