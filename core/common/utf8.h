#pragma once
// UTF-8 well-formedness over text views. Pure; thread-safe.

#include <string_view>

namespace kitewharf {

// True when `bytes` is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

}  // namespace kitewharf
