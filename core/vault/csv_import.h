#pragma once
// Storing parsed CSV entries (import::parse_csv_import) in the vault.
//
// Design
//   The whole import is one transaction (local_write.h), so that it either lands or leaves the
//   vault exactly as it was:
//
//     gate -> BEGIN IMMEDIATE -> for each parsed entry, in order:
//                                  new random version-4 id; savepoint;
//                                  content from its pairs, every field with one new stamp;
//                                  insert_entry_within (sealed row + signed Create);
//                                  stored: release the savepoint
//                                  refused: undo to the savepoint, note "row {n}: {error}"
//          -> COMMIT -> clock and own-sequence counter written back
//
//   A refused entry (one the store will not take) is undone alone and reported with its
//   1-based position among the parsed entries, not its line in the file; the entries around
//   it are still stored, and the sequence numbers stay without gaps. Anything that fails the
//   transaction itself - the gate, BEGIN, a savepoint step, an error after which the database
//   has abandoned the transaction, COMMIT - fails the whole import and changes nothing in the
//   database (the vault's clock may have moved forward, as after any failed change).
//
// No duplicate detection: importing the same text twice stores every entry twice.
// Thread-safety: the caller holds the session lock for the whole import.
// Secrets: the parsed values are read in place and copied only into the SecretBytes of the
// entry content; error texts never hold field values.

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/import/layouts.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {

struct CsvImportOutcome {
  // One slot per parsed entry, in order: the id it was stored under, or nullopt when the store
  // refused it (the caller indexes the stored ones for search from the parsed pairs).
  std::vector<std::optional<Uuid>> ids;
  std::uint64_t imported = 0;       // entries stored
  std::vector<std::string> errors;  // "row {n}: {format_vault_error text}", one per refused entry
};

// Stores every entry of `parsed` as a new vault entry (its pairs as the fields, in the given
// order). The parse's own `errors` and `skipped` are left to the caller to report. Errors:
// AutoLocked (the gate), Database for a failure of the transaction as a whole; nothing is
// stored then.
[[nodiscard]] Result<CsvImportOutcome> import_parsed_entries(Vault& vault,
                                                             const import::ParsedCsvImport& parsed);

}  // namespace kitewharf::vault
