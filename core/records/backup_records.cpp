/*
 * Binds each backup function to its record table, so key order, required keys and defaults are
 * decided by the table for writing and reading alike. The read functions work on the caller's
 * reader, the decode functions on a span of bytes.
 */
#include "core/records/backup_records.h"

namespace kitewharf::records {

std::vector<std::uint8_t> encode_backup_file(const BackupFile& file) {
  return encode_cbor_record(kBackupFileRecord, file);
}

std::vector<std::uint8_t> encode_backup_bundle(const BackupBundle& bundle) {
  return encode_cbor_record(kBackupBundleRecord, bundle);
}

CborResult<BackupFile> read_backup_file_fields(CborReader& reader) {
  return read_cbor_record(reader, kBackupFileRecord);
}

CborResult<BackupBundle> read_backup_bundle_fields(CborReader& reader) {
  return read_cbor_record(reader, kBackupBundleRecord);
}

CborResult<BackupFile> decode_backup_file_cbor(std::span<const std::uint8_t> bytes) {
  return decode_cbor_record(bytes, kBackupFileRecord);
}

CborResult<BackupBundle> decode_backup_bundle_cbor(std::span<const std::uint8_t> bytes) {
  return decode_cbor_record(bytes, kBackupBundleRecord);
}

}  // namespace kitewharf::records
