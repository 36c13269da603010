/*
 * Serves the page's trash commands: listing, recovering and purging deleted entries, and listing
 * and deciding held-back deletions. Each handler reads its arguments, calls the vault layer on the
 * session's vault and answers with JSON or an error text. The two handlers that can change whether
 * a single entry is live also bring the session's search index into line, after the vault call has
 * succeeded. Handlers keep no state of their own; they are reached through the dispatcher once
 * registered.
 */
#include "apps/desktop/commands/trash.h"

#include "apps/desktop/commands/catalogue.h"
#include "apps/desktop/commands/entries.h"
#include "apps/desktop/commands/session_rules.h"
#include "core/search/search_index.h"
#include "core/vault/delete_reviews.h"
#include "core/vault/listings.h"
#include "core/vault/trash.h"
#include "core/vault/trash_view.h"

namespace kitewharf::app {
namespace {

using session::VaultSession;

// Puts the failing step before the vault error's text, so that "purge" and an error reading "x"
// give "purge: x".
CommandOutcome with_context(std::string_view context, const VaultError& error) {
  return string_error(std::string(context).append(": ").append(format_vault_error(error)));
}

CommandOutcome list_deleted_entries(const CommandInput& in, VaultSession& session) {
  // The dereference expects an argument already known to be well formed; `value_or` covers one
  // that was left out.
  const bool advanced = in.args.optional_boolean("advanced")->value_or(false);
  auto rows = vault::list_trash(session.vault(), advanced);
  if (!rows) return with_context("trash", rows.error());
  const std::int64_t now = session.vault().services.clock->now_ms();
  // Checked before the rows are built, since the ages below are differences from this reading.
  if (now < 0) return string_error("clock: system time is before the Unix epoch");
  Json list = Json::array();
  for (const vault::TrashRow& row : *rows) {
    const vault::TombstoneLabels labels = vault::read_tombstone_labels(session.vault(), row.entry_id);
    Json item = Json::object();
    item["id"] = row.entry_id.to_string();
    item["title"] = labels.title;
    item["username"] = labels.username;
    item["deleted_at_ms"] = static_cast<std::uint64_t>(row.deleted_at);
    // The comparison keeps a deletion time ahead of the clock from giving a negative difference,
    // which the unsigned cast would turn into a huge age. Integer division drops the part day: 2.5
    // days gives 2.
    item["age_days"] =
        static_cast<std::uint64_t>(now > row.deleted_at ? (now - row.deleted_at) / vault::kMsPerDay : 0);
    // Taken from the row, not from the request's flag, so one advanced listing can hold rows of
    // both kinds.
    item["advanced"] = row.advanced_only;
    list.push_back(std::move(item));
  }
  return list;
}

CommandOutcome recover_deleted_entry(const CommandInput& in, VaultSession& session) {
  auto id = parse_entry_id(*in.args.text("entryId"));
  if (!id) return string_error(id.error());
  const bool advanced = in.args.optional_boolean("advanced")->value_or(false);
  if (auto restored = vault::restore_from_trash(session.vault(), *id, advanced); !restored) {
    return with_context("recover", restored.error());
  }
  // Reached only after a successful restore, so a refused recovery leaves the search index as it
  // was.
  reindex_entry(session, *id);
  return Json(nullptr);
}

CommandOutcome list_pending_delete_reviews(const CommandInput&, VaultSession& session) {
  auto reviews = vault::load_pending_delete_reviews(session.vault());
  if (!reviews) return with_context("delete review list", reviews.error());
  Json list = Json::array();
  for (const vault::PendingDeleteReview& review : *reviews) {
    Json item = Json::object();
    item["review_id"] = review.review_id.to_string();
    item["entry_id"] = review.entry_id.to_string();
    item["source_device_id"] = review.source_device_id.to_string();
    item["source_seq"] = review.source_seq;
    item["source_tracking_id"] = review.source_tracking_id.to_string();
    item["requested_at_ms"] = review.requested_at;
    list.push_back(std::move(item));
  }
  return list;
}

CommandOutcome resolve_pending_delete_review(const CommandInput& in, VaultSession& session) {
  // Review ids are UUIDs too, so the entry id parser serves here and gives the same error text.
  auto id = parse_entry_id(*in.args.text("reviewId"));
  if (!id) return string_error(id.error());
  const bool approve = *in.args.boolean("approve");
  std::optional<Uuid> entry;
  if (approve) {
    // The request names only the review, while the index is keyed by entry. The entry is therefore
    // looked up before the decision is applied, while the review is still pending; a rejection
    // leaves the index alone and needs no lookup.
    auto pending = vault::load_pending_delete_reviews(session.vault());
    if (pending) {
      for (const auto& review : *pending) {
        if (review.review_id == *id) entry = review.entry_id;
      }
    }
  }
  if (auto resolved = vault::resolve_delete_review(session.vault(), *id, approve); !resolved) {
    return with_context("delete review resolve", resolved.error());
  }
  // An approved deletion put the entry in the trash: it leaves the search index as a deletion does.
  if (entry) search::search_index_remove(session.search_index(), *entry);
  return Json(nullptr);
}

}  // namespace

// The names given here are the ones the handlers are called by.
void add_trash_commands(Dispatcher& dispatcher) {
  add_catalogue_command(dispatcher, "list_deleted_entries", guarded(list_deleted_entries));
  add_catalogue_command(dispatcher, "recover_deleted_entry", guarded(recover_deleted_entry));
  add_catalogue_command(dispatcher, "purge_tombstones", guarded([](const CommandInput&, VaultSession& s) {
                          auto purged = vault::purge_expired_trash(s.vault(), vault::kTrashNormalWindowMs,
                                                                   vault::kTrashAdvancedWindowMs);
                          if (!purged) return with_context("purge", purged.error());
                          // The explicit CommandOutcome is needed: both returns of the lambda must
                          // have the same type for its return type to be deduced.
                          return CommandOutcome(Json(nullptr));
                        }));
  add_catalogue_command(dispatcher, "list_pending_delete_reviews", guarded(list_pending_delete_reviews));
  add_catalogue_command(dispatcher, "resolve_pending_delete_review", guarded(resolve_pending_delete_review));
}

}  // namespace kitewharf::app
