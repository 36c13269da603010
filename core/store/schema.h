#pragma once
// The vault database schema and its migration ladder.
//
// The schema has sixteen tables (vault_meta, entries, op_log, devices, conflict_history,
// agents, policies, checkpoints, snapshots, agent_sessions, agent_audit_log,
// checkpoint_anchors, agent_audit_anchors, pending_delete_reviews, isolated_ops,
// transport_watermarks) and is at version 11, recorded in `PRAGMA user_version`.
//
// Migration: a database at version v (0 <= v < 11) runs the steps v+1 .. 11 in order, each a
// batch of statements, and then records version 11. The whole run - every step and the
// version write - is ONE transaction (taken with BEGIN IMMEDIATE, and the version is read
// again inside it so that two connections never both migrate). A failing step therefore
// leaves the database exactly as it was, still at version v and openable; an interrupted
// upgrade cannot leave steps applied while the version still names an older state.
// A database at version 11 or above (or negative) is left untouched and its version is not
// written.
//
// Thread-safety: as for the connection (one thread at a time).

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/common/vault_error.h"
#include "core/store/db.h"

namespace kitewharf::store {

inline constexpr std::int64_t kSchemaVersion = 11;

// The statements of migration step `step` (1..11): the batch that brings a database at
// version step-1 to version step (the version write itself is not part of it).
[[nodiscard]] std::string_view schema_step_sql(int step);

// Brings the schema of an open, keyed connection to version 11 as described above.
// Failure: the `Database` error of the first failing statement; nothing of the run stays.
[[nodiscard]] Status migrate_schema(Database& db);

// `migrate_schema` with a hook called before each step is run (argument: the step number);
// an error from the hook fails the migration like a failing step. Used to inject faults.
[[nodiscard]] Status migrate_schema_with_hook(Database& db,
                                              const std::function<Status(int step)>& before_step);

}  // namespace kitewharf::store
