/*
 * Supplies the ICU-backed half of the text rules: lowercasing, classing of non-ASCII characters
 * and cutting of tag lists. Terms are cut from a text already lowercased as a whole, while a tag
 * list is cut first and each trimmed piece lowercased afterwards. ICU takes 32-bit lengths here,
 * so texts must stay well below 2 GiB.
 */
#include "core/search/text_rules.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>

#include "core/common/text.h"

namespace kitewharf::search {
namespace {

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass for
// ASCII.
bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The root-locale case map; immutable once opened, so one shared instance serves every thread.
const UCaseMap* root_case_map() {
  // A local static is initialised once even when several threads arrive together; the map is never
  // closed and lasts as long as the process.
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* opened = ucasemap_open("", 0, &status);
    if (U_FAILURE(status) || opened == nullptr) std::abort();  // ICU data missing: unusable build
    return opened;
  }();
  return map;
}

// White_Space includes the non-breaking space U+00A0, which the similarly named u_isWhitespace
// leaves out.
bool is_tag_separator(UChar32 c) { return c == ',' || c == ';' || u_isUWhiteSpace(c); }

}  // namespace

std::string unicode_lower(std::string_view text) {
  // ASCII letters map one to one, so this path needs neither ICU nor a larger buffer.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Lowercasing grows a text by at most a factor of three (e.g. U+0130 becomes i + U+0307);
  // the overflow branch covers anything ICU reports beyond that.
  std::string out(text.size() * 3, '\0');
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length =
      ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                           static_cast<std::int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU reports the full length needed, which sizes the second attempt.
    out.assign(static_cast<std::size_t>(length), '\0');
    // ICU functions return at once when handed a failed status, so without this reset the second
    // call would do nothing.
    status = U_ZERO_ERROR;
    length = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<std::int32_t>(out.size()),
                                  text.data(), static_cast<std::int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) return std::string(text);  // only on an internal ICU failure
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool non_ascii_term_char_at(std::string_view text, std::size_t i, std::size_t& length) {
  auto offset = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT(text.data(), offset, static_cast<std::int32_t>(text.size()), c);
  // Set before the ill-formed exit, because the caller steps forward by `length` whatever the
  // answer.
  length = static_cast<std::size_t>(offset) - i;
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  // Catches numbers that are not Alphabetic, such as U+00B2. A combining accent like U+0301 is
  // neither, so a decomposed "é" ends the term after its "e".
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<std::string> tokenize_terms(std::string_view text) {
  const std::string lowered = unicode_lower(text);
  std::vector<std::string> terms;
  // The views point into the local `lowered`, so each term must be copied before returning.
  for_each_term_of_lowered(lowered, [&](std::string_view term) { terms.emplace_back(term); });
  return terms;
}

std::vector<std::string> split_tag_list(std::string_view text) {
  std::vector<std::string> tags;
  auto take = [&](std::string_view piece) {
    const std::string_view trimmed = trim_unicode_whitespace(piece);
    if (!trimmed.empty()) tags.push_back(unicode_lower(trimmed));
  };
  std::size_t start = 0;
  std::int32_t offset = 0;
  const auto size = static_cast<std::int32_t>(text.size());
  while (offset < size) {
    const std::int32_t at = offset;
    UChar32 c;
    U8_NEXT(text.data(), offset, size, c);
    if (c >= 0 && is_tag_separator(c)) {
      // `at` is where the separator starts and `offset` where it ends, so a multi-byte separator
      // is left out whole. For "a, b" the comma yields "a", the space an empty piece that is
      // dropped, and the end of the text "b".
      take(text.substr(start, static_cast<std::size_t>(at) - start));
      start = static_cast<std::size_t>(offset);
    }
  }
  take(text.substr(start));
  return tags;
}

// Unlike `split_tag_list`, this does not cut at inner white space: "two words" stays one tag.
std::optional<std::string> normalize_search_tag(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  std::string lowered = unicode_lower(trimmed);
  if (lowered.empty()) return std::nullopt;
  return lowered;
}

}  // namespace kitewharf::search
