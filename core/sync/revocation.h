#pragma once
// Revocation cut-offs: which operations of a revoked device stay valid.
//
// Design
//   A device that revokes another states, in the signed DeviceRevoke operation, the highest
//   sequence number of the revoked device it had accepted: the cut-off. The field_key carries
//   it as the compact JSON {"cutoff_seq":N} (records::DeviceRevokePayload); a reader that only
//   validates that JSON skips it. Every device applies one rule, so they all agree whatever
//   order the revocation, the revoked device's operations and snapshots arrive in:
//     R1. An operation of a revoked device with seq <= cut-off is an ordinary operation of a
//         trusted device (it is verified with the revoked device's stored key).
//     R2. An operation with seq > cut-off is refused ("device {id} is revoked") and never
//         logged or quarantined; a Delete among them becomes a pending delete review (a
//         local question to the user, not logged either).
//     R3. Several revocations of one device (by several devices, or a snapshot row and an
//         operation): the lowest cut-off counts, and the earliest revocation time.
//     R4. A revocation without a readable cut-off (the older form) has cut-off 0.
//     R5. When a device learns a cut-off below what it had accepted, it takes back what R2
//         refuses: the revoked device's operations above the cut-off leave op_log and the
//         quarantine, every entry they touched is rebuilt from the operations still logged
//         (the entry rules make a row a function of its set of operations), and each such
//         Delete becomes a pending review as if it had arrived after the revocation.
//         A snapshot taken in earlier may have brought effects of such operations without
//         the operations, and a row's stamp is only its signer's word about who made it, so
//         every entry is made again from the log too whose row stamp or a field's stamp, of
//         any device, is carried by none of that device's logged operations (nor by the join
//         base, R10), or that stands deleted without a logged deletion in its deleted_at
//         millisecond.
//         The take-back covers every kind of operation, so that devices, agents and
//         policies end the same as on a device that refused those operations from the start:
//     R7. A taken-back DeviceAuth: the device it admitted is unknown again unless a DeviceAuth
//         of another device still logged admits it, or its own first, empty DeviceAuth (the
//         vault's founder) is logged. Its row goes, R5 runs for all its operations (a cascade: what
//         it admitted goes too), and its operations wait in the quarantine as "unknown device
//         {id}", where they would be had the admission never come. A device never unknows
//         itself.
//     R8. A taken-back DeviceRevoke: the target's revocation is computed again from the
//         DeviceRevoke operations still logged for it (R3); with none left the target is
//         trusted again. What an earlier lowering took back of the target comes again from
//         its peers, since the vector no longer counts it.
//     R9. A taken-back AgentRegister, AgentRevoke or PolicyUpdate: the agent or policy row is
//         made again by running the operations still logged for it through their handlers
//         (whose rows are functions of the set of their operations). Agent sessions this
//         device cut short at a revocation stay cut.
//     R6. Signed envelopes (audit rows, approvals) of a revoked device that this device took
//         in before the revocation stand; any that arrive afterwards are set aside, whatever
//         signing time they state (core/vault_sync/envelope_signers.h).
//   R10. A device that joined from a snapshot holds the rows of the operations that snapshot
//         covers without the operations (its sync floor counts them, so they never come
//         again). It keeps that snapshot (vault_meta "join_base_snapshot") as the base its
//         rows are made again from: a rebuild starts from the base row and replays the logged
//         operations over it, and a stamp or deletion the base row carries counts as logged in
//         R5. The base serves only while it holds nothing that is refused now: no device's
//         counter in its vector above that device's cut-off, and no device that is unknown
//         again; otherwise rows are made from the log alone, as before. A join that hands
//         over the host's log as well (core/vault_sync/join_log.h) leaves the device holding
//         the operations behind its rows, so the log alone then makes them as on the host;
//         the base matters only to a device that joined from the snapshot alone. A base row
//         stamped beyond the drift bound now (its row stamp, deletion time or a field;
//         sync::snapshot_row_limit) is left out of the base, as the join left it out of the
//         rows: its operations wait as clock drift, and until the clock gets there it neither
//         makes a row nor counts as logged.
//   R11. Two devices that revoke each other without knowing of the other's revocation: both
//         revocations stand, each with its cut-off. A DeviceRevoke of T by a revoked device R
//         above R's cut-off stands when every logged revocation of R that does not cover it
//         is T's, made beyond the cut-off R states for T (neither had seen the other's), and
//         no revocation of R without its operation (a snapshot's) covers less. A standing
//         revocation is logged and passed on like any operation at or below a cut-off; a
//         take-back never takes it back, and R's counter counts up to it.
//   R16. A device never revokes itself: a DeviceRevoke whose author is its target is refused
//         ("device {id} cannot revoke itself"), and one logged before counts for nothing (no
//         cut-off, no names). Otherwise the copy of a lost device's folder could state any
//         cut-off of its own past and take back what its owner did with it before the loss.
//         Nor does a device that owes its admission to a device name that device's past
//         (revocation_commit.h, R13).
//   R17. Two devices that revoke each other (R11) are a conflict that no device can settle
//         for the owner: a thief holding one of them and a person holding it look the same.
//         Each of the two revocations counts what the other device made before the conflict:
//         its cut-off is raised to the seq of the other's revocation of its author (the
//         effective revocation), so that neither takes back anything made before it, and
//         both devices stay revoked above that. The same on every device: the result is a
//         function of the two operations, whichever comes first. What an earlier arrival of
//         one of them took back, or refused, comes again from the peers: the revoked device's
//         counter counts above the cut-off it was first given only as far as its log holds
//         every operation (counted_up_to). The engine reports the conflict in the outcome.
//   R12-R14 (what a revocation names below its cut-off, and forks): core/sync/revocation_commit.h.
//   The cut-off and time are kept in vault_meta under "revocation:{device id}" as the text
//   "{cutoff_seq},{revoked_at_ms}", and travel in snapshots with the device row.
//   A device never takes back its own operations (its sequence numbers stay its own).
//
// Errors: Database for every statement; the entry handlers' errors while rebuilding.
// Thread-compatible like the connection; runs inside the caller's transaction.
// Secrets: the vault key is only borrowed (from the ApplyContext) by the rebuild.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crypto/sign.h"
#include "core/records/operation_record.h"
#include "core/store/statement_cache.h"
#include "core/sync/apply_types.h"

namespace kitewharf::sync {

// vault_meta key of the snapshot a joined device started from (R10): the encoded Snapshot.
inline constexpr std::string_view kJoinBaseMetaKey = "join_base_snapshot";

struct Revocation {
  std::uint64_t cutoff_seq = 0;     // highest valid seq of the revoked device
  std::uint64_t revoked_at_ms = 0;  // wall time of the revocation

  friend bool operator==(const Revocation&, const Revocation&) = default;
};

// The lower cut-off and the earlier time of the two (R3).
[[nodiscard]] Revocation merge_revocations(const Revocation& a, const Revocation& b);

// What a DeviceRevoke operation states: the field_key's cut-off (R4 when absent or
// unreadable) and the operation's wall time.
[[nodiscard]] Revocation revocation_of(const records::Operation& op);

// The field_key a revoking device writes: the cut-off and, when not empty, the operations it
// names below it (revocation_commit.h, R12).
[[nodiscard]] std::string revocation_field_key(std::uint64_t cutoff_seq, std::string cutoff_ops = {});

// Every stored revocation, by device.
[[nodiscard]] Result<std::map<Uuid, Revocation>> load_revocations(store::StatementCache& sql);

// The stored revocation of one device, if any.
[[nodiscard]] Result<std::optional<Revocation>> load_revocation(store::StatementCache& sql,
                                                                const Uuid& device_id);

// Merges `incoming` into the stored revocation of `device_id` (R3) and stores the result.
// Gives the cut-off that now counts and whether it went down (or is new).
struct RecordedRevocation {
  Revocation now;
  bool lowered = false;
};
[[nodiscard]] Result<RecordedRevocation> record_revocation(store::StatementCache& sql, const Uuid& device_id,
                                                           const Revocation& incoming);

// Whether `op` is a DeviceRevoke of its own author (R16).
[[nodiscard]] bool is_self_revocation(const records::Operation& op);

// The revocation of its target by the other device in a mutual revocation (R17): the first
// logged DeviceRevoke of `op`'s author by `op`'s target that neither had seen when it was
// made. None for any other operation.
[[nodiscard]] Result<std::optional<records::Operation>> mutual_partner(store::StatementCache& sql,
                                                                       const records::Operation& op);

// What the DeviceRevoke `op` counts for: its own statement (revocation_of), with the cut-off
// raised to the seq of its mutual partner (R17) when it has one.
[[nodiscard]] Result<Revocation> effective_revocation(store::StatementCache& sql,
                                                      const records::Operation& op);

// The lowest cut-off that a logged DeviceRevoke of `device_id` states (self-revocations left
// out), or none when none is logged.
[[nodiscard]] Result<std::optional<std::uint64_t>> lowest_stated_cutoff(store::StatementCache& sql,
                                                                        const Uuid& device_id);

// The revocation of `device_id` made again from the DeviceRevoke operations logged for it
// (their effective revocations, R17; with none left it is trusted again, R8). Runs inside the
// caller's transaction; takes nothing back (the caller does when it went down).
[[nodiscard]] Status recompute_revocation_from_log(ApplyContext& ctx, const Uuid& device_id);

// Whether `op`, a DeviceRevoke by a device revoked here, stands (R11). An operation of another
// kind, or of a device that is not revoked, or at or below its author's cut-off, is not asked
// about: it gives true when it is at or below the cut-off, false otherwise.
[[nodiscard]] Result<bool> revocation_stands(store::StatementCache& sql, const records::Operation& op);

// Whether the devices table holds a row of `device_id`. Errors: Database.
[[nodiscard]] Result<bool> device_row_exists(store::StatementCache& sql, const Uuid& device_id);

// How far a revoked device's counter counts: its cut-off, or the highest seq of a standing
// revocation of its own logged above it (R11); above the lowest cut-off a logged revocation
// states, only as far as every seq is logged (R17).
// `held`: the seq up to which the device holds its operations without logging them (a join's
// sync floor), 0 for none.
[[nodiscard]] Result<std::uint64_t> counted_up_to(store::StatementCache& sql, const Uuid& device_id,
                                                  std::uint64_t cutoff_seq, std::uint64_t held = 0);

// The highest seq s >= `from` such that every operation of `device_id` from `from` + 1 to s is
// logged.
[[nodiscard]] Result<std::uint64_t> contiguous_logged_up_to(store::StatementCache& sql, const Uuid& device_id,
                                                            std::uint64_t from);

// A revoked device as the engine sees it: its stored key and its cut-off.
struct RevokedSigner {
  crypto::Ed25519PublicKey key{};
  Revocation revocation;
};
// Every device whose row is revoked and whose signing key is 32 bytes, with its cut-off
// (a revoked row without a stored revocation has cut-off 0, R4).
[[nodiscard]] Result<std::map<Uuid, RevokedSigner>> load_revoked_signers(store::StatementCache& sql);

// R5 with R7-R9 for `device_id` above `cutoff_seq` (nothing when `device_id` is
// `local_device_id`). Runs inside the caller's transaction; `ctx` supplies the vault key, the
// held entry operations and the nonce source for the rebuilt rows; devices that R7 makes
// unknown leave `ctx.signers` and are added to `ctx.untrusted`, devices that R8 trusts again
// join `ctx.signers`. Gives how many logged operations of `device_id` were taken back.
[[nodiscard]] Result<std::uint64_t> take_back_beyond_cutoff(ApplyContext& ctx, const Uuid& local_device_id,
                                                            const Uuid& device_id, std::uint64_t cutoff_seq);

// A pending review row for a Delete (one per source tracking id), the operation itself not
// logged: a revoked device's Delete above its cut-off (R2, R5) stops here, a held Delete of a
// trusted device logs it afterwards. `op.entry_id` must be set.
[[nodiscard]] Status queue_review_without_log(ApplyContext& ctx, const records::Operation& op);

// Rebuilds one entry row from the entry operations op_log holds for it (Creates first, then
// the rest by stamp) over the join base's row when the base serves (R10), keeping the row's
// local-only marks. An entry with neither a logged operation nor a base row loses its row.
// Its conflict_history rows are made anew by the replay.
[[nodiscard]] Status rebuild_entry_from_log(ApplyContext& ctx, const Uuid& entry_id);

}  // namespace kitewharf::sync
