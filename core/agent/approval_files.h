#pragma once
// The files of the approval bus: one ApprovalRecord per "<request id>.json" file, in the pretty
// form of approval_record.h, in a bus folder that the outside agent host reads and writes too.
//
// Reading: only regular files are read (a symbolic link, FIFO, folder or device under a record
// name is refused unopened or unread), of at most kMaxApprovalFileBytes; everything read is
// parsed by the strict record reader before any use. Folders are shared with outside writers,
// so a listing skips a file it cannot use and names it (`SkippedApprovalFile`) instead of
// failing. Writing: atomic_file.h with a temporary
// file of the writer's own ("<request id>.json.<16 hex digits>.tmp", O_CREAT|O_EXCL, fsync,
// rename, folder fsync), so that two writers of one record never share a temporary file and
// every reader sees one whole record. Listings take only names ending in ".json" exactly
// (case-sensitive), so temporary files, leftovers of failed writes included, are never read.
//
// Errors: Io with the operating system's code (a file or folder that cannot be read, listed,
// created or replaced; a symbolic link: ELOOP; another non-regular file: EINVAL; a file above
// the size limit: EFBIG); InvalidHeader "approval folder busy: {folder} is locked by another
// process" when a folder lock was not had within its wait;
// Serialization "approval decode: {reader's error}" for a file that does not parse.
// Thread-safety: no state; concurrent calls are safe as far as the file system is.
// Secrets: none (approval records travel signed but unencrypted).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/agent/approval_record.h"
#include "core/common/vault_error.h"

namespace kitewharf::agent {

// Larger files are refused unread: records are a few hundred bytes.
inline constexpr std::size_t kMaxApprovalFileBytes = 1 << 20;

// How much one folder listing reads. A bus folder has writers outside this program, and every
// listing runs while the caller holds the session lock (and its records are signed and
// pushed), so a flood of files must cost a bounded amount of work: at most `max_entries`
// directory entries are looked at, and of the ".json" files among them at most `max_files`,
// of `max_bytes` in all, are read, the oldest (modification time, then name) first. The rest
// are left unread and counted (`ApprovalDirListing::unread`); they are read once older files
// are gone. A request of the agent host made before a flood is therefore still read.
struct ApprovalReadLimits {
  std::size_t max_entries = 65'536;
  std::size_t max_files = 512;
  std::size_t max_bytes = std::size_t{1} << 20;
};

// The record file name of a request: "<36-character lower-case id>.json".
[[nodiscard]] std::filesystem::path approval_file_name(const Uuid& request_id);

// The record in `path`; nullopt when the file's metadata cannot be read (no such file).
[[nodiscard]] Result<std::optional<ApprovalRecord>> read_approval_file(const std::filesystem::path& path);

// Writes `record` pretty-printed to `path` (creating the missing parent folders) as above.
[[nodiscard]] Status write_approval_file(const std::filesystem::path& path, const ApprovalRecord& record);

// A record file a listing could not use, and why (the text of its error).
struct SkippedApprovalFile {
  std::filesystem::path path;
  std::string reason;
  bool operator==(const SkippedApprovalFile&) const = default;
};

struct ApprovalDirListing {
  std::vector<ApprovalRecord> records;
  std::vector<SkippedApprovalFile> skipped;
  std::size_t unread = 0;  // entries left unread over the limits
};

// Every record file of `folder`, one record per request id, ordered by request id; an empty
// listing when the folder's metadata cannot be read (no such folder). The file name is not
// compared with the record inside. Two files of one request are merged by the approval merge
// rule (`newer_approval_record`) in a fixed order, whatever order the folder lists them in:
// other files by name first, the request's own "<id>.json" last, so that on equal stamps the
// request's own file wins. A ".json" entry that cannot be read or does not parse is left out
// and listed in `skipped` (in name order); only a folder that cannot be listed is an error (Io).
// Reads no more than `limits` allow (see ApprovalReadLimits).
[[nodiscard]] Result<ApprovalDirListing> read_approval_dir(const std::filesystem::path& folder,
                                                           const ApprovalReadLimits& limits = {});

// The approval merge rule for two copies of one request: exactly one decided: that one;
// both decided: `preferred` when its decided_at_ms >= kept's; both undecided: `preferred`
// when its created_at_ms >= kept's; otherwise `kept`. Gives one of its two arguments.
[[nodiscard]] const ApprovalRecord& newer_approval_record(const ApprovalRecord& kept,
                                                          const ApprovalRecord& preferred);

// An exclusive advisory lock (flock) on a set of bus folders, held while the object lives,
// for the read-check-write steps that must not interleave with another process doing the
// same (deciding, merging). Folders that do not exist are skipped; the same folder reached
// by two paths is locked once; folders are locked in one global order (device, inode), so
// two holders never deadlock. Waits at most `wait` in all for the locks (a holder that never
// lets go, a stuck agent host say, costs the caller this long and no more), then fails with
// InvalidHeader "approval folder busy: {folder} is locked by another process" and holds
// nothing. Errors: Io, that InvalidHeader.
class ApprovalFolderLock {
 public:
  [[nodiscard]] static Result<ApprovalFolderLock> acquire(std::span<const std::filesystem::path> folders,
                                                          std::chrono::milliseconds wait);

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
