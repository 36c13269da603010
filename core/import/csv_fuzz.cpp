// Fuzzes the CSV reader and the four import layouts with arbitrary bytes, and checks:
//   - the reader ends, its line numbers never go back, and every record it accepts is UTF-8;
//   - a record written by the writer reads back as the same cells;
//   - a generic import, exported and imported again, gives the same entries and no errors.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/utf8.h"
#include "core/import/csv.h"
#include "core/import/layouts.h"

namespace {

using kitewharf::import::CsvReader;
using kitewharf::import::ImportFormat;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void fuzz_reader(std::string_view text) {
  CsvReader reader(text);
  std::size_t last_line = 0;
  while (auto next = reader.next()) {
    if (!*next) {
      check(next->error().line >= last_line);
      last_line = next->error().line;
      continue;
    }
    const auto& record = **next;
    check(record.line >= last_line);
    last_line = record.line;
    std::vector<std::string_view> cells;
    for (const auto& cell : record.cells) {
      check(kitewharf::is_valid_utf8(cell));
      cells.emplace_back(cell);
    }
    // One empty cell is written as an empty line, which is no record; every other record
    // must survive the writer and the reader unchanged.
    if (cells.size() == 1 && cells[0].empty()) continue;
    // A first line keeps a leading byte-order mark in the cells from being taken as the file's.
    std::string written = "h\n";
    kitewharf::import::append_csv_record(written, cells);
    check(written.size() == 2 + kitewharf::import::csv_record_size(cells));
    CsvReader again(written);
    check(again.next().has_value());
    auto back = again.next();
    check(back && *back && (*back)->cells.size() == cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) check(std::string_view((*back)->cells[i]) == cells[i]);
    check(!again.next());
  }
}

std::vector<kitewharf::import::CsvExportRow> rows_of(const kitewharf::import::ParsedCsvImport& parsed) {
  std::vector<kitewharf::import::CsvExportRow> rows;
  for (const auto& entry : parsed.entries) {
    kitewharf::import::CsvExportRow row;
    for (const auto& field : entry.fields) row.push_back({field.key, field.value.span()});
    rows.push_back(std::move(row));
  }
  return rows;
}

void fuzz_layouts(std::string_view text) {
  for (const auto format :
       {ImportFormat::BitwardenCsv, ImportFormat::KeepassCsv, ImportFormat::OnepasswordCsv}) {
    (void)kitewharf::import::parse_csv_import(format, text);
  }
  const auto parsed = kitewharf::import::parse_csv_import(ImportFormat::GenericCsv, text);
  if (!parsed) return;
  const std::string exported = kitewharf::import::render_entries_csv(rows_of(*parsed));
  const auto again = kitewharf::import::parse_csv_import(ImportFormat::GenericCsv, exported);
  check(again.has_value() && again->errors.empty() && again->entries.size() == parsed->entries.size());
  for (std::size_t e = 0; e < parsed->entries.size(); ++e) {
    const auto& a = parsed->entries[e].fields;
    const auto& b = again->entries[e].fields;
    check(a.size() == b.size());
    for (std::size_t f = 0; f < a.size(); ++f) check(a[f].key == b[f].key && a[f].text() == b[f].text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_reader(text);
  fuzz_layouts(text);
  return 0;
}
