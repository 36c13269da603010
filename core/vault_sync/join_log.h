#pragma once
// The host's operation log that a pairing hands to the joining device with its snapshot.
//
// Why: a device that joined from a snapshot alone holds rows without the operations behind
// them, while its sync floor counts those operations, so they never come to it again. Rules
// that make a row again from the operations (a revocation's cut-off taking a write back, an
// edit that brings a purged entry back) then find nothing to make it from, and the joined
// device ends apart from every other. Given the host's log, the joined device holds what the
// host holds: the snapshot's rows and the operations they were made from.
//
// Host (`export_join_log`): every logged operation (`ops_since` an empty vector), each in its
// CBOR form, read under the same hold of the session lock as the snapshot made for the join,
// so the snapshot's vector covers exactly these. When they come to more than kMaxJoinLogBytes
// together, none is handed over (the bundle stays within what the relay and the pairing
// frames carry) and the joined device starts from its snapshot alone, as before.
//
// Joiner (`keep_join_log`), on the joined vault after the snapshot's rows were written, in one
// transaction (all or nothing):
//   1. The list passes neither kMaxJoinLogOps operations nor kMaxJoinLogBytes bytes.
//   2. Each operation decodes; its author is not this device and has a device row (the
//      snapshot's devices, revoked ones included) whose 32-byte signing key verifies its
//      signature; its seq is at least 1 and at most the floor's counter for its author (the
//      snapshot's vector); no two share (device, seq) or a tracking id.
//   3. Each is logged as the host logged it (op_log, as an applied remote operation is). No
//      handler runs: the rows are the snapshot's.
//  3a. A logged DeviceRevoke whose target has no device row (the host took in the revocation
//      before the target's admission, and a snapshot carries revocations only in device rows)
//      is recorded as the engine records one on arrival (core/sync/revocation.h): its effective
//      revocation, when it stands, merged into the stored one. The target's admission, coming
//      later, then finds it and keeps the device revoked, as on the host. Only these verified
//      operations record it, never a row's claim.
//   4. An entry that the log names but that has no row is one the host purged or one whose
//      operations the host holds until its Create arrives (core/sync/entry_handlers.h rules 5
//      and 6): with a logged Create it gets the purge mark, without one its Updates, Deletes
//      and approving DeleteReviews are held, as the host holds them.
//   5. Rows the snapshot's merge left out for stamps beyond the drift bound (`held_back`, ids
//      of entries; see sync::EntryMergeKeys::drift_clock) come from their operations instead:
//      per author, from its first operation that is stamped beyond the bound or names such an
//      entry, nothing is logged in step 3, the sync floor keeps that author's counter below
//      it, and after the commit those operations go through the engine
//      (sync::apply_remote_ops), which takes in what is due and holds the rest as clock drift
//      until the clock gets there. Without a log to take them from, the sync floor is dropped,
//      so that the peers hand over the operations again.
//   6. After the commit the vault's clock takes the newest stamp it now holds
//      (vault::observe_stored_stamps), so the joined device's first changes stamp above them.
// Errors: InvalidHeader "join log: {n} operations, {bytes} bytes is more than {max ops} or
// {max bytes}", Serialization "join op decode: {}", InvalidHeader "join op {device}:{seq}: {why}"
// with why one of "made by this device", "unknown device", "invalid signature", "seq outside
// the snapshot's version vector", "repeated"; Database. A failure leaves op_log, the quarantine
// and vault_meta as they were.
//
// Threads: the vault's holder (session lock, or the join before the vault is shared). Nothing
// secret: the payloads stay sealed and are never opened here.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common/vault_error.h"
#include "core/crdt/vv.h"
#include "core/vault/vault.h"

namespace kitewharf::vault_sync {

// Bounds of a handed-over log: what the pairing frames (80 MiB) and the relay's bundle reply
// (64 MiB, base64) carry beside a snapshot.
inline constexpr std::size_t kMaxJoinLogBytes = std::size_t{24} << 20;
inline constexpr std::size_t kMaxJoinLogOps = 1'000'000;

using JoinLog = std::vector<std::vector<std::uint8_t>>;  // encoded Operations

// The host's whole log for a joining device; empty when over the bounds. Errors: Database.
[[nodiscard]] Result<JoinLog> export_join_log(vault::Vault& host);

// Checks and keeps the host's log on the joined vault (steps above). `floor` is the vector of
// the snapshot the vault was filled from, stored already as the sync floor; `held_back` the
// entries its merge left out.
[[nodiscard]] Status keep_join_log(vault::Vault& joined, std::span<const std::vector<std::uint8_t>> log,
                                   const crdt::VersionVector& floor,
                                   std::span<const std::string> held_back = {});

}  // namespace kitewharf::vault_sync
