#pragma once
// The two text-splitting rules of the search index, and the query-side helpers built on them.
//
//   term tokenizer  - Unicode lowercase mapping first; a term is then a maximal run of
//                     characters that are Alphabetic, numeric (general category Nd, Nl or No),
//                     "_" or "-". Everything else separates terms; empty pieces are dropped,
//                     repeated terms are kept.
//   tag splitter    - cut at every White_Space character, "," and ";"; each piece trimmed and
//                     lowercased; empty pieces dropped.
//
// Lowercasing is ICU's full root-locale mapping (so one character may become several, and a
// final capital sigma becomes the final small sigma). Ill-formed UTF-8 never forms part of a
// term or a tag: it acts as a separator.
//
// All functions are pure and thread-safe. They copy the text they are given; callers that pass
// decrypted entry texts own the copies they get back.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kitewharf::search {

// `text` with the Unicode lowercase mapping applied (ICU root locale).
[[nodiscard]] std::string unicode_lower(std::string_view text);

// The terms of `text`, in order, duplicates kept.
[[nodiscard]] std::vector<std::string> tokenize_terms(std::string_view text);

// Calls `visit(term)` for every term of `already_lowered` (a text that has been through
// `unicode_lower`), in order. The views point into `already_lowered`.
template <class Visit>
void for_each_term_of_lowered(std::string_view already_lowered, Visit&& visit);

// The tags of a free-text tag list, in order: 'Work, Personal;home' gives work, personal, home.
[[nodiscard]] std::vector<std::string> split_tag_list(std::string_view text);

// The text trimmed of white space and lowercased; nothing when that leaves it empty.
[[nodiscard]] std::optional<std::string> normalize_search_tag(std::string_view text);

// Whether the non-ASCII code point starting at byte `i` of `text` belongs inside a term; sets
// `length` to its byte length (1 for an ill-formed byte, which never belongs).
[[nodiscard]] bool non_ascii_term_char_at(std::string_view text, std::size_t i, std::size_t& length);

// The same for any code point, with the ASCII case decided inline.
[[nodiscard]] inline bool term_char_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) {
    length = 1;
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '_' || byte == '-';
  }
  return non_ascii_term_char_at(text, i, length);
}

template <class Visit>
void for_each_term_of_lowered(std::string_view already_lowered, Visit&& visit) {
  std::size_t start = 0;
  std::size_t i = 0;
  bool in_term = false;
  while (i < already_lowered.size()) {
    std::size_t length = 1;
    const bool inside = term_char_at(already_lowered, i, length);
    if (inside && !in_term) {
      start = i;
      in_term = true;
    } else if (!inside && in_term) {
      visit(already_lowered.substr(start, i - start));
      in_term = false;
    }
    i += length;
  }
  if (in_term) visit(already_lowered.substr(start));
}

}  // namespace kitewharf::search
