#pragma once
// The approval records of the relay road: which records a push carries, and which pulled
// records are written into the approval folders, with what this device remembers of both
// between runs. The approval folders have writers outside this program, and the relay keeps
// every record it was ever given; this keeps a flood of records from travelling on every run
// and a deleted request from coming back.
//
// Memory (vault_meta "relay_approvals_seen", text): for each request whose copy this device
// pushed to or merged from the relay, one line "{request id} {updated_at} {expires_at_ms}",
// updated_at being the copy's decided_at_ms when decided, else its created_at_ms (the relay's
// own `updated_at`). At most kMaxRelayApprovalMarks lines; over it the marks of the earliest
// expiry are dropped first. A value that does not read counts as no memory (every record is
// then pushed, and every pulled one merged, as without it).
//
// Push (`select_relay_approval_push`): of the listed records (the listing is bounded, see
// core/agent/approval_files.h), those not expired for sync (core/agent/approval_bus.h) whose
// updated_at differs from the remembered one, oldest request first; every record not
// expired when the relay has just registered the vault (it holds nothing then). After the
// relay accepted the push, `remember_relay_approvals` stores their marks.
//
// Pull (`filter_pulled_approvals`): a record expired for sync is dropped; so is one that
// neither approval folder holds while the memory holds a copy at least as new: it was here
// and was deleted. A newer copy (a decision made elsewhere) is merged as usual. The marks of
// the records kept are remembered after they were merged.
//
// Errors: Database for the memory's write. Threads: the session lock's holder (the vault's
// connection); the pull filter also reads the approval folders. Secrets: none.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "core/agent/approval_bus.h"
#include "core/agent/approval_record.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/vault/vault.h"

namespace kitewharf::vault_sync {

inline constexpr std::string_view kMetaRelayApprovalsSeen = "relay_approvals_seen";
inline constexpr std::size_t kMaxRelayApprovalMarks = 4096;

struct RelayApprovalMark {
  Uuid request_id;
  std::uint64_t updated_at = 0;
  std::uint64_t expires_at = 0;
  bool operator==(const RelayApprovalMark&) const = default;
};

using RelayApprovalMarks = std::map<Uuid, RelayApprovalMark>;

[[nodiscard]] RelayApprovalMark relay_approval_mark(const agent::ApprovalRecord& record);

// The remembered marks; none when nothing (readable) is stored.
[[nodiscard]] RelayApprovalMarks load_relay_approval_marks(vault::Vault& vault);

// Adds `marks` to the memory (a mark replaces the one of its request) and stores it when it
// changed. Errors: Database.
[[nodiscard]] Status remember_relay_approvals(vault::Vault& vault, std::span<const RelayApprovalMark> marks);

// The records a push carries, oldest request first (stable by created_at_ms).
[[nodiscard]] std::vector<agent::ApprovalRecord> select_relay_approval_push(
    std::vector<agent::ApprovalRecord> listed, const RelayApprovalMarks& remembered, bool relay_is_new,
    std::uint64_t now_ms);

// The pulled records to merge. Errors: none; a copy that cannot be loaded counts as absent.
[[nodiscard]] std::vector<agent::ApprovalRecord> filter_pulled_approvals(
    std::vector<agent::ApprovalRecord> pulled, const RelayApprovalMarks& remembered,
    const agent::ApprovalBus& bus, std::uint64_t now_ms);

}  // namespace kitewharf::vault_sync
