#include "core/agent/approval_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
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
// `path` is taken relative to the folder descriptor `dir` (AT_FDCWD: the working folder).
Result<std::string> read_regular_file(int dir, const fs::path& path,
                                      std::size_t max_bytes = kMaxApprovalFileBytes,
                                      std::size_t* bytes_read = nullptr) {
  // O_NONBLOCK: opening a FIFO planted in a shared folder must not hang the listing.
  // O_NOFOLLOW: a link planted there must not make this program read a file it points at.
  const Fd fd(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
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
  KW_TRY_ASSIGN(const std::string content, read_regular_file(AT_FDCWD, path));
  return parse_content(content);
}

// A ".json" entry of a listing, before it is read.
struct Candidate {
  struct timespec mtime;
  std::string name;
  std::size_t size;
};

// Newest modification first, then by name: the order in which a writer's files are read.
bool reads_before(const Candidate& a, const Candidate& b) {
  return std::tie(b.mtime.tv_sec, b.mtime.tv_nsec, a.name) <
         std::tie(a.mtime.tv_sec, a.mtime.tv_nsec, b.name);
}

// One writer's files in view (a heap whose top is the file read last) and its share of the
// limits.
struct WriterShare {
  uid_t uid;
  std::vector<Candidate> files_seen;
  std::size_t unread = 0;  // files of this writer left out so far
  std::size_t files = 0;   // records kept at most
  std::size_t bytes = 0;   // bytes read at most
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

// The skipped files of a listing: the first kMaxSkippedListed by name (a heap whose top is the
// last of them), and how many in all. `reason` is asked for only for a file that is kept.
class SkippedFiles {
 public:
  template <class Reason>
  void add(std::string_view name, Reason&& reason) {
    ++count_;
    if (kept_.size() == kMaxSkippedListed) {
      if (name >= kept_.front().first) return;
      std::pop_heap(kept_.begin(), kept_.end(), by_name);
      kept_.pop_back();
    }
    kept_.emplace_back(std::string(name), std::forward<Reason>(reason)());
    std::push_heap(kept_.begin(), kept_.end(), by_name);
  }
  void move_into(const fs::path& folder, ApprovalDirListing& listing) {
    std::sort(kept_.begin(), kept_.end(), by_name);
    for (auto& [name, reason] : kept_) listing.skipped.push_back({folder / name, std::move(reason)});
    listing.skipped_count = count_;
  }

 private:
  using Entry = std::pair<std::string, std::string>;  // name, reason
  static bool by_name(const Entry& a, const Entry& b) { return a.first < b.first; }
  std::vector<Entry> kept_;
  std::size_t count_ = 0;
};

// The files of one listing in view, by writer, within the limits' bounds on writers and on
// files held (see ApprovalReadLimits).
class WriterTable {
 public:
  WriterTable(const ApprovalReadLimits& limits, uid_t self, uid_t folder_owner) : limits_(limits) {
    // This user and the folder's owner are always followed, however many others write.
    writers_.push_back({self, {}});
    if (folder_owner != self) writers_.push_back({folder_owner, {}});
  }

  void add(uid_t uid, Candidate candidate) {
    WriterShare* writer = find_or_add(uid);
    if (writer == nullptr) {
      ++unfollowed_;
      return;
    }
    if (held_ >= limits_.max_candidates) {
      // Full: the writer holding the most gives up the file it would read last.
      // On equal holdings the writer adding gives up its own (it asks for more than the others).
      WriterShare* largest = writer;
      for (WriterShare& w : writers_) {
        if (w.files_seen.size() > largest->files_seen.size()) largest = &w;
      }
      if (largest->files_seen.empty()) {  // no room at all (max_candidates of 0)
        ++writer->unread;
        return;
      }
      if (largest == writer && !reads_before(candidate, writer->files_seen.front())) {
        ++writer->unread;
        return;
      }
      std::pop_heap(largest->files_seen.begin(), largest->files_seen.end(), reads_before);
      largest->files_seen.pop_back();
      ++largest->unread;
      --held_;
    }
    writer->files_seen.push_back(std::move(candidate));
    std::push_heap(writer->files_seen.begin(), writer->files_seen.end(), reads_before);
    ++held_;
  }

  // The writers (in uid order), each with its files in reading order and its share.
  std::vector<WriterShare> take_shares() {
    std::sort(writers_.begin(), writers_.end(),
              [](const WriterShare& a, const WriterShare& b) { return a.uid < b.uid; });
    std::vector<std::size_t> file_demands, byte_demands;
    for (WriterShare& writer : writers_) {
      std::sort_heap(writer.files_seen.begin(), writer.files_seen.end(), reads_before);
      std::size_t bytes = 0;
      for (const Candidate& file : writer.files_seen) bytes += file.size;
      file_demands.push_back(writer.files_seen.size());
      byte_demands.push_back(bytes);
    }
    const std::vector<std::size_t> file_shares = fair_shares(file_demands, limits_.max_files);
    const std::vector<std::size_t> byte_shares = fair_shares(byte_demands, limits_.max_bytes);
    for (std::size_t i = 0; i < writers_.size(); ++i) {
      writers_[i].files = file_shares[i];
      writers_[i].bytes = byte_shares[i];
    }
    return std::move(writers_);
  }

  [[nodiscard]] std::size_t unfollowed() const { return unfollowed_; }

 private:
  WriterShare* find_or_add(uid_t uid) {
    for (WriterShare& writer : writers_) {
      if (writer.uid == uid) return &writer;
    }
    if (writers_.size() >= std::max<std::size_t>(limits_.max_writers, 2)) return nullptr;
    writers_.push_back({uid, {}});
    return &writers_.back();
  }

  const ApprovalReadLimits& limits_;
  std::vector<WriterShare> writers_;
  std::size_t held_ = 0;
  std::size_t unfollowed_ = 0;
};

// A record read from a listing's file.
struct Found {
  bool own_file;  // named after the request inside
  bool other_user;
  std::string name;
  ApprovalRecord record;
};

// Reads `writer`'s files in order while its byte share lasts; those that cannot be used go
// to `skipped`, those left unread are counted in the writer's `unread`.
std::vector<Found> read_writer_files(int dir, WriterShare& writer, bool other_user, SkippedFiles& skipped) {
  std::vector<Found> read;
  std::size_t budget = writer.bytes;
  for (std::size_t i = 0; i < writer.files_seen.size(); ++i) {
    const Candidate& candidate = writer.files_seen[i];
    // Newest first: the first file over the byte share ends the reading.
    if (candidate.size > budget) {
      writer.unread += writer.files_seen.size() - i;
      break;
    }
    // The file may have grown since it was looked at: the share holds for what is read.
    std::size_t bytes = 0;
    auto content = read_regular_file(dir, candidate.name, std::min(budget, kMaxApprovalFileBytes), &bytes);
    budget -= std::min(bytes, budget);
    auto parsed = content ? parse_content(*content) : tl::unexpected(content.error());
    if (!parsed) {
      skipped.add(candidate.name, [&] { return format_vault_error(parsed.error()); });
      continue;
    }
    const bool own = candidate.name == approval_file_name(parsed->request.request_id).string();
    read.push_back({own, other_user, candidate.name, std::move(*parsed)});
  }
  return read;
}

// A name a listing takes: extension exactly ".json" (as std::filesystem splits names: ".json"
// alone is a name without extension).
bool is_record_name(std::string_view name) { return name.size() > 5 && name.ends_with(".json"); }

// Why an entry that is not a regular file is skipped, as reading it would fail.
std::string not_regular_reason(mode_t mode) {
  const std::errc code = S_ISLNK(mode)   ? std::errc::too_many_symbolic_link_levels
                         : S_ISDIR(mode) ? std::errc::is_a_directory
                                         : std::errc::invalid_argument;
  return format_vault_error(io_error(code));
}

// The file type a directory entry gives, as st_mode bits; 0 when it gives none.
mode_t entry_type(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return S_IFREG;
    case DT_DIR:
      return S_IFDIR;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;
  }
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
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail(VaultError::io_from_errno());
  DIR* const dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    const VaultError error = VaultError::io_from_errno();
    ::close(dir_fd);
    return fail(error);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  const int fd = ::dirfd(dir);
  if (::fstat(fd, &folder_info) != 0) return fail(VaultError::io_from_errno());

  // Every entry, by its name and metadata alone: what cannot be a record is skipped unopened,
  // the rest go to their writer's files in view.
  const uid_t self = ::geteuid();
  WriterTable table(limits, self, folder_info.st_uid);
  SkippedFiles skipped;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail(VaultError::io_from_errno());
      break;
    }
    const std::string_view name(entry->d_name);
    if (!is_record_name(name)) continue;
    struct stat info {};
    info.st_mode = entry_type(entry->d_type);
    if (info.st_mode == 0 || S_ISREG(info.st_mode)) {
      if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {  // gone meanwhile
        const VaultError error = VaultError::io_from_errno();
        skipped.add(name, [&] { return format_vault_error(error); });
        continue;
      }
    }
    if (!S_ISREG(info.st_mode)) {
      skipped.add(name, [&] { return not_regular_reason(info.st_mode); });
    } else if (info.st_size <= 0) {
      skipped.add(name, [] { return format_vault_error(parse_content("").error()); });
    } else if (static_cast<std::uintmax_t>(info.st_size) > kMaxApprovalFileBytes) {
      skipped.add(name, [] { return format_vault_error(io_error(std::errc::file_too_large)); });
    } else {
      table.add(info.st_uid, {info.st_mtim, std::string(name), static_cast<std::size_t>(info.st_size)});
    }
  }

  ApprovalDirListing listing;
  listing.unread_of_unfollowed_writers = table.unfollowed();
  listing.unread = table.unfollowed();
  std::vector<Found> found;
  for (WriterShare& writer : table.take_shares()) {
    const bool other_user = writer.uid != self && writer.uid != folder_info.st_uid;
    std::vector<Found> read = read_writer_files(fd, writer, other_user, skipped);
    // The newest records by their own time stay, up to the writer's share.
    if (read.size() > writer.files) {
      std::nth_element(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(writer.files), read.end(),
                       [](const Found& a, const Found& b) {
                         const std::uint64_t ta = approval_record_time(a.record);
                         const std::uint64_t tb = approval_record_time(b.record);
                         return ta != tb ? ta > tb : a.name < b.name;
                       });
      writer.unread += read.size() - writer.files;
      read.resize(writer.files);
    }
    if (writer.unread > 0) listing.flooded.push_back({writer.uid, writer.unread});
    listing.unread += writer.unread;
    for (Found& one : read) found.push_back(std::move(one));
  }
  skipped.move_into(folder, listing);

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
