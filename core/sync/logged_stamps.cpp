/*
 * Finds the span of clock stamps logged for one row by reading each matching op_log row and
 * comparing the stamps here, and derives a repeatable id for a row whose operation names none.
 */
#include "core/sync/logged_stamps.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "core/crypto/blake3.h"
#include "core/crypto/labels.h"
#include "core/store/typed_column.h"

namespace kitewharf::sync {

Result<LoggedStamps> query_logged_stamps(store::StatementCache& sql, records::OpType type,
                                         const Uuid& row_id) {
  KW_TRY_ASSIGN(
      store::Statement * stmt,
      sql.get("SELECT hlc_wall, hlc_logical, device_id FROM op_log WHERE op_type = ?1 AND entry_id = ?2"));
  KW_TRY(stmt->bind_int64(1, records::op_type_code(type)));
  KW_TRY(stmt->bind_text(2, row_id.to_string()));
  LoggedStamps stamps;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt->step());
    if (!row) return stamps;
    KW_TRY_ASSIGN(const std::uint64_t wall, store::read_u64_column(*stmt, 0, "op_log.hlc_wall"));
    KW_TRY_ASSIGN(const std::uint64_t logical, store::read_u64_column(*stmt, 1, "op_log.hlc_logical"));
    KW_TRY_ASSIGN(const std::string device, store::read_text_column(*stmt, 2, "op_log.device_id"));
    // A counter above 32 bits is capped, not cut: 4294967296 becomes 4294967295, where a plain
    // cast would give 0 and make the stamp look old.
    const crdt::Hlc stamp{wall,
                          static_cast<std::uint32_t>(
                              std::min<std::uint64_t>(logical, std::numeric_limits<std::uint32_t>::max())),
                          Uuid::parse(device).value_or(Uuid{})};
    // The first row sets both ends. Wall times 5, 9, 3 leave oldest at 3 and newest at 9.
    if (!stamps.oldest || stamp < *stamps.oldest) stamps.oldest = stamp;
    if (!stamps.newest || stamp > *stamps.newest) stamps.newest = stamp;
  }
}

Uuid derived_row_id(const records::Operation& op) {
  std::array<std::uint8_t, 24> material{};
  std::copy(op.device_id.bytes.begin(), op.device_id.bytes.end(), material.begin());
  // Lowest byte first, whatever the machine's byte order: seq 258 gives 2, 1 and six zeros.
  for (std::size_t i = 0; i < 8; ++i) material[16 + i] = static_cast<std::uint8_t>(op.seq >> (8 * i));
  const crypto::Blake3Digest digest = crypto::blake3_derive_key(crypto::kOpRowIdContext, material);
  Uuid id;
  std::copy_n(digest.begin(), 16, id.bytes.begin());
  // Sets the version and variant bits: 0xff becomes 0x4f here and 0xbf below.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

}  // namespace kitewharf::sync
