#pragma once
// The agent audit log (`agent_audit_log`) as a local hash chain, and the newest audit anchor
// (`agent_audit_anchors`).
//
// Three writers fill the log: the outside agent host (directly, from its own process and
// connection), this program's local actions (`append_audit_entry`), and rows received from
// other devices (`import_audit_entries`, after their envelopes were verified). This module
// only ever inserts rows, and only reads anchors.
//
// Chain value (`audit_chain_hash`): BLAKE3 (32 bytes) of, concatenated without separators or
// length prefixes: the previous chain value as stored (any length; only when there is one),
// the 16 bytes of `id`, `timestamp` as 8 bytes little-endian, the 16 bytes of `agent_id`,
// the UTF-8 bytes of `action`. The value is stored in the new row's `prev_hash` column
// (despite the name it is the row's own chain value, which the next row hashes). A device
// never adopts a received chain value: imports recompute it locally.
//
// The previous chain value is the `prev_hash` of the row with the highest rowid
// ("SELECT prev_hash FROM agent_audit_log ORDER BY rowid DESC LIMIT 1"). There is none when
// the table is empty, or that column is NULL or not a BLOB. A failure of that read is an
// error of the operation (Database), never "no previous value": the agent host writes the
// same database, and a transient failure must not silently restart the chain.
//
// Storage: UUIDs as hyphenated lower-case text, absent optional values as NULL, `timestamp`
// as a signed 64-bit integer with the same bits, the chain value as a BLOB.
//
// Errors: Database for any failed statement and for a column of an unexpected storage class
// (or TEXT that is not UTF-8) when reading rows or anchors.
// Thread-safety: one thread per connection (the caller holds the session lock); the agent
// host may write concurrently through its own connection. Secrets: none (audit rows are not
// secret; they travel signed but unencrypted).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/audit_record.h"
#include "core/common/clock.h"
#include "core/common/random.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/store/db.h"

namespace kitewharf::agent {

using AuditChainHash = std::array<std::uint8_t, 32>;

// The chain value above. Pure.
[[nodiscard]] AuditChainHash audit_chain_hash(std::optional<std::span<const std::uint8_t>> previous,
                                              const Uuid& id, std::uint64_t timestamp, const Uuid& agent_id,
                                              std::string_view action);

// The values of one row to append; the id, the time stamp and the chain value are added.
struct AuditAppend {
  Uuid agent_id{};
  Uuid session_id{};
  std::string action;
  std::optional<Uuid> entry_id;
  std::optional<std::string> fields_accessed;
  std::optional<std::string> purpose;
  std::optional<std::string> approval_method;
  std::optional<std::string> approved_by;
  std::string result;  // required here, although the record keeps it optional
  std::optional<std::string> process_info;
  std::optional<std::string> ip_source;
};

struct AppendedAudit {
  Uuid id{};
  AuditChainHash chain{};
};

// Appends one row: a new random version-4 id from `random`, timestamp = `clock` now (ms;
// a reading before 1970 counts as 0), chain value over the previous one. One INSERT outside
// any explicit transaction. Errors: Database (the previous-value read or the insert);
// nothing stored then.
[[nodiscard]] Result<AppendedAudit> append_audit_entry(store::Database& db, const AuditAppend& row,
                                                       const Clock& clock, RandomSource& random);

// Imports received rows: sorted by timestamp (unsigned), then by id bytes; a row whose id is
// already stored (or came earlier in the batch) is skipped without advancing the chain; each
// new row is stored with its chain value recomputed from the row inserted before it (the
// received `prev_hash` is neither stored nor compared). The previous value is read before
// the transaction; all inserts are one transaction. An empty list returns 0 without touching
// the database. Result: the number of rows inserted. Errors: Database; nothing of the batch
// stays then.
[[nodiscard]] Result<std::uint64_t> import_audit_entries(store::Database& db,
                                                         std::span<const AuditEntry> entries);

// The newest `limit` rows (by timestamp, then id, descending), returned oldest first
// (ascending by timestamp as unsigned, then id bytes). A limit of 0 gives an empty list
// without a query. Errors: Database, also for a row that cannot be read (see
// `audit_entry_from_row`); no partial list.
[[nodiscard]] Result<std::vector<AuditEntry>> recent_audit_entries(store::Database& db, std::uint64_t limit);

// The ids of every stored row, parsed, in ascending order (an id that does not parse is left
// out). Errors: Database.
[[nodiscard]] Result<std::vector<Uuid>> stored_audit_ids(store::Database& db);

// Reads the current row of a statement selecting the 14 columns in AuditEntry order:
// id/agent_id/session_id/action TEXT, timestamp INTEGER, the eight optional texts TEXT or
// NULL, prev_hash BLOB or NULL; anything else (or TEXT that is not UTF-8) is Database. Ids
// that do not parse become the nil UUID; an entry_id that does not parse becomes absent;
// the timestamp is taken bit for bit as unsigned.
[[nodiscard]] Result<AuditEntry> audit_entry_from_row(const store::Statement& stmt);

// The newest anchor row of one device in `agent_audit_anchors` (written by the agent host).
struct AuditAnchor {
  std::int64_t id = 0;
  Uuid device_id{};  // the device that was asked for
  std::int64_t latest_rowid = 0;
  std::vector<std::uint8_t> latest_hash;
  std::int64_t latest_timestamp = 0;
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  std::int64_t entries_in_window = 0;
  std::int64_t total_entries = 0;
  std::vector<std::uint8_t> signature;
  std::string reason;
  std::int64_t created_at = 0;

  friend bool operator==(const AuditAnchor&, const AuditAnchor&) = default;
};

// The anchor of `device_id` (matched as hyphenated lower-case text) with the latest
// created_at, then the larger id; nullopt when the device has none. Errors: Database, also
// when a column does not hold its storage class (INTEGER; BLOB for latest_hash and
// signature; TEXT for reason).
[[nodiscard]] Result<std::optional<AuditAnchor>> load_latest_audit_anchor(store::Database& db,
                                                                          const Uuid& device_id);

// A UUID from its hyphenated, 32-digit, braced or URN text (either letter case); nullopt for
// anything else. Pure, never fails.
[[nodiscard]] std::optional<Uuid> parse_optional_uuid(std::string_view text);

}  // namespace kitewharf::agent
