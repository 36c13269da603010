#include "core/vault/csv_import.h"

#include <utility>

#include "core/crdt/hlc.h"
#include "core/records/entry_content_record.h"
#include "core/vault/entries.h"
#include "core/vault/local_write.h"

namespace kitewharf::vault {
namespace {

// The content of a new entry: every pair under its key, all with the same stamp (the parser
// gives each key once; a repeated key would keep the later value, as for any new entry).
records::EntryContent content_of(const import::ImportedEntry& entry, const crdt::Hlc& stamp) {
  records::EntryContent content;
  for (const auto& field : entry.fields)
    content.fields.insert_or_assign(field.key,
                                    records::LwwField{crypto::SecretBytes::from(field.value.span()), stamp});
  return content;
}

}  // namespace

Result<CsvImportOutcome> import_parsed_entries(Vault& vault, const import::ParsedCsvImport& parsed) {
  KW_TRY(pass_inactivity_gate(vault));
  KW_TRY_ASSIGN(LocalWrite write, LocalWrite::begin(vault));

  CsvImportOutcome outcome;
  outcome.ids.reserve(parsed.entries.size());
  for (std::size_t i = 0; i < parsed.entries.size(); ++i) {
    const Uuid id = Uuid::random_v4(*vault.services.random);
    const records::EntryContent content = content_of(parsed.entries[i], write.stamp());
    KW_TRY_ASSIGN(const LocalWrite::Mark mark, write.mark());
    const Status stored = insert_entry_within(vault, write, id, content);
    if (stored) {
      KW_TRY(write.release(mark));
      outcome.ids.emplace_back(id);
      ++outcome.imported;
    } else {
      // Undoing fails when the database has already abandoned the whole transaction: the
      // import then fails with the cause.
      if (!write.undo_to(mark)) return fail(stored.error());
      outcome.ids.emplace_back(std::nullopt);
      outcome.errors.push_back("row " + std::to_string(i + 1) + ": " + format_vault_error(stored.error()));
    }
  }
  KW_TRY(write.commit());
  return outcome;
}

}  // namespace kitewharf::vault
