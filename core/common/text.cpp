#include "core/common/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kitewharf {
namespace {

// Length of the white-space code point starting at `i`, or 0 when there is none.
std::size_t whitespace_length_at(std::string_view text, std::size_t i) {
  std::int32_t offset = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT(text.data(), offset, static_cast<std::int32_t>(text.size()), c);
  if (c < 0 || !u_isUWhiteSpace(c)) return 0;
  return static_cast<std::size_t>(offset) - i;
}

// Start of the code point that ends at `end` (exclusive), or npos for invalid UTF-8.
std::size_t code_point_start_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
  return start;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = whitespace_length_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = code_point_start_before(text, end);
    if (start < begin || whitespace_length_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

}  // namespace kitewharf
