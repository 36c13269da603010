#include "core/common/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/common/crash_point.h"
#include "core/common/random.h"
#include "core/common/unique_fd.h"

namespace kitewharf {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  crash_point();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(VaultError::io(last_error()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status sync_directory(const std::filesystem::path& dir) {
  const Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(VaultError::io(last_error()));
  crash_point();
  if (::fsync(fd.get()) != 0) return fail(VaultError::io(last_error()));
  return {};
}

constexpr int kTempFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Creates the temporary file for `path` (step 1) and names it in `temp`; -1 with errno set on
// failure.
int create_temp(const std::filesystem::path& path, const AtomicWriteOptions& options,
                std::filesystem::path& temp) {
  if (!options.unique_temp) {
    temp = atomic_temp_path(path);
    crash_point();
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return -1;
    crash_point();
    return ::open(temp.c_str(), kTempFlags, options.mode);
  }
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::array<std::uint8_t, 8> random{};
    os_random().fill(random);
    std::string suffix = ".";
    for (const std::uint8_t byte : random) {
      suffix += "0123456789abcdef"[byte >> 4];
      suffix += "0123456789abcdef"[byte & 0x0F];
    }
    temp = path;
    temp += suffix + ".tmp";
    crash_point();
    const int fd = ::open(temp.c_str(), kTempFlags, options.mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fd;
    }
    // The lock marks the file as a live write's until the descriptor closes after the rename
    // (or the process dies): `clear_leftover_temps` removes only files nobody holds. A file
    // that a clearer took between the open and the lock is no longer this write's: draw again.
    struct stat held {};
    struct stat named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
        ::lstat(temp.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

// "<name>.<16 lower-case hex digits>.tmp": a unique temporary file of the target `name`.
bool is_unique_temp_of(std::string_view entry, std::string_view name) {
  constexpr std::size_t kHex = 16;
  constexpr std::string_view kSuffix = ".tmp";
  if (entry.size() != name.size() + 1 + kHex + kSuffix.size()) return false;
  if (!entry.starts_with(name) || entry[name.size()] != '.' || !entry.ends_with(kSuffix)) return false;
  for (const char c : entry.substr(name.size() + 1, kHex)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes the leftover `entry` of folder `dir` when it is a regular file of this user that
// no live write holds, never following a link. False when a file of this user stays (a live
// write's, or one that could not be removed); what is not this user's file is left alone.
bool remove_leftover(int dir, const char* entry) {
  const Fd fd(::openat(dir, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT || errno == ELOOP;
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) return false;
  if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) return true;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // a write in progress
  struct stat named {};
  if (::fstatat(dir, entry, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    return false;  // the name was given to another file meanwhile
  }
  crash_point();
  return ::unlinkat(dir, entry, 0) == 0 || errno == ENOENT;
}

// Writes and syncs the temporary file (steps 1 to 3) into `fd`, which stays open (and with a
// unique temporary file, locked) until the caller has renamed it; removes it again on failure.
Status write_temp(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                  const AtomicWriteOptions& options, std::filesystem::path& temp, Fd& fd) {
  fd = Fd(create_temp(path, options, temp));
  if (fd.get() < 0) return fail(VaultError::io(last_error()));

  const auto step = [&](AtomicWriteStep done) -> Status {
    if (options.after_step) return options.after_step(done);
    return {};
  };
  Status status = step(AtomicWriteStep::TempCreated);
  if (status) status = write_all(fd.get(), bytes);
  if (status) status = step(AtomicWriteStep::TempWritten);
  if (status) crash_point();
  if (status && ::fsync(fd.get()) != 0) status = fail(VaultError::io(last_error()));
  if (status) status = step(AtomicWriteStep::TempSynced);
  if (!status) ::unlink(temp.c_str());
  return status;
}

// A final link is followed only when it belongs to the follower (the effective uid). Whoever
// else made it, in whatever folder, may have aimed it at any file of this user's: in a group
// folder (2775, 3770) every member can plant one, and the kernel's own rule
// (`fs.protected_symlinks`) covers only sticky world-writable folders.
class ForeignLinkCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "foreign link"; }
  std::string message(int) const override { return std::string(kForeignLinkText); }
};

}  // namespace

std::error_code foreign_link_error() {
  static const ForeignLinkCategory category;
  return {1, category};
}

bool may_follow_link(uid_t link_owner) { return link_owner == ::geteuid(); }

std::filesystem::path atomic_temp_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  return temp;
}

std::size_t clear_leftover_temps(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  const std::string name = path.filename().string();
  // Listed first, removed after: removing while the listing runs may skip or repeat entries.
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_unique_temp_of(entry->d_name, name)) leftovers.emplace_back(entry->d_name);
  }
  std::size_t stay = 0;
  for (const std::string& entry : leftovers) {
    if (!remove_leftover(::dirfd(dir), entry.c_str())) ++stay;
  }
  ::closedir(dir);
  return stay;
}

FinalLink resolve_final_link(const std::filesystem::path& path) {
  constexpr int kMaxLinks = 40;  // as the kernel's own bound on a path's links
  FinalLink resolved{path};
  for (int i = 0; i < kMaxLinks; ++i) {
    const std::filesystem::path& target = resolved.target;
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") return resolved;
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    // The link is examined and read through one descriptor of its folder.
    const Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return resolved;
    struct stat link {};
    if (::fstatat(dir.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
      return resolved;
    }
    // Another user's link is the name to write: the rename replaces it.
    if (!may_follow_link(link.st_uid)) return resolved;
    std::array<char, 4096> text{};
    const ssize_t length = ::readlinkat(dir.get(), name.c_str(), text.data(), text.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) return resolved;
    // The text read must be the checked link's: a name given to another link meanwhile is
    // examined afresh.
    struct stat read_from {};
    if (::fstatat(dir.get(), name.c_str(), &read_from, AT_SYMLINK_NOFOLLOW) != 0 ||
        read_from.st_dev != link.st_dev || read_from.st_ino != link.st_ino ||
        read_from.st_uid != link.st_uid) {
      continue;
    }
    const std::filesystem::path next(std::string(text.data(), static_cast<std::size_t>(length)));
    resolved.target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return resolved;
}

Status write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                             const AtomicWriteOptions& options) {
  if (options.unique_temp && options.clear_leftover_temps) (void)clear_leftover_temps(path);
  std::filesystem::path temp;
  Fd fd(-1);
  KW_TRY(write_temp(path, bytes, options, temp, fd));

  crash_point();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::error_code error = last_error();
    ::unlink(temp.c_str());
    return fail(VaultError::io(error));
  }
  if (!fd.close_checked()) return fail(VaultError::io(last_error()));
  if (options.after_step) KW_TRY(options.after_step(AtomicWriteStep::Renamed));
  KW_TRY(sync_directory(path.parent_path()));
  if (options.after_step) KW_TRY(options.after_step(AtomicWriteStep::DirectorySynced));
  return {};
}

}  // namespace kitewharf
