#pragma once
// The approval folders' side of both sync roads, relay and peer to peer: listing the records a
// message carries and merging the verified records a message brought. Other local users can
// fill those folders (a flood of files) or hold their lock, so every caller does this part
// without the session lock, and only the vault's own part of an exchange (signing, verifying,
// the database) under it:
//
//   [no lock]       listed = list_sync_approvals(folder, services)
//   [session lock]  build the message with `listed` (build_relay_push, build_sync_request,
//                   build_sync_response), apply the message that came (apply_relay_pull_records,
//                   handle_sync_request, handle_sync_response), which gives the verified records
//   [no lock]       merge_sync_approvals(folder, services, verified) (the relay pull first leaves
//                   out what relay_approvals.h says: merge_pulled_approvals)
//
// The peer-to-peer exchange reaches both through list_exchange_approvals and
// merge_exchange_approvals (exchange.h), which give its step's error texts.
//
// Errors: those of the approval bus (core/agent/approval_bus.h): Io when a folder cannot be
// listed; Io and InvalidHeader "approval folder busy: {folder} is locked by another process"
// from a merge. Threads: any; reads and writes files only, no database, no session. Secrets: none.

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

#include "core/agent/approval_bus.h"
#include "core/agent/approval_files.h"
#include "core/agent/approval_record.h"
#include "core/common/vault_error.h"
#include "core/vault/vault.h"

namespace kitewharf::vault_sync {

// The approval bus of the vault in `vault_folder` as the sync roads use it: the process
// environment's shared folder, the vault's clock and diagnostics, `limits` for each listing.
[[nodiscard]] agent::ApprovalBus sync_approval_bus(const std::filesystem::path& vault_folder,
                                                   const vault::VaultServices& services,
                                                   const agent::ApprovalReadLimits& limits = {});

// The approval records a sync message may carry: those of the vault's approval folders that
// this device vouches for (core/agent/approval_bus.h), ordered by request id. Each folder
// listing reads at most `limits`; its lines go to `services.diagnostics`.
[[nodiscard]] Result<std::vector<agent::ApprovalRecord>> list_sync_approvals(
    const std::filesystem::path& vault_folder, const vault::VaultServices& services,
    const agent::ApprovalReadLimits& limits = {});

// Merges `verified` (records of other devices, verified) into the vault's approval folders
// (`merge_remote_approval_records`); gives the number of records written.
[[nodiscard]] Result<std::size_t> merge_sync_approvals(const std::filesystem::path& vault_folder,
                                                       const vault::VaultServices& services,
                                                       std::span<const agent::ApprovalRecord> verified,
                                                       const agent::ApprovalReadLimits& limits = {});

}  // namespace kitewharf::vault_sync
