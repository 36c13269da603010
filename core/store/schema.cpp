/*
 * Holds the database schema as a ladder of SQL steps and brings a database up from the version it
 * records to kSchemaVersion. The number in user_version says how many steps a file has had. The
 * migration reads it, takes the write lock, reads it again, runs the missing steps in order and
 * stores the new number, all in one transaction. The order matters because later steps alter or
 * drop what earlier ones made, and a step with ADD COLUMN fails if it is run twice.
 */
#include "core/store/schema.h"

#include <array>
#include <string>

namespace kitewharf::store {
namespace {

// Step n of the ladder is kSteps[n - 1]. Columns are in their creation order; a column added
// by a later step is appended there with ALTER TABLE.
constexpr std::array<std::string_view, 11> kSteps = {
    // 1: the original tables and their indexes.
    R"sql(
CREATE TABLE IF NOT EXISTS vault_meta (
  key TEXT PRIMARY KEY,
  value BLOB
);
CREATE TABLE IF NOT EXISTS entries (
  id TEXT PRIMARY KEY,
  encrypted_blob BLOB NOT NULL,
  hlc_wall INTEGER NOT NULL,
  hlc_logical INTEGER NOT NULL,
  hlc_device TEXT NOT NULL,
  deleted INTEGER DEFAULT 0,
  deleted_at INTEGER,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS op_log (
  device_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  tracking_id TEXT NOT NULL UNIQUE,
  hlc_wall INTEGER NOT NULL,
  hlc_logical INTEGER NOT NULL,
  op_type INTEGER NOT NULL,
  entry_id TEXT,
  field_key TEXT,
  encrypted_delta BLOB,
  signature BLOB NOT NULL,
  PRIMARY KEY (device_id, seq)
);
CREATE TABLE IF NOT EXISTS devices (
  device_id TEXT PRIMARY KEY,
  name_enc BLOB,
  exchange_key BLOB NOT NULL,
  signing_key BLOB NOT NULL,
  last_seen INTEGER,
  revoked INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS conflict_history (
  id TEXT PRIMARY KEY,
  entry_id TEXT NOT NULL,
  field_key TEXT NOT NULL,
  old_value BLOB,
  resolved_at INTEGER,
  source_op TEXT
);
CREATE TABLE IF NOT EXISTS agents (
  agent_id TEXT PRIMARY KEY,
  name_enc BLOB,
  agent_type TEXT NOT NULL,
  policy_id TEXT NOT NULL,
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'active'
);
CREATE TABLE IF NOT EXISTS policies (
  policy_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  config_enc BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS checkpoints (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL,
  version_vector BLOB NOT NULL,
  state_hash BLOB NOT NULL,
  timestamp INTEGER NOT NULL,
  prev_hash BLOB NOT NULL,
  signature BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL,
  version_vector BLOB NOT NULL,
  state_hash BLOB NOT NULL,
  data BLOB NOT NULL,
  signature BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS agent_sessions (
  session_id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL,
  token_hash BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  last_active INTEGER,
  access_count INTEGER DEFAULT 0,
  process_info TEXT
);
CREATE TABLE IF NOT EXISTS agent_audit_log (
  id TEXT PRIMARY KEY,
  timestamp INTEGER NOT NULL,
  agent_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  action TEXT NOT NULL,
  entry_id TEXT,
  fields_accessed TEXT,
  purpose TEXT,
  approval_method TEXT,
  approved_by TEXT,
  result TEXT,
  process_info TEXT,
  ip_source TEXT,
  prev_hash BLOB
);
CREATE INDEX IF NOT EXISTS idx_op_log_hlc ON op_log (hlc_wall, hlc_logical);
CREATE INDEX IF NOT EXISTS idx_op_log_device ON op_log (device_id, seq);
CREATE INDEX IF NOT EXISTS idx_entries_updated ON entries (hlc_wall DESC);
CREATE INDEX IF NOT EXISTS idx_entries_deleted ON entries (deleted, deleted_at);
CREATE INDEX IF NOT EXISTS idx_audit_agent ON agent_audit_log (agent_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_entry ON agent_audit_log (entry_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_sessions_agent ON agent_sessions (agent_id, expires_at);
CREATE INDEX IF NOT EXISTS idx_agents_status ON agents (status);
CREATE INDEX IF NOT EXISTS idx_checkpoints_device ON checkpoints (device_id, timestamp);
)sql",
    // 2: favourites and access times.
    R"sql(
ALTER TABLE entries ADD COLUMN favorite INTEGER DEFAULT 0;
ALTER TABLE entries ADD COLUMN last_accessed INTEGER;
CREATE INDEX IF NOT EXISTS idx_entries_favorite ON entries (favorite DESC, hlc_wall DESC);
CREATE INDEX IF NOT EXISTS idx_entries_accessed ON entries (last_accessed DESC);
)sql",
    // 3: password age and checkpoint anchors.
    R"sql(
ALTER TABLE entries ADD COLUMN password_changed_at INTEGER;
CREATE TABLE IF NOT EXISTS checkpoint_anchors (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL,
  checkpoint_hash BLOB NOT NULL,
  timestamp INTEGER NOT NULL,
  anchor_type TEXT NOT NULL DEFAULT 'local',
  anchor_uri TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_checkpoint_anchors_device ON checkpoint_anchors (device_id, timestamp DESC);
)sql",
    // 4: agent audit anchors.
    R"sql(
CREATE TABLE IF NOT EXISTS agent_audit_anchors (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL,
  latest_rowid INTEGER NOT NULL,
  latest_hash BLOB NOT NULL,
  latest_timestamp INTEGER NOT NULL,
  window_start INTEGER NOT NULL,
  window_end INTEGER NOT NULL,
  entries_in_window INTEGER NOT NULL,
  total_entries INTEGER NOT NULL,
  signature BLOB NOT NULL,
  reason TEXT NOT NULL DEFAULT 'periodic',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_agent_audit_anchor_device ON agent_audit_anchors (device_id, created_at DESC);
)sql",
    // 5: audit anchor summary on checkpoints.
    R"sql(
ALTER TABLE checkpoints ADD COLUMN audit_anchor_hash BLOB;
ALTER TABLE checkpoints ADD COLUMN audit_anchor_timestamp INTEGER;
)sql",
    // 6: state hash version on checkpoints.
    R"sql(
ALTER TABLE checkpoints ADD COLUMN state_hash_version INTEGER NOT NULL DEFAULT 1;
)sql",
    // 7: delete reviews.
    R"sql(
CREATE TABLE IF NOT EXISTS pending_delete_reviews (
  review_id TEXT PRIMARY KEY,
  entry_id TEXT NOT NULL,
  source_device_id TEXT NOT NULL,
  source_seq INTEGER NOT NULL,
  source_tracking_id TEXT NOT NULL UNIQUE,
  requested_at INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  decided_at INTEGER,
  decided_by_device TEXT,
  decision_tracking_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_pending_delete_reviews_status ON pending_delete_reviews (status, requested_at DESC);
CREATE INDEX IF NOT EXISTS idx_pending_delete_reviews_source ON pending_delete_reviews (source_device_id, source_seq);
)sql",
    // 8: quarantined operations.
    R"sql(
CREATE TABLE IF NOT EXISTS isolated_ops (
  tracking_id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  reason TEXT NOT NULL,
  isolated_at INTEGER NOT NULL,
  op_blob BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_isolated_ops_device_seq ON isolated_ops (device_id, seq);
CREATE INDEX IF NOT EXISTS idx_isolated_ops_time ON isolated_ops (isolated_at DESC);
)sql",
    // 9: relay watermarks (replaced by step 10).
    R"sql(
CREATE TABLE IF NOT EXISTS relay_watermarks (
  device_id TEXT PRIMARY KEY,
  max_seq INTEGER NOT NULL DEFAULT 0
);
)sql",
    // 10: per-channel transport watermarks.
    R"sql(
DROP TABLE IF EXISTS relay_watermarks;
CREATE TABLE IF NOT EXISTS transport_watermarks (
  device_id TEXT NOT NULL,
  channel TEXT NOT NULL,
  max_seq INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (device_id, channel)
);
CREATE INDEX IF NOT EXISTS idx_transport_watermarks_channel ON transport_watermarks (channel);
)sql",
    // 11: quarantined rows found by their reason (a held entry operation by its entry), so that
    // a batch's look-ups do not read every row that waits.
    R"sql(
CREATE INDEX IF NOT EXISTS idx_isolated_ops_reason ON isolated_ops (reason);
)sql",
};

// True for versions from 0 up to one below the current: with a current version of 11, a file at 10
// is migrated and files at 11 or 12 are not. A negative number, which SQLite's signed field can
// hold, also counts as nothing to do.
bool needs_migration(std::int64_t version) { return version >= 0 && version < kSchemaVersion; }

}  // namespace

// Gives the SQL of one step, counted from 1, or an empty view for a number outside the ladder. The
// view points into static text, so it stays valid for the whole run.
std::string_view schema_step_sql(int step) {
  // Checked before the subtraction below, where step 0 would turn into a huge unsigned index. With
  // eleven steps, 0 and 12 both give the empty view.
  if (step < 1 || step > static_cast<int>(kSteps.size())) return {};
  return kSteps[static_cast<std::size_t>(step - 1)];
}

// The null pointer becomes an empty std::function, which tests as false in the loop, so every step
// runs without a hook.
Status migrate_schema(Database& db) { return migrate_schema_with_hook(db, nullptr); }

// The hook is called inside the transaction, just before the SQL of the step whose number it gets.
// An error from it ends the migration like a failed statement and is passed on to the caller
// unchanged.
Status migrate_schema_with_hook(Database& db, const std::function<Status(int step)>& before_step) {
  // A quick look first, so that an up-to-date database is opened without taking the write lock.
  KW_TRY_ASSIGN(const std::int64_t seen, db.user_version());
  // A database from a newer schema also leaves here, with success and without a write, so the
  // caller cannot take success as proof of the current version.
  if (!needs_migration(seen)) return {};

  // Immediate mode takes the write lock at the start. A deferred transaction would take it only at
  // its first write, and another connection could change the version between the read below and
  // the first step.
  KW_TRY_ASSIGN(Transaction tx, Transaction::begin(db, Transaction::Mode::Immediate));
  // Read again under the write lock: another connection may have migrated meanwhile.
  KW_TRY_ASSIGN(const std::int64_t version, db.user_version());
  // Nothing has been written at this point; the commit only ends the transaction and gives the
  // lock back.
  if (!needs_migration(version)) return tx.commit();

  // A file at version 8 runs 9, 10 and 11, and an empty one runs all steps, even 9, whose table
  // step 10 drops again. The cast loses nothing, as the check above has limited the version to
  // less than kSchemaVersion. That constant and kSteps must grow together, because a number past
  // the array yields empty SQL.
  for (int step = static_cast<int>(version) + 1; step <= kSchemaVersion; ++step) {
    // KW_TRY returns on an error before the commit is reached, and the transaction then rolls back
    // as it is destroyed. A failure at step 6 of a file at version 2 thus also undoes steps 3 to
    // 5.
    if (before_step) KW_TRY(before_step(step));
    // A step may hold several statements, and all of them run in this one call.
    KW_TRY(db.exec(std::string(schema_step_sql(step))));
  }
  // The version pragma takes no parameter; the value is the fixed constant, never input.
  KW_TRY(db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion)));
  // Tables and version number become visible together. If the number were stored after the commit,
  // a crash in between would leave new columns under an old version, and the next open would fail
  // on adding them again.
  return tx.commit();
}

}  // namespace kitewharf::store
