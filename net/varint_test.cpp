/*
 * Checks the varint encoder, size function and decoder against fixed byte strings. Valid values go
 * through all three, while the other tests give the decoder a buffer with a trailing byte or
 * malformed input.
 */
#include "net/varint.h"

#include <gtest/gtest.h>

namespace kitewharf::net {
namespace {

TEST(Varint, EncodesTheReferenceExamples) {
  struct Case {
    std::uint64_t value;
    std::vector<std::uint8_t> bytes;
  };
  // The values sit at length steps: 127 is the last to fit one byte, 128 needs two and 16384 =
  // 2^14 needs three. The maximum fills nine bytes, 9 * 7 = 63 bits.
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {255, {0xff, 0x01}},
      {300, {0xac, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {kMaxVarintValue, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::uint8_t> out;
    append_uvarint(out, c.value);
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(uvarint_size(c.value), c.bytes.size());
    auto back = decode_uvarint(c.bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, c.value);
    EXPECT_EQ(back->length, c.bytes.size());
  }
}

// The trailing 0x05 must stay unread: 0x2c + (2 << 7) = 44 + 256 = 300, with length 2.
TEST(Varint, ReadsOnlyTheFirstVarint) {
  const std::vector<std::uint8_t> in = {0xac, 0x02, 0x05};
  auto v = decode_uvarint(in);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, 300u);
  EXPECT_EQ(v->length, 2u);
}

TEST(Varint, RefusesMalformedInput) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    NetErrc want;
  };
  // Ten bytes fail inside the decoding loop and nine continuation bytes after it, so both length
  // checks are exercised.
  const Case cases[] = {
      {"empty", {}, NetErrc::UnexpectedEof},
      {"truncated", {0x80}, NetErrc::UnexpectedEof},
      {"non-minimal one", {0x81, 0x00}, NetErrc::InvalidData},
      {"non-minimal zero", {0x80, 0x00}, NetErrc::InvalidData},
      {"ten bytes", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, NetErrc::InvalidData},
      {"nine continuation bytes",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       NetErrc::InvalidData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = decode_uvarint(c.bytes);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code(), c.want);
  }
}

}  // namespace
}  // namespace kitewharf::net
