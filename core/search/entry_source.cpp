#include "core/search/entry_source.h"

#include <string_view>

#include "core/common/utf8.h"
#include "core/vault/entries.h"
#include "core/vault/listings.h"

namespace kitewharf::search {

std::vector<FieldText> search_fields_of(const records::EntryContent& content) {
  std::vector<FieldText> out;
  for (const auto& [name, field] : content.fields) {  // the map orders names by their bytes
    if (name == "password" || name == "totp_secret") continue;
    const std::string_view text(reinterpret_cast<const char*>(field.value.data()), field.value.size());
    if (!is_valid_utf8(text)) continue;
    out.push_back(FieldText{name, text});
  }
  return out;
}

Result<SearchIndex> build_search_index_from(std::span<const Uuid> live_ids,
                                            const EntryContentLookup& content_of) {
  SearchIndex index;
  for (const Uuid& id : live_ids) {
    KW_TRY_ASSIGN(std::optional<records::EntryContent> content, content_of(id));
    if (!content) continue;
    index.upsert(id, search_fields_of(*content));
  }
  return index;
}

Result<SearchIndex> build_search_index(vault::Vault& vault) {
  // One pass over the live rows: the ids and their contents come from a single query instead
  // of one lookup per entry.
  SearchIndex index;
  KW_TRY(
      vault::visit_live_entry_contents(vault, [&index](const Uuid& id, const records::EntryContent& content) {
        index.upsert(id, search_fields_of(content));
      }));
  return index;
}

}  // namespace kitewharf::search
