#include "core/sync/engine.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/crypto/labels.h"
#include "core/crypto/seal.h"
#include "core/records/op_payloads.h"
#include "core/sync/agent_handlers.h"
#include "core/sync/carried_ops.h"
#include "core/sync/device_handlers.h"
#include "core/sync/entry_handlers.h"
#include "core/sync/op_log_rows.h"
#include "core/sync/policy_handler.h"
#include "core/sync/quarantine.h"
#include "core/sync/rekey_handler.h"
#include "core/sync/revocation.h"
#include "core/sync/revocation_commit.h"

namespace kitewharf::sync {
namespace {

bool accepted(const OpApplyResult& result) {
  return result.kind == OpApplyResult::Kind::Applied || result.kind == OpApplyResult::Kind::Superseded;
}

// Signature verdicts of a batch, worked out before the batch runs, on several threads: the
// signature check of step 4 is the costliest step of a large batch, and it reads only the
// operation and its key. Only operations that are likely to reach step 4 are verified ahead:
// another device's, with a counter above the local vector's and an author in the signer map
// the batch starts with. Step 4 takes a verdict only when it was made with the very key the
// step uses (a handler may change the signer map mid-batch); otherwise it verifies itself.
class SignatureVerdicts {
 public:
  static constexpr std::size_t kMinParallel = 64;  // below this, threads cost more than they save
  static constexpr unsigned kMaxThreads = 4;

  SignatureVerdicts(std::span<const records::Operation> ops, const SignerMap& signers,
                    const crdt::VersionVector& local_vv, const Uuid& local_device_id)
      : ops_(ops), keys_(ops.size()), state_(ops.size(), kUnknown) {
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const records::Operation& op = ops[i];
      if (op.device_id == local_device_id) continue;
      if (op.seq <= crdt::version_vector_counter(local_vv, op.device_id)) continue;
      const auto found = signers.find(op.device_id);
      if (found == signers.end()) continue;
      keys_[i] = found->second;
      todo.push_back(i);
    }
    if (todo.size() < kMinParallel) return;  // step 4 verifies these one by one
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    const std::size_t per = (todo.size() + threads - 1) / threads;
    auto work = [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) {
        const std::size_t i = todo[k];
        state_[i] = verify_operation(ops_[i], keys_[i]) ? kValid : kInvalid;
      }
    };
    std::vector<std::thread> workers;
    std::size_t next = per;  // the first share is this thread's own
    for (; next < todo.size(); next += per) {
      try {
        workers.emplace_back(work, next, std::min(next + per, todo.size()));
      } catch (const std::system_error&) {
        break;  // no thread to be had: this thread does the rest
      }
    }
    work(0, std::min(per, todo.size()));
    if (next < todo.size()) work(next, todo.size());
    for (std::thread& worker : workers) worker.join();
  }

  // Whether `op` is validly signed by `key`: the verdict made ahead when `op` is the batch's
  // operation of that position and was checked with this key, else a verification now.
  [[nodiscard]] bool verify(const records::Operation& op, const crypto::Ed25519PublicKey& key) const {
    const std::less<const records::Operation*> before;
    if (!ops_.empty() && !before(&op, ops_.data()) && before(&op, ops_.data() + ops_.size())) {
      const auto i = static_cast<std::size_t>(&op - ops_.data());
      if (state_[i] != kUnknown && keys_[i] == key) return state_[i] == kValid;
    }
    return verify_operation(op, key).has_value();
  }

 private:
  static constexpr std::uint8_t kUnknown = 0;
  static constexpr std::uint8_t kValid = 1;
  static constexpr std::uint8_t kInvalid = 2;
  std::span<const records::Operation> ops_;
  std::vector<crypto::Ed25519PublicKey> keys_;
  std::vector<std::uint8_t> state_;
};

class Batch {
 public:
  Batch(ApplyContext& ctx, const Uuid& local_device_id, std::uint64_t own_logged, crdt::VersionVector& vv,
        crdt::Hlc& device_clock, const HandlerTable& handlers, const SignatureVerdicts& verdicts)
      : ctx_(ctx),
        local_device_id_(local_device_id),
        own_logged_(own_logged),
        vv_(vv),
        device_clock_(device_clock),
        handlers_(handlers),
        verdicts_(verdicts) {}

  // Steps 1-12 for one operation; `carried` when a carrier brought it (its own carried
  // operations are not run: carriers do not nest).
  [[nodiscard]] Result<OpApplyResult> check_and_dispatch(const records::Operation& op, bool carried = false) {
    using R = OpApplyResult;
    if (op.device_id == local_device_id_ && op.seq <= own_logged_) return R::duplicate();
    KW_TRY_ASSIGN(const LoggedMatch logged, query_op_exists(ctx_.sql, op));
    if (logged.same_position && logged.same_signature) return R::duplicate();

    // A revoked device signs with the key it was known by; whether its operation counts is
    // the cut-off's to say (revocation.h, R1/R2).
    KW_TRY_ASSIGN(const RevokedSigner* revoked, revoked_signer(op.device_id));
    const crypto::Ed25519PublicKey* key = nullptr;
    if (revoked != nullptr) {
      key = &revoked->key;
    } else if (const auto found = ctx_.signers.find(op.device_id); found != ctx_.signers.end()) {
      key = &found->second;
    }
    if (logged.same_position) {
      // Another operation of the device holds that seq: a second one it signed is a fork
      // (revocation_commit.h, R14); one it did not sign is only a stale copy.
      if (key == nullptr || !verify_operation(op, *key)) return R::duplicate();
      return R::rejected(fork_reason(op.device_id, op.seq));
    }
    if (key == nullptr) {
      // Its DeviceAuth may come later (even later in this batch): kept until it does.
      any_quarantined_ = true;
      isolated_now_ = true;
      KW_TRY_ASSIGN(
          std::string reason,
          isolate_op(ctx_.sql, op, std::string(kUnknownDeviceReason) + op.device_id.to_string(), ctx_.clock));
      return R::rejected(std::move(reason));
    }
    if (!verdicts_.verify(op, *key)) return R::rejected("invalid signature");
    if (op.hlc.device_id != op.device_id) {
      return R::rejected("clock stamp of another device: " + op.hlc.device_id.to_string() +
                         " in an operation of " + op.device_id.to_string());
    }
    const bool beyond_cutoff = revoked != nullptr && op.seq > revoked->revocation.cutoff_seq;
    // A revocation of the device that revoked its author, made before either had seen the
    // other's, stands (revocation.h, R11): it is not held to the author's counter either.
    bool standing = false;
    if (beyond_cutoff && op.op_type == records::OpType::DeviceRevoke) {
      KW_TRY_ASSIGN(standing, revocation_stands(ctx_.sql, op));
    }
    if (beyond_cutoff && !standing) {
      if (op.op_type == records::OpType::Delete && op.entry_id) KW_TRY(queue_review_without_log(ctx_, op));
      // Refused for good (R2): a copy that waited in the quarantine goes with it.
      KW_TRY(drop_isolated(ctx_.sql, op.tracking_id));
      return R::rejected("device " + op.device_id.to_string() + " is revoked");
    }

    if (revoked != nullptr && !beyond_cutoff) {
      // Below the cut-off only the operations the revocation names count (R13).
      KW_TRY_ASSIGN(const std::vector<OpFingerprint>* named, committed_ops(op.device_id, *revoked));
      if (op.seq <= named->size() && op_fingerprint(op) != (*named)[static_cast<std::size_t>(op.seq - 1)]) {
        KW_TRY(drop_isolated(ctx_.sql, op.tracking_id));
        return R::rejected(fork_reason(op.device_id, op.seq));
      }
    }

    const std::uint64_t known = crdt::version_vector_counter(vv_, op.device_id);
    if (!standing && op.seq <= known) return R::duplicate();
    const std::uint64_t expected = known == std::numeric_limits<std::uint64_t>::max() ? known : known + 1;
    if (!standing && op.seq > expected) {
      any_quarantined_ = true;
      isolated_now_ = true;
      KW_TRY_ASSIGN(std::string reason,
                    isolate_op(ctx_.sql, op,
                               "causal gap: expected seq <= " + std::to_string(expected) + " for device " +
                                   op.device_id.to_string() + ", got " + std::to_string(op.seq),
                               ctx_.clock));
      return R::rejected(std::move(reason));
    }
    const std::uint64_t now = crdt::hlc_current_ms(ctx_.clock);
    // This device's own operation taken back (step 1) is its own floor, however far ahead.
    const bool own = op.device_id == local_device_id_;
    if (own && op.hlc > device_clock_) device_clock_ = op.hlc;
    if (!own && op.hlc.wall_time > now + crdt::kMaxClockDriftMs) {
      any_quarantined_ = true;
      isolated_now_ = true;
      KW_TRY_ASSIGN(std::string reason,
                    isolate_op(ctx_.sql, op,
                               "clock drift: op wall_time " + std::to_string(op.hlc.wall_time) + " > local " +
                                   std::to_string(now) + " + max_drift",
                               ctx_.clock));
      return R::rejected(std::move(reason));
    }
    if (const std::optional<crdt::Hlc> received =
            crdt::hlc_receive(ctx_.clock, device_clock_, op.hlc, local_device_id_)) {
      device_clock_ = *received;
    }

    if (const auto& owner = logged.tracking_owner) {
      return R::rejected("tracking id " + op.tracking_id.to_string() + " is already logged for device " +
                         owner->first + " seq " + std::to_string(owner->second));
    }
    const OpHandler handler = handlers_.get(op.op_type);
    if (handler == nullptr) {
      return R::rejected("no handler for " + std::string(records::op_type_name(op.op_type)) + " operations");
    }

    KW_TRY_ASSIGN(OpApplyResult result, handler(ctx_, op));
    if (!is_entry_op(op.op_type)) {  // it may have changed who is revoked, and what is named
      revoked_signers_.reset();
      committed_.clear();
    }
    if (accepted(result)) {
      KW_TRY(after_trust_change(op));
      if (!carried && may_carry_ops(op)) KW_TRY(run_carried(op));
    }
    return result;
  }

  // Step 13 for an operation of the batch, then the release of its device's successors.
  [[nodiscard]] Status account(const records::Operation& op, const OpApplyResult& result) {
    switch (result.kind) {
      case OpApplyResult::Kind::Applied:
      case OpApplyResult::Kind::Superseded: {
        count_accepted(op, result);
        KW_TRY(release_successors(op.device_id));
        std::vector<Uuid> signers = std::move(released_signers_);
        released_signers_.clear();
        for (const Uuid& device : signers) KW_TRY(release_successors(device));
        return {};
      }
      case OpApplyResult::Kind::Duplicate:
        ++outcome_.duplicates;
        return {};
      case OpApplyResult::Kind::Rejected:
        outcome_.rejected.push_back(RejectedOp{op.tracking_id, result.reason});
        return {};
    }
    return {};
  }

  [[nodiscard]] ApplyOutcome take_outcome() { return std::move(outcome_); }

  // After the batch's operations, when it quarantined any: what waits is cut to the bounds all
  // authors share (quarantine.h), the rows dropped counted.
  [[nodiscard]] Status trim_waiting() {
    if (!isolated_now_) return {};
    KW_TRY_ASSIGN(const TrimmedRows trimmed, trim_waiting_ops(ctx_.sql, vv_));
    outcome_.unknown_dropped += trimmed.unknown;
    outcome_.waiting_dropped += trimmed.known;
    return {};
  }

  // Whether isolated_ops holds quarantined operations at the start of the batch.
  [[nodiscard]] Status load_quarantine_flag() {
    KW_TRY_ASSIGN(any_quarantined_, query_any_quarantined(ctx_.sql));
    return {};
  }

  // Runs again what waited for the local clock, before the batch: an operation held for
  // clock drift is due once the clock gets there, and its author need not send it again (a
  // folder put back from a copy loses it there, and this quarantine may hold its only copy).
  // What is still too far ahead stays, as do the operations behind it.
  // Only a known device's operation waits for the clock (an unknown one waits for its
  // admission), and only its next seq can apply: one look per known device.
  [[nodiscard]] Status release_due() {
    if (!any_quarantined_) return {};
    std::vector<Uuid> known;
    for (const auto& [device, key] : ctx_.signers) known.push_back(device);
    if (!revoked_signers_) {
      KW_TRY_ASSIGN(revoked_signers_, load_revoked_signers(ctx_.sql));
    }
    for (const auto& [device, signer] : *revoked_signers_) known.push_back(device);
    for (const Uuid& device : known) KW_TRY(release_successors(device));
    return {};
  }

 private:
  void count_accepted(const records::Operation& op, const OpApplyResult& result) {
    if (result.kind == OpApplyResult::Kind::Applied) {
      ++outcome_.applied;
    } else {
      ++outcome_.superseded;
    }
    std::uint64_t& counter = vv_.entries[op.device_id];
    if (op.seq > counter) counter = op.seq;
    // A standing revocation that came before operations of its author which count now
    // (revocation.h, R17): the counter stays below them, so that they come again.
    if (const auto cap = author_caps_.find(op.tracking_id); cap != author_caps_.end()) {
      if (counter > cap->second) counter = cap->second;
      if (counter == 0) vv_.entries.erase(op.device_id);
      author_caps_.erase(cap);
    }
  }

  // An operation refused earlier in the batch and applied once what it waited for arrived is
  // not reported as rejected.
  void forget_rejection(const Uuid& tracking_id) {
    std::erase_if(outcome_.rejected, [&](const RejectedOp& r) { return r.tracking_id == tracking_id; });
  }

  static bool is_entry_op(records::OpType type) {
    return type == records::OpType::Create || type == records::OpType::Update ||
           type == records::OpType::Delete || type == records::OpType::DeleteReview;
  }

  // The revoked device `device` with its cut-off, or null for a device that is not revoked.
  // Read once per batch until an operation that is not an entry operation runs (only those
  // change the devices table).
  [[nodiscard]] Result<const RevokedSigner*> revoked_signer(const Uuid& device) {
    if (!revoked_signers_) {
      KW_TRY_ASSIGN(revoked_signers_, load_revoked_signers(ctx_.sql));
    }
    const auto found = revoked_signers_->find(device);
    return found == revoked_signers_->end() ? nullptr : &found->second;
  }

  // After an accepted DeviceRevoke: the revoked device's counter drops to its cut-off (the
  // handler took back what lies above it), and the counters of devices it had admitted above
  // it go. After an accepted DeviceAuth: operations that
  // waited for their signer are run again.
  [[nodiscard]] Status after_trust_change(const records::Operation& op) {
    if (op.op_type == records::OpType::DeviceRevoke && op.entry_id) {
      KW_TRY_ASSIGN(const RevokedSigner* revoked, revoked_signer(*op.entry_id));
      if (revoked != nullptr && *op.entry_id != local_device_id_) {
        KW_TRY_ASSIGN(const std::uint64_t counted,
                      counted_up_to(ctx_.sql, *op.entry_id, revoked->revocation.cutoff_seq));
        const auto counter = vv_.entries.find(*op.entry_id);
        if (counter != vv_.entries.end() && counter->second > counted) {
          if (counted == 0) {
            vv_.entries.erase(counter);
          } else {
            counter->second = counted;
          }
        }
      }
      // A revocation that answers its target's revocation of its author (R17) raised the
      // author's cut-off: the author's counter counts as far as its log holds the rest.
      for (const auto& [author, target] : ctx_.mutual) {
        outcome_.mutual_revocations.emplace_back(author, target);
        if (author == local_device_id_) continue;
        KW_TRY_ASSIGN(const RevokedSigner* author_revoked, revoked_signer(author));
        if (author_revoked == nullptr) continue;
        KW_TRY_ASSIGN(const std::uint64_t counted,
                      counted_up_to(ctx_.sql, author, author_revoked->revocation.cutoff_seq));
        if (author == op.device_id) {
          // The revocation itself may have come before operations of its author that count
          // now: the counter goes on only as far as they are all logged.
          KW_TRY_ASSIGN(const std::uint64_t reached,
                        contiguous_logged_up_to(ctx_.sql, author, crdt::version_vector_counter(vv_, author)));
          author_caps_[op.tracking_id] = std::min(counted, reached);
        }
        const auto counter = vv_.entries.find(author);
        if (counter != vv_.entries.end() && counter->second > counted) {
          if (counted == 0) {
            vv_.entries.erase(counter);
          } else {
            counter->second = counted;
          }
        }
      }
      ctx_.mutual.clear();
      // Devices whose admission the revocation took back lost every logged operation.
      for (const Uuid& device : ctx_.untrusted) vv_.entries.erase(device);
      ctx_.untrusted.clear();
      // A past that differed from what the revocation names was taken back (R13).
      for (const auto& [device, kept] : ctx_.cut_back) {
        const auto counter = vv_.entries.find(device);
        if (counter == vv_.entries.end() || counter->second <= kept) continue;
        if (kept == 0) {
          vv_.entries.erase(counter);
        } else {
          counter->second = kept;
        }
      }
      ctx_.cut_back.clear();
    } else if (op.op_type == records::OpType::DeviceAuth) {
      for (const auto& [device, signer_key] : ctx_.signers) released_signers_.push_back(device);
      // A device admitted after its revocation is known now too: what it did up to its cut-off
      // waited as "unknown device" and runs now; what lies above the cut-off never counts.
      if (const std::optional<Uuid> admitted = admitted_device(ctx_, op)) {
        KW_TRY_ASSIGN(const RevokedSigner* revoked, revoked_signer(*admitted));
        if (revoked != nullptr) {
          KW_TRY(drop_isolated_above(ctx_.sql, *admitted, revoked->revocation.cutoff_seq));
          released_signers_.push_back(*admitted);
        }
      }
    }
    return {};
  }

  // The fingerprints the revocations of `device` name (revocation_commit.h, R13), read once
  // per batch until an operation that is not an entry operation runs.
  [[nodiscard]] Result<const std::vector<OpFingerprint>*> committed_ops(const Uuid& device,
                                                                        const RevokedSigner& revoked) {
    auto found = committed_.find(device);
    if (found == committed_.end()) {
      KW_TRY_ASSIGN(std::vector<OpFingerprint> named,
                    load_committed_ops(ctx_.sql, payload_keys(ctx_), device, revoked.revocation.cutoff_seq));
      found = committed_.emplace(device, std::move(named)).first;
    }
    return &found->second;
  }

  // After an accepted carrier (carried_ops.h, R15): each operation it carries that the
  // revocations of its target name, through every check as if it came right after the carrier
  // in the batch. What is held already is not counted again.
  [[nodiscard]] Status run_carried(const records::Operation& carrier) {
    const Uuid& device = *carrier.entry_id;
    if (device == local_device_id_) return {};
    KW_TRY_ASSIGN(const std::optional<Revocation> revocation, load_revocation(ctx_.sql, device));
    if (!revocation) return {};
    KW_TRY_ASSIGN(const std::vector<OpFingerprint> named,
                  load_committed_ops(ctx_.sql, payload_keys(ctx_), device, revocation->cutoff_seq));
    if (named.empty()) return {};
    const std::vector<records::Operation> carried =
        open_carried_ops(ctx_.vault_key, ctx_.fallback_keys, carrier);
    for (const records::Operation& op : carried) {
      if (op.seq == 0 || op.seq > named.size() || op_fingerprint(op) != named[op.seq - 1]) continue;
      KW_TRY_ASSIGN(const OpApplyResult result, check_and_dispatch(op, /*carried=*/true));
      if (result.kind != OpApplyResult::Kind::Duplicate) KW_TRY(account(op, result));
    }
    return {};
  }

  // Takes quarantined operations of `device` out while the next one fits (step 13). Only the
  // rows at the device's counter (copies of what was just accepted, stale now) and at the seq
  // after it are looked at, whatever else waits.
  [[nodiscard]] Status release_successors(const Uuid& device) {
    if (!any_quarantined_) return {};
    while (true) {
      const std::uint64_t known = crdt::version_vector_counter(vv_, device);
      if (known == std::numeric_limits<std::uint64_t>::max()) return {};
      if (known > 0) KW_TRY(drop_isolated_at(ctx_.sql, device, known));
      KW_TRY_ASSIGN(std::vector<IsolatedOp> rows, isolated_at(ctx_.sql, device, known + 1));
      bool advanced = false;
      for (IsolatedOp& row : rows) {
        if (row.op.seq != known + 1 || row.op.device_id != device) {
          KW_TRY(drop_isolated(ctx_.sql, row.tracking_id));  // filed where it does not stand
          continue;
        }
        if (advanced) continue;  // another copy of the one just released: dropped next round
        // Its row stays until it is accepted; a refusal quarantines nothing new (the first
        // row of a tracking id is kept). A handler that holds it replaces the row, which the
        // drop (of quarantined rows only) then leaves in place.
        KW_TRY_ASSIGN(const OpApplyResult result, check_and_dispatch(row.op));
        if (result.kind == OpApplyResult::Kind::Rejected) continue;  // stays quarantined
        KW_TRY(drop_isolated(ctx_.sql, row.tracking_id));
        if (accepted(result)) {
          count_accepted(row.op, result);
          forget_rejection(row.op.tracking_id);
          advanced = true;
        }
      }
      if (!advanced) return {};
    }
  }

  ApplyContext& ctx_;
  const Uuid& local_device_id_;
  std::uint64_t own_logged_;
  crdt::VersionVector& vv_;
  crdt::Hlc& device_clock_;
  const HandlerTable& handlers_;
  const SignatureVerdicts& verdicts_;
  ApplyOutcome outcome_;
  bool any_quarantined_ = true;
  bool isolated_now_ = false;  // this batch quarantined an operation
  std::optional<std::map<Uuid, RevokedSigner>> revoked_signers_;
  std::map<Uuid, std::vector<OpFingerprint>> committed_;
  std::map<Uuid, std::uint64_t> author_caps_;  // by tracking id: see count_accepted
  std::vector<Uuid> released_signers_;         // devices whose waiting operations run next
};

HandlerTable make_default_handlers() {
  HandlerTable table;
  register_entry_handlers(table);
  register_device_handlers(table);
  register_agent_handlers(table);
  register_policy_handler(table);
  register_rekey_handler(table);
  return table;
}

}  // namespace

const HandlerTable& default_handlers() {
  static const HandlerTable table = make_default_handlers();
  return table;
}

namespace {

// One run of `ops` inside the caller's open transaction: the outcome, or the error that
// stopped it with the position of the operation that failed.
struct Run {
  ApplyOutcome outcome;
  std::optional<VaultError> error;
  std::size_t failed_at = 0;
};

// The keys announced anywhere in the batch open payloads from its first operation on: a
// device that adopted a rotation seals under the new key, and its operations may come before
// the announcer's RekeyComplete in the batch's order. Only a wrap that opens under the vault
// key adds a key, so only a holder of the vault key can add one; the operations themselves
// are checked as always before any handler opens their payloads.
void add_announced_keys(std::span<const records::Operation> ops, std::span<const std::uint8_t, 32> vault_key,
                        std::vector<crypto::SecretBytes>& keys) {
  for (const records::Operation& op : ops) {
    if (op.op_type != records::OpType::RekeyComplete || !op.field_key) continue;
    auto payload = records::read_rekey_complete_payload(*op.field_key);
    if (!payload) continue;
    auto key = crypto::open_sealed(vault_key, payload->wrapped_new_vault_key,
                                   crypto::label_bytes(crypto::kRekeyWrapLabel));
    if (key && key->size() == 32) keys.push_back(std::move(*key));
  }
}

Run run_ops(store::Database& db, std::span<const std::uint8_t, 32> vault_key, const Uuid& local_device_id,
            std::span<const records::Operation> ops, const SignerMap& signers, crdt::VersionVector& local_vv,
            crdt::Hlc& device_clock, const ApplyServices& services, const HandlerTable& handlers) {
  Run run;
  store::StatementCache sql(db);  // finalized when the run ends, before any COMMIT
  auto held = HeldEntryOps::load(sql);
  if (!held) {
    run.error = held.error();
    return run;
  }
  SignerMap batch_signers = signers;
  std::vector<crypto::SecretBytes> batch_keys;
  batch_keys.reserve(services.fallback_keys.size() + 1);
  for (const crypto::SecretBytes& key : services.fallback_keys) {
    batch_keys.push_back(crypto::SecretBytes::from(key.span()));
  }
  add_announced_keys(ops, vault_key, batch_keys);
  ApplyContext ctx{sql,        vault_key,      batch_signers, *held, *services.clock, *services.random,
                   batch_keys, local_device_id};
  const SignatureVerdicts verdicts(ops, signers, local_vv, local_device_id);
  Batch batch(ctx, local_device_id, services.own_logged, local_vv, device_clock, handlers, verdicts);
  if (Status loaded = batch.load_quarantine_flag(); !loaded) {
    run.error = loaded.error();
    return run;
  }
  if (Status released = batch.release_due(); !released) {
    run.error = released.error();
    return run;
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    Result<OpApplyResult> result = batch.check_and_dispatch(ops[i]);
    Status counted = result ? batch.account(ops[i], *result) : Status(fail(result.error()));
    if (!counted) {
      run.error = counted.error();
      run.failed_at = i;
      break;
    }
  }
  if (!run.error) {
    if (Status trimmed = batch.trim_waiting(); !trimmed) {
      run.error = trimmed.error();
      run.failed_at = ops.size();
    }
  }
  run.outcome = batch.take_outcome();
  return run;
}

}  // namespace

Result<crypto::SecretBytes> open_remote_sealed(const ApplyContext& ctx, std::span<const std::uint8_t> sealed,
                                               std::span<const std::uint8_t> associated_data) {
  auto opened = crypto::open_sealed(ctx.vault_key, sealed, associated_data);
  if (opened || opened.error().kind() != VaultError::Kind::WrongPasswordOrTampered) return opened;
  for (const crypto::SecretBytes& key : ctx.fallback_keys) {
    if (key.size() != 32) continue;
    auto other =
        crypto::open_sealed(std::span<const std::uint8_t, 32>(key.data(), 32), sealed, associated_data);
    if (other) return other;
  }
  return opened;
}

Result<ApplyOutcome> apply_remote_ops(store::Database& db, std::span<const std::uint8_t, 32> vault_key,
                                      const Uuid& local_device_id, std::span<const records::Operation> ops,
                                      const SignerMap& signers, crdt::VersionVector& local_vv,
                                      crdt::Hlc& device_clock, const ApplyServices& services,
                                      const HandlerTable& handlers) {
  const crdt::VersionVector vv_at_start = local_vv;
  std::optional<VaultError> stopped_error;
  std::size_t stopped_at = 0;
  {
    KW_TRY_ASSIGN(store::Transaction transaction,
                  store::Transaction::begin(db, store::Transaction::Mode::Immediate));
    Run run =
        run_ops(db, vault_key, local_device_id, ops, signers, local_vv, device_clock, services, handlers);
    if (!run.error) {
      if (Status committed = transaction.commit(); !committed) {
        local_vv = vv_at_start;
        return fail(committed.error());
      }
      return std::move(run.outcome);
    }
    // I2: the failing operation may have written part of its rows. Discard the whole run...
    transaction.rollback();
    local_vv = vv_at_start;
    if (run.failed_at == 0) return fail(std::move(*run.error));
    stopped_error = std::move(*run.error);
    stopped_at = run.failed_at;
  }
  // ...and apply the operations before it once more, which now leave exactly their own rows.
  auto transaction = store::Transaction::begin(db, store::Transaction::Mode::Immediate);
  if (!transaction) return fail(std::move(*stopped_error));
  Run again = run_ops(db, vault_key, local_device_id, ops.first(stopped_at), signers, local_vv, device_clock,
                      services, handlers);
  if (again.error || !transaction->commit()) {
    transaction->rollback();
    local_vv = vv_at_start;
  }
  return fail(std::move(*stopped_error));
}

}  // namespace kitewharf::sync
