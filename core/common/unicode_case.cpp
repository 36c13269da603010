/*
 * Runs both case mappings through one ICU routine that differs only in the function pointer passed
 * in. A failure of ICU aborts the process, so callers have no error to handle.
 */
#include "core/common/unicode_case.h"

#include <sodium.h>
#include <unicode/ucasemap.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kitewharf {
namespace {

using MapFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

[[noreturn]] void case_mapping_unavailable(UErrorCode code) {
  std::fprintf(stderr, "unicode case mapping failed: %s\n", u_errorName(code));
  std::abort();
}

std::string map_case(std::string_view text, MapFunction map) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> case_map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) case_mapping_unavailable(status);
  // Most texts keep their length; a second pass with the exact size covers the others.
  std::string out(text.size() + 16, '\0');
  for (;;) {
    // ICU functions do nothing when entered with a failed status, so the overflow of the first
    // pass must be cleared.
    status = U_ZERO_ERROR;
    const int32_t needed = map(case_map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                               static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // Wiped first because `assign` may free the old block, which can hold part of the mapped
      // text. For example, 80 bytes of U+0390 get a 96-byte buffer but need 240, so a second pass
      // runs.
      wipe_string(out);
      out.assign(static_cast<std::size_t>(needed), '\0');
      continue;
    }
    if (U_FAILURE(status)) case_mapping_unavailable(status);
    // Shrinking keeps the allocation; the bytes beyond `needed` were never written.
    out.resize(static_cast<std::size_t>(needed));
    return out;
  }
}

}  // namespace

std::string unicode_to_upper(std::string_view utf8) { return map_case(utf8, ucasemap_utf8ToUpper); }

std::string unicode_to_lower(std::string_view utf8) { return map_case(utf8, ucasemap_utf8ToLower); }

void wipe_string(std::string& text) noexcept {
  // Growing to the capacity brings the spare bytes into range without reallocating.
  text.resize(text.capacity());
  sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace kitewharf
