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

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// How much one folder listing holds and reads. A bus folder has writers outside this program
// (other local users among them), and every listing signs and pushes what it found, so a flood
// of files must cost a bounded amount of memory and reading, and must not hide another writer's
// requests, whatever the number or kind of the flood's files:
//   - every entry of the folder is looked at, but only by its name and its metadata (never
//     following a link): entries whose name does not end in ".json" are passed over, and those
//     that cannot be records (not a regular file, empty, above kMaxApprovalFileBytes) are
//     skipped unopened;
//   - the other ".json" files are grouped by their writer, the file's owner. At most
//     `max_writers` writers are followed (this user and the folder's owner always among them);
//     at most `max_candidates` files are held in view, for all writers together, and when that
//     is full the writer holding the most gives up its oldest file by modification time, so that
//     a writer with fewer files than an equal share keeps them all;
//   - each writer has an equal share of `max_files` records and of `max_bytes` read bytes, and
//     what one writer leaves of its share goes to the others in equal parts;
//   - a writer's files are read newest modification first while its byte share lasts, and
//     of the records read those newest by their own time (`approval_record_time`) are kept,
//     up to its record share.
// The rest are left out and counted by writer (`ApprovalDirListing::flooded`). A modification
// time or a record time that a writer sets thus only orders that writer's own files, and a
// writer that floods a folder fills only its own share.
struct ApprovalReadLimits {
  std::size_t max_candidates = 65'536;
  std::size_t max_files = 512;
  std::size_t max_bytes = std::size_t{1} << 20;
  std::size_t max_writers = 64;
};

// Skipped files a listing names (the first in name order); the rest are only counted.
inline constexpr std::size_t kMaxSkippedListed = 64;

// A record's own time: its decided_at_ms when decided, else its created_at_ms.
[[nodiscard]] std::uint64_t approval_record_time(const ApprovalRecord& record);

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

// A writer whose files a listing left unread over the limits: the files' owner and how many.
struct FloodedWriter {
  uid_t owner;
  std::size_t unread;
  bool operator==(const FloodedWriter&) const = default;
};

struct ApprovalDirListing {
  std::vector<ApprovalRecord> records;
  // by_other_user[i]: the copy records[i] holds was written by another user than this
  // process's and the folder's owner. Such a record is listed; this device does not vouch for it.
  std::vector<bool> by_other_user;
  // The files that could not be used: the first kMaxSkippedListed in name order, and how many.
  std::vector<SkippedApprovalFile> skipped;
  std::size_t skipped_count = 0;
  std::size_t unread = 0;  // record files left out over the limits, of every writer
  // The writers with files left unread, by owner; and the files of writers beyond max_writers.
  std::vector<FloodedWriter> flooded;
  std::size_t unread_of_unfollowed_writers = 0;
};

// Every record file of `folder`, one record per request id, ordered by request id; an empty
// listing when the folder's metadata cannot be read (no such folder). The file name is not
// compared with the record inside. Two files of one request are merged by the approval merge
// rule (`newer_approval_record`) in a fixed order, whatever order the folder lists them in:
// other files by name first, the request's own "<id>.json" last, so that on equal stamps the
// request's own file wins. A ".json" entry that cannot be read or does not parse is left out
// and counted in `skipped` (in name order); only a folder that cannot be listed is an error (Io).
// Holds and reads no more than `limits` allow (see ApprovalReadLimits).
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
