/*
 * Gives sync its access to a vault's approval records by building a fresh approval bus for each
 * call and running one operation on it. Listing scans the folders and then filters the result;
 * merging hands the records straight to the bus. Both go through the same builder, so they work
 * with the same environment, clock and diagnostics.
 */
#include "core/vault_sync/approval_folders.h"

namespace kitewharf::vault_sync {

agent::ApprovalBus sync_approval_bus(const std::filesystem::path& vault_folder,
                                     const vault::VaultServices& services,
                                     const agent::ApprovalReadLimits& limits) {
  agent::ApprovalBusOptions options;
  // May be null, unlike the clock, which is dereferenced below and must be set.
  options.diagnostics = services.diagnostics;
  options.limits = limits;
  return agent::ApprovalBus(vault_folder, *services.clock, agent::process_approval_bus_environment, options);
}

Result<std::vector<agent::ApprovalRecord>> list_sync_approvals(const std::filesystem::path& vault_folder,
                                                               const vault::VaultServices& services,
                                                               const agent::ApprovalReadLimits& limits) {
  KW_TRY_ASSIGN(agent::ApprovalListing listing,
                sync_approval_bus(vault_folder, services, limits).scan_approval_records());
  // The scan result is not returned as it is: records this device does not vouch for must not
  // enter a sync message.
  return agent::vouched_approval_records(std::move(listing));
}

Result<std::size_t> merge_sync_approvals(const std::filesystem::path& vault_folder,
                                         const vault::VaultServices& services,
                                         std::span<const agent::ApprovalRecord> verified,
                                         const agent::ApprovalReadLimits& limits) {
  return sync_approval_bus(vault_folder, services, limits).merge_remote_approval_records(verified);
}

}  // namespace kitewharf::vault_sync
