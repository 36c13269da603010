/*
 * Turns the snapshot records into CBOR and back by handing each one's field table from the header
 * to the shared record routines. The functions hold no key names or key order of their own, so a
 * change of format is made in the tables. Writers append to the caller's writer, encoders return a
 * fresh buffer, and field readers continue from the caller's reader.
 */
#include "core/records/snapshot_records.h"

namespace kitewharf::records {

void write_snapshot_entry_cbor(CborWriter& writer, const SnapshotEntry& row) {
  write_cbor_record(writer, kSnapshotEntryRecord, row);
}

void write_snapshot_device_cbor(CborWriter& writer, const SnapshotDevice& row) {
  write_cbor_record(writer, kSnapshotDeviceRecord, row);
}

void write_snapshot_agent_cbor(CborWriter& writer, const SnapshotAgent& row) {
  write_cbor_record(writer, kSnapshotAgentRecord, row);
}

void write_snapshot_policy_cbor(CborWriter& writer, const SnapshotPolicy& row) {
  write_cbor_record(writer, kSnapshotPolicyRecord, row);
}

void write_snapshot_bundle_cbor(CborWriter& writer, const SnapshotBundle& bundle) {
  write_cbor_record(writer, kSnapshotBundleRecord, bundle);
}

std::vector<std::uint8_t> encode_snapshot_bundle(const SnapshotBundle& bundle) {
  return encode_cbor_record(kSnapshotBundleRecord, bundle);
}

CborResult<SnapshotBundle> read_snapshot_bundle_fields(CborReader& reader) {
  return read_cbor_record(reader, kSnapshotBundleRecord);
}

void write_snapshot_cbor(CborWriter& writer, const Snapshot& snapshot) {
  write_cbor_record(writer, kSnapshotRecord, snapshot);
}

std::vector<std::uint8_t> encode_snapshot(const Snapshot& snapshot) {
  return encode_cbor_record(kSnapshotRecord, snapshot);
}

CborResult<Snapshot> read_snapshot_fields(CborReader& reader) {
  return read_cbor_record(reader, kSnapshotRecord);
}

CborResult<Snapshot> decode_snapshot(std::span<const std::uint8_t> bytes) {
  return decode_cbor_record(bytes, kSnapshotRecord);
}

void write_backup_checkpoint_cbor(CborWriter& writer, const BackupCheckpoint& row) {
  write_cbor_record(writer, kBackupCheckpointRecord, row);
}

CborResult<BackupCheckpoint> read_backup_checkpoint_fields(CborReader& reader) {
  return read_cbor_record(reader, kBackupCheckpointRecord);
}

// The list is a bare array with no record around it, so its field kind is called directly and
// fills the rows through an out parameter.
CborResult<std::vector<BackupCheckpoint>> read_backup_checkpoint_list(CborReader& reader) {
  BackupCheckpointListKind::Value rows;
  auto status = BackupCheckpointListKind::read(reader, rows);
  // The error is moved into a result of this function's type, and rows already read are dropped
  // with the local.
  if (!status) return cbor_fail(std::move(status).error());
  return rows;
}

}  // namespace kitewharf::records
