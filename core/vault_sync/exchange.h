#pragma once
// One peer-to-peer sync exchange between two devices of a vault: the initiator's
// `build_sync_request` and `handle_sync_response`, the responder's `handle_sync_request` and
// `build_sync_response`; the roads every caller walks are built of them: the responder's
// `admit_sync_request` then `answer_sync_request` on every request it receives, and the
// initiator's `apply_sync_answer` on every answer. Nothing here sends or receives: the caller moves the
// messages (SyncCodec) and holds the session lock around each call.
//
// The approval folders. Other local users can fill those (a flood of files) or hold their lock,
// so a caller may do the folders' part without the session lock: list the records a message
// carries before building it (`list_exchange_approvals`), and merge the verified records a
// handled message brought after it (`merge_exchange_approvals`, from `approvals` of the apply
// result), using the overloads without a folder in between. The overloads with a folder do
// all of it within the call.
//
// Design
//   Decision. Each side compares the other's newest signed checkpoint (the message's
//   `checkpoint_tip`, else the last of its `checkpoints`) with its own
//   (`import_remote_checkpoint`): 0 unknown, 1 same, 2 this side ahead, 3 peer ahead,
//   4 diverged. Responder: 0 applies the request's ops and makes a checkpoint, 1 and 3 apply,
//   2 and 4 skip; it sends a fresh snapshot for 0, 2 and 4, and for 1 and 3 only when the
//   requester's vector does not cover its newest stored snapshot. Initiator: 0 applies the
//   snapshot if any, the ops and makes a checkpoint; 3 and 4 need a snapshot ("checkpoint
//   diverged but response had no snapshot"); 1, 3 and 4 apply the ops (4 after the
//   snapshot: skipping them would leave it "diverged" for good), 2 skips them.
//   Order within a message: approvals, audits, checkpoints, decision, snapshot, ops; approval
//   or audit envelopes refused only for an unknown signer are tried once more at the end
//   (their signer may be a device that the same message's ops authorize). An envelope that
//   does not read or verify under its signer's key is counted (`refused_envelopes`) and
//   passed over; it never ends the exchange. The approvals verified on both tries are merged
//   into the folders after the whole message.
//   Trust. Envelopes are verified against the active (unrevoked) devices only: a revoked
//   device cannot sign accepted approvals or audits. A responder serves only a request whose
//   `device_id` is an active device of this vault (its own only for another copy of its
//   folder: a request this program did not send, contact.h `is_own_request`; or a device this
//   one admitted by a DeviceAuth only the request still carries: lost_admission.h,
//   own_admission_key), whose
//   `checkpoint_tip` is that device's checkpoint with a valid signature, and whose contact
//   statement (contact.h), signed by that device, names this connection's two peer ids (so
//   that a request captured on one connection admits nothing on another); anything else gets
//   the refusal (`accepted` false, the fixed error text, the responder's device id, nothing
//   else), so an outsider who knows the vault id learns no operation metadata, snapshot or
//   envelope. Only a sender that showed on the connection a key this vault took back is shown
//   what took it back: a joiner its host's revocation (lost_admission.h), a revoked device the
//   revocations of it (revoked_peer.h).
//   Message size. The frame reader refuses bodies above 64 MiB, so no message may carry
//   unbounded ops. A request carries only what the peer's last known version vector lacks
//   (the whole log at first contact); both directions stop adding operations once their
//   encoded bytes reach `ExchangeLimits::ops_bytes` (a byte vector costs at most twice its
//   length on the wire). The operations are in ascending device id, then seq, so a cut
//   message holds a gap-free prefix of each device's log; the sender then sets
//   `checkpoints_has_more`, which makes the caller sync with that peer again at its next
//   tick, and the next round's version vector picks up where this one stopped. Receivers
//   raise watermarks only to what they stored (peer_batch.h), so a cut message is harmless.
//   Failures. Every failure is one text: a step context, ": ", the cause. No transaction
//   spans the exchange: what earlier steps stored stays.
//
// Threads: the caller's, under the session lock (the folders' part outside it, see above).
// Secrets: none pass through here (ops and snapshots are ciphertext; the signing key is only
// used to sign envelopes).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/agent/approval_record.h"
#include "core/common/uuid.h"
#include "core/crdt/vv.h"
#include "core/records/sync_messages.h"
#include "core/vault/vault.h"
#include "core/vault_sync/contact.h"
#include "core/vault_sync/vault_snapshots.h"

namespace kitewharf::vault_sync {

template <class T>
using ExchangeResult = tl::expected<T, std::string>;

inline constexpr std::string_view kDivergedWithoutSnapshot =
    "checkpoint diverged but response had no snapshot";
// The error of a refused request from a device that may not sync with this vault.
inline constexpr std::string_view kPeerNotAuthorized = "peer not authorized";
inline constexpr std::uint64_t kMaxExportedAudits = 5000;

struct ExchangeLimits {
  // Encoded operation bytes per message; at most twice this on the wire.
  std::size_t ops_bytes = std::size_t{24} << 20;
};

struct RequestApplyResult {
  std::uint64_t applied = 0;
  std::uint64_t superseded = 0;
  vault_sync::CheckpointDecision decision = vault_sync::CheckpointDecision::NotComparable;
  bool ops_skipped = false;
  // This device's logged copies of the requester's own operations that the request carries at
  // seqs this device holds otherwise (refused as forks), for `append_requester_forks`.
  std::vector<records::Operation> requester_forks;
  // The request's approval records, verified, for `merge_exchange_approvals` (the overload
  // with a folder has merged them).
  std::vector<agent::ApprovalRecord> approvals;
  // Approval and audit envelopes that did not read or verify under their signer's key: passed
  // over, the rest of the message applied.
  std::uint64_t refused_envelopes = 0;
};

struct ResponseApplyResult {
  std::uint64_t applied = 0;
  std::uint64_t superseded = 0;
  std::vector<agent::ApprovalRecord> approvals;  // as in RequestApplyResult
  std::uint64_t refused_envelopes = 0;           // as in RequestApplyResult
  // The answer showed that the responder holds other versions of operations both vectors
  // claim: its checkpoint diverged from this device's, or its state still differs at the same
  // vector. Its vector no longer says what it lacks, so the next request to it carries the
  // whole log (PeerKnowledge without a vector, peer_request.h), which shows it the other
  // versions at their seqs for the fork rules to settle.
  bool whole_log_due = false;
};

// The approval records of the vault in `folder` that a message carries
// (list_sync_approvals, core/vault_sync/approval_folders.h). Reads files only; no session
// needed. Error: "approval export: {error}".
[[nodiscard]] ExchangeResult<std::vector<agent::ApprovalRecord>> list_exchange_approvals(
    const std::filesystem::path& folder, const vault::VaultServices& services);

// Merges the verified records of a handled message into the approval folders of the vault in
// `folder` (merge_sync_approvals); nothing to do without records. Files only; no session
// needed. Error: "approval apply: {error}".
[[nodiscard]] ExchangeResult<void> merge_exchange_approvals(const std::filesystem::path& folder,
                                                            const vault::VaultServices& services,
                                                            std::span<const agent::ApprovalRecord> verified);

// `peer_device` and `peer_cursor` are the device id and checkpoint cursor of the peer's last
// message (none at first contact); `peer_vv` its last version vector, when one was received.
// The request carries the operations that vector lacks, and this device's own from the seq
// of which another version exists unshown, whatever the vector says (own_ops.h).
// `approvals`: the records the request carries, from `list_exchange_approvals`.
[[nodiscard]] ExchangeResult<records::SyncRequest> build_sync_request(
    vault::Vault& vault, std::span<const agent::ApprovalRecord> approvals,
    const std::optional<Uuid>& peer_device, std::optional<std::uint64_t> peer_cursor,
    const std::optional<crdt::VersionVector>& peer_vv = std::nullopt, const ExchangeLimits& limits = {});
// The same with the approvals of the vault in `folder` listed first.
[[nodiscard]] ExchangeResult<records::SyncRequest> build_sync_request(
    vault::Vault& vault, const std::filesystem::path& folder, const std::optional<Uuid>& peer_device,
    std::optional<std::uint64_t> peer_cursor,
    const std::optional<crdt::VersionVector>& peer_vv = std::nullopt, const ExchangeLimits& limits = {});

// Applies the request; its verified approvals are left in the result's `approvals`.
[[nodiscard]] ExchangeResult<RequestApplyResult> handle_sync_request(vault::Vault& vault,
                                                                     const records::SyncRequest& request);
// The same with those approvals merged into the folders of the vault in `folder` at the end.
[[nodiscard]] ExchangeResult<RequestApplyResult> handle_sync_request(vault::Vault& vault,
                                                                     const std::filesystem::path& folder,
                                                                     const records::SyncRequest& request);

// `approvals` as for `build_sync_request`.
[[nodiscard]] ExchangeResult<records::SyncResponse> build_sync_response(
    vault::Vault& vault, std::span<const agent::ApprovalRecord> approvals,
    std::span<const std::uint8_t> request_vv, vault_sync::CheckpointDecision decision,
    const Uuid& request_device, std::optional<std::uint64_t> request_cursor,
    const ExchangeLimits& limits = {});
[[nodiscard]] ExchangeResult<records::SyncResponse> build_sync_response(
    vault::Vault& vault, const std::filesystem::path& folder, std::span<const std::uint8_t> request_vv,
    vault_sync::CheckpointDecision decision, const Uuid& request_device,
    std::optional<std::uint64_t> request_cursor, const ExchangeLimits& limits = {});

// As `handle_sync_request`, for the answer to this device's request.
[[nodiscard]] ExchangeResult<ResponseApplyResult> handle_sync_response(vault::Vault& vault,
                                                                       const records::SyncResponse& response);
[[nodiscard]] ExchangeResult<ResponseApplyResult> handle_sync_response(vault::Vault& vault,
                                                                       const std::filesystem::path& folder,
                                                                       const records::SyncResponse& response);

// Appends to `response` the requester's forks `handle_sync_request` found: the only way a
// requester whose folder was put back from a copy learns that seqs it wrote at again are taken
// while its counter and this device's agree (own_ops.h). `answer_sync_request` runs it after
// `build_sync_response`.
void append_requester_forks(const RequestApplyResult& handled, records::SyncResponse& response);

// The refusal: `accepted` false, `error`, this device's id, everything else empty.
[[nodiscard]] records::SyncResponse refused_response(const Uuid& responder, std::string error);

// Whether the request comes from an active device of this vault (or one that the request shows
// this device admitted, own_admission_key) that signed its tip and a contact statement for the
// connection `ends` (this side's peer id and the one the connection's handshake proved for the
// sender) that names both. This device's own id passes only for a request this program did not
// send (is_own_request): another copy of its folder, which answer_sync_request tells of.
[[nodiscard]] bool request_is_authorized(vault::Vault& vault, const records::SyncRequest& request,
                                         const ConnectionEnds& ends);

// ---- the responder's road ----
//
// Every responder, the daemon included, answers a request in two steps: `admit_sync_request`,
// then (with the approvals listed, which a caller may do without the session lock between an
// admission and a second one just before the answer, since the vault may have changed
// meanwhile) `answer_sync_request`. `serve_sync_request` is the two in one call.

// Why a request is refused before anything of it is applied.
enum class Refusal {
  VaultMismatch,  // it names another vault
  NotAuthorized,  // its sender fails `request_is_authorized`
};
// The error text of a refusal: "vault ID mismatch", `kPeerNotAuthorized`.
[[nodiscard]] std::string_view refusal_text(Refusal refusal);

// None when the request names this vault and its sender may learn anything of it over the
// connection `ends`; otherwise why not. Reads the device table (and, for a sender it holds no
// row of, the request's DeviceAuths signed by this device: own_admission_key).
[[nodiscard]] std::optional<Refusal> admit_sync_request(vault::Vault& vault,
                                                        const records::SyncRequest& request,
                                                        const ConnectionEnds& ends);

// The answer to a request refused for `refusal`: `refused_response` with the refusal's text;
// for a sender not authorized that has shown on the connection `ends` the key of an admission
// a revocation held here took back, with that revocation as its one operation
// (lost_admission.h); for a sender this vault holds as revoked that has shown its own key on
// that connection, with the logged revocations of it (revoked_peer.h). A failure to look gives
// the plain refusal.
[[nodiscard]] records::SyncResponse refusal_for(vault::Vault& vault, const records::SyncRequest& request,
                                                const ConnectionEnds& ends, Refusal refusal);

// The answer to an admitted request and what applying the request did.
struct Answer {
  records::SyncResponse response;
  std::uint64_t applied = 0;  // operations of the request applied
  // The request's approval records, verified, for `merge_exchange_approvals` once the answer
  // went.
  std::vector<agent::ApprovalRecord> approvals;
};

// Applies an admitted request (`handle_sync_request`), builds the answer with the `listed`
// approvals (`build_sync_response`) and adds the requester's forks (`append_requester_forks`).
// Errors: those of the two steps; what the first stored stays.
[[nodiscard]] ExchangeResult<Answer> answer_sync_request(vault::Vault& vault,
                                                         const records::SyncRequest& request,
                                                         std::span<const agent::ApprovalRecord> listed,
                                                         const ExchangeLimits& limits = {});

// The responder's whole turn for a request received over the connection `ends`: the refusal
// of `admit_sync_request` (`refusal_for`), else the approvals listed, the request answered and its approvals
// merged; a failure of any gives the refusal with its text.
[[nodiscard]] records::SyncResponse serve_sync_request(vault::Vault& vault,
                                                       const std::filesystem::path& folder,
                                                       const records::SyncRequest& request,
                                                       const ConnectionEnds& ends,
                                                       const ExchangeLimits& limits = {});

// ---- the initiator's road ----

// Why an answer to this device's request is not applied.
enum class AnswerRefusal {
  Rejected,     // `accepted` is false: the responder refused the request
  Unproven,     // no device was proven on the connection the answer came on
  OtherDevice,  // it answers as another device than the one proven
  Inactive,     // the proven device is no active device of this vault (revoked since)
};

// What became of an answer: applied (`not_applied` none, the counts in `applied`), or not.
struct AnswerApplied {
  std::optional<AnswerRefusal> not_applied;
  ResponseApplyResult applied;
};

// Applies an answer only from a responder that has shown itself, on the connection the answer
// came on, a device of this vault (`proven_device`: the device whose own admitted request
// named that connection's two ends, none when no such request came), that answers as that
// device, while that device is active: anything else an answer says (its vector, cursor,
// operations) is a claim nobody verified, and none of it is kept. Then `handle_sync_response`.
// A refusal (`Rejected`) from that device while it is active still shows what took this
// device's admission back, or that this device is revoked, when it does
// (keep_lost_admission_evidence, lost_admission.h; keep_shown_revocations, revoked_peer.h).
// Errors: the active devices' read, `handle_sync_response`'s, the evidence's Database error.
[[nodiscard]] ExchangeResult<AnswerApplied> apply_sync_answer(vault::Vault& vault,
                                                              const records::SyncResponse& response,
                                                              const std::optional<Uuid>& proven_device);
// The same with the answer's verified approvals merged into the folders of the vault in
// `folder` when it was applied.
[[nodiscard]] ExchangeResult<AnswerApplied> apply_sync_answer(vault::Vault& vault,
                                                              const std::filesystem::path& folder,
                                                              const records::SyncResponse& response,
                                                              const std::optional<Uuid>& proven_device);

}  // namespace kitewharf::vault_sync
