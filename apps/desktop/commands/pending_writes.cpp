/*
 * Keeps a small on-disk list of file writes in progress, so that a later start can clean up after
 * writes that were killed. Each change takes the folder lock, reads the whole list, edits it in
 * memory and writes it back, so changes made under the lock don't overwrite one another. A caller
 * brackets its write with begin and end, passing the same target to both; the clearing pass drops
 * entries with nothing left to clear.
 */
#include "apps/desktop/commands/pending_writes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "core/common/atomic_file.h"
#include "core/common/crash_point.h"
#include "core/common/unique_fd.h"

namespace kitewharf::app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxPathBytes = 4096;  // PATH_MAX, with its terminating NUL
constexpr std::size_t kMaxRecordBytes = kMaxPendingWrites * kMaxPathBytes;

// The record's folder, locked exclusively while the object lives; not held when the folder
// cannot be opened or locked.
class RecordLock {
 public:
  explicit RecordLock(const fs::path& record) {
    // The lock is on the folder because the record itself is replaced or unlinked, and a lock on
    // the old file would not exclude a writer that opened the new one.
    const fs::path folder = record.parent_path().empty() ? fs::path(".") : record.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    folder_ = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A signal can interrupt the wait, so EINTR retries; any other failure resets the descriptor,
    // which ends the loop and makes held() false.
    while (folder_.get() >= 0 && ::flock(folder_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) folder_.reset();
    }
  }
  [[nodiscard]] bool held() const { return folder_.get() >= 0; }

 private:
  Fd folder_;  // closing it releases the lock
};

// The record's entries; empty when it is missing, too large or not of its form. Never follows
// a link at the record's name.
std::vector<std::string> read_record(const fs::path& record) {
  // O_NONBLOCK keeps the open from hanging on a FIFO at this name; the S_ISREG test then rejects
  // it.
  const Fd fd(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > kMaxRecordBytes) {
    return {};
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    done += static_cast<std::size_t>(n);
  }
  std::vector<std::string> entries;
  std::size_t from = 0;
  while (from < bytes.size()) {
    const std::size_t end = bytes.find('\0', from);
    // One bad entry discards the whole record. For "/a\0/b\0", the ends found are 2 and 5, and
    // from reaches 6, the size.
    if (end == std::string::npos || end == from || end - from >= kMaxPathBytes || bytes[from] != '/')
      return {};
    entries.push_back(bytes.substr(from, end - from));
    from = end + 1;
  }
  if (entries.size() > kMaxPendingWrites) return {};
  return entries;
}

// Replaces the record with `entries` (removes it when there are none). Errors are ignored.
void write_record(const fs::path& record, const std::vector<std::string>& entries) {
  if (entries.empty()) {
    struct stat info {};
    if (::lstat(record.c_str(), &info) != 0) return;
    crash_point();
    ::unlink(record.c_str());
    return;
  }
  std::string bytes;
  for (const std::string& entry : entries) bytes += entry + '\0';
  (void)write_file_atomically(record, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string absolute_text(const fs::path& target) {
  std::error_code ec;
  // Normalising is purely textual, so "/x/../a" and "/a" match but links are not resolved.
  const fs::path absolute = fs::absolute(target, ec);
  return ec ? std::string() : absolute.lexically_normal().string();
}

}  // namespace

void begin_pending_write(const fs::path& record, const fs::path& target) {
  const std::string entry = absolute_text(target);
  // These limits mirror read_record, where one unacceptable entry would make all the others
  // unreadable.
  if (entry.empty() || entry.size() >= kMaxPathBytes || entry.find('\0') != std::string::npos) return;
  const RecordLock lock(record);
  if (!lock.held()) return;
  std::vector<std::string> entries = read_record(record);
  // With 32 entries, the first is erased and 31 stay, leaving room for the new one.
  if (entries.size() >= kMaxPendingWrites)
    entries.erase(entries.begin(), entries.end() - (kMaxPendingWrites - 1));
  entries.push_back(entry);
  write_record(record, entries);
}

void end_pending_write(const fs::path& record, const fs::path& target) {
  const std::string entry = absolute_text(target);
  const RecordLock lock(record);
  if (!lock.held()) return;
  std::vector<std::string> entries = read_record(record);
  const auto found = std::find(entries.begin(), entries.end(), entry);
  if (found == entries.end()) return;
  entries.erase(found);
  write_record(record, entries);
}

void clear_killed_writes(const fs::path& record) {
  const RecordLock lock(record);
  if (!lock.held()) return;
  const std::vector<std::string> entries = read_record(record);
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    if (clear_leftover_temps(entry) > 0) kept.push_back(entry);
  }
  if (kept != entries) write_record(record, kept);
}

std::vector<fs::path> pending_writes(const fs::path& record) {
  // Takes no lock, so the result is a snapshot that may already be outdated.
  const std::vector<std::string> entries = read_record(record);
  return {entries.begin(), entries.end()};
}

}  // namespace kitewharf::app
