/*
 * Runs SQL over the vault's `entries` table, parses the id text of the rows and, where field
 * values are needed, reads the entry itself through get_entry_content. The three id lists share
 * collect_ids, so their order is the one the query asks for. The CSV export starts from the live
 * list, while the password ages come from a query of their own that also looks into `op_log`. The
 * two writers each update a single column of `entries`.
 */
#include "core/vault/listings.h"

#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "core/common/utf8.h"
#include "core/crdt/hlc.h"
#include "core/records/entry_content_record.h"
#include "core/store/typed_column.h"
#include "core/vault/entries.h"
#include "core/vault/local_write.h"

namespace kitewharf::vault {
namespace {

// Keys as they stand in an entry's content. The rendered heading can differ: "totp_secret" appears
// under "totp".
constexpr std::array<std::string_view, 8> kExportedFields = {"title", "username",    "password", "url",
                                                             "notes", "totp_secret", "category", "tags"};

// Signed, so that it can be bound with bind_int64 and subtracted from stored times.
std::int64_t now_ms(const Vault& vault) {
  return static_cast<std::int64_t>(crdt::hlc_current_ms(*vault.services.clock));
}

Result<Uuid> parse_entry_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(VaultError::serialization("entry id is not a UUID: " + std::string(text)));
  return *id;
}

// Runs a prepared id query (parameters already bound) and reads every row's first column.
Result<std::vector<Uuid>> collect_ids(store::Statement& stmt) {
  std::vector<Uuid> ids;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    KW_TRY_ASSIGN(const std::string text, store::read_text_column(stmt, 0, "entries.id"));
    KW_TRY_ASSIGN(const Uuid id, parse_entry_id(text));
    ids.push_back(id);
  }
  return ids;
}

// For SQL without parameters. A query that needs a bound value prepares its own statement and
// calls collect_ids, as list_recent_entry_ids does.
Result<std::vector<Uuid>> query_ids(Vault& vault, std::string_view sql) {
  KW_TRY_ASSIGN(auto stmt, vault.db.prepare(sql));
  return collect_ids(stmt);
}

// Borrows the bytes without copying, so the view must not outlive `bytes`. Nothing is validated
// here; callers check with is_valid_utf8 before using the result as text.
std::string_view bytes_as_text(const crypto::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<std::vector<Uuid>> list_live_entry_ids(Vault& vault) {
  KW_TRY(pass_inactivity_gate(vault));
  return query_ids(vault, "SELECT id FROM entries WHERE deleted = 0 ORDER BY created_at DESC");
}

Result<std::vector<Uuid>> list_favorite_entry_ids(Vault& vault) {
  // A NULL mark drops out as well, since `NULL = 1` is not true in SQL.
  return query_ids(vault, "SELECT id FROM entries WHERE deleted = 0 AND favorite = 1 ORDER BY hlc_wall DESC");
}

Result<std::vector<Uuid>> list_recent_entry_ids(Vault& vault, std::uint64_t limit) {
  KW_TRY_ASSIGN(auto stmt,
                vault.db.prepare("SELECT id FROM entries WHERE deleted = 0 AND last_accessed IS NOT NULL "
                                 "ORDER BY last_accessed DESC LIMIT ?1"));
  // A limit past the signed range means "all of them", which the largest signed value also
  // gives (a negative LIMIT would mean the same to SQLite, but says it less plainly).
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  KW_TRY(stmt.bind_int64(1, static_cast<std::int64_t>(limit > kMax ? kMax : limit)));
  return collect_ids(stmt);
}

Status touch_entry_accessed(Vault& vault, const Uuid& entry_id) {
  // Comes before the statement, so the activity time is refreshed even if the update then fails.
  vault.touch();
  KW_TRY_ASSIGN(auto stmt, vault.db.prepare("UPDATE entries SET last_accessed = ?1 WHERE id = ?2"));
  KW_TRY(stmt.bind_int64(1, now_ms(vault)));
  KW_TRY(stmt.bind_text(2, entry_id.to_string()));
  return stmt.run();
}

Result<bool> flip_favorite(Vault& vault, const Uuid& entry_id) {
  const std::string id_text = entry_id.to_string();
  // Any failure of the read (no live row, a failed statement, a stored value that is not an
  // integer) reads as "no such entry".
  std::optional<std::int64_t> current;
  if (auto stmt =
          vault.db.prepare("SELECT COALESCE(favorite, 0) FROM entries WHERE id = ?1 AND deleted = 0")) {
    if (stmt->bind_text(1, id_text)) {
      auto row = stmt->step();
      // `row` is a result holding a bool: the first test rules out a failed step, the second an
      // empty result.
      if (row && *row) {
        if (auto value = store::read_int_column(*stmt, 0, "entries.favorite")) current = *value;
      }
    }
  }
  if (!current) return fail(VaultError::entry_not_found(entry_id));
  // Any non-zero mark counts as set, so a stored 5 would flip to 0. Only 0 and 1 are written back.
  const bool now_favorite = *current == 0;
  // Has no `deleted = 0` condition of its own; it relies on the live row found just above.
  KW_TRY_ASSIGN(auto update, vault.db.prepare("UPDATE entries SET favorite = ?1 WHERE id = ?2"));
  KW_TRY(update.bind_int64(1, now_favorite ? 1 : 0));
  KW_TRY(update.bind_text(2, id_text));
  KW_TRY(update.run());
  return now_favorite;
}

Result<std::string> export_entries_csv(Vault& vault, import::ImportFormat format) {
  KW_TRY(pass_inactivity_gate(vault));
  KW_TRY_ASSIGN(const std::vector<Uuid> ids, list_live_entry_ids(vault));

  // The rows borrow the field bytes, so the contents stay alive until the text is rendered.
  std::vector<records::EntryContent> contents;
  // Needed for correctness, not only speed: at most ids.size() contents are pushed, so the vector
  // never reallocates and the spans held by `rows` stay valid.
  contents.reserve(ids.size());
  std::vector<import::CsvExportRow> rows;
  for (const Uuid& id : ids) {
    KW_TRY_ASSIGN(auto content, get_entry_content(vault, id));
    if (!content) continue;
    // Must happen before any span is taken, so that the rows point into the stored content and not
    // into the local one that was moved from.
    contents.push_back(std::move(*content));
    import::CsvExportRow row;
    for (const std::string_view name : kExportedFields) {
      const auto field = contents.back().fields.find(std::string(name));
      // The cell carries its column name, so an absent field is simply left out and shows up as an
      // empty cell in the text.
      if (field != contents.back().fields.end()) row.push_back({name, field->second.value.span()});
    }
    if (!row.empty()) rows.push_back(std::move(row));
  }
  // Placed after the loop, so an error while reading an entry is reported ahead of a refused
  // format.
  KW_TRY(import::check_exportable(format));
  return import::render_entries_csv(rows);
}

Result<std::vector<PasswordAgeRow>> list_password_ages(Vault& vault, std::uint64_t min_age_days) {
  KW_TRY(pass_inactivity_gate(vault));
  const std::int64_t now = now_ms(vault);
  // Days beyond the representable range make a threshold no entry can reach.
  constexpr auto kMaxDays = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kMsPerDay);
  // kMaxDays is 106,751,991,167, the largest count whose product with kMsPerDay still fits. Five
  // days give a threshold of 432,000,000 ms.
  const bool reachable = min_age_days <= kMaxDays;
  const std::int64_t threshold = reachable ? static_cast<std::int64_t>(min_age_days) * kMsPerDay : 0;

  // MAX over no rows is NULL, which is when COALESCE falls back to `created_at`. The change time
  // is the third column, read below as index 2.
  KW_TRY_ASSIGN(auto stmt, vault.db.prepare("SELECT e.id, e.created_at, "
                                            "COALESCE((SELECT MAX(o.hlc_wall) FROM op_log o "
                                            "WHERE o.entry_id = e.id "
                                            "AND o.field_key = 'password' "
                                            "AND o.op_type IN (0, 1)), e.created_at) AS last_pwd_change "
                                            "FROM entries e WHERE e.deleted = 0 "
                                            "ORDER BY last_pwd_change ASC"));
  std::vector<PasswordAgeRow> rows;
  while (true) {
    KW_TRY_ASSIGN(const bool more, stmt.step());
    if (!more) break;
    KW_TRY_ASSIGN(const std::string id_text, store::read_text_column(stmt, 0, "entries.id"));
    KW_TRY_ASSIGN(const Uuid id, parse_entry_id(id_text));
    KW_TRY_ASSIGN(const std::int64_t changed, store::read_int_column(stmt, 2, "last_pwd_change"));
    std::int64_t age = 0;
    // A change at or after `now` keeps age 0. The subtraction can overflow only for a stored time
    // far below zero, and the age is then capped at the maximum instead of wrapping to a negative
    // number.
    if (changed < now && __builtin_sub_overflow(now, changed, &age))
      age = std::numeric_limits<std::int64_t>::max();
    // `reachable` needs its own test, because the threshold is 0 when it is false and would let
    // every entry through. Skipping here also means that younger entries are never read, so their
    // read errors cannot fail the list.
    if (!reachable || age < threshold) continue;

    // The statement stays open while the entry is read: one connection serves both, as
    // SQLite allows a read inside a running SELECT.
    KW_TRY_ASSIGN(const auto content, get_entry_content(vault, id));
    if (!content) continue;
    const auto password = content->fields.find("password");
    if (password == content->fields.end() || !is_valid_utf8(bytes_as_text(password->second.value))) continue;
    const auto title = content->fields.find("title");
    std::string title_text = "(untitled)";
    if (title != content->fields.end() && is_valid_utf8(bytes_as_text(title->second.value)))
      title_text = std::string(bytes_as_text(title->second.value));
    // The division rounds down: 17 days and 5 ms give 17. The age is never negative here, so the
    // cast keeps its value.
    rows.push_back({std::move(title_text), id, static_cast<std::uint64_t>(age / kMsPerDay)});
  }
  return rows;
}

}  // namespace kitewharf::vault
