/*
 * Finds and prepares a per-user folder, and reads and writes files in a way that checks who else
 * could reach them. Folders and files are judged by owner and permission bits, with a looser rule
 * for files that others may read but not change. Reading opens the file first and then checks the
 * open descriptor, so the checks and the bytes concern the same file. Failures come back as
 * values, and a read failure carries a kind that tells a missing file from a refused one.
 */
#include "apps/desktop/bridge/private_files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>
#include <string_view>
#include <system_error>

#include "core/common/atomic_file.h"
#include "core/common/unique_fd.h"

namespace kitewharf::bridge {
namespace {

namespace fs = std::filesystem;

// Reads errno at the moment of the call, so it must come straight after the failed system call,
// before anything else can change errno.
std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

// The value of an environment variable that holds an absolute path, else nullopt.
std::optional<fs::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

// HOME wins when it is absolute; a relative or unset HOME falls back to the user database entry of
// the effective user, and then to the root folder.
fs::path home_dir() {
  if (auto home = absolute_env_path("HOME")) return *home;
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return fs::path(entry->pw_dir);
  }
  return fs::path("/");
}

// Every group and other bit must be clear: mode 0600 passes, while 0640 leaves 0040 after the mask
// and fails.
bool is_private_owner_and_mode(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Whether `gid` is this user's own group in the user-private-group scheme: the group of the
// user's name, with no member other than the user. Group write permission on such a file
// (mode 0664 under the umask 002 that scheme uses) lets no one else change it.
bool is_users_private_group(gid_t gid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the fallback size. A record too big for
  // the buffer makes the lookup fail, and the answer is then false, the stricter one.
  std::string user_buffer(static_cast<std::size_t>(size > 0 ? size : 16384), '\0');
  passwd user{};
  passwd* user_found = nullptr;
  if (::getpwuid_r(::geteuid(), &user, user_buffer.data(), user_buffer.size(), &user_found) != 0 ||
      user_found == nullptr) {
    return false;
  }
  size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::string group_buffer(static_cast<std::size_t>(size > 0 ? size : 16384), '\0');
  group entry{};
  group* group_found = nullptr;
  if (::getgrgid_r(gid, &entry, group_buffer.data(), group_buffer.size(), &group_found) != 0 ||
      group_found == nullptr) {
    return false;
  }
  if (std::string_view(entry.gr_name) != user.pw_name) return false;
  // The member list is often empty for such a group, because a user's primary group need not list
  // that user. An empty list therefore passes.
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (std::string_view(*member) != user.pw_name) return false;
  }
  return true;
}

// The looser rule lets others read but not write: 0644 passes, 0666 fails on the other-write bit,
// and 0664 passes only if the group is the user's own.
bool meets_access_rule(const struct stat& st, FileAccess access) {
  if (access == FileAccess::Private) return is_private_owner_and_mode(st);
  if (st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH) != 0) return false;
  return (st.st_mode & S_IWGRP) == 0 || is_users_private_group(st.st_gid);
}

// Length of the UTF-8 sequence at `text[i]` when well formed, else 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point allowed for each length, indexed by n. It rejects overlong forms: C0 AF
  // decodes to 0x2F, below 0x80, so the result is 0. ED A0 80 decodes to 0xD800 and fails the
  // surrogate test.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// Each character outside the kept set becomes one underscore, however many bytes it has, so "a
// b/é" gives "a_b__". A malformed byte is replaced on its own. Different names can give the same
// result, as "a b" and "a_b" do.
std::string sanitized_user_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const char c = name[i];
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (keep) {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back('_');
    const std::size_t n = utf8_sequence_length(name, i);
    i += n == 0 ? 1 : n;
  }
  return out.empty() ? std::string("unknown") : out;
}

fs::path private_runtime_dir() {
  if (auto runtime = absolute_env_path("XDG_RUNTIME_DIR")) return *runtime / "kitewharf";
  if (auto cache = absolute_env_path("XDG_CACHE_HOME")) return *cache / "kitewharf";
  return home_dir() / ".cache" / "kitewharf";
}

Status ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(VaultError::io(ec));
  // mkdir sets the mode as the folder is created, so there is no moment with wider permissions. An
  // existing folder is not an error here, but it still has to pass the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(VaultError::io(errno_code()));
  struct stat st {};
  // lstat does not follow a link at the final name, so a symbolic link to a folder fails the
  // folder test.
  if (::lstat(dir.c_str(), &st) != 0) return fail(VaultError::io(errno_code()));
  if (!S_ISDIR(st.st_mode) || !is_private_owner_and_mode(st)) {
    return fail(VaultError::invalid_header("runtime folder is not private: " + dir.string()));
  }
  return {};
}

std::string PrivateFileError::describe() const {
  switch (kind) {
    case Kind::Missing:
      return "no such file";
    case Kind::Link:
      return "is a symbolic link";
    case Kind::NotRegular:
      return "not a regular file";
    case Kind::NotPrivate:
      return "not private to this user";
    case Kind::TooLarge:
      return "too large: " + std::to_string(size) + " bytes";
    case Kind::Io:
      return code.message();
  }
  // Reached only if kind holds none of the listed values.
  return {};
}

tl::expected<std::string, PrivateFileError> read_private_file(const fs::path& path, std::uint64_t max_bytes,
                                                              FileAccess access) {
  using K = PrivateFileError::Kind;
  // O_NOFOLLOW refuses a link as the last path component, which shows up as ELOOP below.
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, so the regular-file check can
  // then reject it.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return tl::unexpected(PrivateFileError{K::Missing, 0, {}});
    if (error == ELOOP) return tl::unexpected(PrivateFileError{K::Link, 0, {}});
    return tl::unexpected(PrivateFileError{K::Io, 0, std::error_code(error, std::generic_category())});
  }
  struct stat st {};
  // Asks the descriptor and not the path, so replacing the file at that path after the open cannot
  // change what was checked.
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(PrivateFileError{K::Io, 0, errno_code()});
  if (!S_ISREG(st.st_mode)) return tl::unexpected(PrivateFileError{K::NotRegular, 0, {}});
  if (!meets_access_rule(st, access)) return tl::unexpected(PrivateFileError{K::NotPrivate, 0, {}});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return tl::unexpected(PrivateFileError{K::TooLarge, size, {}});

  // Read at most one byte past the limit: a file that grew after the fstat is still refused.
  std::string bytes(static_cast<std::size_t>(max_bytes) + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again. Short reads are
      // normal too; the loop goes on until end of file or a full buffer.
      if (errno == EINTR) continue;
      return tl::unexpected(PrivateFileError{K::Io, 0, errno_code()});
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // With a limit of 10 the buffer holds 11 bytes, so done == 11 means too large. The size reported
  // is then 11, not the file's full length.
  if (done > max_bytes) return tl::unexpected(PrivateFileError{K::TooLarge, done, {}});
  bytes.resize(done);
  return bytes;
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
  AtomicWriteOptions options;
  // Owner-only, the mode that read_private_file demands under FileAccess::Private.
  options.mode = 0600;
  options.unique_temp = true;
  return write_file_atomically(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      options);
}

}  // namespace kitewharf::bridge
