#pragma once
// Reading an entry id sent by the browser: the hyphenated form (36 characters), 32 bare hex
// digits, or the hyphenated form in braces; hex digits in either case. Failures are described
// (the description names the length or the first bad character and its 1-based position):
//   "invalid length: expected 32, 36 or 38 characters, found {n}"
//   "invalid character: expected [0-9a-fA-F], found `{c}` at {pos}"
//   "invalid group: expected `-` at {pos}"
//   "invalid braces: expected `{` first and `}` last"
// The checks and their texts are the browser protocol's own; a text that passes them is
// decoded by the shared reader (core/common/uuid_text.h), which accepts these three forms
// among others ("urn:uuid:..." is not accepted here).
// Thread-safety: pure.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/common/uuid.h"

namespace kitewharf::bridge {

[[nodiscard]] tl::expected<Uuid, std::string> parse_entry_id(std::string_view text);

}  // namespace kitewharf::bridge
