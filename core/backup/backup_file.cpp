/*
 * Decides whether some bytes are a backup file that can be read here, and whether the key
 * derivation it asks for is acceptable. Neither check opens a sealed value. The openers decode
 * first, and the passphrase path then checks the costs before it derives a key.
 */
#include "core/backup/backup_file.h"

#include <string>

namespace kitewharf::backup {

Status check_backup_kdf_bounds(const crypto::KdfParams& params) {
  const crypto::KdfParams& max = kMaxBackupKdfParams;
  // Each limit is inclusive and stands alone: 524288/16/8 passes, while 524289/4/2 fails on memory
  // only.
  if (params.m_cost <= max.m_cost && params.t_cost <= max.t_cost && params.p_cost <= max.p_cost) return {};
  return fail(VaultError::invalid_header(
      "backup kdf_params exceed the accepted maximum: m_cost " + std::to_string(params.m_cost) +
      " (at most " + std::to_string(max.m_cost) + " KiB), t_cost " + std::to_string(params.t_cost) +
      " (at most " + std::to_string(max.t_cost) + "), p_cost " + std::to_string(params.p_cost) +
      " (at most " + std::to_string(max.p_cost) + ")"));
}

Result<records::BackupFile> decode_backup_file(std::span<const std::uint8_t> bytes) {
  auto decoded = records::decode_backup_file_cbor(bytes);
  if (!decoded) return fail(records::cbor_invalid_header_error("backup file", decoded.error()));
  records::BackupFile& file = *decoded;
  if (file.magic != kBackupMagic) return fail(VaultError::invalid_header("not a Kitewharf backup"));
  if (file.format_version != kBackupFormatVersion) {
    return fail(VaultError::invalid_header("unsupported backup format version " +
                                           std::to_string(file.format_version) + " (expected " +
                                           std::to_string(kBackupFormatVersion) + ")"));
  }
  if (file.backup_wrapped_vault_key.empty()) {
    return fail(VaultError::invalid_header(
        "missing backup_wrapped_vault_key (legacy backup format is unsupported or file is corrupted)"));
  }
  // `file` is a reference into `decoded`, so without the move the whole record would be copied.
  return std::move(file);
}

}  // namespace kitewharf::backup
