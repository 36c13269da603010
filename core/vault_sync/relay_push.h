#pragma once
// What this device sends in one relay push, and the cursors it pulls with, gathered from the
// opened vault in one go (`build_relay_push`) while the caller holds the session lock. The
// relay exchange (core/vault_sync/relay_exchange.h) then sends it without the lock. The
// approval folders, which other writers can fill, are read before (`list_sync_approvals`,
// approval_folders.h), without the lock, so that no command of the session waits for their
// reading.
//
// Contents, in the order they are gathered (the first failure ends the call, nothing is
// cached, no partial batch is returned):
//   version_vector     the local version vector (core/vault/settings.h), which the pull
//                      sends as `since`; another device's counter there is lowered to where
//                      the relay was last seen to serve it without a gap (relay_gaps.h), and
//                      the revoked devices whose relay copies this device checks count 0
//                      (relay_named_ops.h)
//   ops                every own operation of op_log, ascending seq (the whole own log on
//                      every push: the relay stores by device and seq and drops repeats),
//                      then the logged operations of other devices that the relay lacks
//                      (those it declares but did not serve, and those above what it
//                      declares: relay_gaps.h)
//   snapshot           only when asked for: the own newest stored snapshot, or a fresh one
//                      made and stored now (it stays stored even if a later step fails)
//   checkpoints        the own checkpoints the relay has not confirmed yet, in chain order:
//                      those after the push cursor (every one when there is no cursor, or
//                      when the relay has just registered the vault and so holds nothing),
//                      at most kRelayPushCheckpointCount / kRelayPushCheckpointBytes per push
//                      (the first always goes), the oldest first; when the relay has
//                      confirmed every one, the newest goes again. A receiver accepts a
//                      checkpoint only when it links to the author's previous one, so the
//                      relay must hold every link: pushing only the newest would lose the
//                      ones made between two pushes (peer-to-peer exchanges make them).
//                      `checkpoints_through` is the newest timestamp among them; once the
//                      relay accepted the push, `record_relay_checkpoint_push` stores it as
//                      the cursor, and the next push starts after it.
//   approvals          one signed envelope per approval record of the vault's approval
//                      folders that this device vouches for (written by this user or the
//                      shared folder's owner, core/agent/approval_bus.h) and that the relay
//                      has not had from this device in this form, leaving out expired
//                      undecided records; every one that is not expired when the relay has
//                      just registered the vault (relay_approvals.h). The folder listing
//                      reads at most its `approval_limits`.
//                      `approval_marks` are their marks; once the relay accepted the push,
//                      `record_relay_approval_push` remembers them
//   audits             one signed envelope per audit row, the newest 5000, oldest first
//   checkpoint_since   device id text -> newest stored checkpoint time, every device with
//                      checkpoints; a negative stored time becomes 0
//   pull_choice        the device keys, the latest time a pulled record may claim, and the
//                      ids of the audit rows held here (relay_client.h `PulledItemChoice`)
// Envelopes are signed afresh with this device's key at the vault clock's time.
//
// Errors: Database; Serialization "snapshot encode: {}"; those of the approval, audit,
// checkpoint and snapshot services pass through. Threads: the session lock's holder; the
// approval listing also reads files outside the database. Nothing secret is returned: ops,
// checkpoints and snapshots are signed ciphertext records.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/vault_error.h"
#include "core/crdt/vv.h"
#include "core/records/operation_record.h"
#include "core/vault/vault.h"
#include "core/vault_sync/relay_approvals.h"

namespace kitewharf::vault_sync {

inline constexpr std::uint64_t kRelayPushAuditLimit = 5000;
inline constexpr std::size_t kRelayPushCheckpointCount = 128;
inline constexpr std::size_t kRelayPushCheckpointBytes = 524'288;
// vault_meta: TEXT, decimal ms, the newest own checkpoint timestamp the relay has accepted.
inline constexpr std::string_view kMetaRelayCheckpointCursor = "relay_checkpoint_cursor";

struct RelayPushBatch {
  std::vector<records::Operation> ops;
  std::vector<std::string> approvals;
  std::vector<RelayApprovalMark> approval_marks;
  std::vector<std::string> audits;
  std::vector<std::vector<std::uint8_t>> checkpoints;
  std::optional<std::uint64_t> checkpoints_through;
  std::optional<std::vector<std::uint8_t>> snapshot;
  std::vector<std::pair<std::string, std::uint64_t>> checkpoint_since;
  crdt::VersionVector version_vector;
  // How the pull chooses among more approvals, audits and operations than it keeps: the keys
  // of the vault's devices (active and revoked), now + the clock drift bound, and the ids of
  // the audit rows this device holds.
  relay::PulledItemChoice pull_choice;
};

// The batch, with `approvals` from `list_sync_approvals`; `with_snapshot` asks for the
// snapshot (the relay's registration answered `registered`).
[[nodiscard]] Result<RelayPushBatch> build_relay_push(vault::Vault& vault,
                                                      std::vector<agent::ApprovalRecord> approvals,
                                                      bool with_snapshot);

// Both in one go: the listing of `vault_folder`'s approval folders, then the batch.
[[nodiscard]] Result<RelayPushBatch> build_relay_push(vault::Vault& vault,
                                                      const std::filesystem::path& vault_folder,
                                                      bool with_snapshot,
                                                      const agent::ApprovalReadLimits& approval_limits = {});

// After the relay accepted the push of `batch`: its `checkpoints_through`, when it has one,
// becomes the push cursor (never lowered). Errors: Database.
[[nodiscard]] Status record_relay_checkpoint_push(vault::Vault& vault, const RelayPushBatch& batch);

// After the relay accepted the push of `batch`: its approval marks are remembered, so the
// next push leaves those records out until they change. Errors: Database.
[[nodiscard]] Status record_relay_approval_push(vault::Vault& vault, const RelayPushBatch& batch);

// The own newest stored snapshot, encoded, or none. Error: "snapshot encode: {}".
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> export_latest_snapshot(vault::Vault& vault);

}  // namespace kitewharf::vault_sync
