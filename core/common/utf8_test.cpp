/*
 * Feeds the validator byte sequences on both sides of the well-formedness limits, such as U+10FFFF
 * and the first value above it.
 */
#include "core/common/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace kitewharf {
namespace {

TEST(Utf8, WellFormedness) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  // E0 80 AF fails on its second byte, as E0 requires at least A0 there; ED A0 80 fails because ED
  // allows at most 9F. The lone NUL needs an explicit length, or the view would be empty.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {std::string_view("\0", 1), true},
      {"\xc3\xa9", true},
      {"\xef\xbf\xbf", true},      // U+FFFF
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xf0\x9f\x94\x91", true},
      {"\xc3", false},              // truncated
      {"\xe2\x82", false},          // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x8f\xbf\xbf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"a\x80", false},         // lone continuation byte
      {"\xe2\x28\xa1", false},  // bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace kitewharf
