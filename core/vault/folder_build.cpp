#include "core/vault/folder_build.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "core/common/crash_point.h"
#include "core/records/header.h"
#include "core/vault/device_keys.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingMarker = ".kw-build-";

// The vault's files in the order a commit moves them: the header last, since its arrival
// makes the folder a vault.
const std::array<std::string, 4>& vault_files() {
  static const std::array<std::string, 4> files{std::string(kDeviceKeyFileName),
                                                std::string(kExchangeKeyFileName),
                                                std::string(kVaultDbFileName), records::kVaultHeaderFileName};
  return files;
}

VaultError io_error(int code) { return VaultError::io(std::error_code(code, std::generic_category())); }
VaultError last_io_error() { return io_error(errno); }

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

Status sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_io_error());
  crash_point();
  const int rc = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (rc != 0) return fail(io_error(code));
  return {};
}

void unlink_if_present(const fs::path& path) {
  if (!path_exists(path)) return;
  crash_point();
  ::unlink(path.c_str());
}

// Removes a staging folder: its files one by one, then the folder with whatever else it holds.
void remove_staging(const fs::path& staging) {
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) names.push_back(it->path());
  }
  for (const fs::path& name : names) unlink_if_present(name);
  crash_point();
  fs::remove_all(staging, ec);
}

// The name under which a commit links `file` into the target before renaming it over the
// final name: of this staging folder's own, so that a leftover one is recognised.
fs::path link_name(const fs::path& target, const std::string& file, std::string_view suffix) {
  return target / ("." + file + "." + std::string(suffix));
}

struct TargetParts {
  fs::path target;  // without a trailing separator
  fs::path parent;  // "." when the target has no folder part
  std::string name;
};

Result<TargetParts> split_target(const fs::path& given) {
  if (given.empty()) return fail(io_error(ENOENT));
  fs::path target = given;
  if (!target.has_filename()) target = target.parent_path();
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(io_error(EINVAL));
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  return TargetParts{target, parent, name};
}

// Takes back what a commit of `staging` had moved into the target before its header: every
// target file that is the same file as the staging folder's copy, and the build's link names.
// A header in the target means a vault is there (this build's own, placed before the kill, or
// one made since, whose header a later write replaced with a file of its own) and then every
// vault file stays: the staging folder's copies may be the live vault's files.
void take_back(const TargetParts& parts, const fs::path& staging, std::string_view suffix) {
  if (!path_exists(parts.target / records::kVaultHeaderFileName)) {
    for (const std::string& file : vault_files()) {
      if (same_file(parts.target / file, staging / file)) unlink_if_present(parts.target / file);
    }
  }
  for (const std::string& file : vault_files()) unlink_if_present(link_name(parts.target, file, suffix));
}

// An interrupted build's staging folder, locked by nobody: take back what it had moved into
// the target (see the header), then the folder itself.
void clean_leftover(const TargetParts& parts, const fs::path& staging, std::string_view suffix) {
  take_back(parts, staging, suffix);
  remove_staging(staging);
}

std::string staging_prefix(const TargetParts& parts) {
  return "." + parts.name + std::string(kStagingMarker);
}

// Makes a staging folder (0700) beside the target, or inside it when the parent folder cannot
// take one (a target folder the user may write in a parent they may not); "" on failure with
// errno set.
std::string make_staging(const TargetParts& parts) {
  std::string beside = (parts.parent / (staging_prefix(parts) + "XXXXXX")).string();
  crash_point();
  if (::mkdtemp(beside.data()) != nullptr) return beside;
  const int code = errno;
  struct stat st {};
  if ((code == EACCES || code == EPERM || code == EROFS) && ::stat(parts.target.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    std::string inside = (parts.target / (staging_prefix(parts) + "XXXXXX")).string();
    crash_point();
    if (::mkdtemp(inside.data()) != nullptr) return inside;
  }
  errno = code;
  return {};
}

void clean_leftovers(const TargetParts& parts) {
  const std::string prefix = staging_prefix(parts);
  std::vector<fs::path> candidates;
  for (const fs::path& folder : {parts.parent, parts.target}) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      if (entry.size() > prefix.size() && entry.compare(0, prefix.size(), prefix) == 0) {
        candidates.push_back(it->path());
      }
    }
  }
  for (const fs::path& staging : candidates) {
    struct stat st {};
    if (::lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {  // else a live build holds it
      clean_leftover(parts, staging, staging.filename().string().substr(prefix.size()));
    }
    ::close(fd);
  }
}

// Moves the staging folder's files into a target folder that holds other files.
Status place_linked(const TargetParts& parts, const fs::path& staging, std::string_view suffix) {
  // All four are linked in under this build's names first, so that a file system refusing
  // hard links places nothing under a vault file's name; then each is renamed over its final
  // name, the header last.
  for (const std::string& file : vault_files()) {
    const fs::path linked = link_name(parts.target, file, suffix);
    unlink_if_present(linked);
    crash_point();
    if (::link((staging / file).c_str(), linked.c_str()) != 0) return fail(last_io_error());
  }
  for (const std::string& file : vault_files()) {
    crash_point();
    if (::rename(link_name(parts.target, file, suffix).c_str(), (parts.target / file).c_str()) != 0) {
      return fail(last_io_error());
    }
  }
  return {};
}

bool holds_vault(const fs::path& folder) {
  return path_exists(folder / records::kVaultHeaderFileName) || path_exists(folder / kVaultDbFileName);
}

}  // namespace

VaultFolderBuild::VaultFolderBuild(fs::path target, fs::path staging, int lock_fd,
                                   std::vector<fs::path> made_parents)
    : target_(std::move(target)),
      staging_(std::move(staging)),
      lock_fd_(lock_fd),
      made_parents_(std::move(made_parents)) {}

VaultFolderBuild::VaultFolderBuild(VaultFolderBuild&& other) noexcept
    : target_(std::move(other.target_)),
      staging_(std::move(other.staging_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      made_parents_(std::move(other.made_parents_)),
      state_(std::exchange(other.state_, State::Gone)) {}

VaultFolderBuild& VaultFolderBuild::operator=(VaultFolderBuild&& other) noexcept {
  if (this == &other) return *this;
  if (state_ == State::Building) discard();
  if (lock_fd_ >= 0) ::close(lock_fd_);
  target_ = std::move(other.target_);
  staging_ = std::move(other.staging_);
  lock_fd_ = std::exchange(other.lock_fd_, -1);
  made_parents_ = std::move(other.made_parents_);
  state_ = std::exchange(other.state_, State::Gone);
  return *this;
}

VaultFolderBuild::~VaultFolderBuild() {
  if (state_ == State::Building) discard();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<VaultFolderBuild> VaultFolderBuild::begin(const fs::path& given, std::string_view existing_text) {
  KW_TRY_ASSIGN(const TargetParts parts, split_target(given));

  clean_leftovers(parts);

  struct stat st {};
  if (::stat(parts.target.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(io_error(ENOTDIR));
    if (holds_vault(parts.target)) return fail(VaultError::invalid_header(std::string(existing_text)));
  }

  std::vector<fs::path> made;  // deepest first
  for (fs::path p = parts.parent; !p.empty() && !path_exists(p); p = p.parent_path()) {
    made.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    crash_point();
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) {
      const int code = errno;
      for (auto undo = made.begin(); undo != made.end(); ++undo) ::rmdir(undo->c_str());
      return fail(io_error(code));
    }
  }

  const std::string pattern = make_staging(parts);
  if (pattern.empty()) {
    const int code = errno;
    for (const fs::path& p : made) ::rmdir(p.c_str());
    return fail(io_error(code));
  }
  const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
    const int code = errno;
    if (fd >= 0) ::close(fd);
    ::rmdir(pattern.c_str());
    for (const fs::path& p : made) ::rmdir(p.c_str());
    return fail(io_error(code));
  }
  return VaultFolderBuild(parts.target, fs::path(pattern), fd, std::move(made));
}

Status VaultFolderBuild::commit() {
  if (state_ != State::Building) return fail(io_error(EINVAL));
  const fs::path parent = target_.parent_path();
  KW_TRY(sync_folder(staging_));

  struct stat st {};
  std::error_code ec;
  const bool absent = ::lstat(target_.c_str(), &st) != 0 && errno == ENOENT;
  const bool empty_folder = !absent && S_ISDIR(st.st_mode) && fs::is_empty(target_, ec) && !ec;
  if (absent || empty_folder) {
    crash_point();
    if (::rename(staging_.c_str(), target_.c_str()) != 0) return fail(last_io_error());
    state_ = State::Renamed;
    return sync_folder(parent);
  }

  const std::string suffix = staging_.filename().string().substr(
      staging_.filename().string().rfind(kStagingMarker) + kStagingMarker.size());
  const TargetParts parts{target_, parent.empty() ? fs::path(".") : parent, target_.filename().string()};
  if (const Status placed = place_linked(parts, staging_, suffix); !placed) {
    take_back(parts, staging_, suffix);
    return placed;
  }
  state_ = State::Linked;
  KW_TRY(sync_folder(target_));
  remove_staging(staging_);
  return sync_folder(parent);
}

void clear_interrupted_builds(const fs::path& target) {
  const auto parts = split_target(target);
  if (parts) clean_leftovers(*parts);
}

void VaultFolderBuild::remove_made_parents() const {
  for (const fs::path& p : made_parents_) {
    std::error_code ec;
    if (!fs::is_empty(p, ec) || ec) break;
    crash_point();
    ::rmdir(p.c_str());
  }
}

void VaultFolderBuild::discard() {
  const State was = std::exchange(state_, State::Gone);
  if (was == State::Gone) return;
  if (was == State::Building) {
    remove_staging(staging_);
    remove_made_parents();
    return;
  }
  // A committed vault: move it back into a staging folder of its own (a leftover if this is
  // interrupted), then remove that.
  const TargetParts parts{target_, target_.parent_path().empty() ? fs::path(".") : target_.parent_path(),
                          target_.filename().string()};
  const std::string pattern = make_staging(parts);
  if (pattern.empty()) return;
  const fs::path aside(pattern);
  if (was == State::Renamed && aside.parent_path() != target_) {
    crash_point();
    if (::rename(target_.c_str(), aside.c_str()) != 0) {
      ::rmdir(aside.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(aside, ec);
    remove_made_parents();
    return;
  }
  for (const std::string& file : vault_files()) {
    crash_point();
    ::link((target_ / file).c_str(), (aside / file).c_str());
  }
  for (auto it = vault_files().rbegin(); it != vault_files().rend(); ++it) {
    unlink_if_present(target_ / *it);  // the header first
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    unlink_if_present(target_ / (std::string(kVaultDbFileName) + suffix));
  }
  remove_staging(aside);
}

}  // namespace kitewharf::vault
