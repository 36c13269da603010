#pragma once
// The approval bus: how the outside agent host asks the user to allow or refuse one action of
// an agent, and how the answer goes back and reaches the vault's other devices.
//
// Design
// ------
// Folders. Every request lives in "<request id>.json" (approval_files.h) in up to two folders:
//   local   "<vault folder>/.kitewharf/approvals"
//   shared  D/N, only when KITEWHARF_APPROVAL_BUS_DIR, trimmed of Unicode white space, is
//           valid UTF-8 and not empty (D); N is KITEWHARF_APPROVAL_BUS_NAMESPACE trimmed when
//           that leaves valid UTF-8 text, otherwise the vault id read from the vault folder's
//           "vault.header" (unreadable header: no shared folder, no error). A namespace that is
//           not one plain folder name ("/" inside, "." or "..") also leaves the shared folder
//           out, so that the environment never moves it outside D. The environment and the
//           header are read anew by every operation (`ApprovalBusEnvironment` comes from a
//           source the caller passes; the process environment in production).
//
// Who writes what.
//   - The agent host creates a request: an undecided record. This program never creates one.
//   - `record_approval_decision` adds the user's decision (to both folders).
//   - `merge_remote_approval_records` writes the winners of records that arrived, verified,
//     from other devices (approval_envelope.h), to both folders. Devices send only the
//     records they vouch for (below).
//   Files are only ever replaced whole (unique temporary file, fsync, rename); nothing here
//   deletes a file.
//
// States of one request, as the merged view of both folders shows it:
//
//   (agent host writes) --> UNDECIDED --(record_approval_decision before expires_at_ms,
//                              |          or a decided copy merges in)--> DECIDED
//                              |                                           |
//                  clock reaches expires_at_ms                a decided copy with decided_at_ms
//                              v                              >= this one's merges in: DECIDED
//                           EXPIRED (stays on disk, no longer pending; deciding is refused)
//
//   PENDING = undecided and now < expires_at_ms. A decided record never becomes undecided.
//
// Merge rule (`newer_approval_record`, kept vs preferred copy of one request):
//   1. exactly one decided: that one;
//   2. both decided: preferred when preferred.decided_at_ms >= kept.decided_at_ms;
//   3. both undecided: preferred when preferred.created_at_ms >= kept.created_at_ms;
//   equal stamps go to the preferred copy. Preferred is the shared copy against the local one
//   (loading, listing) and the incoming copy against the merged local view (remote merge).
//   Two files of one request inside one folder merge by the same rule (read_approval_dir).
//
// Decide once. `record_approval_decision` and `merge_remote_approval_records` hold an
// exclusive lock on the folders (ApprovalFolderLock) across their read-check-write steps, so
// of two processes deciding one request at the same moment exactly one writes its decision
// and the other finds it decided; the first decision stands. Readers take no lock: every file
// they see is whole. Any process that can open a folder can hold its lock, so the wait for it
// is bounded (`ApprovalBusOptions::lock_wait`); callers must not hold the session lock while
// they decide (the session's other users would wait with them).
//
// Files others left behind. The shared folder has other writers, and a file there may be
// malformed, a FIFO, a link or unreadable. Such a file is skipped wherever the bus reads: a
// listing leaves it out, loading treats it as absent (deciding then replaces it with the whole
// record), and it counts in `ApprovalListing::skipped`. One bad file never ends a listing, the
// pending list, the export of approvals or a merge. The diagnostics stream gets a line for
// each of the first kMaxSkippedLines skipped files of one folder listing (and of each load),
//   "[Kitewharf] approval file skipped: {path}: {reason}"   (escaped, core/common/log_line.h)
// then one line for the rest, "[Kitewharf] approval files skipped: {n} more in {folder}", and
// one line for each writer (a file's owner) whose files were left unread over the read limits
// (approval_files.h), "[Kitewharf] approval folder flooded by uid {uid}: {folder}: {n} files
// left unread", and one for the files of writers beyond the limits' number of writers,
// "[Kitewharf] approval folder flooded by more writers than a listing follows: {folder}: {n}
// files left unread".
//
// Bounds. Every folder listing looks at every entry of the folder by its name and metadata, but
// holds and reads at most `ApprovalBusOptions::limits` (approval_files.h), each writer of a
// folder within its own share, so a flood of files of any number or kind costs each listing a
// bounded amount of memory and reading and fills only its writer's share.
//
// Vouching. A record whose copy another local user wrote (not this process's user, not the
// folder's owner) is listed, pending and decidable here like any other, but this device does
// not sign it for other devices (`vouched_approval_records`): another user who can write the
// shared folder must not place requests in every device's folders through this one.
//
// Expiry on the sync roads. An undecided record whose expires_at_ms has passed is of no use to
// anyone: it is no longer pending and can no longer be decided. `is_expired_for_sync` says so;
// the relay push leaves such records out and a pull does not write them back, so that expired
// requests stop travelling between devices. A decided record travels until its request is
// dropped by the folders' owners (the decision is what the agent host waits for).
//
// Repair. Deciding writes the local copy, then the shared one; a crash in between leaves the
// shared copy undecided while the local one is decided. Every remote merge first compares the
// two folders and rewrites each shared copy that the local decided copy beats by the merge
// rule, so the agent host reading the shared folder sees the decision. (A request the shared
// folder has no copy of is left out of it.)
//
// Errors (VaultError): Io for folders and files (approval_files.h); InvalidHeader "approval
// folder busy: {folder} is locked by another process" when deciding or merging waited out
// `lock_wait`; InvalidHeader "approval request not found: {id}" and "approval request expired:
// {id}" from deciding. Thread-safety: no state is kept between calls; calls may run from any
// thread or process at once. Secrets: none.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/approval_files.h"
#include "core/agent/approval_record.h"
#include "core/common/clock.h"
#include "core/common/vault_error.h"

namespace kitewharf::agent {

inline constexpr std::string_view kApprovalBusDirEnv = "KITEWHARF_APPROVAL_BUS_DIR";
inline constexpr std::string_view kApprovalBusNamespaceEnv = "KITEWHARF_APPROVAL_BUS_NAMESPACE";

// The two environment values that place the shared folder, as set (nullopt: unset).
struct ApprovalBusEnvironment {
  std::optional<std::string> bus_dir;
  std::optional<std::string> bus_namespace;
};

// Reads both variables from the process environment now.
[[nodiscard]] ApprovalBusEnvironment process_approval_bus_environment();

// How long deciding and merging wait for the folder locks before they give up.
inline constexpr std::chrono::milliseconds kApprovalLockWait{5000};

// Skipped-file lines written per folder listing before the rest are summed up in one line.
inline constexpr std::size_t kMaxSkippedLines = 5;

struct ApprovalBusOptions {
  std::chrono::milliseconds lock_wait = kApprovalLockWait;
  std::ostream* diagnostics = nullptr;  // skipped files' lines; null: standard error
  ApprovalReadLimits limits;            // per folder listing
};

// The merged records of both folders, how many files were skipped on the way, and how many
// were left unread over the read limits.
struct ApprovalListing {
  std::vector<ApprovalRecord> records;
  // by_other_user[i]: the copy records[i] holds came from another user's file (approval_files.h).
  std::vector<bool> by_other_user;
  std::size_t skipped = 0;
  std::size_t unread = 0;
};

// The records of `listing` that this device vouches for when it signs and sends them to
// other devices: those whose copy this user, or the folder's owner, wrote. Another local
// user who can write the shared folder can make this device list a request, never carry it.
[[nodiscard]] std::vector<ApprovalRecord> vouched_approval_records(ApprovalListing listing);

// An undecided record whose request expired (now_ms >= expires_at_ms): left off the sync roads.
[[nodiscard]] bool is_expired_for_sync(const ApprovalRecord& record, std::uint64_t now_ms);

// What `record_approval_decision` did.
enum class DecisionOutcome : std::uint8_t {
  Recorded,        // the decision was written to every folder
  AlreadyDecided,  // the request was decided before; nothing was written
};

class ApprovalBus {
 public:
  using EnvironmentSource = std::function<ApprovalBusEnvironment()>;

  // The bus of the vault in `vault_dir`. `clock` gives "now" for expiry and decisions and
  // must outlive the bus.
  explicit ApprovalBus(std::filesystem::path vault_dir, const Clock& clock = system_clock(),
                       EnvironmentSource environment = process_approval_bus_environment,
                       ApprovalBusOptions options = {});

  // "<vault folder>/.kitewharf/approvals".
  [[nodiscard]] std::filesystem::path local_approval_folder() const;
  // D/N as above, or nullopt when no shared folder is configured.
  [[nodiscard]] std::optional<std::filesystem::path> shared_approval_folder() const;
  // The record file of `request_id` in either folder.
  [[nodiscard]] std::filesystem::path local_approval_path(const Uuid& request_id) const;
  [[nodiscard]] std::optional<std::filesystem::path> bus_approval_path(const Uuid& request_id) const;

  // The merged record of `request_id` (local kept, shared preferred), or nullopt when neither
  // folder has a usable file (a skipped file counts as none).
  [[nodiscard]] Result<std::optional<ApprovalRecord>> load_approval_record(const Uuid& request_id) const;

  // Writes `record` to the local folder, then to the shared one. Errors: Io; a failure of the
  // shared copy is returned after the local copy was written, which stays.
  [[nodiscard]] Status write_approval_record(const ApprovalRecord& record) const;

  // One merged record per request of both folders, ordered by request id, skipping (and
  // reporting) files it cannot use. Errors: Io only when a folder cannot be listed.
  [[nodiscard]] Result<ApprovalListing> scan_approval_records() const;
  // The records of `scan_approval_records`.
  [[nodiscard]] Result<std::vector<ApprovalRecord>> list_approval_records() const;

  // The requests of undecided records with now < expires_at_ms, by created_at_ms ascending
  // (equal times keep the listing's order).
  [[nodiscard]] Result<std::vector<ApprovalRequest>> pending_approval_requests() const;

  // Decides `request_id` (approved or denied) with the given approver and channel at now, in
  // both folders. Already decided: AlreadyDecided, nothing written (the first decision
  // stands). Errors: InvalidHeader "approval request not found: {id}" when neither folder has
  // the request; InvalidHeader "approval request expired: {id}" when now >= expires_at_ms of an
  // undecided request (nothing written); Io, Serialization as above.
  [[nodiscard]] Result<DecisionOutcome> record_approval_decision(const Uuid& request_id, bool approved,
                                                                 std::string approver,
                                                                 std::string channel) const;

  // First the repair above. Then for each record in order: against the merged local view, the
  // merge rule's winner (the incoming copy preferred) is written, unless it equals that view
  // in every field, to each folder whose own copy differs from it; a request unknown here is
  // written as it came. Gives the number of records written. The first error ends the call; records written
  // before it stay written. With nothing to repair and no record it takes no lock.
  [[nodiscard]] Result<std::size_t> merge_remote_approval_records(
      std::span<const ApprovalRecord> records) const;

 private:
  // Each folder's own copy of one request (nullopt: none, or skipped).
  struct Copies {
    std::optional<ApprovalRecord> local;
    std::optional<ApprovalRecord> shared;
    [[nodiscard]] std::optional<ApprovalRecord> merged() const;
  };
  [[nodiscard]] Copies copies(const Uuid& request_id,
                              const std::optional<std::filesystem::path>& shared) const;
  [[nodiscard]] std::optional<ApprovalRecord> load(const Uuid& request_id,
                                                   const std::optional<std::filesystem::path>& shared) const;
  [[nodiscard]] Status write(const ApprovalRecord& record,
                             const std::optional<std::filesystem::path>& shared) const;
  // Writes `winner` to each folder whose copy in `copies` differs from it.
  [[nodiscard]] Status write_where_different(const ApprovalRecord& winner, const Copies& copies,
                                             const std::optional<std::filesystem::path>& shared) const;
  // The requests whose shared copy the local decided copy beats (see Repair).
  [[nodiscard]] Result<std::vector<ApprovalRecord>> shared_copies_to_repair(
      const std::filesystem::path& shared) const;
  [[nodiscard]] Result<ApprovalFolderLock> lock(const std::optional<std::filesystem::path>& shared) const;
  [[nodiscard]] std::optional<ApprovalRecord> read_or_skip(const std::filesystem::path& path) const;
  // One folder's listing, its counts added to `counts`; its lines written when `report`.
  [[nodiscard]] Result<ApprovalDirListing> read_folder(const std::filesystem::path& folder,
                                                       ApprovalListing& counts, bool report = true) const;
  void report_skipped(const SkippedApprovalFile& file) const;
  [[nodiscard]] std::uint64_t now_ms() const;

  std::filesystem::path vault_dir_;
  const Clock* clock_;
  EnvironmentSource environment_;
  ApprovalBusOptions options_;
};

}  // namespace kitewharf::agent
