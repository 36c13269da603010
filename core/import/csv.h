#pragma once
// RFC 4180 CSV: a pull reader over UTF-8 text and the field writer.
//
// Reader dialect: fields separated by ","; a field may be quoted with '"', and a '"' inside a
// quoted field is written as two; no escape character, no comments. A record ends at LF, CR
// or CRLF outside quotes; lines with nothing on them are not records; a UTF-8 byte-order mark
// at the very start is skipped; records may have any number of cells; nothing is trimmed.
// Lenient where files in the wild are loose, as common CSV readers are: a '"' inside an
// unquoted field is an ordinary character (`32" screen`), and text after a quoted field's
// closing quote is part of the field, taken as it stands up to the next "," or line end
// (`"ab"c` reads as `abc`); only an opening quote at a field's start quotes.
// A record is rejected (the error names the field and the line) when:
//   - a quoted field is never closed (the rest of the input belongs to it): "unclosed quote";
//   - a cell is not well-formed UTF-8: "invalid UTF-8".
// A rejected record is consumed whole, so reading goes on with the record after it.
//
// Writer dialect: a field is quoted only when it holds ",", '"', CR or LF, and a '"' inside it
// is doubled; every record ends with one LF.
//
// Secrets: cells may be passwords. Cells live in `CsvText`, a string whose allocator zero-fills
// every block it frees, so neither the reader's growth nor a dropped record leaves plaintext
// in freed heap. Error texts never carry cell content.
// Thread-safety: a CsvReader is a thread-compatible value over text the caller keeps alive.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/crypto/secret.h"

namespace kitewharf::import {

// std::allocator that zero-fills every block before it is freed.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}  // NOLINT: allocator rebinding
  [[nodiscard]] T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    crypto::secure_zero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const WipingAllocator& /*a*/, const WipingAllocator<U>& /*b*/) {
    return true;
  }
};

// Text whose heap blocks are zero-filled when freed.
using CsvText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

struct CsvRecord {
  std::vector<CsvText, WipingAllocator<CsvText>> cells;
  std::size_t line = 0;  // the 1-based line on which the record starts

  // Cell `index`, or the empty text when the record is shorter.
  [[nodiscard]] std::string_view cell(std::size_t index) const {
    return index < cells.size() ? std::string_view(cells[index]) : std::string_view();
  }
};

struct CsvReadError {
  std::size_t line = 0;  // the 1-based line of the fault
  std::string message;   // e.g. "unclosed quote in field 2 (line 4)"
};

using CsvReadResult = tl::expected<CsvRecord, CsvReadError>;

class CsvReader {
 public:
  // `text` must outlive the reader. A leading byte-order mark is skipped here.
  explicit CsvReader(std::string_view text);

  // The next record; nullopt at the end of the input; or the error of a malformed record, in
  // which case that record has been consumed and the next call continues after it.
  [[nodiscard]] std::optional<CsvReadResult> next();

 private:
  // Consumes one LF, CR or CRLF at pos_ (which must be at one) and counts the line.
  void consume_line_break();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

// The written size of `field` (quotes and doubled quotes included).
[[nodiscard]] std::size_t csv_field_size(std::string_view field);
// Appends `field`, quoted when it has to be.
void append_csv_field(std::string& out, std::string_view field);
// The written size of a record of `fields`: separators and the final LF included.
[[nodiscard]] std::size_t csv_record_size(std::span<const std::string_view> fields);
// Appends `fields` as one record ending with LF.
void append_csv_record(std::string& out, std::span<const std::string_view> fields);

}  // namespace kitewharf::import
