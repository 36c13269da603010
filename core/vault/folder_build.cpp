#include "core/vault/folder_build.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/common/crash_point.h"
#include "core/common/unique_fd.h"
#include "core/records/header.h"
#include "core/vault/device_keys.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingMarker = ".kw-build-";
constexpr const char* kVaultSubfolder = "vault";
// S holds its marker and S/vault, whose files are the only regular files a build makes; one
// level below S/vault is more than any build leaves.
constexpr int kRemovalDepth = 2;
constexpr int kStagingAttempts = 4;

// The vault's files in the order a commit places them: the header last, since its arrival makes
// the folder a vault. Taking a vault away goes the other way round.
const std::array<std::string, 4>& vault_files() {
  static const std::array<std::string, 4> files{std::string(kDeviceKeyFileName),
                                                std::string(kExchangeKeyFileName),
                                                std::string(kVaultDbFileName), records::kVaultHeaderFileName};
  return files;
}

VaultError io_error(int code) { return VaultError::io(std::error_code(code, std::generic_category())); }

Fd open_folder(const fs::path& folder) {
  return Fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The folder `name` in `dir`, never through a link.
Fd open_folder_at(int dir, const std::string& name) {
  return Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<struct stat> stat_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

bool same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The regular file `name` in `dir` is the same file (device and inode) in `other`.
bool same_file_at(int dir, int other, const std::string& name) {
  const auto a = stat_at(dir, name);
  const auto b = stat_at(other, name);
  return a && b && S_ISREG(a->st_mode) && same(*a, *b);
}

bool exists_at(int dir, const std::string& name) { return stat_at(dir, name).has_value(); }

Status sync_fd(int fd) {
  crash_point();
  if (::fsync(fd) != 0) return fail(io_error(errno));
  return {};
}

Status sync_folder(const fs::path& folder) {
  const Fd fd = open_folder(folder);
  if (!fd.ok()) return fail(io_error(errno));
  return sync_fd(fd.get());
}

void unlink_at(int dir, const std::string& name) {
  crash_point();
  ::unlinkat(dir, name.c_str(), 0);
}

// The names in a folder, without "." and "..".
std::vector<std::string> names_at(int dir) {
  std::vector<std::string> names;
  const int copy = ::dup(dir);
  if (copy < 0) return names;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return names;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Removes the folder `name` of `dir`, which was `seen`, with everything in it up to `depth`
// levels down. Every step is relative to a descriptor opened without following links and
// checked against what was looked at: a link is removed as a link, a folder swapped in under
// the name is left alone.
void remove_tree_at(int dir, const std::string& name, const struct stat& seen, int depth) {
  {
    const Fd folder = open_folder_at(dir, name);
    struct stat st {};
    if (!folder.ok() || ::fstat(folder.get(), &st) != 0 || !same(st, seen)) return;
    // A staging folder's marker goes last: cut short, the folder is still known as ours.
    std::vector<std::string> entries = names_at(folder.get());
    std::stable_partition(entries.begin(), entries.end(),
                          [](const std::string& entry) { return !entry.starts_with(kStagingMarker); });
    for (const std::string& entry : entries) {
      const auto inner = stat_at(folder.get(), entry);
      if (!inner) continue;
      if (S_ISDIR(inner->st_mode)) {
        if (depth > 0) remove_tree_at(folder.get(), entry, *inner, depth - 1);
      } else {
        unlink_at(folder.get(), entry);
      }
    }
  }
  const auto now = stat_at(dir, name);
  if (!now || !same(*now, seen)) return;
  crash_point();
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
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

std::string staging_prefix(const TargetParts& parts) {
  return "." + parts.name + std::string(kStagingMarker);
}

// Takes back from the target what a commit had placed from `vault` (S/vault): every vault file
// that is the same file as the staging copy. For a leftover (`committed_may_be` true) a header
// in the target means a vault is there - this build's own, placed before a kill, or one whose
// header a later write replaced - and then every vault file stays. A commit that failed knows
// its header was not placed.
void take_back(int target, int vault, bool committed_may_be) {
  if (committed_may_be && exists_at(target, records::kVaultHeaderFileName)) return;
  for (const std::string& file : vault_files()) {
    if (same_file_at(target, vault, file)) unlink_at(target, file);
  }
}

// A folder of `dir` whose name begins with the staging prefix: removed when it is an
// interrupted build's (see the header), else left alone.
void clean_candidate(const TargetParts& parts, int dir, const std::string& name, const std::string& prefix) {
  const auto seen = stat_at(dir, name);
  if (!seen || !S_ISDIR(seen->st_mode) || seen->st_uid != ::geteuid()) return;
  const Fd staging = open_folder_at(dir, name);
  struct stat st {};
  if (!staging.ok() || ::fstat(staging.get(), &st) != 0 || !same(st, *seen)) return;
  if (::flock(staging.get(), LOCK_EX | LOCK_NB) != 0) return;  // a live build holds it
  const std::string marker = std::string(kStagingMarker) + name.substr(prefix.size());
  const auto marked = stat_at(staging.get(), marker);
  if (!marked || !S_ISREG(marked->st_mode) || marked->st_uid != ::geteuid()) {
    // Not ours; an empty one holds nothing (a build killed before its marker) and goes.
    if (names_at(staging.get()).empty() && stat_at(dir, name) && same(*stat_at(dir, name), *seen)) {
      crash_point();
      ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    }
    return;
  }
  const Fd vault = open_folder_at(staging.get(), kVaultSubfolder);
  const Fd target = open_folder(parts.target);
  if (vault.ok() && target.ok()) take_back(target.get(), vault.get(), true);
  remove_tree_at(dir, name, *seen, kRemovalDepth);
}

void clean_leftovers(const TargetParts& parts) {
  const std::string prefix = staging_prefix(parts);
  for (const fs::path& folder : {parts.parent, parts.target}) {
    const Fd dir = open_folder(folder);
    if (!dir.ok()) continue;
    for (const std::string& name : names_at(dir.get())) {
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
        clean_candidate(parts, dir.get(), name, prefix);
      }
    }
  }
}

bool holds_vault_file(const fs::path& folder) {
  const Fd dir = open_folder(folder);
  if (!dir.ok()) return false;
  for (const std::string& file : vault_files()) {
    if (exists_at(dir.get(), file)) return true;
  }
  return false;
}

// The lock on a new staging folder, its marker and its vault subfolder. Fails with errno set;
// ENOENT when a concurrent clean-up took the folder while it was still empty (retried).
bool furnish_staging(const std::string& folder, const std::string& suffix, Fd& lock) {
  lock = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock.ok() || ::flock(lock.get(), LOCK_EX) != 0) return false;
  crash_point();
  const Fd marker(::openat(lock.get(), (std::string(kStagingMarker) + suffix).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker.ok()) return false;
  crash_point();
  return ::mkdirat(lock.get(), kVaultSubfolder, 0700) == 0;
}

}  // namespace

VaultFolderBuild::VaultFolderBuild(fs::path target, fs::path where, std::string folder_name, int lock_fd,
                                   std::vector<fs::path> made_parents, std::string existing_text)
    : target_(std::move(target)),
      where_(std::move(where)),
      folder_name_(std::move(folder_name)),
      staging_(where_ / folder_name_ / kVaultSubfolder),
      lock_fd_(lock_fd),
      made_parents_(std::move(made_parents)),
      existing_text_(std::move(existing_text)) {}

VaultFolderBuild::VaultFolderBuild(VaultFolderBuild&& other) noexcept
    : target_(std::move(other.target_)),
      where_(std::move(other.where_)),
      folder_name_(std::move(other.folder_name_)),
      staging_(std::move(other.staging_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      made_parents_(std::move(other.made_parents_)),
      existing_text_(std::move(other.existing_text_)),
      placed_(other.placed_),
      placed_folder_(other.placed_folder_),
      made_target_(other.made_target_),
      state_(std::exchange(other.state_, State::Gone)) {}

VaultFolderBuild& VaultFolderBuild::operator=(VaultFolderBuild&& other) noexcept {
  if (this == &other) return *this;
  release();
  target_ = std::move(other.target_);
  where_ = std::move(other.where_);
  folder_name_ = std::move(other.folder_name_);
  staging_ = std::move(other.staging_);
  lock_fd_ = std::exchange(other.lock_fd_, -1);
  made_parents_ = std::move(other.made_parents_);
  existing_text_ = std::move(other.existing_text_);
  placed_ = other.placed_;
  placed_folder_ = other.placed_folder_;
  made_target_ = other.made_target_;
  state_ = std::exchange(other.state_, State::Gone);
  return *this;
}

VaultFolderBuild::~VaultFolderBuild() { release(); }

void VaultFolderBuild::release() {
  if (state_ == State::Building) discard();
  finish();
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

Result<VaultFolderBuild> VaultFolderBuild::begin(const fs::path& given, std::string_view existing_text) {
  KW_TRY_ASSIGN(const TargetParts parts, split_target(given));

  clean_leftovers(parts);

  struct stat st {};
  const bool target_exists = ::stat(parts.target.c_str(), &st) == 0;
  if (target_exists) {
    if (!S_ISDIR(st.st_mode)) return fail(io_error(ENOTDIR));
    if (holds_vault_file(parts.target)) return fail(VaultError::invalid_header(std::string(existing_text)));
  }

  std::vector<fs::path> made;  // deepest first
  for (fs::path p = parts.parent; !p.empty() && ::lstat(p.c_str(), &st) != 0; p = p.parent_path()) {
    made.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    crash_point();
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) {
      const int code = errno;
      for (const fs::path& undo : made) ::rmdir(undo.c_str());
      return fail(io_error(code));
    }
  }

  // An existing target is built in, so that it is filled rather than replaced.
  const fs::path where = target_exists ? parts.target : parts.parent;
  const std::string prefix = staging_prefix(parts);
  int code = 0;
  for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
    std::string folder = (where / (prefix + "XXXXXX")).string();
    crash_point();
    if (::mkdtemp(folder.data()) == nullptr) {
      code = errno;
      break;
    }
    const std::string name = fs::path(folder).filename().string();
    Fd lock;
    if (furnish_staging(folder, name.substr(prefix.size()), lock)) {
      return VaultFolderBuild(parts.target, where, name, lock.release(), std::move(made),
                              std::string(existing_text));
    }
    code = errno;
    // Takes away what this attempt made, unless the folder under its name is no longer it.
    const Fd dir = open_folder(where);
    struct stat mine {};
    const auto seen = dir.ok() ? stat_at(dir.get(), name) : std::nullopt;
    if (seen && lock.ok() && ::fstat(lock.get(), &mine) == 0 && same(mine, *seen)) {
      remove_tree_at(dir.get(), name, *seen, kRemovalDepth);
    }
    if (code != ENOENT) break;
  }
  for (const fs::path& p : made) ::rmdir(p.c_str());
  return fail(io_error(code));
}

Status VaultFolderBuild::place_linked() {
  const Fd target = open_folder(target_);
  const Fd vault = open_folder(staging_);
  if (!target.ok() || !vault.ok()) return fail(io_error(errno));
  const auto lost = [&](int code) -> Status {
    take_back(target.get(), vault.get(), false);
    if (code == EEXIST) return fail(VaultError::invalid_header(existing_text_));
    return fail(io_error(code));
  };
  const auto& files = vault_files();
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The header comes last and only once the others are known to be there on disk.
    if (i + 1 == files.size()) {
      if (auto synced = sync_fd(target.get()); !synced) return lost(synced.error().io_code().value());
    }
    crash_point();
    if (::linkat(vault.get(), files[i].c_str(), target.get(), files[i].c_str(), 0) != 0) return lost(errno);
  }
  return {};
}

Status VaultFolderBuild::commit() {
  if (state_ != State::Building) return fail(io_error(EINVAL));
  {
    const Fd vault = open_folder(staging_);
    if (!vault.ok()) return fail(io_error(errno));
    for (std::size_t i = 0; i < vault_files().size(); ++i) {
      const auto st = stat_at(vault.get(), vault_files()[i]);
      if (!st || !S_ISREG(st->st_mode)) return fail(io_error(st ? EINVAL : ENOENT));
      placed_[i] = FileId{st->st_dev, st->st_ino};
    }
    struct stat st {};
    if (::fstat(vault.get(), &st) != 0) return fail(io_error(errno));
    placed_folder_ = FileId{st.st_dev, st.st_ino};
    KW_TRY(sync_fd(vault.get()));
  }
  if (where_ != target_) {
    // The target did not exist at begin: the staging vault folder becomes it in one step,
    // and only if the name is still free.
    crash_point();
    if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
      state_ = State::Renamed;
      return {};
    }
    const int code = errno;
    if (code == EEXIST || code == ENOTEMPTY) return fail(VaultError::invalid_header(existing_text_));
    if (code != EINVAL && code != ENOSYS && code != ENOTSUP) return fail(io_error(code));
    // A file system without a renaming that refuses to replace: the target is made (only if
    // the name is free) and filled like an existing one.
    crash_point();
    if (::mkdir(target_.c_str(), 0700) != 0) {
      if (errno == EEXIST) return fail(VaultError::invalid_header(existing_text_));
      return fail(io_error(errno));
    }
    made_target_ = true;
  }
  if (const Status placed = place_linked(); !placed) {
    if (made_target_) {
      crash_point();
      ::rmdir(target_.c_str());
      made_target_ = false;
    }
    return placed;
  }
  state_ = State::Linked;
  return {};
}

void VaultFolderBuild::finish() {
  if (state_ != State::Renamed && state_ != State::Linked) return;
  const State was = std::exchange(state_, State::Gone);
  // The new name on disk, then the staging folder away (a leftover if this is cut short).
  (void)sync_folder(was == State::Renamed ? where_ : target_);
  const Fd where = open_folder(where_);
  if (const auto seen = where.ok() ? stat_at(where.get(), folder_name_) : std::nullopt) {
    remove_tree_at(where.get(), folder_name_, *seen, kRemovalDepth);
  }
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
  const Fd where = open_folder(where_);
  if (was != State::Building) {
    // Only the files this build placed go, the header first: a name that no longer is one of
    // them (another vault's, a user's file) stays.
    const Fd placed = open_folder(target_);
    struct stat folder {};
    if (placed.ok() && ::fstat(placed.get(), &folder) == 0) {
      const auto& files = vault_files();
      for (std::size_t i = files.size(); i-- > 0;) {
        const auto st = stat_at(placed.get(), files[i]);
        if (st && S_ISREG(st->st_mode) && FileId{st->st_dev, st->st_ino} == placed_[i]) {
          unlink_at(placed.get(), files[i]);
        }
      }
      const bool ours =
          was == State::Renamed ? FileId{folder.st_dev, folder.st_ino} == placed_folder_ : made_target_;
      if (ours && names_at(placed.get()).empty()) {
        crash_point();
        ::rmdir(target_.c_str());
      }
    }
  }
  if (const auto seen = where.ok() ? stat_at(where.get(), folder_name_) : std::nullopt) {
    remove_tree_at(where.get(), folder_name_, *seen, kRemovalDepth);
  }
  remove_made_parents();
}

}  // namespace kitewharf::vault
