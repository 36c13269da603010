#include "core/agent/approval_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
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

// A ".json" entry of a listing, before it is read.
struct Candidate {
  uid_t uid;
  struct timespec mtime;
  std::string name;
  std::size_t size;
};

std::size_t clamp_size(off_t size) {
  // Larger files are refused unread; the clamp keeps byte sums far from overflowing.
  return static_cast<std::size_t>(
      std::min<off_t>(std::max<off_t>(size, 0), static_cast<off_t>(kMaxApprovalFileBytes + 1)));
}

// One writer's files and its share of the limits.
struct WriterShare {
  uid_t uid;
  std::vector<Candidate> files_seen;
  std::size_t files = 0;  // records kept at most
  std::size_t bytes = 0;  // bytes read at most
};

// Shares `total` among demands: equal parts, and what a demand leaves of its part goes to
// the others in equal parts (the smallest demands are served first).
std::vector<std::size_t> fair_shares(const std::vector<std::size_t>& demands, std::size_t total) {
  std::vector<std::size_t> order(demands.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return demands[a] < demands[b]; });
  std::vector<std::size_t> shares(demands.size());
  std::size_t left = total;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t part = left / (order.size() - k);
    shares[order[k]] = std::min(demands[order[k]], part);
    left -= shares[order[k]];
  }
  return shares;
}

// The candidates by writer (in uid order), each with its share; a writer's files newest
// modification first, then by name.
std::vector<WriterShare> writer_shares(std::vector<Candidate> candidates, const ApprovalReadLimits& limits) {
  std::map<uid_t, std::vector<Candidate>> by_uid;
  for (Candidate& candidate : candidates) by_uid[candidate.uid].push_back(std::move(candidate));
  std::vector<WriterShare> writers;
  std::vector<std::size_t> file_demands, byte_demands;
  for (auto& [uid, files] : by_uid) {
    std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
      return std::tie(b.mtime.tv_sec, b.mtime.tv_nsec, a.name) <
             std::tie(a.mtime.tv_sec, a.mtime.tv_nsec, b.name);
    });
    std::size_t bytes = 0;
    for (const Candidate& file : files) bytes += file.size;
    file_demands.push_back(files.size());
    byte_demands.push_back(bytes);
    writers.push_back({uid, std::move(files)});
  }
  const std::vector<std::size_t> file_shares = fair_shares(file_demands, limits.max_files);
  const std::vector<std::size_t> byte_shares = fair_shares(byte_demands, limits.max_bytes);
  for (std::size_t i = 0; i < writers.size(); ++i) {
    writers[i].files = file_shares[i];
    writers[i].bytes = byte_shares[i];
  }
  return writers;
}

// A record read from a listing's file.
struct Found {
  bool own_file;  // named after the request inside
  bool other_user;
  std::string name;
  ApprovalRecord record;
};

// Reads `writer`'s files in order while its byte share lasts; those that cannot be used go
// to `listing.skipped`, those left unread are counted there.
std::vector<Found> read_writer_files(const fs::path& folder, const WriterShare& writer, bool other_user,
                                     ApprovalDirListing& listing) {
  std::vector<Found> read;
  std::size_t budget = writer.bytes;
  for (std::size_t i = 0; i < writer.files_seen.size(); ++i) {
    const Candidate& candidate = writer.files_seen[i];
    // Newest first: the first file over the byte share ends the reading.
    if (candidate.size > budget) {
      listing.unread += writer.files_seen.size() - i;
      break;
    }
    const fs::path path = folder / candidate.name;
    // The file may have grown since it was looked at: the share holds for what is read.
    std::size_t bytes = 0;
    auto content = read_regular_file(path, std::min(budget, kMaxApprovalFileBytes), &bytes);
    budget -= std::min(bytes, budget);
    auto parsed = content ? parse_content(*content) : tl::unexpected(content.error());
    if (!parsed) {
      listing.skipped.push_back({path, format_vault_error(parsed.error())});
      continue;
    }
    const bool own = candidate.name == approval_file_name(parsed->request.request_id).string();
    read.push_back({own, other_user, candidate.name, std::move(*parsed)});
  }
  return read;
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

std::uint64_t approval_record_time(const ApprovalRecord& record) {
  return record.decision ? record.decision->decided_at_ms : record.request.created_at_ms;
}

Result<ApprovalDirListing> read_approval_dir(const fs::path& folder, const ApprovalReadLimits& limits) {
  struct stat folder_info {};
  if (::stat(folder.c_str(), &folder_info) != 0) return ApprovalDirListing{};

  // The candidates: ".json" entries with their writer, modification time and size (not
  // following a link), taken from at most `max_entries` entries.
  std::vector<Candidate> candidates;
  ApprovalDirListing listing;
  std::error_code ec;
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
    const std::size_t size = S_ISREG(info.st_mode) ? clamp_size(info.st_size) : 0;
    candidates.push_back({info.st_uid, info.st_mtim, path.filename().string(), size});
  }
  if (ec) return fail(VaultError::io(ec));

  std::vector<Found> found;
  const uid_t self = ::geteuid();
  for (WriterShare& writer : writer_shares(std::move(candidates), limits)) {
    const bool other_user = writer.uid != self && writer.uid != folder_info.st_uid;
    std::vector<Found> read = read_writer_files(folder, writer, other_user, listing);
    // The newest records by their own time stay, up to the writer's share.
    if (read.size() > writer.files) {
      std::nth_element(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(writer.files), read.end(),
                       [](const Found& a, const Found& b) {
                         const std::uint64_t ta = approval_record_time(a.record);
                         const std::uint64_t tb = approval_record_time(b.record);
                         return ta != tb ? ta > tb : a.name < b.name;
                       });
      listing.unread += read.size() - writer.files;
      read.resize(writer.files);
    }
    for (Found& one : read) found.push_back(std::move(one));
  }

  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.record.request.request_id, a.own_file, a.name) <
           std::tie(b.record.request.request_id, b.own_file, b.name);
  });
  std::vector<ApprovalRecord>& records = listing.records;
  for (Found& next : found) {
    if (!records.empty() && records.back().request.request_id == next.record.request.request_id) {
      const ApprovalRecord& winner = newer_approval_record(records.back(), next.record);
      if (&winner == &next.record) {
        records.back() = std::move(next.record);
        listing.by_other_user.back() = next.other_user;
      }
    } else {
      records.push_back(std::move(next.record));
      listing.by_other_user.push_back(next.other_user);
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
