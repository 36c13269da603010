#pragma once
// The steps every local writer of signed operations shares (entries, trash, devices, delete
// reviews, re-keys): inactivity gate, clock stamp, own sequence number inside the
// transaction, signing, the op_log row, commit, and the write-back of clock and counter.
//
// Design
//   A `LocalWrite` is one database transaction of one local change. It works on private
//   copies of the vault's clock and own-sequence counter and hands them back to the vault
//   only at the end, so that the vault never believes in a number it did not store:
//
//     LocalWrite::begin(vault)  BEGIN IMMEDIATE; copy vault.clock and vault.last_seq;
//                               raise the counter copy to MAX(seq) of this device's
//                               op_log rows (`next_own_seq`)
//     write.stamp()             the next stamp from the clock copy (hlc_tick); it becomes
//                               the clock copy
//     write.append(...)         signs an operation with counter copy + 1 and the given
//                               stamp, inserts its op_log row, and takes that number into
//                               the counter copy
//     ...the writer's own row changes through write.db()...
//     write.commit()            COMMIT; then vault.clock = clock copy and
//                               vault.last_seq = counter copy
//
//   Invariants:
//     1. The stored operations of this device are numbered 1, 2, 3... without gaps: a number
//        reaches vault.last_seq only once its row has committed; a transaction that does not
//        commit leaves vault.last_seq unchanged, and the next change takes the same number
//        again.
//     2. The vault's clock never goes back and always takes the last stamp made, committed or
//        not (a failed change still moved time forward).
//     3. Dropping a LocalWrite that was not committed (an early error return) rolls the
//        transaction back and performs the clock write-back of invariant 2.
//   The inactivity gate is a separate step (`pass_inactivity_gate`), because writers run it
//   at different points (before sealing, or inside a read that precedes the transaction).
//
// Errors: Database for BEGIN, the sequence query, the op_log insert and COMMIT (a failed
// COMMIT is rolled back); the sign_operation error; AutoLocked from the gate.
// Thread-safety: the vault's holder serialises all use (the session lock); a LocalWrite must
// not outlive the statement of the call that made it, nor the vault.
// Secrets: nothing here sees the vault key; the signing key is only read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crdt/hlc.h"
#include "core/records/operation_record.h"
#include "core/store/db.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {

// The inactivity gate of every local read and write: AutoLocked (nothing changed) when the
// vault has an inactivity timeout and more than that time has passed since its last activity
// (exactly the timeout still passes); otherwise the last activity becomes now.
[[nodiscard]] Status pass_inactivity_gate(Vault& vault);

// A new stamp from the vault's clock (hlc_tick with the vault's wall clock and device id),
// stored as the vault's clock at once. Used where a stamp is needed outside a LocalWrite
// (the field stamps of a new entry).
crdt::Hlc tick_vault_clock(Vault& vault);

// Raises the vault's clock to the newest stamp its database holds (the entry rows' stamps and
// each known device's newest logged operation's), as receiving that stamp would (crdt::hlc_receive:
// a stamp more than 300,000 ms ahead of the wall clock is not taken, and the newest stamp within
// that bound counts instead; the clock never goes back).
// This device's own newest operation is its floor and is taken however far ahead it is: a clock
// that ran ahead and was put right must not stamp below what the device wrote then.
// Rows reach the database without passing the clock when a snapshot is merged, when a device
// joins, and before this process opened the vault: a local change stamped below them would stand
// here and lose to them on every other device. Errors: Database.
[[nodiscard]] Status observe_stored_stamps(Vault& vault);

// The highest seq op_log holds of `device_id` ("SELECT COALESCE(MAX(seq), 0) FROM op_log
// WHERE device_id = ?1"), 0 when it holds none. Errors: Database.
[[nodiscard]] Result<std::uint64_t> highest_logged_seq(store::Database& db, const Uuid& device_id);

// Inside the caller's transaction: raises `counter` to `highest_logged_seq` of `device_id`
// when that is larger; never lowers it. The next own operation then takes counter + 1.
// Errors: Database.
[[nodiscard]] Status next_own_seq(store::Database& db, const Uuid& device_id, std::uint64_t& counter);

// ---- Holding this device's writes ------------------------------------------------------
// While others hold operations of this device's id that it lacks (its folder was put back
// from a copy, or a second copy of it writes too), a new operation of its own would reuse a
// seq they already hold and be refused everywhere as a fork. Until it has taken them back,
// every local change is refused with RollbackDetected ("rollback detected: expected seq >=
// {expected}, got {got}"): `expected` is the first seq above what others hold, `got` the seq
// the change would take. The hold is kept in vault_meta "own_write_hold" ("{expected} {got}"),
// so that it outlives a reopening. Errors: Database.
inline constexpr std::string_view kMetaOwnWriteHold = "own_write_hold";
[[nodiscard]] Status hold_own_writes(Vault& vault, std::uint64_t expected, std::uint64_t got);
[[nodiscard]] Status release_own_writes(Vault& vault);
// At open: the stored hold, if any, into `vault.own_write_hold`.
[[nodiscard]] Status load_own_write_hold(Vault& vault);

// ---- A revoked device ------------------------------------------------------------------
// Once a DeviceRevoke of this device by another device is applied here (verified under that
// device's key when it arrived, and standing by the revocation rules, core/sync/revocation.h),
// every device refuses what this device writes from then on: a change would reach no one.
// Every local change is then refused with DeviceRevoked ("device revoked: {this device's
// id}"). The hold is derived afresh from the database, never stored: it stands while this
// device's own row is revoked and op_log holds a DeviceRevoke of it by another device; when
// the rules take that revocation back (the row trusted again) it is lifted.
// The devices whose logged DeviceRevoke operations revoke `device_id`, in the order of their
// ids, while its row is revoked (empty otherwise; a device's revocation of itself counts for
// nothing). Errors: Database.
[[nodiscard]] Result<std::vector<Uuid>> revokers_of(store::Database& db, const Uuid& device_id);
// Peer to peer no device sends a revoked device the log its revocation stands in: a device of
// the vault that refuses its request shows it the logged DeviceRevokes of it instead
// (vault_sync/revoked_peer.h). Those kept here (vault_meta "shown_revocations", at most
// kMaxShownRevocations of at most kMaxShownRevocationBytes each) count among `revokers_of`
// `device_id` too, each checked again whenever read: a DeviceRevoke of `device_id` by another
// device that `shown_revocation_stands` accepts. One whose author is revoked since counts no
// more, and its hold is lifted.
// Beside them the same list keeps the logged DeviceRevokes of the devices that revoke
// `device_id` that the refusal showed too (at most kMaxShownRevocations more, after this
// device's own): a revoker that is itself revoked is no device to pair again from. Each is
// checked again whenever read (`shown_revoker_revocation_stands`); they count for the devices
// a hold names (`revoked_revokers`), never for a hold.
inline constexpr std::string_view kMetaShownRevocations = "shown_revocations";
inline constexpr std::size_t kMaxShownRevocations = 4;
inline constexpr std::size_t kMaxShownRevocationBytes = std::size_t{64} << 10;
// Whether `op`, shown to this device, stands as a revocation of `device_id`: a DeviceRevoke of it
// by another device whose stored key the signature verifies under, that device active here or
// revoked only by `device_id` itself, the two revocations made without knowing of each other
// (core/sync/revocation.h, R11). Errors: Database.
[[nodiscard]] Result<bool> shown_revocation_stands(store::Database& db, const records::Operation& op,
                                                   const Uuid& device_id);
// Whether `op`, shown to this device, stands as a revocation of a device that revokes
// `device_id` (one of `revokers_of` it): a DeviceRevoke of that device by a third device whose
// stored key the signature verifies under, that device active here or revoked here with a
// cut-off at or above the revocation's seq (made before its own revocation, it stands).
// Errors: Database.
[[nodiscard]] Result<bool> shown_revoker_revocation_stands(store::Database& db, const records::Operation& op,
                                                           const Uuid& device_id);
// The devices that revoke `device_id` and that a kept revocation, standing by
// `shown_revoker_revocation_stands`, shows revoked in turn, in id order. Errors: Database.
[[nodiscard]] Result<std::vector<Uuid>> revoked_revokers(store::Database& db, const Uuid& device_id);
// The kept revocations as stored (each one encoded operation, this device's own first, at most
// twice kMaxShownRevocations); empty when none.
[[nodiscard]] Result<std::vector<std::vector<std::uint8_t>>> load_shown_revocations(store::Database& db);
// Replaces the kept revocations with `encoded` (each one encoded operation, at most twice
// kMaxShownRevocations within the byte bound each: the rest is left out). Errors: Database.
[[nodiscard]] Status store_shown_revocations(store::Database& db,
                                             std::span<const std::vector<std::uint8_t>> encoded);
// Sets or clears `vault.revoked_hold` from `revokers_of` this device. Run at open and after
// every batch of remote operations. Gives whether the hold was lifted by this call.
// Errors: Database.
[[nodiscard]] Result<bool> refresh_revoked_hold(Vault& vault);

// Whether any hold refuses this device's writes now.
[[nodiscard]] inline bool writes_held(const Vault& vault) {
  return vault.own_write_hold || vault.revoked_hold;
}

// ---- What this program wrote since it opened the folder ----------------------------------
// How many operations `Vault::written_since_open` keeps; past that the oldest go.
inline constexpr std::size_t kWrittenSinceOpenKept = 65'536;
// Adds the operation of this device at `seq` stamped `stamp` with the sealed `payload` to
// `vault.written_since_open`, dropping the oldest past the bound, and lowers
// `vault.lowest_seq_written_since_open` to `seq`. The local write adds its operations when it
// commits; an own change issued again at another stamp adds that one too.
void note_written_since_open(Vault& vault, std::uint64_t seq, const crdt::Hlc& stamp,
                             std::span<const std::uint8_t> payload);
// Whether this program wrote, since it opened the folder, an operation as this device stamped
// `stamp` with the sealed `payload` (or one issued again from it).
[[nodiscard]] bool written_since_open(const Vault& vault, const crdt::Hlc& stamp,
                                      std::span<const std::uint8_t> payload);

class LocalWrite {
 public:
  // Begins the transaction (BEGIN IMMEDIATE, waiting up to the busy timeout for another
  // writer such as the agent host) and runs `next_own_seq` on the counter copy.
  // Errors: the revoked hold, then the vault's write hold (above); Database; nothing begun then.
  [[nodiscard]] static Result<LocalWrite> begin(Vault& vault);

  LocalWrite(LocalWrite&& other) noexcept;
  LocalWrite& operator=(LocalWrite&&) = delete;
  LocalWrite(const LocalWrite&) = delete;
  LocalWrite& operator=(const LocalWrite&) = delete;
  // Not committed: rolls back and writes the clock copy back (invariants 2 and 3).
  ~LocalWrite();

  // The next stamp after the clock copy; it becomes the clock copy.
  [[nodiscard]] crdt::Hlc stamp();
  // The next stamp after both the clock copy and `floor` (the stamp of what the change
  // replaces, whichever device made it); it becomes the clock copy. A change the user makes
  // last then wins on every device, even over a stamp from a clock that ran ahead.
  [[nodiscard]] crdt::Hlc stamp_above(const crdt::Hlc& floor);

  // Signs an operation of this device with the next sequence number (counter copy + 1) and
  // `stamp`, with a fresh tracking id, and inserts its op_log row (`append_op_log`). Returns
  // the stored operation. Errors: the sign_operation error or Database; the counter copy is
  // not raised then and the caller returns the error (the drop rolls back).
  [[nodiscard]] Result<records::Operation> append(const crdt::Hlc& stamp, records::OpType op_type,
                                                  std::optional<Uuid> entry_id,
                                                  std::optional<std::string> field_key,
                                                  std::vector<std::uint8_t> encrypted_delta);

  // The vault's connection, for the writer's own statements inside the transaction.
  [[nodiscard]] store::Database& db() { return vault_->db; }
  [[nodiscard]] const crdt::Hlc& clock() const { return clock_; }
  [[nodiscard]] std::uint64_t last_seq() const { return counter_; }

  // A point inside the transaction to which one step of a larger change (one entry of an
  // import) can be undone alone, through an SQL savepoint. `undo_to` rolls the database back
  // to the mark and returns the counter copy to its value there, so an undone step leaves no
  // gap in the sequence numbers; the clock copy keeps moving forward. `release` keeps the
  // step's work. Marks nest like the savepoints behind them. Errors: Database; the
  // transaction may then be gone altogether, so the caller returns the error (the drop
  // cleans up).
  struct Mark {
    std::uint64_t counter = 0;
    std::size_t appended = 0;  // how many operations were appended before the mark
  };
  [[nodiscard]] Result<Mark> mark();
  [[nodiscard]] Status undo_to(const Mark& mark);
  [[nodiscard]] Status release(const Mark& mark);

  // COMMIT, then the write-back of clock and counter. Errors: Database (the transaction is
  // rolled back, the counter is not written back, the clock is).
  [[nodiscard]] Status commit();

 private:
  LocalWrite(Vault& vault, store::Transaction transaction);
  Vault* vault_ = nullptr;
  store::Transaction transaction_;
  crdt::Hlc clock_{};
  std::uint64_t counter_ = 0;
  std::vector<records::Operation> appended_;  // for `written_since_open`
  bool committed_ = false;
};

}  // namespace kitewharf::vault
