/*
 * Lists the live entry ids first and then reads the entries one at a time, so a listing error ends
 * the call while a failed entry only shortens the result.
 */
#include "core/audit/audit_candidates.h"

#include <span>

#include "core/crdt/entry_merge.h"
#include "core/vault/entries.h"
#include "core/vault/listings.h"

namespace kitewharf::audit {

Result<std::vector<AuditCandidate>> collect_audit_candidates(vault::Vault& vault) {
  auto ids = vault::list_live_entry_ids(vault);
  if (!ids) return tl::unexpected(ids.error());

  std::vector<AuditCandidate> candidates;
  candidates.reserve(ids->size());
  for (const Uuid& id : *ids) {
    auto content = vault::get_entry_content(vault, id);
    // The outer test catches a read error and the inner one a missing entry; both must pass before
    // `**content` is used below.
    if (!content || !*content) continue;  // unreadable or gone since the listing: skipped

    AuditCandidate candidate;
    candidate.id = id;
    const auto title = crdt::entry_field_str(**content, "title");
    candidate.title = title ? std::string(*title) : std::string(kUntitled);
    if (const auto password = crdt::entry_field_str(**content, "password")) {
      candidate.password = crypto::SecretBytes::from(
          std::span(reinterpret_cast<const std::uint8_t*>(password->data()), password->size()));
    }
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

}  // namespace kitewharf::audit
