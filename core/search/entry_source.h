#pragma once
// Feeding the search index from decrypted entry contents.
//
// `search_fields_of` gives the (field name, text) pairs the index reads from one entry: every
// field of the content, in ascending byte order of the name, except "password" and
// "totp_secret", whose value is well-formed UTF-8; other values are left out silently.
//
// `build_search_index_from` builds the index of an open vault from the ids of its live
// entries and a lookup of each entry's decrypted content (the vault's entry accessors): an
// entry the lookup reports absent is skipped, and the first error of the lookup is returned
// as it is, with no partial index left behind.
//
// `build_search_index` is that build for an opened vault: the live entries and their contents
// in one pass (`visit_live_entry_contents`, core/vault/entries.h: the ids of
// `list_live_entry_ids` with what `get_entry_content` gives for each). It passes the vault's
// inactivity gate, which is why the vault is taken mutable.
//
// Secrets: the pairs are views into the content's SecretBytes values; each content is dropped
// (zero-filled) as soon as its entry is indexed. Thread-compatible.

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/records/entry_content_record.h"
#include "core/search/search_index.h"

namespace kitewharf::vault {
class Vault;
}  // namespace kitewharf::vault

namespace kitewharf::search {

[[nodiscard]] std::vector<FieldText> search_fields_of(const records::EntryContent& content);

using EntryContentLookup = std::function<Result<std::optional<records::EntryContent>>(const Uuid&)>;

[[nodiscard]] Result<SearchIndex> build_search_index_from(std::span<const Uuid> live_ids,
                                                          const EntryContentLookup& content_of);

[[nodiscard]] Result<SearchIndex> build_search_index(vault::Vault& vault);

}  // namespace kitewharf::search
