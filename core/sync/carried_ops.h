#pragma once
// Named operations carried inside a revocation, for a relay that keeps other copies in their
// place.
//
// Design (R15, continuing core/sync/revocation_commit.h)
//   A relay stores one operation per device and seq, the first one it is given. When a copy of
//   a revoked device's folder pushed its forked operations there first, the operations the
//   revocation names can never take their place, and a device that syncs through that relay
//   only refuses the forks (R13, R14) but never gets the named ones. So a device that logs the
//   named operations hands them on inside an operation of its own, which the relay stores
//   under that device's own (device, seq): a carrier.
//   - A carrier is a DeviceRevoke of the revoked device, with the cut-off that counts and the
//     names that count as its field_key (revocation_field_key), so that it says nothing a
//     revocation there does not say already; its encrypted_delta holds the carried operations:
//     the CBOR map {"ops": [Operation, ...]} (each operation's own map, as
//     records::kOperationRecord writes it), sealed under the vault key with empty associated
//     data. At most kMaxCarriedOps operations, all of the revoked device, ascending seq. A
//     reader that only validates a DeviceRevoke's field_key and never opens its delta sees one
//     more revocation of a device that is revoked already.
//   - A receiver that accepts a carrier runs each carried operation whose fingerprint is the
//     named one at its seq through every check of the engine, as if it had come in the batch
//     right after the carrier (core/sync/engine.cpp); it ignores every other carried
//     operation, a delta that does not open under its keys or does not decode, and a carrier
//     of more than kMaxCarriedOps. A carried carrier is not opened again: carriers do not
//     nest.
//
// Pure functions besides the sealing's random source; thread-safe. Secrets: the vault key is
// only borrowed; the carried operations are signed ciphertext records, as on the wire.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/common/random.h"
#include "core/common/vault_error.h"
#include "core/crypto/secret.h"
#include "core/records/operation_record.h"

namespace kitewharf::sync {

// Operations one carrier holds at most, and the plaintext bytes a writer puts into one
// carrier before it starts the next (an operation larger than that still goes, alone).
inline constexpr std::size_t kMaxCarriedOps = 256;
inline constexpr std::size_t kCarrierBytesTarget = std::size_t{512} * 1024;

// Whether `op` may be a carrier: a DeviceRevoke naming its target with a non-empty delta.
[[nodiscard]] bool may_carry_ops(const records::Operation& op);

// The sealed delta of a carrier of `ops` (at most kMaxCarriedOps; the caller splits larger
// sets with split_for_carriers). Error: EncryptionFailed from the sealing.
[[nodiscard]] Result<std::vector<std::uint8_t>> seal_carried_ops(std::span<const std::uint8_t, 32> vault_key,
                                                                 std::span<const records::Operation> ops,
                                                                 RandomSource& random);

// `ops` cut into runs of at most kMaxCarriedOps and, past the first of a run, of at most
// kCarrierBytesTarget encoded bytes; the order is kept.
[[nodiscard]] std::vector<std::vector<records::Operation>> split_for_carriers(
    std::vector<records::Operation> ops);

// The operations `carrier` carries of its target device, opened with the vault key or else
// the first of `fallback_keys` (32 bytes each) that opens it; empty for anything that is no
// carrier by the rules above (never an error: the carrier stays a valid revocation).
[[nodiscard]] std::vector<records::Operation> open_carried_ops(
    std::span<const std::uint8_t, 32> vault_key, std::span<const crypto::SecretBytes> fallback_keys,
    const records::Operation& carrier);

}  // namespace kitewharf::sync
