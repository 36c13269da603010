#include "core/import/layouts.h"

#include <array>
#include <initializer_list>

#include "core/common/ordering.h"
#include "core/common/text.h"
#include "core/common/utf8.h"

namespace kitewharf::import {

namespace {

struct Column {
  std::string_view source;  // header name
  std::string_view key;     // field key
};

// How one of the table-driven layouts (all but 1Password) reads its rows.
struct Layout {
  std::string_view required;              // required header column
  std::string_view header_error_prefix;   // before the reader's error on the header
  std::string_view missing_column_error;  // header without `required` (or no header at all)
  std::string_view empty_input_error;     // empty when an empty input is a missing header
  std::span<const Column> columns;
};

constexpr std::array kGenericColumns{
    Column{"title", "title"},       Column{"username", "username"}, Column{"password", "password"},
    Column{"url", "url"},           Column{"notes", "notes"},       Column{"totp", "totp_secret"},
    Column{"category", "category"}, Column{"tags", "tags"},
};
constexpr std::array kBitwardenColumns{
    Column{"name", "title"},
    Column{"login_username", "username"},
    Column{"login_password", "password"},
    Column{"login_uri", "url"},
    Column{"notes", "notes"},
    Column{"login_totp", "totp_secret"},
    Column{"folder", "category"},
};
constexpr std::array kKeepassColumns{
    Column{"title", "title"},      Column{"username", "username"}, Column{"password", "password"},
    Column{"url", "url"},          Column{"notes", "notes"},       Column{"group", "category"},
    Column{"totp", "totp_secret"},
};

constexpr Layout kGeneric{"title", "csv header: ", "generic csv: header must include 'title'",
                          "generic csv: empty input", kGenericColumns};
constexpr Layout kBitwarden{"name", "bitwarden header: ", "bitwarden csv: header must include 'name'", "",
                            kBitwardenColumns};
constexpr Layout kKeepass{"title", "keepass header: ", "keepass csv: header must include 'title'", "",
                          kKeepassColumns};

std::string row_error(std::uint64_t row, std::string_view what) {
  return "row " + std::to_string(row) + ": " + std::string(what);
}

// The header record of a layout: an empty record for an input without records, unless the
// layout reports empty input on its own.
Result<CsvRecord> read_header(CsvReader& reader, std::string_view header_error_prefix,
                              std::string_view empty_input_error) {
  auto first = reader.next();
  if (!first) {
    if (!empty_input_error.empty()) return fail(VaultError::serialization(std::string(empty_input_error)));
    return CsvRecord{};
  }
  if (!*first) {
    return fail(VaultError::serialization(std::string(header_error_prefix) + first->error().message));
  }
  return std::move(**first);
}

// The "tags" cell normalised: pieces trimmed, empty ones dropped, joined by ";".
CsvText normalise_tags(std::string_view cell) {
  CsvText joined;
  joined.reserve(cell.size());
  for (const auto piece : split_list_cell(cell)) {
    if (!joined.empty()) joined.push_back(';');
    joined.append(piece.data(), piece.size());
  }
  return joined;
}

// Reads every data record after the header. A malformed record becomes a row error and
// reading goes on; each well-formed one goes to `on_record(row, record, parsed)`. Rows are
// numbered from 2, the header being row 1.
template <class OnRecord>
ParsedCsvImport read_data_rows(CsvReader& reader, OnRecord on_record) {
  ParsedCsvImport parsed;
  std::uint64_t row = 1;
  while (auto next = reader.next()) {
    ++row;
    if (!*next) {
      parsed.errors.push_back(row_error(row, next->error().message));
      continue;
    }
    on_record(row, **next, parsed);
  }
  return parsed;
}

Result<ParsedCsvImport> parse_with_layout(const Layout& layout, std::string_view text) {
  CsvReader reader(text);
  KW_TRY_ASSIGN(const CsvRecord header,
                read_header(reader, layout.header_error_prefix, layout.empty_input_error));
  const CsvHeaderIndex index = build_csv_header_index(header);
  if (!index.contains(std::string(layout.required))) {
    return fail(VaultError::serialization(std::string(layout.missing_column_error)));
  }

  return read_data_rows(reader, [&](std::uint64_t row, const CsvRecord& record, ParsedCsvImport& parsed) {
    ImportedEntry entry;
    for (const Column& column : layout.columns) {
      const auto cell = csv_cell(record, index, column.source);
      if (column.key == "tags") {  // only the generic layout reads tags this way
        push_import_field(entry, column.key, normalise_tags(cell));
      } else {
        push_import_field(entry, column.key, cell);
      }
    }
    if (entry.fields.empty()) {
      parsed.errors.push_back(row_error(row, "empty"));
    } else {
      parsed.entries.push_back(std::move(entry));
    }
  });
}

// The first of `names` that the header has, or nullopt.
std::optional<std::string_view> first_present(const CsvHeaderIndex& index,
                                              std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (index.contains(std::string(name))) return name;
  }
  return std::nullopt;
}

bool accepted_onepassword_type(std::string_view type_cell) {
  const std::string type = ascii_lower(trim_unicode_whitespace(type_cell));
  return type.empty() || type == "login" || type == "server" || type == "password";
}

}  // namespace

std::string_view import_format_name(ImportFormat format) {
  switch (format) {
    case ImportFormat::GenericCsv:
      return "GenericCsv";
    case ImportFormat::BitwardenCsv:
      return "BitwardenCsv";
    case ImportFormat::KeepassCsv:
      return "KeepassCsv";
    case ImportFormat::OnepasswordCsv:
      return "OnepasswordCsv";
  }
  return "GenericCsv";  // unreachable: every enumerator is handled above
}

std::optional<ImportFormat> import_format_from_argument(std::string_view name) {
  if (name == "generic_csv") return ImportFormat::GenericCsv;
  if (name == "bitwarden_csv") return ImportFormat::BitwardenCsv;
  if (name == "keepass_csv") return ImportFormat::KeepassCsv;
  if (name == "onepassword_csv") return ImportFormat::OnepasswordCsv;
  return std::nullopt;
}

Status check_exportable(ImportFormat format) {
  if (format == ImportFormat::GenericCsv) return {};
  return fail(
      VaultError::serialization("format " + std::string(import_format_name(format)) + " is import-only"));
}

const ImportedField* ImportedEntry::find(std::string_view key) const {
  for (const auto& field : fields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

CsvHeaderIndex build_csv_header_index(const CsvRecord& header) {
  CsvHeaderIndex index;
  for (std::size_t i = 0; i < header.cells.size(); ++i) {
    index[ascii_lower(trim_unicode_whitespace(header.cells[i]))] = i;  // later columns win
  }
  return index;
}

std::string_view csv_cell(const CsvRecord& record, const CsvHeaderIndex& index, std::string_view name) {
  const auto it = index.find(std::string(name));
  if (it == index.end()) return {};
  return record.cell(it->second);
}

void push_import_field(ImportedEntry& entry, std::string_view key, std::string_view value) {
  const auto trimmed = trim_unicode_whitespace(value);
  if (trimmed.empty()) return;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(trimmed.data());
  entry.fields.push_back(ImportedField{std::string(key), crypto::SecretBytes::from({bytes, trimmed.size()})});
}

Result<ParsedCsvImport> parse_generic_csv(std::string_view text) { return parse_with_layout(kGeneric, text); }
Result<ParsedCsvImport> parse_bitwarden_csv(std::string_view text) {
  return parse_with_layout(kBitwarden, text);
}
Result<ParsedCsvImport> parse_keepass_csv(std::string_view text) { return parse_with_layout(kKeepass, text); }

Result<ParsedCsvImport> parse_onepassword_csv(std::string_view text) {
  CsvReader reader(text);
  KW_TRY_ASSIGN(const CsvRecord header, read_header(reader, "1password header: ", ""));
  const CsvHeaderIndex index = build_csv_header_index(header);
  if (!index.contains("title")) {
    return fail(VaultError::serialization("1password csv: header must include 'title'"));
  }
  // Chosen once per file: a row whose chosen cell is empty does not fall back to another.
  const auto url_column = first_present(index, {"url", "urls", "website"});
  const auto notes_column = first_present(index, {"notes", "notesplain"});

  return read_data_rows(reader, [&](std::uint64_t row, const CsvRecord& record, ParsedCsvImport& parsed) {
    if (trim_unicode_whitespace(csv_cell(record, index, "title")).empty()) {
      parsed.errors.push_back(row_error(row, "missing title"));
      return;
    }
    if (!accepted_onepassword_type(csv_cell(record, index, "type"))) {
      ++parsed.skipped;
      return;
    }
    ImportedEntry entry;
    push_import_field(entry, "title", csv_cell(record, index, "title"));
    push_import_field(entry, "username", csv_cell(record, index, "username"));
    push_import_field(entry, "password", csv_cell(record, index, "password"));
    if (url_column) push_import_field(entry, "url", csv_cell(record, index, *url_column));
    if (notes_column) push_import_field(entry, "notes", csv_cell(record, index, *notes_column));
    push_import_field(entry, "tags", csv_cell(record, index, "tags"));
    parsed.entries.push_back(std::move(entry));
  });
}

Result<ParsedCsvImport> parse_csv_import(ImportFormat format, std::string_view text) {
  switch (format) {
    case ImportFormat::GenericCsv:
      return parse_generic_csv(text);
    case ImportFormat::BitwardenCsv:
      return parse_bitwarden_csv(text);
    case ImportFormat::KeepassCsv:
      return parse_keepass_csv(text);
    case ImportFormat::OnepasswordCsv:
      return parse_onepassword_csv(text);
  }
  return fail(VaultError::serialization("unknown import format"));  // unreachable
}

namespace {

constexpr std::array<std::string_view, 8> kExportHeader{"title", "username", "password", "url",
                                                        "notes", "totp",     "category", "tags"};
constexpr std::array<std::string_view, 8> kExportKeys{"title", "username",    "password", "url",
                                                      "notes", "totp_secret", "category", "tags"};

// The eight cells of one export row, as views into the caller's value bytes.
std::array<std::string_view, 8> export_cells(const CsvExportRow& row) {
  std::array<std::string_view, 8> cells{};
  for (std::size_t c = 0; c < kExportKeys.size(); ++c) {
    for (const auto& field : row) {
      if (field.key != kExportKeys[c]) continue;
      const std::string_view value(reinterpret_cast<const char*>(field.value.data()), field.value.size());
      if (is_valid_utf8(value)) cells[c] = value;
      break;  // the first field with the key decides, even when it is not UTF-8
    }
  }
  return cells;
}

}  // namespace

std::string render_entries_csv(std::span<const CsvExportRow> rows) {
  // Size the text first so it is allocated once: no reallocation leaves secret copies behind.
  std::size_t size = csv_record_size(kExportHeader);
  for (const auto& row : rows) size += csv_record_size(export_cells(row));
  std::string out;
  out.reserve(size);
  append_csv_record(out, kExportHeader);
  for (const auto& row : rows) append_csv_record(out, export_cells(row));
  return out;
}

}  // namespace kitewharf::import
