#pragma once
// The files of the approval bus: one ApprovalRecord per "<request id>.json" file, in the pretty
// form of approval_record.h, in a bus folder that the outside agent host reads and writes too.
//
// Reading: only regular files are read, of at most kMaxApprovalFileBytes; everything read is
// parsed by the strict record reader before any use. Writing: atomic_file.h with a temporary
// file of the writer's own ("<request id>.json.<16 hex digits>.tmp", O_CREAT|O_EXCL, fsync,
// rename, folder fsync), so that two writers of one record never share a temporary file and
// every reader sees one whole record. Listings take only names ending in ".json" exactly
// (case-sensitive), so temporary files, leftovers of failed writes included, are never read.
//
// Errors: Io with the operating system's code (a file or folder that cannot be read, listed,
// created or replaced; a non-regular file: EINVAL; a file above the size limit: EFBIG);
// Serialization "approval decode: {reader's error}" for a file that does not parse.
// Thread-safety: no state; concurrent calls are safe as far as the file system is.
// Secrets: none (approval records travel signed but unencrypted).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/agent/approval_record.h"
#include "core/common/vault_error.h"

namespace kitewharf::agent {

// Larger files are refused unread: records are a few hundred bytes.
inline constexpr std::size_t kMaxApprovalFileBytes = 1 << 20;

// The record file name of a request: "<36-character lower-case id>.json".
[[nodiscard]] std::filesystem::path approval_file_name(const Uuid& request_id);

// The record in `path`; nullopt when the file's metadata cannot be read (no such file).
[[nodiscard]] Result<std::optional<ApprovalRecord>> read_approval_file(const std::filesystem::path& path);

// Writes `record` pretty-printed to `path` (creating the missing parent folders) as above.
[[nodiscard]] Status write_approval_file(const std::filesystem::path& path, const ApprovalRecord& record);

// Every record file of `folder`, one record per request id, ordered by request id; an empty
// list when the folder's metadata cannot be read (no such folder). The file name is not
// compared with the record inside. Two files of one request are merged by the approval merge
// rule (`newer_approval_record`) in a fixed order, whatever order the folder lists them in:
// other files by name first, the request's own "<id>.json" last, so that on equal stamps the
// request's own file wins. The first file that fails fails the whole call.
[[nodiscard]] Result<std::vector<ApprovalRecord>> read_approval_dir(const std::filesystem::path& folder);

// The approval merge rule for two copies of one request: exactly one decided: that one;
// both decided: `preferred` when its decided_at_ms >= kept's; both undecided: `preferred`
// when its created_at_ms >= kept's; otherwise `kept`. Gives one of its two arguments.
[[nodiscard]] const ApprovalRecord& newer_approval_record(const ApprovalRecord& kept,
                                                          const ApprovalRecord& preferred);

// An exclusive advisory lock (flock) on a set of bus folders, held while the object lives,
// for the read-check-write steps that must not interleave with another process doing the
// same (deciding, merging). Folders that do not exist are skipped; the same folder reached
// by two paths is locked once; folders are locked in one global order (device, inode), so
// two holders never deadlock. Blocks until every lock is held. Errors: Io.
class ApprovalFolderLock {
 public:
  [[nodiscard]] static Result<ApprovalFolderLock> acquire(std::span<const std::filesystem::path> folders);

  ApprovalFolderLock(ApprovalFolderLock&& other) noexcept;
  ApprovalFolderLock& operator=(ApprovalFolderLock&&) = delete;
  ApprovalFolderLock(const ApprovalFolderLock&) = delete;
  ApprovalFolderLock& operator=(const ApprovalFolderLock&) = delete;
  ~ApprovalFolderLock();

 private:
  ApprovalFolderLock() = default;
  std::vector<int> fds_;
};

}  // namespace kitewharf::agent
