#include "apps/desktop/commands/entries.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <sqlite3.h>

#include "apps/desktop/commands/catalogue.h"
#include "apps/desktop/commands/command_records.h"
#include "apps/desktop/commands/session_rules.h"
#include "core/common/text.h"
#include "core/common/uuid_text.h"
#include "core/crdt/entry_merge.h"
#include "core/crypto/blake3.h"
#include "core/crypto/hex.h"
#include "core/search/entry_source.h"
#include "core/search/text_rules.h"
#include "core/vault/listings.h"
#include "core/vault/local_write.h"
#include "core/vault/open.h"

namespace kitewharf::app {
namespace {

using session::VaultSession;
using IdSet = std::unordered_set<Uuid, search::SearchIndex::UuidHash>;

CommandOutcome vault_failure(std::string_view context, const VaultError& error) {
  return string_error(std::string(context).append(": ").append(format_vault_error(error)));
}

Result<IdSet> favourite_set(vault::Vault& vault) {
  KW_TRY_ASSIGN(const std::vector<Uuid> ids, vault::list_favorite_entry_ids(vault));
  return IdSet(ids.begin(), ids.end());
}

Json summary_json(const Uuid& id, std::string_view title, std::string_view username, std::string_view url,
                  std::string_view category, bool favorite) {
  Json row = Json::object();
  row["id"] = id.to_string();
  row["title"] = title;
  row["username"] = username;
  row["url"] = url;
  row["category"] = category;
  row["favorite"] = favorite;
  return row;
}

// The rows of an id list as the index holds them (ids it lacks are left out), each with its
// favourite mark; or the command's error answer.
struct ListedRow {
  const search::IndexedEntry* entry;
  bool favorite;
};
tl::expected<std::vector<ListedRow>, Json> listed_rows(VaultSession& session, Result<std::vector<Uuid>> ids,
                                                       std::string_view context) {
  if (!ids) return tl::unexpected(vault_failure(context, ids.error()).error());
  auto favourites = favourite_set(session.vault());
  if (!favourites) return tl::unexpected(vault_failure("favorites", favourites.error()).error());
  std::vector<ListedRow> rows;
  rows.reserve(ids->size());
  for (const Uuid& id : *ids) {
    const search::IndexedEntry* entry = search::search_index_get(session.search_index(), id);
    if (entry != nullptr) rows.push_back({entry, favourites->contains(id)});
  }
  return rows;
}

Json summaries_json(const std::vector<ListedRow>& rows) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(rows.size());
  for (const ListedRow& row : rows) {
    const search::IndexedEntry& e = *row.entry;
    out.push_back(summary_json(e.id, e.title, e.username, e.url, e.category, row.favorite));
  }
  return out;
}

// The summary rows of an id list: ids the index lacks are left out.
CommandOutcome summary_rows(VaultSession& session, Result<std::vector<Uuid>> ids, std::string_view context) {
  auto rows = listed_rows(session, std::move(ids), context);
  if (!rows) return tl::unexpected(std::move(rows).error());
  return summaries_json(*rows);
}

// What a listing shows, as 64 hex digits: a BLAKE3 hash over every row's id, title, user
// name, URL, category and favourite mark in order, each text after its length, so that two
// listings have one digest only when the page would show the same rows.
std::string listing_digest(const std::vector<ListedRow>& rows) {
  crypto::Blake3Hasher hasher;
  const auto text = [&](std::string_view t) {
    const std::uint64_t size = t.size();
    hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(&size), sizeof size));
    hasher.update(t);
  };
  for (const ListedRow& row : rows) {
    const search::IndexedEntry& e = *row.entry;
    hasher.update(e.id.bytes);
    text(e.title);
    text(e.username);
    text(e.url);
    text(e.category);
    const std::uint8_t favorite = row.favorite ? 1 : 0;
    hasher.update(std::span(&favorite, 1));
  }
  return crypto::hex_lower(hasher.finalize());
}

// The marks a listing is read under (see VaultSession::ListingMarks).
Result<VaultSession::ListingMarks> listing_marks(VaultSession& session) {
  KW_TRY_ASSIGN(auto stmt, session.vault().db.prepare("PRAGMA data_version"));
  KW_TRY(stmt.step());
  return VaultSession::ListingMarks{
      .data_version = stmt.column_int64(0),
      .total_changes = sqlite3_total_changes64(session.vault().db.handle()),
      .index_generation = session.search_index().generation(),
  };
}

// `sinceDigest` (the digest of the listing the page holds, or "" for none): the answer is
// {digest, entries}, whose entries are null when the listing's digest is that one; so a page
// that shows its held list again learns that nothing changed (an entry come in by sync or
// saved by the browser extension, which the page is not told of, does change it) without the
// whole list being written, sent and read again. The session keeps the last listing's digest
// with the marks it was read under: while no row of the database changed (through this
// connection or another, the program's other devices' syncs and other processes included)
// and the index did not change, that digest is answered without reading the rows again.
CommandOutcome list_entries(const CommandInput& in, VaultSession& session) {
  const std::optional<std::string> since = *in.args.optional_text("sinceDigest");
  if (!since) return summary_rows(session, vault::list_live_entry_ids(session.vault()), "list");
  auto unchanged_answer = [](std::string digest) {
    Json answer = Json::object();
    answer["digest"] = std::move(digest);
    answer["entries"] = nullptr;
    return answer;
  };
  // the marks are read before the rows: a change between the two makes the next marks differ
  auto marks = listing_marks(session);
  std::optional<VaultSession::ListingMemo>& memo = session.listing_memo();
  if (marks && memo && memo->marks == *marks && memo->digest == *since) {
    if (auto gate = vault::pass_inactivity_gate(session.vault()); !gate)
      return vault_failure("list", gate.error());
    return unchanged_answer(memo->digest);
  }
  auto rows = listed_rows(session, vault::list_live_entry_ids(session.vault()), "list");
  if (!rows) return tl::unexpected(std::move(rows).error());
  std::string digest = listing_digest(*rows);
  if (marks) {
    memo = VaultSession::ListingMemo{*marks, digest, {}};
    memo->positions.reserve(rows->size());
    for (std::uint32_t at = 0; at < rows->size(); ++at) memo->positions.emplace((*rows)[at].entry->id, at);
  } else {
    memo.reset();
  }
  if (digest == *since) return unchanged_answer(std::move(digest));
  Json answer = Json::object();
  answer["digest"] = std::move(digest);
  answer["entries"] = summaries_json(*rows);
  return answer;
}

std::string field_or_empty(const records::EntryContent& content, std::string_view name) {
  return std::string(crdt::entry_field_str(content, name).value_or(""));
}

CommandOutcome search_entries(const CommandInput& in, VaultSession& session) {
  search::SearchQuery query;
  query.text = *in.args.text("query");
  const auto category = *in.args.optional_text("category");
  search::set_search_category(query, category ? std::optional<std::string_view>(*category) : std::nullopt);
  if (const auto tags = *in.args.optional_text_list("tags")) {
    for (const std::string& tag : *tags) {
      if (auto normalized = search::normalize_search_tag(tag)) query.tags.push_back(std::move(*normalized));
    }
  }
  query.fuzzy_max_distance = search::requested_fuzzy_distance(*in.args.optional_u64("fuzzyMaxDistance"));
  Json rows = Json::array();
  // `idsOnly`: the hits' ids alone, in the same order, for a page that holds the summaries
  // already; a keystroke's answer then carries no field it has, and no text is copied for it.
  // `inListing` (the digest of the listing the page holds, or "" for none): the same hits as
  // {positions}, each hit's place in that listing, when it is the session's last listing and
  // holds every hit; else as {ids}. An answer that matches most of a big vault is then a few
  // bytes a hit, and the page takes its rows by place without looking up a single id.
  const std::optional<std::string> in_listing = *in.args.optional_text("inListing");
  if (in_listing || in.args.optional_boolean("idsOnly")->value_or(false)) {
    const std::vector<Uuid> ids = search::run_search_ids(session.search_index(), query);
    auto& list = rows.get_ref<Json::array_t&>();
    list.reserve(ids.size());
    const std::optional<VaultSession::ListingMemo>& memo = session.listing_memo();
    if (in_listing && memo && memo->digest == *in_listing) {
      for (const Uuid& id : ids) {
        const auto found = memo->positions.find(id);
        if (found == memo->positions.end()) break;
        list.push_back(found->second);
      }
      if (list.size() == ids.size()) return Json{{"positions", std::move(rows)}};
      list.clear();
    }
    for (const Uuid& id : ids) list.push_back(id.to_string());
    if (!in_listing) return rows;
    return Json{{"ids", std::move(rows)}};
  }
  const std::vector<search::SearchHit> hits = search::run_search(session.search_index(), query);
  auto favourites = favourite_set(session.vault());
  if (!favourites) return vault_failure("favorites", favourites.error());
  for (const search::SearchHit& hit : hits) {
    rows.push_back(
        summary_json(hit.id, hit.title, hit.username, hit.url, hit.category, favourites->contains(hit.id)));
  }
  return rows;
}

CommandOutcome get_entry(const CommandInput& in, VaultSession& session) {
  const std::string text = *in.args.text("entryId");
  auto id = parse_entry_id(text);
  if (!id) return string_error(id.error());
  auto content = vault::get_entry_content(session.vault(), *id);
  if (!content) return vault_failure("read", content.error());
  if (!*content) return string_error("Entry not found");
  (void)vault::touch_entry_accessed(session.vault(), *id);  // a missed stamp only affects "recent"
  auto favourites = favourite_set(session.vault());
  const records::EntryContent& fields = **content;
  EntryView view;
  view.id = text;
  view.title = field_or_empty(fields, "title");
  view.username = field_or_empty(fields, "username");
  view.password = field_or_empty(fields, "password");
  view.url = field_or_empty(fields, "url");
  view.notes = field_or_empty(fields, "notes");
  view.totp_secret = field_or_empty(fields, "totp_secret");
  view.category = field_or_empty(fields, crdt::get_field(fields, "category") ? "category" : "folder");
  view.tags = field_or_empty(fields, "tags");
  view.favorite = favourites && favourites->contains(*id);
  Json answer = record_json(view);
  crypto::secure_zero(view.password.data(), view.password.size());
  crypto::secure_zero(view.totp_secret.data(), view.totp_secret.size());
  return answer;
}

CommandOutcome create_entry(const CommandInput& in, VaultSession& session) {
  NewEntry entry = *in.args.record("entry", kNewEntryRecord);
  std::vector<vault::FieldInput> pairs = {{"title", entry.title}};
  const std::pair<std::string_view, const std::string*> rest[] = {
      {"username", &entry.username}, {"password", &entry.password},       {"url", &entry.url},
      {"notes", &entry.notes},       {"totp_secret", &entry.totp_secret}, {"category", &entry.category},
      {"tags", &entry.tags}};
  for (const auto& [name, value] : rest) {
    if (!value->empty()) pairs.push_back({name, *value});
  }
  const Uuid id = Uuid::random_v4(*session.vault().services.random);
  const Status added = vault::add_entry(session.vault(), id, pairs);
  if (added) search::search_index_upsert(session.search_index(), id, searchable_fields(pairs));
  wipe(entry);
  if (!added) return vault_failure("create", added.error());
  return Json(id.to_string());
}

CommandOutcome update_entry(const CommandInput& in, VaultSession& session) {
  auto id = parse_entry_id(*in.args.text("entryId"));
  if (!id) return string_error(id.error());
  UpdateEntry entry = *in.args.record("entry", kUpdateEntryRecord);
  std::vector<vault::FieldInput> pairs;
  const std::pair<std::string_view, const std::optional<std::string>*> given[] = {
      {"title", &entry.title},       {"username", &entry.username}, {"password", &entry.password},
      {"url", &entry.url},           {"notes", &entry.notes},       {"totp_secret", &entry.totp_secret},
      {"category", &entry.category}, {"tags", &entry.tags}};
  for (const auto& [name, value] : given) {
    if (value->has_value()) pairs.push_back({name, **value});
  }
  if (pairs.empty()) return Json(nullptr);
  const Status edited = vault::edit_entry(session.vault(), *id, pairs);
  const bool reindex = edited && !searchable_fields(pairs).empty();
  wipe(entry);
  if (!edited) return vault_failure("update", edited.error());
  if (reindex) reindex_entry(session, *id);
  return Json(nullptr);
}

CommandOutcome delete_entry(const CommandInput& in, VaultSession& session) {
  auto id = parse_entry_id(*in.args.text("entryId"));
  if (!id) return string_error(id.error());
  if (auto removed = vault::tombstone_entry(session.vault(), *id); !removed) {
    return vault_failure("delete", removed.error());
  }
  search::search_index_remove(session.search_index(), *id);
  return Json(nullptr);
}

CommandOutcome delete_entries_batch(const std::vector<std::string>& texts,
                                    const std::optional<std::string>& password, VaultSession& session) {
  std::vector<Uuid> ids;
  ids.reserve(texts.size());
  for (const std::string& text : texts) {
    auto id = parse_entry_id(trim_unicode_whitespace(text));
    if (!id) return string_error(id.error());
    ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > 5) {
    if (!password) return string_error("Secondary confirmation required for >5 deletes");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(password->data());
    auto second =
        vault::open_vault(session.vault_path(), {bytes, password->size()}, session.vault().services);
    if (!second) return string_error("Secondary confirmation failed");
  }  // the second handle is closed (and its key wiped) here
  std::uint64_t deleted = 0;
  for (const Uuid& id : ids) {
    if (!vault::tombstone_entry(session.vault(), id)) continue;  // skipped; the others go on
    search::search_index_remove(session.search_index(), id);
    ++deleted;
  }
  return Json(deleted);
}

}  // namespace

tl::expected<Uuid, std::string> parse_entry_id(std::string_view text) {
  auto id = parse_uuid_text(text);
  if (!id) return tl::unexpected("invalid UUID: " + id.error());
  return *id;
}

std::vector<search::FieldText> searchable_fields(const std::vector<vault::FieldInput>& fields) {
  std::vector<search::FieldText> kept;
  for (const vault::FieldInput& field : fields) {
    if (field.name != "password" && field.name != "totp_secret") kept.push_back({field.name, field.value});
  }
  return kept;
}

void reindex_entry(VaultSession& session, const Uuid& id) {
  auto content = vault::get_entry_content(session.vault(), id);
  if (!content || !*content) return;
  search::search_index_upsert(session.search_index(), id, search::search_fields_of(**content));
}

void add_entry_commands(Dispatcher& dispatcher) {
  add_catalogue_command(dispatcher, "list_entries", guarded(list_entries));
  add_catalogue_command(dispatcher, "list_recent", guarded([](const CommandInput& in, VaultSession& s) {
                          const std::uint64_t limit = in.args.optional_u64("limit")->value_or(20);
                          return summary_rows(s, vault::list_recent_entry_ids(s.vault(), limit), "recent");
                        }));
  add_catalogue_command(dispatcher, "list_favorites", guarded([](const CommandInput&, VaultSession& s) {
                          return summary_rows(s, vault::list_favorite_entry_ids(s.vault()), "favorites");
                        }));
  add_catalogue_command(dispatcher, "search_entries", guarded(search_entries));
  add_catalogue_command(dispatcher, "get_entry", guarded(get_entry));
  add_catalogue_command(dispatcher, "create_entry", guarded(create_entry));
  add_catalogue_command(dispatcher, "update_entry", guarded(update_entry));
  add_catalogue_command(dispatcher, "delete_entry", guarded(delete_entry));
  add_catalogue_command(dispatcher, "delete_entries_batch", [](const CommandInput& in) -> CommandOutcome {
    const std::vector<std::string> texts = *in.args.text_list("entryIds");
    std::optional<std::string> password = *in.args.optional_text("confirmPassword");
    if (texts.empty()) return string_error("No entries provided");
    CommandOutcome outcome = with_guarded_session(
        in.state.session, [&](VaultSession& s) { return delete_entries_batch(texts, password, s); });
    if (password) crypto::secure_zero(password->data(), password->size());
    return outcome;
  });
  add_catalogue_command(dispatcher, "toggle_favorite", guarded([](const CommandInput& in, VaultSession& s) {
                          auto id = parse_entry_id(*in.args.text("entryId"));
                          if (!id) return string_error(id.error());
                          auto flipped = vault::flip_favorite(s.vault(), *id);
                          if (!flipped) return vault_failure("favorite", flipped.error());
                          return CommandOutcome(Json(*flipped));
                        }));
}

}  // namespace kitewharf::app
