// Reading UUID text with the reasons a bad id is refused.
#include "core/common/uuid_text.h"

#include <gtest/gtest.h>

namespace kitewharf {
namespace {

TEST(UuidText, FormsAndReasons) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // One id in four spellings, one of them in upper case; all must print back as the same
  // lower-case hyphenated text.
  for (const std::string& form :
       {id, std::string("67E5504410B1426F9247BB680E5FE0C8"), "{" + id + "}", "urn:uuid:" + id}) {
    SCOPED_TRACE(form);
    auto parsed = parse_uuid_text(form);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->to_string(), id);
  }
  // The é case shows that positions count characters, since its two bytes are quoted whole at 9.
  // In the group 3 case one hyphen sits a digit late: the digits still total 32 (8+4+4+5+11), and
  // the earlier of the two wrong groups is the one named.
  const std::pair<std::string, std::string> refused[] = {
      {" " + id, "invalid character: found ` ` at 1"},
      {id.substr(0, 35) + "g", "invalid character: found `g` at 36"},
      {"67e55044é", "invalid character: found `é` at 9"},
      {"67e5504410b1", "invalid length: expected length 32 for simple format, found 12"},
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247b-b680e5fe0c8", "invalid group length in group 3: expected 4, found 5"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
  };
  for (const auto& [text, reason] : refused) {
    SCOPED_TRACE(text);
    auto parsed = parse_uuid_text(text);
    // Must stop the test here, because error() may only be read when no value is held.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), reason);
  }
}

}  // namespace
}  // namespace kitewharf
