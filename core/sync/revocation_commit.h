#pragma once
// What a revocation commits to below its cut-off, and forks of a device's past.
//
// Design (R12-R14, continuing core/sync/revocation.h)
//   The cut-off alone says how many operations of a revoked device count, not which: a copy
//   of its folder from before its first operation signs different operations with the same
//   sequence numbers, and a device that lacked the originals would take them. So a revocation
//   also names them.
//   R12. The revoking device writes, besides `cutoff_seq`, `cutoff_ops`: one 16-byte
//        fingerprint per operation of the revoked device that it logs, seq 1, 2, ... up to the
//        cut-off or the first seq it does not log (a device that holds the revoked device's
//        rows from a snapshot, without its operations, names none). The fingerprint is
//        BLAKE3 of a fixed label, the device id, seq (8 bytes, little-endian) and the
//        signature, cut to 16 bytes; the signature covers everything signed in the operation.
//        A `cutoff_ops` that is not lower-case hex of a whole number of fingerprints, or names
//        more than `cutoff_seq`, names nothing.
//   R13. Of the logged revocations of a device that name operations (leaving out those
//        written by the device itself, or by a device whose every admission rests on it: a
//        device admitted only by it, or only by devices admitted that way; R16), the one with the lowest
//        `cutoff_seq` counts (then the smaller text), cut to the cut-off that counts (R3):
//        the same choice on every device, whatever order the revocations come in. An
//        operation of the revoked device at or below the cut-off whose seq it names is taken
//        only when its fingerprint is the named one. When the committed revocation is logged,
//        the logged operations of the device that differ from it are taken back from the
//        first such seq on (R5, with R7 for what they admitted), so that the named ones come
//        again from the peers that hold them.
//   R14. Two signed operations of one device with the same seq and different signatures are a
//        fork: the one logged stays (R13 has put the named one there where a revocation names
//        it), the other is refused with "fork of device {id} at seq {n}", never counted as a
//        duplicate. The vault reports forks in one rate-limited diagnostic line.
//   R15 (the named operations carried where a relay keeps forks in their place):
//        core/sync/carried_ops.h.
//
// Errors: Database for every statement; the take-back's errors. Thread-compatible like the
// connection. No secrets (fingerprints cover signatures, which are public).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crypto/secret.h"
#include "core/records/operation_record.h"
#include "core/store/statement_cache.h"
#include "core/sync/apply_types.h"

namespace kitewharf::sync {

inline constexpr std::size_t kOpFingerprintSize = 16;
using OpFingerprint = std::array<std::uint8_t, kOpFingerprintSize>;

// The rejection reason of a fork (R14), and its prefix.
inline constexpr std::string_view kForkReasonPrefix = "fork of device ";
[[nodiscard]] std::string fork_reason(const Uuid& device_id, std::uint64_t seq);

// The fingerprint of one signed operation (R12).
[[nodiscard]] OpFingerprint op_fingerprint(const records::Operation& op);

// The `cutoff_ops` text this device states for `device_id` up to `cutoff_seq` (R12): empty
// when it does not log that device's first operation.
[[nodiscard]] Result<std::string> committed_ops_text(store::StatementCache& sql, const Uuid& device_id,
                                                     std::uint64_t cutoff_seq);

// The named operations of a revocation's `cutoff_ops` (R12): none for a text that names
// nothing.
[[nodiscard]] std::optional<std::vector<OpFingerprint>> read_committed_ops(std::string_view text,
                                                                           std::uint64_t cutoff_seq);

// The keys the DeviceAuth payloads of the log may be sealed under: the vault key and the
// retired or announced ones (apply_types.h). Borrowed.
struct PayloadKeys {
  std::span<const std::uint8_t, 32> vault_key;
  std::span<const crypto::SecretBytes> fallback_keys;
};

// The fingerprints that count for `device_id` (R13), at most `cutoff_seq` of them; empty when
// no logged revocation names any. `keys` open the logged admissions that say whose
// revocations are left out.
[[nodiscard]] Result<std::vector<OpFingerprint>> load_committed_ops(store::StatementCache& sql,
                                                                    const PayloadKeys& keys,
                                                                    const Uuid& device_id,
                                                                    std::uint64_t cutoff_seq);

// R13 on the log: takes back the logged operations of `device_id` from the first one whose
// fingerprint differs from `committed`. Gives the seq below that (what still counts), or none
// when the log agrees. Runs inside the caller's transaction.
[[nodiscard]] Result<std::optional<std::uint64_t>> take_back_uncommitted(
    ApplyContext& ctx, const Uuid& device_id, const std::vector<OpFingerprint>& committed);

}  // namespace kitewharf::sync
