// The browser's entry-id reader: its three forms give the same bytes as the shared UUID reader,
// the URN form is not one of them, and each refusal keeps the browser protocol's own text.
#include "apps/desktop/bridge/uuid_text.h"

#include <gtest/gtest.h>

#include "core/common/uuid_text.h"

namespace kitewharf::bridge {
namespace {

TEST(BridgeEntryId, FormsAndRefusals) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const std::string& form : {id, std::string("67E5504410B1426F9247BB680E5FE0C8"), "{" + id + "}",
                                  std::string("{67E55044-10B1-426F-9247-BB680E5FE0C8}")}) {
    SCOPED_TRACE(form);
    auto parsed = parse_entry_id(form);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->to_string(), id);
  }
  const std::pair<std::string, std::string> refused[] = {
      {"urn:uuid:" + id, "invalid length: expected 32, 36 or 38 characters, found 45"},
      {"not-a-uuid", "invalid length: expected 32, 36 or 38 characters, found 10"},
      {"[" + id + "]", "invalid braces: expected `{` first and `}` last"},
      {"67e5504410b1-426f-9247-bb680e5fe0c8----",
       "invalid length: expected 32, 36 or 38 characters, found 39"},
      {"67e55044010b1-426f-9247-bb680e5fe0c8", "invalid group: expected `-` at 9"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cg}", "invalid character: expected [0-9a-fA-F], found `g` at 37"},
      {"67e5504410b1426f9247bb680e5fe0c\x01", "invalid character: expected [0-9a-fA-F], found `\\x01` at 32"},
  };
  for (const auto& [text, reason] : refused) {
    SCOPED_TRACE(text);
    auto parsed = parse_entry_id(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), reason);
  }
  // The shared reader takes the URN form the browser reader refuses.
  EXPECT_TRUE(parse_uuid_text("urn:uuid:" + id).has_value());
}

}  // namespace
}  // namespace kitewharf::bridge
