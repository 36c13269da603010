#pragma once
// CSV import in four layouts and CSV export in the generic layout.
//
// Import turns CSV text into a neutral list of entries, each an ordered list of (field key,
// value) pairs with the vault's field keys "title", "username", "password", "url", "notes",
// "totp_secret", "category" and "tags" (tags are one text, pieces joined by ";"), plus row
// error texts and a count of rows that the 1Password layout's type filter dropped. It reads
// no files and touches no vault: the import commands create one vault entry per parsed entry.
//
// Import rules shared by the layouts (the reader's dialect is in core/import/csv.h):
//   - the first record is the header; each header cell is trimmed of Unicode white space and
//     lower-cased in ASCII; of two equal names the later column wins; cells are looked up by
//     these names, a missing column or cell reads as empty, extra cells are ignored;
//   - each following record is numbered row 2, 3, ... (records, not lines: a line break inside
//     quotes or a blank line does not advance the number);
//   - every value is trimmed of Unicode white space at both ends and left out when empty; a
//     key occurs at most once, and the pairs follow the layout's column order;
//   - a record the reader rejects adds "row {n}: {reader error}" to `errors`; a record that
//     gives no pair adds "row {n}: empty" (1Password: "row {n}: missing title" when its title
//     is empty); reading always goes on with the next record;
//   - an unreadable header, a header without the required column and (generic only) an input
//     without any record fail the whole call with a `Serialization` error; nothing else is
//     returned then.
//
// | layout          | required | columns read, in order (source -> key)                        |
// |-----------------|----------|---------------------------------------------------------------|
// | GenericCsv      | title    | title, username, password, url, notes, totp -> totp_secret,    |
// |                 |          | category, tags (split at ";", trimmed, empty pieces dropped)   |
// | BitwardenCsv    | name     | name -> title, login_username -> username, login_password ->   |
// |                 |          | password, login_uri -> url, notes, login_totp -> totp_secret,  |
// |                 |          | folder -> category                                             |
// | KeepassCsv      | title    | title, username, password, url, notes, group -> category,      |
// |                 |          | totp -> totp_secret                                            |
// | OnepasswordCsv  | title    | title, username, password, url (first of url/urls/website),    |
// |                 |          | notes (first of notes/notesplain), tags (as is)                |
// 1Password rows with an empty title are errors; a "type" other than empty, "login", "server"
// or "password" (trimmed, any ASCII case) counts in `skipped` and the row is dropped silently.
//
// Export writes the header title,username,password,url,notes,totp,category,tags and one record
// per row; the "totp" column takes the "totp_secret" field. Export then import in the generic
// layout gives back the same fields (trimmed, empty ones left out). Cells that begin with
// "=", "+", "-" or "@" are written as they are, like any other text.
//
// Secrets: imported values (passwords, one-time-password secrets, everything else alike) are
// held in `crypto::SecretBytes`; the reader's cells are zero-filled when dropped. The export
// reads the caller's value bytes in place; its returned text holds every exported secret and
// should be wiped (crypto::secure_zero) by the caller once it has been written out. Error
// texts never hold cell content.
// Thread-safety: pure functions over their arguments; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/vault_error.h"
#include "core/crypto/secret.h"
#include "core/import/csv.h"

namespace kitewharf::import {

enum class ImportFormat : std::uint8_t { GenericCsv, BitwardenCsv, KeepassCsv, OnepasswordCsv };

// The variant name used in messages: "GenericCsv", "BitwardenCsv", "KeepassCsv", "OnepasswordCsv".
[[nodiscard]] std::string_view import_format_name(ImportFormat format);

// The layout named in a command argument: "generic_csv", "bitwarden_csv", "keepass_csv" or
// "onepassword_csv", matched exactly (letter case counts, no trimming); nullopt otherwise.
[[nodiscard]] std::optional<ImportFormat> import_format_from_argument(std::string_view name);

// Only the generic layout can be exported. Any other: `Serialization` with
// "format {variant name} is import-only".
[[nodiscard]] Status check_exportable(ImportFormat format);

struct ImportedField {
  std::string key;
  crypto::SecretBytes value;  // UTF-8, trimmed, never empty

  [[nodiscard]] std::string_view text() const {
    return {reinterpret_cast<const char*>(value.data()), value.size()};
  }
};

struct ImportedEntry {
  std::vector<ImportedField> fields;  // in the layout's column order, keys unique

  // The field with this key, or nullptr.
  [[nodiscard]] const ImportedField* find(std::string_view key) const;
};

struct ParsedCsvImport {
  std::vector<ImportedEntry> entries;  // in file order
  std::vector<std::string> errors;     // in file order
  std::uint64_t skipped = 0;           // rows dropped by the 1Password type filter
};

// Parses `text` with the layout of `format` (one of the four functions below).
[[nodiscard]] Result<ParsedCsvImport> parse_csv_import(ImportFormat format, std::string_view text);

// Errors: "generic csv: empty input", "csv header: {reader error}",
// "generic csv: header must include 'title'".
[[nodiscard]] Result<ParsedCsvImport> parse_generic_csv(std::string_view text);
// Errors: "bitwarden header: {reader error}", "bitwarden csv: header must include 'name'"
// (also for an empty input).
[[nodiscard]] Result<ParsedCsvImport> parse_bitwarden_csv(std::string_view text);
// Errors: "keepass header: {reader error}", "keepass csv: header must include 'title'"
// (also for an empty input).
[[nodiscard]] Result<ParsedCsvImport> parse_keepass_csv(std::string_view text);
// Errors: "1password header: {reader error}", "1password csv: header must include 'title'"
// (also for an empty input).
[[nodiscard]] Result<ParsedCsvImport> parse_onepassword_csv(std::string_view text);

// Column name (trimmed, ASCII lower case) to position; a repeated name keeps the later column.
using CsvHeaderIndex = std::unordered_map<std::string, std::size_t>;
[[nodiscard]] CsvHeaderIndex build_csv_header_index(const CsvRecord& header);

// The cell of `record` under column `name`; empty when the header lacks the name or the record
// has no such cell. The view points into `record`.
[[nodiscard]] std::string_view csv_cell(const CsvRecord& record, const CsvHeaderIndex& index,
                                        std::string_view name);

// Appends (key, value trimmed of white space) to `entry` when the trimmed value is not empty.
void push_import_field(ImportedEntry& entry, std::string_view key, std::string_view value);

// One field of an exported entry: its key and its stored value bytes, both owned by the caller.
struct CsvExportField {
  std::string_view key;
  std::span<const std::uint8_t> value;
};
using CsvExportRow = std::vector<CsvExportField>;

// The generic CSV text of `rows`: the header record, then one record per row in the given
// order; each column takes the first field of the row with the column's key ("totp_secret" for
// "totp"); a missing field or one whose bytes are not valid UTF-8 gives an empty cell. No rows
// give the header line alone. The text always ends with LF. The writer works in memory and its
// output is well-formed UTF-8 by construction, so it cannot fail.
[[nodiscard]] std::string render_entries_csv(std::span<const CsvExportRow> rows);

}  // namespace kitewharf::import
