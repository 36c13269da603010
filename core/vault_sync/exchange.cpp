#include "core/vault_sync/exchange.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/common/log_line.h"
#include "core/crypto/blake3.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/seal.h"
#include "core/sync/snapshot.h"
#include "core/vault/rotation.h"

#include "core/agent/approval_bus.h"
#include "core/agent/audit_log.h"
#include "core/records/hlc_vv_codec.h"
#include "core/records/snapshot_records.h"
#include "core/sync/approval_envelope.h"
#include "core/sync/audit_envelope.h"
#include "core/sync/checkpoint.h"
#include "core/sync/transport.h"
#include "core/vault/devices.h"
#include "core/vault/settings.h"
#include "core/vault_sync/approval_folders.h"
#include "core/vault_sync/envelope_signers.h"
#include "core/vault_sync/lost_admission.h"
#include "core/vault_sync/op_export.h"
#include "core/vault_sync/own_ops.h"
#include "core/vault_sync/peer_batch.h"
#include "core/vault_sync/revoked_peer.h"

namespace kitewharf::vault_sync {
namespace {

using vault::Vault;
using vault_sync::CheckpointDecision;

std::string failed(std::string_view context, const VaultError& error) {
  return std::string(context) + ": " + format_vault_error(error);
}
std::string failed(std::string_view context, const records::CborError& error) {
  return std::string(context) + ": " + error.to_string();
}

std::vector<std::string> texts_of(const records::ByteList& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const auto& item : items) texts.emplace_back(item.begin(), item.end());
  return texts;
}

records::ByteList bytes_of(std::vector<std::string> texts) {
  records::ByteList items;
  items.reserve(texts.size());
  for (const auto& text : texts) items.emplace_back(text.begin(), text.end());
  return items;
}

crdt::VersionVector decode_vv_or_empty(std::span<const std::uint8_t> bytes) {
  auto vv = records::decode_version_vector(bytes);
  return vv ? std::move(*vv) : crdt::VersionVector{};
}

// ---- steps ------------------------------------------------------------------------------

// A new own checkpoint only when the log moved past the newest one: a message that brings
// nothing new (an empty answer without a tip, whoever sent it) makes this device sign nothing.
ExchangeResult<void> refresh_own_checkpoint(Vault& vault) {
  auto local = vault::local_version_vector(vault);
  if (!local) return tl::unexpected(failed("vv", local.error()));
  auto newest = sync::load_latest_checkpoint(vault.db, vault.device_id);
  if (!newest) return tl::unexpected(failed("checkpoint load", newest.error()));
  if (*newest && (*newest)->version_vector == *local) return {};
  if (auto made = vault_sync::create_local_checkpoint(vault); !made) {
    return tl::unexpected(failed("checkpoint refresh", made.error()));
  }
  return {};
}

// Operations the peer lacks, encoded, cut at the byte budget (see exchange.h). `more` is set
// when operations were left out.
ExchangeResult<records::ByteList> encoded_ops_since(Vault& vault, const crdt::VersionVector& peer,
                                                    const ExchangeLimits& limits, bool& more) {
  auto ops = vault_sync::ops_since(vault, peer);
  if (!ops) return tl::unexpected(failed("ops_since", ops.error()));
  records::ByteList encoded = records::encode_sync_ops(*ops);
  std::size_t total = 0;
  std::size_t keep = 0;
  for (; keep < encoded.size(); ++keep) {
    total += encoded[keep].size();
    if (keep > 0 && total > limits.ops_bytes) break;
  }
  more = keep < encoded.size();
  encoded.resize(keep);
  return encoded;
}

// The listed records (only what this device vouches for, core/agent/approval_bus.h), oldest
// request first, signed.
records::ByteList export_signed_approvals(Vault& vault, std::span<const agent::ApprovalRecord> approvals) {
  std::vector<agent::ApprovalRecord> listed(approvals.begin(), approvals.end());
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    return a.request.created_at_ms < b.request.created_at_ms;
  });
  return bytes_of(sync::sign_approval_records(listed, vault.device_id, vault.signing_key,
                                              *vault.services.clock, &vault.signed_envelopes));
}

ExchangeResult<records::ByteList> export_signed_audits(Vault& vault) {
  auto rows = agent::recent_audit_entries(vault.db, kMaxExportedAudits);
  if (!rows) return tl::unexpected(failed("audit export", rows.error()));
  return bytes_of(sync::sign_audit_entries(*rows, vault.device_id, vault.signing_key, *vault.services.clock,
                                           &vault.signed_envelopes));
}

// The approvals of a message whose signer may sign them (envelope_signers.h) are verified
// one by one and added to `verified`, for the merge after the exchange; one that does not read
// or verify is counted in `refused` and passed over. The others are put into `set_aside` (for
// the retry at the end of the exchange).
ExchangeResult<void> verify_signed_approvals(Vault& vault, const std::vector<std::string>& texts,
                                             std::vector<std::string>& set_aside,
                                             std::vector<agent::ApprovalRecord>& verified,
                                             std::uint64_t& refused) {
  set_aside.clear();
  if (texts.empty()) return {};
  auto sorted = vault_sync::sort_envelopes(vault, vault_sync::EnvelopeKind::Approval, texts);
  if (!sorted) return tl::unexpected(failed("device list", sorted.error()));
  set_aside = std::move(sorted->set_aside);
  for (agent::ApprovalRecord& record : vault_sync::verify_each_approval(*sorted, refused))
    verified.push_back(std::move(record));
  return {};
}

ExchangeResult<std::uint64_t> apply_signed_audits(Vault& vault, const std::vector<std::string>& texts,
                                                  std::vector<std::string>& set_aside,
                                                  std::uint64_t& refused) {
  set_aside.clear();
  if (texts.empty()) return 0;
  auto sorted = vault_sync::sort_envelopes(vault, vault_sync::EnvelopeKind::Audit, texts);
  if (!sorted) return tl::unexpected(failed("device list", sorted.error()));
  set_aside = std::move(sorted->set_aside);
  const std::vector<agent::AuditEntry> entries = vault_sync::verify_each_audit(*sorted, refused);
  if (entries.empty()) return 0;
  auto inserted = agent::import_audit_entries(vault.db, entries);
  if (!inserted) return tl::unexpected(failed("audit apply", inserted.error()));
  return *inserted;
}

// Approvals and audits of a message. Those of a signer this device cannot take yet are set
// aside: tried once more at the end (the message's operations may have authorized it), and
// otherwise left for a later exchange - never the end of this one. The approvals verified on
// either try gather in `verified`; those that do not read or verify (any peer can send one)
// are counted in `refused` and the rest of the message goes on.
struct Envelopes {
  std::vector<std::string> approvals;
  std::vector<std::string> audits;
  std::vector<agent::ApprovalRecord> verified;
  std::uint64_t refused = 0;
};

// One try at the envelopes still waiting in `env` (the first, and the retry at the end).
ExchangeResult<void> apply_envelopes(Vault& vault, Envelopes& env) {
  std::vector<std::string> set_aside;
  if (auto ok = verify_signed_approvals(vault, env.approvals, set_aside, env.verified, env.refused); !ok) {
    return tl::unexpected(ok.error());
  }
  env.approvals = std::move(set_aside);
  if (auto ok = apply_signed_audits(vault, env.audits, set_aside, env.refused); !ok)
    return tl::unexpected(ok.error());
  env.audits = std::move(set_aside);
  return {};
}

// The refusal of a checkpoint whose prev_hash is not its author's newest stored checkpoint
// (core/sync/checkpoint.cpp).
constexpr std::string_view kUnlinkedCheckpoint =
    "checkpoint prev_hash does not match latest known checkpoint";
constexpr std::string_view kSecondChainCheckpoint = "conflicting checkpoint payload at identical timestamp";

ExchangeResult<CheckpointDecision> import_and_decide(Vault& vault, const records::ByteList& checkpoints,
                                                     const std::optional<std::vector<std::uint8_t>>& tip) {
  // Every checkpoint must decode before any is imported; one that does not is reported as
  // such, not as a failed import.
  for (const auto& bytes : checkpoints) {
    if (auto decoded = sync::decode_checkpoint(bytes); !decoded) {
      return tl::unexpected(std::string("checkpoint decode: ") + decoded.error().to_string());
    }
  }
  if (auto ok = vault_sync::import_checkpoint_batch(vault, checkpoints); !ok) {
    // A peer whose counter of a device went back because it took back what a revocation
    // refuses looks like a rollback until this device has the revocation too - which travels
    // among this very message's operations. That checkpoint waits for a later exchange;
    // everything else of the message goes on. So does a checkpoint that does not link to its
    // author's newest one here: a device whose folder was put back from a copy goes on from
    // an older link of its chain, and its operations must still be taken in.
    // Two copies of one folder in use write two chains of one device, which meet here as a
    // checkpoint at a timestamp held with another payload.
    const std::string text = format_vault_error(ok.error());
    const bool unlinked = ok.error().kind() == VaultError::Kind::InvalidHeader &&
                          (text.ends_with(kUnlinkedCheckpoint) || text.ends_with(kSecondChainCheckpoint));
    if (ok.error().kind() != VaultError::Kind::RollbackDetected && !unlinked) {
      return tl::unexpected(failed("checkpoint apply", ok.error()));
    }
  }
  std::optional<std::span<const std::uint8_t>> tip_bytes;
  if (tip) {
    tip_bytes = std::span<const std::uint8_t>(*tip);
  } else if (!checkpoints.empty()) {
    tip_bytes = std::span<const std::uint8_t>(checkpoints.back());
  }
  auto decision = vault_sync::import_remote_checkpoint(vault, tip_bytes);
  if (!decision) return tl::unexpected(failed("checkpoint decision", decision.error()));
  return *decision;
}

// What became of a message's snapshot. A snapshot sealed under a vault key this device does
// not hold yet (another device's rotation, announced by a RekeyComplete among this very
// message's operations) waits: the operations go first, then it is tried once more, and one
// that still does not open is set aside. The operations carry everything valid, so a set-aside
// snapshot loses nothing, while failing the exchange would keep the announcement out for good.
// A snapshot signed by a device this one holds no row of waits as well: the DeviceAuth that
// admits its signer may be among the same message's operations (a device paired by one whose
// folder was then put back from an older copy holds the only copy of its own admission); on
// the second try such a snapshot is refused as before.
enum class SnapshotStep { None, Applied, Waiting };

ExchangeResult<SnapshotStep> apply_sync_snapshot(Vault& vault,
                                                 const std::optional<std::vector<std::uint8_t>>& bytes,
                                                 bool second_try = false) {
  if (!bytes) return SnapshotStep::None;
  auto snapshot = records::decode_snapshot(*bytes);
  if (!snapshot) return tl::unexpected(failed("snapshot decode", snapshot.error()));
  if (!second_try) {
    auto known = vault_sync::snapshot_signer_known(vault, *snapshot);
    if (!known) return tl::unexpected(failed("snapshot apply", known.error()));
    if (!*known) return SnapshotStep::Waiting;
  }
  if (auto ok = vault_sync::verify_snapshot_signer(vault, *snapshot, false); !ok) {
    if (ok.error().kind() == VaultError::Kind::WrongPasswordOrTampered) return SnapshotStep::Waiting;
    return tl::unexpected(failed("snapshot apply", ok.error()));
  }
  return SnapshotStep::Applied;
}

// The second try of a waiting snapshot, after the operations.
ExchangeResult<void> retry_sync_snapshot(Vault& vault, SnapshotStep step,
                                         const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (step != SnapshotStep::Waiting) return {};
  auto again = apply_sync_snapshot(vault, bytes, true);
  if (!again) return tl::unexpected(again.error());
  return {};
}

// `rolled_back`, when given, is set when the batch was refused as a rollback: the sender
// declared a counter below what this device saw (its folder may have been put back).
// `own_copies_only`: a batch of this device's own operations alone (apply_own_copies).
ExchangeResult<ResponseApplyResult> apply_decoded_ops(Vault& vault, std::span<const records::Operation> ops,
                                                      std::span<const std::uint8_t> vv_bytes,
                                                      const Uuid& peer, bool* rolled_back = nullptr,
                                                      bool own_copies_only = false) {
  const crdt::VersionVector declared = decode_vv_or_empty(vv_bytes);
  if (ops.empty() && declared.entries.empty()) return ResponseApplyResult{};
  auto outcome = vault_sync::apply_peer_op_batch(vault, ops, declared, sync::p2p_watermark_channel(peer),
                                                 !own_copies_only);
  if (!outcome) {
    if (rolled_back) *rolled_back = outcome.error().kind() == VaultError::Kind::RollbackDetected;
    return tl::unexpected(failed("apply", outcome.error()));
  }
  return ResponseApplyResult{outcome->applied, outcome->superseded};
}

// A message whose operations this device does not take (it is ahead, or it answers a peer it
// diverged from) may still carry copies of this device's own operations: they alone can show
// that its folder was put back from a copy (own_ops.h), so they go through a batch of their
// own; what this device holds as it is there is a duplicate.
ExchangeResult<void> apply_own_copies(Vault& vault, std::span<const records::Operation> ops,
                                      std::span<const std::uint8_t> vv_bytes, const Uuid& peer) {
  std::vector<records::Operation> own;
  for (const records::Operation& op : ops)
    if (op.device_id == vault.device_id) own.push_back(op);
  if (own.empty()) return {};
  auto applied = apply_decoded_ops(vault, own, vv_bytes, peer, nullptr, true);
  if (!applied) return tl::unexpected(applied.error());
  return {};
}

// The copies of this device's own operations that an answer carries (apply_own_copies).
ExchangeResult<void> apply_own_copies_of(Vault& vault, const records::SyncResponse& response) {
  auto ops = records::decode_sync_ops(response.ops);
  if (!ops) return tl::unexpected(ops.error());
  return apply_own_copies(vault, *ops, response.version_vector, response.device_id);
}

// A message's operations, applied (apply_decoded_ops). A batch refused as a rollback (the
// sender declared a counter below what this device saw of it: its folder may have been put back
// too) still shows this device what it lost: the copies of its own operations in it are taken
// (apply_own_copies), and the refusal stands.
ExchangeResult<ResponseApplyResult> apply_message_ops(Vault& vault, std::span<const records::Operation> ops,
                                                      std::span<const std::uint8_t> vv_bytes,
                                                      const Uuid& peer) {
  bool rolled_back = false;
  auto counts = apply_decoded_ops(vault, ops, vv_bytes, peer, &rolled_back);
  if (counts || !rolled_back) return counts;
  if (auto own = apply_own_copies(vault, ops, vv_bytes, peer); !own) return tl::unexpected(own.error());
  return counts;
}

// The parts both messages share: own tip, a page of own checkpoints after `cursor`, envelopes.
struct OutgoingParts {
  std::optional<std::vector<std::uint8_t>> tip;
  vault_sync::CheckpointPage page;
  records::ByteList approvals;
  records::ByteList audits;
};

ExchangeResult<OutgoingParts> outgoing_parts(Vault& vault, std::span<const agent::ApprovalRecord> approvals,
                                             std::optional<std::uint64_t> cursor) {
  OutgoingParts parts;
  auto tip = vault_sync::export_latest_checkpoint(vault);
  if (!tip) return tl::unexpected(failed("checkpoint export", tip.error()));
  parts.tip = std::move(*tip);
  auto page = vault_sync::export_checkpoint_page(vault, cursor, vault_sync::kCheckpointPageMaxCount,
                                                 vault_sync::kCheckpointPageMaxBytes);
  if (!page) return tl::unexpected(failed("checkpoint export", page.error()));
  parts.page = std::move(*page);
  parts.approvals = export_signed_approvals(vault, approvals);
  auto audits = export_signed_audits(vault);
  if (!audits) return tl::unexpected(audits.error());
  parts.audits = std::move(*audits);
  return parts;
}

ExchangeResult<std::optional<std::uint64_t>> load_checkpoint_cursor(Vault& vault,
                                                                    const std::optional<Uuid>& device) {
  if (!device) return std::nullopt;
  auto cursor = vault_sync::latest_checkpoint_of_device(vault, *device);
  if (!cursor) return tl::unexpected(failed("checkpoint cursor", cursor.error()));
  return *cursor;
}

bool applies_ops_as_responder(CheckpointDecision d) {
  return d == CheckpointDecision::NotComparable || d == CheckpointDecision::Same ||
         d == CheckpointDecision::RemoteAhead;
}

// The checkpoint cursor, checkpoints and envelopes that a request and a response both carry.
template <class Message>
ExchangeResult<void> fill_outgoing_parts(Message& message, Vault& vault,
                                         std::span<const agent::ApprovalRecord> approvals,
                                         const std::optional<Uuid>& peer_device,
                                         std::optional<std::uint64_t> peer_cursor, bool more_ops) {
  auto cursor = load_checkpoint_cursor(vault, peer_device);
  if (!cursor) return tl::unexpected(cursor.error());
  message.checkpoint_cursor = *cursor;
  auto parts = outgoing_parts(vault, approvals, peer_cursor);
  if (!parts) return tl::unexpected(parts.error());
  message.checkpoint_tip = std::move(parts->tip);
  message.checkpoints = std::move(parts->page.checkpoints);
  message.checkpoints_has_more = parts->page.has_more || more_ops;
  message.approvals = std::move(parts->approvals);
  message.audits = std::move(parts->audits);
  return {};
}

}  // namespace

ExchangeResult<std::vector<agent::ApprovalRecord>> list_exchange_approvals(
    const std::filesystem::path& folder, const vault::VaultServices& services) {
  auto listed = vault_sync::list_sync_approvals(folder, services);
  if (!listed) return tl::unexpected(failed("approval export", listed.error()));
  return std::move(*listed);
}

ExchangeResult<void> merge_exchange_approvals(const std::filesystem::path& folder,
                                              const vault::VaultServices& services,
                                              std::span<const agent::ApprovalRecord> verified) {
  if (verified.empty()) return {};
  if (auto written = vault_sync::merge_sync_approvals(folder, services, verified); !written) {
    return tl::unexpected(failed("approval apply", written.error()));
  }
  return {};
}

ExchangeResult<records::SyncRequest> build_sync_request(Vault& vault, const std::filesystem::path& folder,
                                                        const std::optional<Uuid>& peer_device,
                                                        std::optional<std::uint64_t> peer_cursor,
                                                        const std::optional<crdt::VersionVector>& peer_vv,
                                                        const ExchangeLimits& limits) {
  auto listed = list_exchange_approvals(folder, vault.services);
  if (!listed) return tl::unexpected(listed.error());
  return build_sync_request(vault, *listed, peer_device, peer_cursor, peer_vv, limits);
}

ExchangeResult<records::SyncRequest> build_sync_request(Vault& vault,
                                                        std::span<const agent::ApprovalRecord> approvals,
                                                        const std::optional<Uuid>& peer_device,
                                                        std::optional<std::uint64_t> peer_cursor,
                                                        const std::optional<crdt::VersionVector>& peer_vv,
                                                        const ExchangeLimits& limits) {
  if (auto ok = refresh_own_checkpoint(vault); !ok) return tl::unexpected(ok.error());
  auto local = vault::local_version_vector(vault);
  if (!local) return tl::unexpected(failed("vv", local.error()));
  records::SyncRequest request;
  request.vault_id = vault.header.vault_id;
  request.device_id = vault.device_id;
  request.version_vector = records::encode_version_vector(*local);
  bool more_ops = false;
  crdt::VersionVector asked = peer_vv.value_or(crdt::VersionVector{});
  // Own operations of which another version exists unshown go whatever the peer's counter says
  // (own_ops.h): a peer that holds that version answers with its copies.
  auto unshown = vault_sync::own_unshown_from(vault);
  if (!unshown) return tl::unexpected(failed("ops_since", unshown.error()));
  if (const auto own = asked.entries.find(vault.device_id);
      *unshown && own != asked.entries.end() && own->second >= **unshown)
    own->second = **unshown - 1;
  auto ops = encoded_ops_since(vault, asked, limits, more_ops);
  if (!ops) return tl::unexpected(ops.error());
  request.ops = std::move(*ops);
  if (auto ok = fill_outgoing_parts(request, vault, approvals, peer_device, peer_cursor, more_ops); !ok)
    return tl::unexpected(ok.error());
  return request;
}

ExchangeResult<RequestApplyResult> handle_sync_request(Vault& vault, const std::filesystem::path& folder,
                                                       const records::SyncRequest& request) {
  auto handled = handle_sync_request(vault, request);
  if (!handled) return handled;
  if (auto ok = merge_exchange_approvals(folder, vault.services, handled->approvals); !ok)
    return tl::unexpected(ok.error());
  return handled;
}

ExchangeResult<RequestApplyResult> handle_sync_request(Vault& vault, const records::SyncRequest& request) {
  Envelopes env{texts_of(request.approvals), texts_of(request.audits), {}};
  if (auto ok = apply_envelopes(vault, env); !ok) return tl::unexpected(ok.error());
  auto decision = import_and_decide(vault, request.checkpoints, request.checkpoint_tip);
  if (!decision) return tl::unexpected(decision.error());
  auto snapshot = apply_sync_snapshot(vault, request.snapshot);
  if (!snapshot) return tl::unexpected(snapshot.error());
  RequestApplyResult result;
  result.decision = *decision;
  auto ops = records::decode_sync_ops(request.ops);
  if (!ops) return tl::unexpected(ops.error());
  if (applies_ops_as_responder(*decision)) {
    auto counts = apply_message_ops(vault, *ops, request.version_vector, request.device_id);
    if (!counts) return tl::unexpected(counts.error());
    result.applied = counts->applied;
    result.superseded = counts->superseded;
    if (*decision == CheckpointDecision::NotComparable) (void)refresh_own_checkpoint(vault);
  } else {
    result.ops_skipped = true;
    if (auto ok = apply_own_copies(vault, *ops, request.version_vector, request.device_id); !ok)
      return tl::unexpected(ok.error());
  }
  if (auto ok = retry_sync_snapshot(vault, *snapshot, request.snapshot); !ok)
    return tl::unexpected(ok.error());
  if (auto ok = apply_envelopes(vault, env); !ok) return tl::unexpected(ok.error());
  auto forks = vault_sync::logged_forks_of(vault, request.device_id, *ops);
  if (!forks) return tl::unexpected(failed("ops_since", forks.error()));
  result.requester_forks = std::move(*forks);
  result.approvals = std::move(env.verified);
  result.refused_envelopes = env.refused;
  return result;
}

ExchangeResult<records::SyncResponse> build_sync_response(Vault& vault, const std::filesystem::path& folder,
                                                          std::span<const std::uint8_t> request_vv,
                                                          CheckpointDecision decision,
                                                          const Uuid& request_device,
                                                          std::optional<std::uint64_t> request_cursor,
                                                          const ExchangeLimits& limits) {
  auto listed = list_exchange_approvals(folder, vault.services);
  if (!listed) return tl::unexpected(listed.error());
  return build_sync_response(vault, *listed, request_vv, decision, request_device, request_cursor, limits);
}

ExchangeResult<records::SyncResponse> build_sync_response(
    Vault& vault, std::span<const agent::ApprovalRecord> approvals, std::span<const std::uint8_t> request_vv,
    CheckpointDecision decision, const Uuid& request_device, std::optional<std::uint64_t> request_cursor,
    const ExchangeLimits& limits) {
  if (auto ok = refresh_own_checkpoint(vault); !ok) return tl::unexpected(ok.error());
  const crdt::VersionVector peer = decode_vv_or_empty(request_vv);
  records::SyncResponse response;
  response.device_id = vault.device_id;
  bool more_ops = false;
  auto ops = encoded_ops_since(vault, peer, limits, more_ops);
  if (!ops) return tl::unexpected(ops.error());
  response.ops = std::move(*ops);
  if (!vault_sync::snapshot_may_leave(vault)) {
    // Rows that operations set aside still shape (own_ops.h) stay here until they are issued
    // again; a requester that needs a snapshot asks once more after that.
  } else if (decision == CheckpointDecision::NotComparable || decision == CheckpointDecision::LocalAhead ||
             decision == CheckpointDecision::Diverged) {
    auto snapshot = vault_sync::create_local_snapshot(vault);
    if (!snapshot) return tl::unexpected(failed("snapshot bootstrap", snapshot.error()));
    response.snapshot = records::encode_snapshot(*snapshot);
  } else {
    auto snapshot = vault_sync::snapshot_if_not_covered(vault, peer);
    if (!snapshot) return tl::unexpected(failed("snapshot bootstrap", snapshot.error()));
    if (*snapshot) response.snapshot = records::encode_snapshot(**snapshot);
  }
  auto local = vault::local_version_vector(vault);
  if (!local) return tl::unexpected(failed("vv", local.error()));
  response.version_vector = records::encode_version_vector(*local);
  if (auto ok = fill_outgoing_parts(response, vault, approvals, request_device, request_cursor, more_ops);
      !ok)
    return tl::unexpected(ok.error());
  response.accepted = true;
  return response;
}

namespace {

// ---- divergence an exchange cannot heal ----
//
// Two devices holding the same operations (equal version vectors) must hold the same shared
// content. When a response's snapshot still differs from this device's rows after the whole
// response was applied, with the responder's vector equal to this device's, no later exchange
// changes either side: nothing is sent (the vectors cover each other) and the snapshot merge
// keeps each side's rows. That is reported, once an hour per peer, as one line. Whether the
// state differs is found on every such answer, whatever the line's pace: it decides that the
// next request to the peer carries the whole log (ResponseApplyResult::whole_log_due), which
// must not hang on when a line was last printed, nor on which vault of the process printed it.
//
// The checkpoints' state hashes cannot show it: they cover the sealed bytes, which differ
// between devices holding the same content (each seals what it merges under a nonce of its
// own, and during a rotation under different keys). The comparison is on what the rows open
// to instead: every live entry's content (a tombstone and a purged row are alike) and every
// device's revoked flag. A sealed value that opens under none of this device's keys (a
// rotation it has not learned yet) leaves the comparison out.

using ContentDigest = std::map<std::string, crypto::Blake3Digest>;

std::optional<crypto::SecretBytes> open_under_any(std::span<const crypto::SecretBytes> keys,
                                                  std::span<const std::uint8_t> sealed) {
  for (const crypto::SecretBytes& key : keys) {
    if (key.size() != 32) continue;
    auto opened = crypto::open_sealed(std::span<const std::uint8_t, 32>(key.data(), 32), sealed, {});
    if (opened) return std::move(*opened);
  }
  return std::nullopt;
}

std::optional<ContentDigest> content_digest(const records::SnapshotBundle& rows,
                                            std::span<const crypto::SecretBytes> keys) {
  ContentDigest digest;
  for (const records::SnapshotEntry& entry : rows.entries) {
    if (entry.deleted) continue;
    const auto plain = open_under_any(keys, entry.encrypted_blob);
    if (!plain) return std::nullopt;
    digest.emplace("entry " + entry.id, crypto::blake3_hash(plain->span()));
  }
  for (const records::SnapshotDevice& device : rows.devices) {
    const std::string_view revoked = device.revoked ? "1" : "0";
    digest.emplace("device " + device.device_id,
                   crypto::blake3_hash(std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(revoked.data()), revoked.size())));
  }
  return digest;
}

// When this device last reported a divergence from a peer: (own device, peer) to wall time.
// Process-wide, so that a vault opened again keeps the pace; bounded by clearing it whole.
struct DivergenceReports {
  std::mutex mu;
  std::map<std::pair<Uuid, Uuid>, std::int64_t> last_ms;
};
DivergenceReports& divergence_reports() {
  static DivergenceReports reports;
  return reports;
}
constexpr std::int64_t kDivergenceReportIntervalMs = 3'600'000;
constexpr std::size_t kDivergenceReportPeers = 1024;

// Whether a line about `peer` may be printed at `now_ms`; when it may, it counts as printed.
bool take_divergence_report(const Uuid& self, const Uuid& peer, std::int64_t now_ms) {
  DivergenceReports& reports = divergence_reports();
  std::lock_guard lock(reports.mu);
  const auto at = reports.last_ms.find({self, peer});
  if (at != reports.last_ms.end() && now_ms >= at->second &&
      now_ms - at->second < kDivergenceReportIntervalMs)
    return false;
  if (at != reports.last_ms.end()) {
    at->second = now_ms;
  } else {
    if (reports.last_ms.size() >= kDivergenceReportPeers) reports.last_ms.clear();
    reports.last_ms.emplace(std::make_pair(self, peer), now_ms);
  }
  return true;
}

// Whether the state still differs (reported or not); false when it could not be compared.
bool report_divergence_left(Vault& vault, const records::SyncResponse& response) {
  if (!response.snapshot) return false;
  // A device that has set aside operations of its own is healing (own_ops.h): the rows those
  // changed stay as they are until they are issued again above the vectors that are equal
  // now, and the next exchanges take them to the others. Nothing is left that syncing cannot
  // reconcile.
  if (!vault_sync::snapshot_may_leave(vault)) return false;
  auto local_vv = vault::local_version_vector(vault);
  if (!local_vv || *local_vv != decode_vv_or_empty(response.version_vector)) return false;
  auto snapshot = records::decode_snapshot(*response.snapshot);
  if (!snapshot) return false;
  auto keys = vault::payload_fallback_keys(vault);
  if (!keys) return false;
  {
    crypto::SecretArray<32> current;
    crypto::unmask_vault_key(vault.key, current.span());
    keys->insert(keys->begin(), crypto::SecretBytes::from(current.span()));
  }
  std::optional<records::SnapshotBundle> theirs;
  for (const crypto::SecretBytes& key : *keys) {
    auto opened = sync::decode_snapshot_bundle(*snapshot, std::span<const std::uint8_t, 32>(key.data(), 32));
    if (opened) {
      theirs = std::move(*opened);
      break;
    }
  }
  auto ours = sync::read_snapshot_rows(vault.db);
  if (!theirs || !ours) return false;
  const auto their_digest = content_digest(*theirs, *keys);
  const auto our_digest = content_digest(*ours, *keys);
  if (!their_digest || !our_digest || *their_digest == *our_digest) return false;
  if (!take_divergence_report(vault.device_id, response.device_id, vault.services.clock->now_ms()))
    return true;
  write_log_line(vault::diagnostics_of(vault.services),
                 "P2P: state differs from " + response.device_id.to_string() +
                     " at the same version vector; syncing cannot reconcile it");
  return true;
}

}  // namespace

ExchangeResult<ResponseApplyResult> handle_sync_response(Vault& vault, const std::filesystem::path& folder,
                                                         const records::SyncResponse& response) {
  auto handled = handle_sync_response(vault, response);
  if (!handled) return handled;
  if (auto ok = merge_exchange_approvals(folder, vault.services, handled->approvals); !ok)
    return tl::unexpected(ok.error());
  return handled;
}

ExchangeResult<ResponseApplyResult> handle_sync_response(Vault& vault,
                                                         const records::SyncResponse& response) {
  Envelopes env{texts_of(response.approvals), texts_of(response.audits), {}};
  if (auto ok = apply_envelopes(vault, env); !ok) return tl::unexpected(ok.error());
  auto decision = import_and_decide(vault, response.checkpoints, response.checkpoint_tip);
  if (!decision) return tl::unexpected(decision.error());
  ResponseApplyResult result;
  const bool needs_snapshot =
      *decision == CheckpointDecision::RemoteAhead || *decision == CheckpointDecision::Diverged;
  if (needs_snapshot && !response.snapshot) {
    // The answer is not taken, but the copies of this device's own operations in it still show
    // whether its folder was put back from a copy: a peer that goes on answering so would
    // otherwise never show it.
    if (auto ok = apply_own_copies_of(vault, response); !ok) return tl::unexpected(ok.error());
    return tl::unexpected(std::string(kDivergedWithoutSnapshot));
  }
  auto snapshot = apply_sync_snapshot(vault, response.snapshot);
  if (!snapshot) return tl::unexpected(snapshot.error());
  // Diverged: the ops are applied after the snapshot too. Skipping them would leave this
  // device's vector short of the responder's, so every later exchange would be "diverged"
  // again and the responder would never take this device's changes.
  const bool apply_ops = *decision != CheckpointDecision::LocalAhead;
  if (apply_ops) {
    auto ops = records::decode_sync_ops(response.ops);
    if (!ops) return tl::unexpected(ops.error());
    auto counts = apply_message_ops(vault, *ops, response.version_vector, response.device_id);
    if (!counts) return tl::unexpected(counts.error());
    result = *counts;
    if (*decision == CheckpointDecision::NotComparable) (void)refresh_own_checkpoint(vault);
  } else if (auto ok = apply_own_copies_of(vault, response); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = retry_sync_snapshot(vault, *snapshot, response.snapshot); !ok)
    return tl::unexpected(ok.error());
  if (auto ok = apply_envelopes(vault, env); !ok) return tl::unexpected(ok.error());
  const bool state_differs = report_divergence_left(vault, response);
  result.whole_log_due = *decision == CheckpointDecision::Diverged || state_differs;
  result.approvals = std::move(env.verified);
  result.refused_envelopes = env.refused;
  return result;
}

records::SyncResponse refused_response(const Uuid& responder, std::string error) {
  records::SyncResponse response;
  response.device_id = responder;
  response.accepted = false;
  response.error = std::move(error);
  return response;
}

bool request_is_authorized(Vault& vault, const records::SyncRequest& request, const ConnectionEnds& ends) {
  if (!request.checkpoint_tip) return false;
  // This device's own id is another copy of its folder, signing under this device's key, unless
  // the request is one this program sent.
  const bool own_id = request.device_id == vault.device_id;
  if (own_id && is_own_request(vault, request)) return false;
  auto signers = vault::active_signers(vault);
  if (!signers) return false;
  std::vector<std::uint8_t> key;
  if (const auto active = signers->find(request.device_id); active != signers->end()) {
    key.assign(active->second.begin(), active->second.end());
  } else if (own_id) {
    return false;
  } else {
    auto own = own_admission_key(vault, request);
    if (!own || !*own) return false;
    key = std::move(**own);
  }
  auto tip = sync::decode_checkpoint(*request.checkpoint_tip);
  if (!tip || tip->device_id != request.device_id) return false;
  if (!sync::verify_checkpoint(*tip, key)) return false;
  return contact_holds(request, vault.header.vault_id, key, ends);
}

std::string_view refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::VaultMismatch:
      return records::kVaultIdMismatch;
    case Refusal::NotAuthorized:
      return kPeerNotAuthorized;
  }
  return kPeerNotAuthorized;
}

std::optional<Refusal> admit_sync_request(Vault& vault, const records::SyncRequest& request,
                                          const ConnectionEnds& ends) {
  if (request.vault_id != vault.header.vault_id) return Refusal::VaultMismatch;
  if (!request_is_authorized(vault, request, ends)) return Refusal::NotAuthorized;
  return std::nullopt;
}

records::SyncResponse refusal_for(Vault& vault, const records::SyncRequest& request,
                                  const ConnectionEnds& ends, Refusal refusal) {
  records::SyncResponse response = refused_response(vault.device_id, std::string(refusal_text(refusal)));
  if (refusal != Refusal::NotAuthorized) return response;
  auto revocation = taken_back_admission_revocation(vault, request, ends);
  if (revocation && *revocation) {
    response.ops = records::encode_sync_ops(std::span(&**revocation, 1));
    return response;
  }
  auto shown = revocations_shown_to(vault, request, ends);
  if (shown && !shown->empty()) response.ops = records::encode_sync_ops(*shown);
  return response;
}

ExchangeResult<Answer> answer_sync_request(Vault& vault, const records::SyncRequest& request,
                                           std::span<const agent::ApprovalRecord> listed,
                                           const ExchangeLimits& limits) {
  if (request.device_id == vault.device_id) {
    // Admitted as this device: another copy of its folder runs (own_ops.h), at the seq its
    // vector shows.
    auto vv = records::decode_version_vector(request.version_vector);
    if (!vv) return tl::unexpected(failed("copy in use", vv.error()));
    if (auto noted = note_copy_in_use(vault, crdt::version_vector_counter(*vv, vault.device_id)); !noted)
      return tl::unexpected(failed("copy in use", noted.error()));
  }
  auto handled = handle_sync_request(vault, request);
  if (!handled) return tl::unexpected(handled.error());
  auto response = build_sync_response(vault, listed, request.version_vector, handled->decision,
                                      request.device_id, request.checkpoint_cursor, limits);
  if (!response) return tl::unexpected(response.error());
  append_requester_forks(*handled, *response);
  return Answer{std::move(*response), handled->applied, std::move(handled->approvals)};
}

records::SyncResponse serve_sync_request(Vault& vault, const std::filesystem::path& folder,
                                         const records::SyncRequest& request, const ConnectionEnds& ends,
                                         const ExchangeLimits& limits) {
  if (const auto refusal = admit_sync_request(vault, request, ends))
    return refusal_for(vault, request, ends, *refusal);
  auto listed = list_exchange_approvals(folder, vault.services);
  if (!listed) return refused_response(vault.device_id, listed.error());
  auto answer = answer_sync_request(vault, request, *listed, limits);
  if (!answer) return refused_response(vault.device_id, answer.error());
  if (auto merged = merge_exchange_approvals(folder, vault.services, answer->approvals); !merged)
    return refused_response(vault.device_id, merged.error());
  return std::move(answer->response);
}

ExchangeResult<AnswerApplied> apply_sync_answer(Vault& vault, const records::SyncResponse& response,
                                                const std::optional<Uuid>& proven_device) {
  AnswerApplied out;
  if (!response.accepted) {
    out.not_applied = AnswerRefusal::Rejected;
    if (response.ops.empty() || !proven_device || *proven_device != response.device_id) return out;
    auto signers = vault::active_signers(vault);
    if (!signers) return tl::unexpected(format_vault_error(signers.error()));
    if (!signers->contains(response.device_id)) return out;
    if (auto kept = keep_lost_admission_evidence(vault, response); !kept)
      return tl::unexpected(failed("lost admission", kept.error()));
    if (auto kept = keep_shown_revocations(vault, response); !kept)
      return tl::unexpected(failed("revocation shown", kept.error()));
    return out;
  } else if (!proven_device) {
    out.not_applied = AnswerRefusal::Unproven;
  } else if (*proven_device != response.device_id) {
    out.not_applied = AnswerRefusal::OtherDevice;
  }
  if (out.not_applied) return out;
  auto signers = vault::active_signers(vault);
  if (!signers) return tl::unexpected(format_vault_error(signers.error()));
  if (!signers->contains(response.device_id)) {
    out.not_applied = AnswerRefusal::Inactive;
    return out;
  }
  auto handled = handle_sync_response(vault, response);
  if (!handled) return tl::unexpected(handled.error());
  out.applied = std::move(*handled);
  return out;
}

ExchangeResult<AnswerApplied> apply_sync_answer(Vault& vault, const std::filesystem::path& folder,
                                                const records::SyncResponse& response,
                                                const std::optional<Uuid>& proven_device) {
  auto outcome = apply_sync_answer(vault, response, proven_device);
  if (!outcome || outcome->not_applied) return outcome;
  if (auto ok = merge_exchange_approvals(folder, vault.services, outcome->applied.approvals); !ok)
    return tl::unexpected(ok.error());
  return outcome;
}

void append_requester_forks(const RequestApplyResult& handled, records::SyncResponse& response) {
  for (records::ByteList encoded = records::encode_sync_ops(handled.requester_forks); auto& op : encoded)
    response.ops.push_back(std::move(op));
}

}  // namespace kitewharf::vault_sync
