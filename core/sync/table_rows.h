#pragma once
// The rows of the shared tables as the snapshot and backup records carry them, each declared
// once (store::RowDecl, core/store/table_row.h): the column list, the reader and the binder of
// every statement that copies these tables come from here.
//
//   entries      id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at,
//                created_at (a snapshot's signed integers, a backup's unsigned ones; the
//                favourite flag, access and password times stay with the device)
//   devices      device_id, exchange_key, signing_key, [last_seen,] revoked (a snapshot row
//                carries last_seen, a backup row does not; the sealed name stays)
//   agents       agent_id, [name_enc,] agent_type, policy_id, created_by, created_at, status
//                (the name only in a snapshot, NULL read as empty)
//   policies     policy_id, name, config_enc, created_at, updated_at
//   op_log       device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id,
//                field_key, encrypted_delta, signature: every column, integers as stored;
//                the logged-operation reader (op_log_rows.h) takes them in this order too
//   checkpoints  device_id, version_vector, state_hash, state_hash_version, timestamp,
//                prev_hash, audit_anchor_hash, audit_anchor_timestamp, signature (the row id
//                stays)
// Constant data; thread-safe.

#include "core/records/backup_records.h"
#include "core/records/snapshot_records.h"
#include "core/store/table_row.h"

namespace kitewharf::sync {

template <class Row>
inline constexpr auto kEntryRow = store::row_decl<Row>(
    "entries", store::column<&Row::id>("id"), store::column<&Row::encrypted_blob>("encrypted_blob"),
    store::column<&Row::hlc_wall>("hlc_wall"), store::column<&Row::hlc_logical>("hlc_logical"),
    store::column<&Row::hlc_device>("hlc_device"), store::column<&Row::deleted>("deleted"),
    store::column<&Row::deleted_at>("deleted_at"), store::column<&Row::created_at>("created_at"));

template <class Row>
inline constexpr auto kPolicyRow = store::row_decl<Row>("policies",
                                                        store::column<&Row::policy_id>("policy_id"),
                                                        store::column<&Row::name>("name"),
                                                        store::column<&Row::config_enc>("config_enc"),
                                                        store::column<&Row::created_at>("created_at"),
                                                        store::column<&Row::updated_at>("updated_at"));

// The devices row; `carried` are the columns between signing_key and revoked that the record
// carries beyond the keys.
template <class Row, class... Carried>
[[nodiscard]] constexpr auto device_row(Carried... carried) {
  return store::row_decl<Row>("devices", store::column<&Row::device_id>("device_id"),
                              store::column<&Row::exchange_key>("exchange_key"),
                              store::column<&Row::signing_key>("signing_key"), carried...,
                              store::column<&Row::revoked>("revoked"));
}

// The agents row; `carried` are the columns between agent_id and agent_type that the record
// carries.
template <class Row, class... Carried>
[[nodiscard]] constexpr auto agent_row(Carried... carried) {
  return store::row_decl<Row>(
      "agents", store::column<&Row::agent_id>("agent_id"), carried...,
      store::column<&Row::agent_type>("agent_type"), store::column<&Row::policy_id>("policy_id"),
      store::column<&Row::created_by>("created_by"), store::column<&Row::created_at>("created_at"),
      store::column<&Row::status>("status"));
}

inline constexpr auto kSnapshotDeviceRow =
    device_row<records::SnapshotDevice>(store::column<&records::SnapshotDevice::last_seen>("last_seen"));
inline constexpr auto kBackupDeviceRow = device_row<records::BackupDevice>();
inline constexpr auto kSnapshotAgentRow = agent_row<records::SnapshotAgent>(
    store::column<&records::SnapshotAgent::name_enc, store::ColumnRead::NullAsEmpty>("name_enc"));
inline constexpr auto kBackupAgentRow = agent_row<records::BackupAgent>();

inline constexpr auto kOpLogRow = store::row_decl<records::BackupOpLogRow>(
    "op_log", store::column<&records::BackupOpLogRow::device_id>("device_id"),
    store::column<&records::BackupOpLogRow::seq, store::ColumnRead::AsStored>("seq"),
    store::column<&records::BackupOpLogRow::tracking_id>("tracking_id"),
    store::column<&records::BackupOpLogRow::hlc_wall, store::ColumnRead::AsStored>("hlc_wall"),
    store::column<&records::BackupOpLogRow::hlc_logical, store::ColumnRead::AsStored>("hlc_logical"),
    store::column<&records::BackupOpLogRow::op_type>("op_type"),
    store::column<&records::BackupOpLogRow::entry_id>("entry_id"),
    store::column<&records::BackupOpLogRow::field_key>("field_key"),
    store::column<&records::BackupOpLogRow::encrypted_delta>("encrypted_delta"),
    store::column<&records::BackupOpLogRow::signature>("signature"));

inline constexpr auto kCheckpointRow = store::row_decl<records::BackupCheckpoint>(
    "checkpoints", store::column<&records::BackupCheckpoint::device_id>("device_id"),
    store::column<&records::BackupCheckpoint::version_vector>("version_vector"),
    store::column<&records::BackupCheckpoint::state_hash>("state_hash"),
    store::column<&records::BackupCheckpoint::state_hash_version, store::ColumnRead::AsStored>(
        "state_hash_version"),
    store::column<&records::BackupCheckpoint::timestamp>("timestamp"),
    store::column<&records::BackupCheckpoint::prev_hash>("prev_hash"),
    store::column<&records::BackupCheckpoint::audit_anchor_hash>("audit_anchor_hash"),
    store::column<&records::BackupCheckpoint::audit_anchor_timestamp, store::ColumnRead::AsStored>(
        "audit_anchor_timestamp"),
    store::column<&records::BackupCheckpoint::signature>("signature"));

}  // namespace kitewharf::sync
