#include "core/import/csv.h"

#include "core/common/utf8.h"

namespace kitewharf::import {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

std::string describe(std::string_view problem, std::size_t field, std::size_t line) {
  return std::string(problem) + " in field " + std::to_string(field) + " (line " + std::to_string(line) + ")";
}

}  // namespace

CsvReader::CsvReader(std::string_view text) : text_(text) {
  if (text_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
}

void CsvReader::consume_line_break() {
  if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
  ++pos_;
  ++line_;
}

std::optional<CsvReadResult> CsvReader::next() {
  // Lines with nothing on them are not records.
  while (pos_ < text_.size() && is_line_break(text_[pos_])) consume_line_break();
  if (pos_ >= text_.size()) return std::nullopt;

  CsvRecord record;
  record.line = line_;
  std::optional<CsvReadError> error;
  const auto note = [&error](std::string_view problem, std::size_t field, std::size_t line) {
    if (!error) error = CsvReadError{line, describe(problem, field, line)};
  };

  const std::size_t n = text_.size();
  for (std::size_t field = 1;; ++field) {
    const std::size_t field_line = line_;
    CsvText cell;
    if (pos_ < n && text_[pos_] == '"') {
      ++pos_;
      // Find the closing quote first so that the cell is allocated once at its final size.
      std::size_t close = pos_;
      bool closed = false;
      while ((close = text_.find('"', close)) != std::string_view::npos) {
        if (close + 1 < n && text_[close + 1] == '"') {
          close += 2;
          continue;
        }
        closed = true;
        break;
      }
      const std::size_t end = closed ? close : n;
      cell.reserve(end - pos_);
      while (pos_ < end) {
        const char c = text_[pos_];
        if (c == '"') {
          cell.push_back('"');  // the first of a doubled pair; skip the second
          pos_ += 2;
          continue;
        }
        if (c == '\r' || c == '\n') {
          // A line break inside quotes is content; it only advances the line count.
          const std::size_t at = pos_;
          consume_line_break();
          cell.append(text_.substr(at, pos_ - at));
          continue;
        }
        cell.push_back(c);
        ++pos_;
      }
      if (!closed) {
        note("unclosed quote", field, field_line);
      } else {
        ++pos_;  // the closing quote
        // Text after the closing quote belongs to the field as it stands, quotes included,
        // up to the next separator or line end.
        while (pos_ < n && text_[pos_] != ',' && !is_line_break(text_[pos_])) cell.push_back(text_[pos_++]);
      }
    } else {
      // A quote that does not open the field is an ordinary character (32" screen).
      std::size_t end = pos_;
      while (end < n && text_[end] != ',' && !is_line_break(text_[end])) ++end;
      cell.assign(text_.data() + pos_, end - pos_);
      pos_ = end;
    }
    if (!is_valid_utf8(cell)) note("invalid UTF-8", field, field_line);
    record.cells.push_back(std::move(cell));

    if (pos_ >= n) break;
    if (text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    consume_line_break();
    break;
  }
  if (error) return tl::unexpected(std::move(*error));
  return record;
}

std::size_t csv_field_size(std::string_view field) {
  std::size_t quotes = 0;
  bool needs_quotes = false;
  for (const char c : field) {
    if (c == '"') ++quotes;
    if (c == '"' || c == ',' || c == '\r' || c == '\n') needs_quotes = true;
  }
  return needs_quotes ? field.size() + quotes + 2 : field.size();
}

void append_csv_field(std::string& out, std::string_view field) {
  if (csv_field_size(field) == field.size()) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (const char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::size_t csv_record_size(std::span<const std::string_view> fields) {
  std::size_t size = fields.empty() ? 1 : fields.size();  // separators plus the final LF
  for (const auto field : fields) size += csv_field_size(field);
  return size;
}

void append_csv_record(std::string& out, std::span<const std::string_view> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_csv_field(out, fields[i]);
  }
  out.push_back('\n');
}

}  // namespace kitewharf::import
