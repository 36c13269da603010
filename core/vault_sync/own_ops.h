#pragma once
// This device's own operations as other devices hold them.
//
// A device numbers its operations 1, 2, 3... from its own log. When its folder is put back
// from a copy (a home-folder backup, a disk image, a virtual machine snapshot), its log ends
// below what it had already sent: others hold operations of its id that it lacks, and the
// next seq it takes is one they already hold, so that every device refuses its new operation
// as a fork. The same happens when a copy of the folder is used on a second machine: two
// writers of one device id. A batch of incoming operations shows this: operations of this
// device's id above its log, or an operation of its id at a seq it holds that differs from its
// own, each verified under this device's key. Only such copies are evidence: a sender's counter
// for this device is a claim that anyone can make (a host on the network, the relay, a lost
// device before its revocation), and it sets aside, holds and keeps nothing.
//
// Before a batch runs (`prepare_own_ops`):
//   - `confirmed` (vault_meta "own_seq_confirmed"): the highest own seq up to which a batch
//     showed the own log's operations as they are here (a counter says how many a sender
//     holds, not which, so only copies seen confirm; a peer's request carries its whole log).
//     A relay pull asks for the own operations from the lower of `confirmed` and
//     `relay_seen` (vault_meta "own_seq_relay_seen", `record_relay_own_seen`): the highest own
//     seq up to which a relay pull showed the relay's copies as they are here, or as forks
//     settled before (below). The relay keeps the first copy of each seq and drops a push of
//     a seq it holds, so a version this device lost that only the relay holds shows only in
//     a pull; peers that took the new version there first raise `confirmed` past it. A
//     folder put back from a copy has this key as it was then, below what it lost; a vault
//     without it pulls its own operations from seq 1 once.
//   - Own operations of the batch above `confirmed` that verify under this device's key are
//     compared with the own log (one primary-key read each). A copy that differs at a seq
//     up to `confirmed` where the own log holds the effects of both versions at other seqs
//     (an operation of the same kind, target and payload, stamped at least as high) is a
//     fork settled before (both versions issued again, below) and shows nothing. With any
//     sign above, this device's own operations from the first seq above `confirmed` that the
//     batch does not show equal are set aside: taken out of op_log and kept in vault_meta
//     ("own_set_aside:{seq}:{tracking id}", the operation's CBOR); the rows they changed stay
//     as they are. Writes are held (local_write.h) until they are settled, so that while
//     set-aside operations wait, what the log holds from the first of them on was taken back
//     from others: set aside in a later step, such an operation is marked (":taken" after the
//     key) as another version of its seq rather than a write of this folder's.
//   - The engine then takes back own operations above the shortened log like any other
//     device's (engine.h, `own_logged`); what lies beyond a gap waits in the quarantine, and a
//     sender answers the shortened counter with what lies between.
// After the batch (`settle_own_ops`), once the own log reaches what others are shown to hold
// (worked out afresh each time from signed copies alone: the own log's end, `relay_seen`
// above, or the highest copy of an own operation above the log that waits in the quarantine
// and verifies under this device's key; never read back from the hold):
//   - the set-aside writes of this folder's at the seqs just above the log's end, where the log
//     holds no other version, go back to their own seqs unchanged, in order: one may have gone
//     out before the fork was found, and a device that took it there refuses any other
//     operation at that seq for good, so what is issued again goes above them;
//   - each set-aside operation that the log now holds unchanged (same tracking id) is
//     dropped; every other one is issued again, with the same kind, target, payload and
//     stamp, a fresh tracking id and the next seqs above the log, and applied here like a
//     taken-back one, so that last-writer-wins weighs it as the edit it was; a change this
//     program wrote since it opened the folder takes the lowest stamp above the own log's
//     operations on the same part of the entry where one is stamped as high (the lost past,
//     stamped ahead by a clock put right since), so that the person's change stays newer than
//     the device's own older ones and below a newer edit made elsewhere; a stamp another own
//     operation on the same part of the entry carries already is replaced by the next free
//     one, and the later changes of that part it passes are issued again above it;
//   - where another version was taken back at a set-aside seq, that version is issued again
//     first, with its own stamps: the set-aside one may have gone out before the fork was
//     found, and a device that took it there (the relay keeps the first copy of each seq, so
//     every device that syncs through it only) refuses the other version as a fork for good.
//     Above, it reaches that device too, and changes nothing where it is held already; every
//     device ends with the effects of both versions, the same entries and the same seqs,
//     each keeping at the forked seq the version it took first;
//   - a set-aside or taken-back operation whose effect the log holds at another seq already
//     (issued again before) is not issued again; the first of an operation that was itself
//     issued again does not count: that seq is forked, and a device that keeps the other
//     version there gets the effect only from a copy above. A set-aside write of this folder's
//     that issues such a first again is issued again like a version taken back, with its own
//     stamps;
//   - a marked set-aside operation is issued again like a version taken back, with its own
//     stamps; the log's operation at a set-aside seq that is itself a set-aside write of this
//     folder's (set aside, then taken back) is issued again the same way;
//   - the write hold is lifted.
//   Until then the hold says "rollback detected: expected seq >= {what others are shown to
//   hold + 1}, got {first set-aside seq}". With nothing set aside, a hold that nothing shows
//   any more is lifted.
// Another version unshown (vault_meta "own_unshown_from"): a batch's copy of an own operation
// above the own log that this program did not write, over an own operation that it wrote since
// it opened the folder (`Vault::written_since_open`), comes from a lineage of this folder that
// wrote other versions of the seqs between before this program opened it. A peer that took one
// of those versions and one that took this program's hold different operations at one seq, yet
// their counters agree with this device's once it holds that copy: each is sent nothing of the
// other's, and no batch shows the fork. The first such seq written here is kept; until a batch
// shows a fork there (a copy that differs from the logged operation at that seq or above it),
// every request this device sends carries its own operations from that seq whatever the peer's
// vector says (`build_sync_request`), so that a peer holding another version answers with its copies
// (`logged_forks_of`: from the first fork on, those it holds alike too, which shows how far that
// version reaches) and the fork is settled as above. Without those, the seqs above the fork
// that this device took from others would look held by no one else, and be issued over.
// Two live copies: a batch (`prepare_own_ops`) brings a copy of an own operation, verified
// under this device's key, that is not the logged one at its seq, nor a set-aside one, nor one
// this folder issued again and set aside later (the log holds there a version whose effect it
// holds at another seq too), and that issues again an operation the own log holds at a lower
// seq, below what the batch sets aside and below any set-aside seq that waits: the same kind,
// target, payload and stamp, of a change this program wrote since it opened the folder
// (`Vault::written_since_open`). Payloads are sealed afresh for each change, so only a writer
// that took this program's operation while both run, kept it at its seq and then settled a
// fork against it signs such a copy: another copy of the folder is in use. The folder's own
// past never does, however often and from whichever copies it was put back: a lineage of it
// that healed before issued again what it took of that past, before this program opened the
// folder. Neither stamps (a clock that ran ahead and was put right stamps a lost past later
// than the new writes) nor seqs (a peer holding more of the lost past, met after a settling,
// shows it at the seqs just issued again) nor the log alone tell. The batch goes on and
// what is set aside is issued again all the same (nothing is lost), then the writes stay held for good, the
// device says so once on its diagnostics stream and in its sync notices ("another copy of this device's
// folder writes as this device (seq {s}): pair that copy as a device of its own"),
// kept in vault_meta "own_copy_in_use".
//
// Errors: Database, Serialization (a set-aside record that no longer decodes), the signing
// and apply errors. Threads: the vault's holder (session lock).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/vault_error.h"
#include "core/records/operation_record.h"
#include "core/sync/apply_types.h"
#include "core/vault/vault.h"

namespace kitewharf::vault_sync {

inline constexpr std::string_view kMetaOwnSeqConfirmed = "own_seq_confirmed";
inline constexpr std::string_view kMetaOwnSetAsidePrefix = "own_set_aside:";
inline constexpr std::string_view kMetaOwnCopyInUse = "own_copy_in_use";
inline constexpr std::string_view kMetaOwnSeqRelaySeen = "own_seq_relay_seen";
inline constexpr std::string_view kMetaOwnUnshownFrom = "own_unshown_from";

// What `prepare_own_ops` found: the own log's end after it (the engine's `own_logged`).
struct OwnOpsPlan {
  std::uint64_t own_logged = 0;
};

[[nodiscard]] Result<OwnOpsPlan> prepare_own_ops(vault::Vault& vault,
                                                 std::span<const records::Operation> ops);

// Applies operations of this device above `own_logged` as the engine does for a batch.
using ApplyOwnOps = std::function<Result<sync::ApplyOutcome>(std::span<const records::Operation> ops,
                                                             std::uint64_t own_logged)>;

[[nodiscard]] Status settle_own_ops(vault::Vault& vault, const ApplyOwnOps& apply);

// Another copy of this folder in use, shown at its own `seq`: told once (the text above, on the
// diagnostics stream and in "own_copy_in_use") and the writes held for good. The responder
// runs it for a request of this device's own id that it admitted (exchange.h): signed under
// this device's key over the connection, and not one this program sent. Errors: Database.
[[nodiscard]] Status note_copy_in_use(vault::Vault& vault, std::uint64_t seq);

// The highest own seq a batch showed as it is here ("own_seq_confirmed"; 0 when none did).
[[nodiscard]] Result<std::uint64_t> own_seq_confirmed(vault::Vault& vault);

// The first own seq from which another version of the own log is known to exist that no batch
// has shown here ("own_unshown_from", rule at the top), or none.
[[nodiscard]] Result<std::optional<std::uint64_t>> own_unshown_from(vault::Vault& vault);

// The highest own seq up to which a relay pull showed the relay's copies as they are here or
// as settled forks ("own_seq_relay_seen"; 0 when none did).
[[nodiscard]] Result<std::uint64_t> own_seq_relay_seen(vault::Vault& vault);

// After a relay pull that asked for the own operations above `asked` was applied: raises
// "own_seq_relay_seen" to the end of the run of own seqs from `asked` + 1 that `served` holds
// without a gap, each the logged operation or, verified under this device's key, a fork settled
// before; a copy that differs otherwise (a fork the batch could not settle), a seq the log
// lacks or a gap ends the run.
[[nodiscard]] Status record_relay_own_seen(vault::Vault& vault, std::uint64_t asked,
                                           std::span<const records::Operation> served);

// Checks the invariants of this device's own operations (the numbered list at the top of
// own_ops.cpp) against `vault` as it is between batches: nothing when all hold, otherwise
// Serialization "own operations invariant O{n} broken: {what}" for the first that does not.
// For tests and checks after each step; it changes nothing. Errors also: Database.
[[nodiscard]] Status check_own_ops_invariants(vault::Vault& vault);

// The text of a copy in use, or nothing.
[[nodiscard]] Result<std::optional<std::string>> own_copy_notice(vault::Vault& vault);

}  // namespace kitewharf::vault_sync
