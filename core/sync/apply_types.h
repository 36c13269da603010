#pragma once
// The vocabulary shared by the apply engine (engine.h) and the operation handlers: the
// outcome of one remote operation and of a batch, what a handler is given, and the table
// through which the engine finds the handler of each operation type.
//
// Handlers: one function per operation type, `Result<OpApplyResult>(ApplyContext&, const
// Operation&)`. The engine calls a handler only after every trust and ordering check has
// passed, inside the batch's transaction. A handler never begins or commits a transaction
// itself; it decides `Rejected` before its first write (a rejection writes nothing); one that
// returns `Applied` or `Superseded` must have recorded the operation in op_log
// (`log_applied_op`, op_log_rows.h); one that returns an error may stop half-way - the engine
// then discards its writes with the rest of the run (engine.h, I2). Handler sets register
// themselves into a `HandlerTable` (entry_handlers.h, device_handlers.h, agent_handlers.h,
// policy_handler.h, rekey_handler.h); a type whose slot is empty is refused by the engine.
//
// Secrets: `vault_key` is the clear vault key, borrowed for the batch; the caller unmasked it
// and wipes it afterwards. `fallback_keys` are further clear keys a remote payload may be
// sealed under (the vault's retired keys, a key announced but not adopted yet), borrowed the
// same way. Handlers copy them nowhere.
//
// Opening remote payloads (`open_remote_sealed`): a payload is opened with the vault key, and
// when that fails, with each fallback key in turn. A vault-key rotation does not reach every
// device at once, and an operation stays sealed under the key its author held when it signed
// it (the signature covers those bytes, so nobody may re-seal them): a device that already
// rotated receives operations that others sealed under the old key, and a device that has not
// adopted the new key yet receives operations sealed under it. What a handler stores is sealed
// under the vault key alone. Thread-compatible: one batch at a time
// on the caller's thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/common/clock.h"
#include "core/common/random.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crypto/secret.h"
#include "core/records/operation_record.h"
#include "core/store/statement_cache.h"
#include "core/sync/signed_op.h"

namespace kitewharf::sync {

class HeldEntryOps;

// The outcome of one operation. `Superseded`: accepted and logged without effect, because
// newer state already exists. `Duplicate`: already known, nothing written. `Rejected`: not
// used; `reason` says why (empty for the other kinds).
struct OpApplyResult {
  enum class Kind : std::uint8_t { Applied, Superseded, Duplicate, Rejected };
  Kind kind = Kind::Applied;
  std::string reason;

  [[nodiscard]] static OpApplyResult applied() { return {Kind::Applied, {}}; }
  [[nodiscard]] static OpApplyResult superseded() { return {Kind::Superseded, {}}; }
  [[nodiscard]] static OpApplyResult duplicate() { return {Kind::Duplicate, {}}; }
  [[nodiscard]] static OpApplyResult rejected(std::string why) { return {Kind::Rejected, std::move(why)}; }

  friend bool operator==(const OpApplyResult&, const OpApplyResult&) = default;
};

struct RejectedOp {
  Uuid tracking_id{};
  std::string reason;
  friend bool operator==(const RejectedOp&, const RejectedOp&) = default;
};

// The outcome of a batch: every rejected or quarantined operation of the batch in batch
// order, and the counts of the others. Operations released from quarantine during the batch
// count here too.
struct ApplyOutcome {
  std::vector<RejectedOp> rejected;
  std::uint64_t applied = 0;
  std::uint64_t superseded = 0;
  std::uint64_t duplicates = 0;
  // Two devices that revoke each other, found when the second revocation was applied (the
  // author of that revocation, then its target): a conflict to tell the user about.
  std::vector<std::pair<Uuid, Uuid>> mutual_revocations;
  // Quarantined operations of unknown devices dropped to keep them all within their bound,
  // and those of known devices dropped to keep everything that waits within the total bound
  // (quarantine.h).
  std::uint64_t unknown_dropped = 0;
  std::uint64_t waiting_dropped = 0;
};

// What a handler works with. Everything is borrowed from the running batch.
struct ApplyContext {
  store::StatementCache& sql;  // the batch's connection and its statements
  std::span<const std::uint8_t, 32> vault_key;
  SignerMap& signers;    // the batch's copy; DeviceAuth may extend it
  HeldEntryOps& held;    // entry operations waiting for their entry
  const Clock& clock;    // wall time (quarantine times)
  RandomSource& random;  // nonces and new row ids
  // 32 bytes each (see the top): the batch's own list, which a RekeyComplete extends with
  // the key it announces, so that the announcer's later operations of the batch open.
  std::vector<crypto::SecretBytes>& fallback_keys;
  Uuid local_device_id{};  // this device (a revocation never takes back its own operations)
  // Devices that lost their admission in this batch (revocation.h, R7): every operation of
  // theirs left op_log, so the engine drops their version-vector counters.
  std::vector<Uuid> untrusted{};
  // Revoked devices whose logged past differed from what their revocation names
  // (revocation_commit.h, R13): it was taken back above the seq given, to which the engine
  // lowers their version-vector counters.
  std::vector<std::pair<Uuid, std::uint64_t>> cut_back{};
  // Pairs of devices found revoking each other in this batch (revocation.h, R17): the author
  // of the revocation that completed the pair, then its target.
  std::vector<std::pair<Uuid, Uuid>> mutual{};
};

// Opens a payload sealed by another device (see the top). The first key that opens it wins;
// when none does, the vault key's error (WrongPasswordOrTampered) is returned.
[[nodiscard]] Result<crypto::SecretBytes> open_remote_sealed(const ApplyContext& ctx,
                                                             std::span<const std::uint8_t> sealed,
                                                             std::span<const std::uint8_t> associated_data);

using OpHandler = Result<OpApplyResult> (*)(ApplyContext& ctx, const records::Operation& op);

// One slot per operation type, indexed by its code; an empty slot has no handler yet.
struct HandlerTable {
  std::array<OpHandler, records::kOpTypeCount> by_type{};

  void set(records::OpType type, OpHandler handler) { by_type[records::op_type_code(type)] = handler; }
  [[nodiscard]] OpHandler get(records::OpType type) const { return by_type[records::op_type_code(type)]; }
};

}  // namespace kitewharf::sync
