#pragma once
// Reading a UUID typed or sent as text, with a description of what is wrong when it does not
// read. Accepted forms (hex digits in either letter case):
//   32 hex digits                                  "67e5504410b1426f9247bb680e5fe0c8"
//   hyphenated 8-4-4-4-12                          "67e55044-10b1-426f-9247-bb680e5fe0c8"
//   hyphenated in braces                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}"
//   hyphenated behind "urn:uuid:"                  "urn:uuid:67e55044-10b1-..."
// Nothing is trimmed. Failure descriptions, checked in this order (positions are 1-based and
// count characters of the whole text as given):
//   "invalid character: found `{c}` at {pos}"      the first character that is neither a hex
//                                                  digit nor a hyphen of the form
//   "invalid length: expected length 32 for simple format, found {n}"   no hyphens, n != 32
//   "invalid group count: expected 5, found {n}"   hyphenated with n groups
//   "invalid group length in group {g}: expected {len}, found {n}"      g counted from 0
// Pure; thread-safe.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/common/uuid.h"

namespace kitewharf {

[[nodiscard]] tl::expected<Uuid, std::string> parse_uuid_text(std::string_view text);

}  // namespace kitewharf
