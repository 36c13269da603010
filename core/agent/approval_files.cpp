#include "core/agent/approval_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "core/common/atomic_file.h"
#include "core/common/unique_fd.h"

namespace kitewharf::agent {
namespace {

namespace fs = std::filesystem;

// Record files are not secret and are read by the agent host: readable by others like any
// ordinary file (the umask still applies).
constexpr mode_t kApprovalFileMode = 0644;

VaultError io_error(std::errc code) { return VaultError::io(std::make_error_code(code)); }

// The whole content of a regular file of at most `max_bytes` (EFBIG beyond).
// `*bytes_read`, when given, grows by what was read, also on failure.
Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes = kMaxApprovalFileBytes,
                                      std::size_t* bytes_read = nullptr) {
  // O_NONBLOCK: opening a FIFO planted in a shared folder must not hang the listing.
  // O_NOFOLLOW: a link planted there must not make this program read a file it points at.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return fail(VaultError::io_from_errno());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(VaultError::io_from_errno());
  if (S_ISDIR(info.st_mode)) return fail(io_error(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) return fail(io_error(std::errc::invalid_argument));
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(VaultError::io_from_errno());
    }
    if (n == 0) break;
    if (bytes_read != nullptr) *bytes_read += static_cast<std::size_t>(n);
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      return fail(io_error(std::errc::file_too_large));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

Result<ApprovalRecord> parse_content(const std::string& content) {
  auto record = read_approval_record_json(content);
  if (!record) return fail(VaultError::serialization("approval decode: " + record.error().description()));
  return std::move(*record);
}

Result<ApprovalRecord> parse_file(const fs::path& path) {
  KW_TRY_ASSIGN(const std::string content, read_regular_file(path));
  return parse_content(content);
}

}  // namespace

fs::path approval_file_name(const Uuid& request_id) { return request_id.to_string() + ".json"; }

Result<std::optional<ApprovalRecord>> read_approval_file(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return std::optional<ApprovalRecord>();
  KW_TRY_ASSIGN(ApprovalRecord record, parse_file(path));
  return std::optional<ApprovalRecord>(std::move(record));
}

Status write_approval_file(const fs::path& path, const ApprovalRecord& record) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(VaultError::io(ec));
  }
  const std::string text = write_approval_record_pretty(record);
  AtomicWriteOptions options;
  options.mode = kApprovalFileMode;
  options.unique_temp = true;
  return write_file_atomically(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), options);
}

Result<ApprovalDirListing> read_approval_dir(const fs::path& folder, const ApprovalReadLimits& limits) {
  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec) return ApprovalDirListing{};

  // The candidates: ".json" entries with their modification time and size (not following a
  // link), taken from at most `max_entries` entries.
  struct Candidate {
    struct timespec mtime;
    std::string name;
    std::uintmax_t size;
  };
  std::vector<Candidate> candidates;
  ApprovalDirListing listing;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(VaultError::io(ec));
  std::size_t entries = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (++entries > limits.max_entries) {
      ++listing.unread;
      continue;
    }
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    struct stat info {};
    // A file that vanished in between is read below and skipped like any unreadable one.
    if (::lstat(path.c_str(), &info) != 0) info = {};
    const std::uintmax_t size = S_ISREG(info.st_mode) ? static_cast<std::uintmax_t>(info.st_size) : 0;
    candidates.push_back({info.st_mtim, path.filename().string(), size});
  }
  if (ec) return fail(VaultError::io(ec));
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec, a.name) <
           std::tie(b.mtime.tv_sec, b.mtime.tv_nsec, b.name);
  });

  struct Found {
    bool own_file;  // named after the request inside
    std::string name;
    ApprovalRecord record;
  };
  std::vector<Found> found;
  std::size_t taken = 0;
  std::size_t budget = limits.max_bytes;
  for (const Candidate& candidate : candidates) {
    // Oldest first: the first file over a limit ends the reading.
    if (taken == limits.max_files || candidate.size > budget) {
      listing.unread += candidates.size() - taken;
      break;
    }
    ++taken;
    const fs::path path = folder / candidate.name;
    // The file may have grown since it was looked at: the budget holds for what is read.
    std::size_t read = 0;
    auto content = read_regular_file(path, std::min(budget, kMaxApprovalFileBytes), &read);
    budget -= std::min(read, budget);
    auto parsed = content ? parse_content(*content) : tl::unexpected(content.error());
    if (!parsed) {
      listing.skipped.push_back({path, format_vault_error(parsed.error())});
      continue;
    }
    ApprovalRecord record = std::move(*parsed);
    const bool own = candidate.name == approval_file_name(record.request.request_id).string();
    found.push_back({own, candidate.name, std::move(record)});
  }

  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.record.request.request_id, a.own_file, a.name) <
           std::tie(b.record.request.request_id, b.own_file, b.name);
  });
  std::vector<ApprovalRecord>& records = listing.records;
  for (Found& next : found) {
    if (!records.empty() && records.back().request.request_id == next.record.request.request_id) {
      records.back() = ApprovalRecord(newer_approval_record(records.back(), next.record));
    } else {
      records.push_back(std::move(next.record));
    }
  }
  std::sort(listing.skipped.begin(), listing.skipped.end(),
            [](const SkippedApprovalFile& a, const SkippedApprovalFile& b) { return a.path < b.path; });
  return listing;
}

const ApprovalRecord& newer_approval_record(const ApprovalRecord& kept, const ApprovalRecord& preferred) {
  if (kept.decided() != preferred.decided()) return kept.decided() ? kept : preferred;
  if (kept.decided()) {
    return preferred.decision->decided_at_ms >= kept.decision->decided_at_ms ? preferred : kept;
  }
  return preferred.request.created_at_ms >= kept.request.created_at_ms ? preferred : kept;
}

Result<ApprovalFolderLock> ApprovalFolderLock::acquire(std::span<const fs::path> folders,
                                                       std::chrono::milliseconds wait) {
  struct Open {
    dev_t device;
    ino_t inode;
    int fd;
    fs::path folder;
  };
  std::vector<Open> opened;
  const auto close_all = [&] {
    for (const Open& o : opened) ::close(o.fd);
  };
  for (const fs::path& folder : folders) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) continue;
      const VaultError error = VaultError::io_from_errno();
      close_all();
      return fail(error);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
      const VaultError error = VaultError::io_from_errno();
      close_all();
      return fail(error);
    }
    const bool seen = std::any_of(opened.begin(), opened.end(), [&](const Open& o) {
      return o.device == info.st_dev && o.inode == info.st_ino;
    });
    if (!seen) opened.push_back({info.st_dev, info.st_ino, fd.release(), folder});
  }
  std::sort(opened.begin(), opened.end(), [](const Open& a, const Open& b) {
    return std::tie(a.device, a.inode) < std::tie(b.device, b.inode);
  });

  ApprovalFolderLock lock;
  for (const Open& o : opened) lock.fds_.push_back(o.fd);  // closed by the lock from here on
  // flock has no time limit of its own: try without blocking, and pause between tries (a
  // little longer each time, at most 50 ms) until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (const Open& o : opened) {
    std::chrono::milliseconds pause(1);
    while (::flock(o.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return fail(VaultError::io_from_errno());
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return fail(VaultError::invalid_header("approval folder busy: " + o.folder.string() +
                                               " is locked by another process"));
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  return lock;
}

ApprovalFolderLock::ApprovalFolderLock(ApprovalFolderLock&& other) noexcept
    : fds_(std::exchange(other.fds_, {})) {}

ApprovalFolderLock::~ApprovalFolderLock() {
  for (const int fd : fds_) ::close(fd);
}

}  // namespace kitewharf::agent
