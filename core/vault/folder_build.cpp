#include "core/vault/folder_build.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/common/atomic_file.h"
#include "core/common/crash_point.h"
#include "core/common/random.h"
#include "core/crypto/blake3.h"
#include "core/crypto/ct_equal.h"
#include "core/crypto/hex.h"
#include "core/crypto/secret.h"
#include "core/records/header.h"
#include "core/vault/device_keys.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingMarker = ".kw-build-";
constexpr const char* kVaultSubfolder = "vault";
constexpr int kStagingAttempts = 4;
constexpr std::size_t kIdLength = 6;
constexpr std::size_t kTokenBytes = 16;
constexpr std::string_view kMarkerContext = "kitewharf build folder marker";

// The vault's files in the order a commit places them: the header last, since its arrival makes
// the folder a vault. Taking a vault away goes the other way round.
const std::array<std::string, 4>& vault_files() {
  static const std::array<std::string, 4> files{std::string(kDeviceKeyFileName),
                                                std::string(kExchangeKeyFileName),
                                                std::string(kVaultDbFileName), records::kVaultHeaderFileName};
  return files;
}

VaultError io_error(int code) { return VaultError::io(std::error_code(code, std::generic_category())); }

class BuildFolderCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "vault folder build"; }
  std::string message(int) const override {
    return "the folder the new vault was built in was moved away or replaced by another process";
  }
};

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

std::optional<struct stat> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st;
}

bool same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// `name` in `dir` is (still) the folder held open as `fd`.
bool names_folder(int dir, const std::string& name, int fd) {
  const auto there = stat_at(dir, name);
  const auto held = stat_fd(fd);
  return there && held && S_ISDIR(there->st_mode) && same(*there, *held);
}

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

void unlink_at(int dir, const std::string& name) {
  crash_point();
  ::unlinkat(dir, name.c_str(), 0);
}

void rmdir_at(int dir, const std::string& name) {
  crash_point();
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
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

// ---- The build key and the marker ---------------------------------------------------------

std::mutex g_key_mu;
std::optional<crypto::SecretBytes> g_key;  // registered for the crash-time wipe

fs::path default_key_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && fs::path(config).is_absolute())
    return fs::path(config) / "kitewharf" / "build.key";
  const char* home = std::getenv("HOME");
  if (home != nullptr && fs::path(home).is_absolute())
    return fs::path(home) / ".config" / "kitewharf" / "build.key";
  return {};
}

// The key in `file` when it is one this user alone holds.
bool read_key(const fs::path& file, crypto::SecretArray<32>& key) {
  const Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const auto st = fd.ok() ? stat_fd(fd.get()) : std::nullopt;
  if (!st || !S_ISREG(st->st_mode) || st->st_uid != ::geteuid() || (st->st_mode & 077) != 0 ||
      st->st_size != static_cast<off_t>(key.size())) {
    return false;
  }
  return ::pread(fd.get(), key.data(), key.size(), 0) == static_cast<ssize_t>(key.size());
}

// A new key file, made whole aside and linked under its name (which never replaces one).
void make_key(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0700);
  crypto::SecretArray<32> key;
  os_random().fill(key.span());
  std::array<std::uint8_t, 8> suffix{};
  os_random().fill(suffix);
  const fs::path temp = file.string() + "." + crypto::hex_lower(suffix) + ".tmp";
  crash_point();
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return;
  const bool written =
      ::write(fd.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd.get()) == 0;
  fd.reset();
  crash_point();
  if (written) (void)::link(temp.c_str(), file.c_str());
  crash_point();
  ::unlink(temp.c_str());
}

// The user's build key, read (or made) once per process and file.
const crypto::SecretBytes* build_key() {
  std::lock_guard lock(g_key_mu);
  if (g_key) return &*g_key;
  const fs::path file = default_key_file();
  if (file.empty()) return nullptr;
  crypto::SecretArray<32> key;
  if (!read_key(file, key)) {
    make_key(file);
    if (!read_key(file, key)) return nullptr;
  }
  g_key.emplace(crypto::SecretBytes::from(std::span<const std::uint8_t>(key.data(), key.size())));
  return &*g_key;
}

std::string marker_hash(const crypto::SecretBytes& key, std::string_view token_hex,
                        std::string_view staging_name) {
  std::string message(kMarkerContext);
  message.push_back('\0');
  message.append(token_hex).push_back('\0');
  message.append(staging_name);
  const auto digest =
      crypto::blake3_keyed_hash(std::span<const std::uint8_t, 32>(key.data(), 32),
                                {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
  return crypto::hex_lower(digest);
}

// A fresh token and its keyed hash, or (without a build key) a token no build can confirm.
std::string new_marker_text(std::string_view staging_name) {
  std::array<std::uint8_t, kTokenBytes> token{};
  os_random().fill(token);
  const std::string token_hex = crypto::hex_lower(token);
  const crypto::SecretBytes* key = build_key();
  return token_hex + " " + (key != nullptr ? marker_hash(*key, token_hex, staging_name) : std::string());
}

// The marker `name` in `staging` is a regular file of this user written by a build of this
// user's for the folder `staging_name`.
bool marker_is_ours(int staging, const std::string& name, std::string_view staging_name) {
  const Fd fd(::openat(staging, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const auto st = fd.ok() ? stat_fd(fd.get()) : std::nullopt;
  constexpr std::size_t kLength = kTokenBytes * 2 + 1 + 64;
  if (!st || !S_ISREG(st->st_mode) || st->st_uid != ::geteuid() ||
      st->st_size != static_cast<off_t>(kLength)) {
    return false;
  }
  std::string text(kLength, '\0');
  if (::pread(fd.get(), text.data(), kLength, 0) != static_cast<ssize_t>(kLength) ||
      text[kTokenBytes * 2] != ' ')
    return false;
  const crypto::SecretBytes* key = build_key();
  if (key == nullptr) return false;
  const std::string want = marker_hash(*key, std::string_view(text).substr(0, kTokenBytes * 2), staging_name);
  const std::string_view got = std::string_view(text).substr(kTokenBytes * 2 + 1);
  return crypto::ct_equal({reinterpret_cast<const std::uint8_t*>(want.data()), want.size()},
                          {reinterpret_cast<const std::uint8_t*>(got.data()), got.size()});
}

// Removes the build folder S held open as `staging`: what S/vault holds directly (no folder
// below it is entered), S/vault, the marker last, then S itself while `dir` still names it
// `name`. Every step is relative to descriptors opened without following links.
void remove_build_folder(int dir, const std::string& name, int staging) {
  if (const Fd vault = open_folder_at(staging, kVaultSubfolder); vault.ok()) {
    for (const std::string& entry : names_at(vault.get())) {
      const auto inner = stat_at(vault.get(), entry);
      if (inner && !S_ISDIR(inner->st_mode)) unlink_at(vault.get(), entry);
    }
    rmdir_at(staging, kVaultSubfolder);
  } else if (const auto other = stat_at(staging, kVaultSubfolder); other && !S_ISDIR(other->st_mode)) {
    unlink_at(staging, kVaultSubfolder);  // a link in its place goes as a link
  }
  // A staging folder's marker goes last: cut short, the folder is still known as ours.
  std::vector<std::string> entries = names_at(staging);
  if (std::any_of(entries.begin(), entries.end(),
                  [](const std::string& entry) { return !entry.starts_with(kStagingMarker); })) {
    return;  // something besides the marker: not a build's alone any more
  }
  for (const std::string& entry : entries) unlink_at(staging, entry);
  if (names_folder(dir, name, staging)) rmdir_at(dir, name);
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
void clean_candidate(int target, int dir, const std::string& name, const std::string& prefix) {
  const auto seen = stat_at(dir, name);
  if (!seen || !S_ISDIR(seen->st_mode) || seen->st_uid != ::geteuid()) return;
  const Fd staging = open_folder_at(dir, name);
  const auto st = staging.ok() ? stat_fd(staging.get()) : std::nullopt;
  if (!st || !same(*st, *seen)) return;
  if (::flock(staging.get(), LOCK_EX | LOCK_NB) != 0) return;  // a live build holds it
  const std::string marker = std::string(kStagingMarker) + name.substr(prefix.size());
  if (!marker_is_ours(staging.get(), marker, name)) {
    // Not ours; an empty one holds nothing (a build killed before its marker) and goes, as
    // does a private one holding nothing but an empty marker (a build killed between making
    // its marker and writing it).
    const std::vector<std::string> names = names_at(staging.get());
    if (names.size() == 1 && names.front() == marker && (st->st_mode & 077) == 0) {
      const auto unwritten = stat_at(staging.get(), marker);
      if (unwritten && S_ISREG(unwritten->st_mode) && unwritten->st_uid == ::geteuid() &&
          unwritten->st_size == 0 && unwritten->st_nlink == 1) {
        unlink_at(staging.get(), marker);
      }
    }
    if (names_at(staging.get()).empty() && names_folder(dir, name, staging.get())) rmdir_at(dir, name);
    return;
  }
  const Fd vault = open_folder_at(staging.get(), kVaultSubfolder);
  if (vault.ok() && target >= 0) take_back(target, vault.get(), true);
  remove_build_folder(dir, name, staging.get());
}

// A build's target as it stands, reached by descriptors: the folder that holds its name, held
// open, and the target folder itself when one is there. `parts` is where the target lies after
// the user's own final links were followed.
struct HeldTarget {
  TargetParts parts;
  Fd parent;
  Fd folder;  // not open when nothing has the name
};

// Makes the missing folders above a target (`parent` and up), recorded deepest first in
// `made`. Links among them are the path's.
Status make_parents(const fs::path& parent, std::vector<fs::path>& made) {
  struct stat st {};
  for (fs::path p = parent; !p.empty() && ::lstat(p.c_str(), &st) != 0; p = p.parent_path()) {
    made.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    crash_point();
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return fail(io_error(errno));
  }
  return {};
}

// Reaches the target `parts` names. Each name is looked at once, relative to its folder's
// descriptor and without following a link, and what was seen is what is used: a final link is
// followed only when it is this user's (a chain of at most 40, relative links taken from the
// link's own folder); another user's link gives Io `foreign_link_error()`, something that is no
// folder Io (ENOTDIR). With `made`, the missing parents of the target as given are made first
// (recorded in `made`, deepest first).
Result<HeldTarget> hold_target(TargetParts parts, std::vector<fs::path>* made) {
  constexpr int kMaxLinks = 40;  // as the kernel's own bound on a path's links
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    Fd parent = open_folder(parts.parent);
    if (!parent.ok() && errno == ENOENT && hop == 0 && made != nullptr) {
      KW_TRY(make_parents(parts.parent, *made));
      parent = open_folder(parts.parent);
    }
    if (!parent.ok()) return fail(io_error(errno));
    Fd folder = open_folder_at(parent.get(), parts.name);
    if (folder.ok()) return HeldTarget{std::move(parts), std::move(parent), std::move(folder)};
    if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) return fail(io_error(errno));
    struct stat link {};
    if (::fstatat(parent.get(), parts.name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return HeldTarget{std::move(parts), std::move(parent), Fd()};
      return fail(io_error(errno));
    }
    if (S_ISDIR(link.st_mode)) continue;  // a folder came under the name meanwhile: looked at again
    if (!S_ISLNK(link.st_mode)) return fail(io_error(ENOTDIR));
    if (!may_follow_link(link.st_uid)) return fail(VaultError::io(foreign_link_error()));
    std::array<char, 4096> text{};
    const ssize_t length = ::readlinkat(parent.get(), parts.name.c_str(), text.data(), text.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) return fail(io_error(EINVAL));
    // The text read must be the checked link's: a link put under the name meanwhile is looked
    // at afresh.
    const auto read_from = stat_at(parent.get(), parts.name);
    if (!read_from || !same(*read_from, link) || read_from->st_uid != link.st_uid) continue;
    const fs::path next(std::string(text.data(), static_cast<std::size_t>(length)));
    KW_TRY_ASSIGN(parts, split_target(next.is_absolute() ? next : parts.parent / next));
  }
  return fail(io_error(ELOOP));
}

void clean_leftovers(const HeldTarget& held) {
  const std::string prefix = staging_prefix(held.parts);
  const int target = held.folder.ok() ? held.folder.get() : -1;
  for (const int dir : {held.parent.get(), target}) {
    if (dir < 0) continue;
    for (const std::string& name : names_at(dir)) {
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
        clean_candidate(target, dir, name, prefix);
      }
    }
  }
}

bool holds_vault_file(int folder) {
  for (const std::string& file : vault_files()) {
    if (exists_at(folder, file)) return true;
  }
  return false;
}

std::string random_id() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, kIdLength> bytes{};
  os_random().fill(bytes);
  std::string id;
  for (const std::uint8_t byte : bytes) id.push_back(kAlphabet[byte % kAlphabet.size()]);
  return id;
}

// A new staging folder `name` in `where`, locked, with its marker and its vault subfolder.
// Fails with errno set (EEXIST: the name is taken, drawn again).
bool make_staging(int where, const std::string& name, std::string_view id, Fd& lock, Fd& vault) {
  crash_point();
  if (::mkdirat(where, name.c_str(), 0700) != 0) return false;
  lock = open_folder_at(where, name);
  // Gone already: another build's clean-up takes an empty folder of this form away (one killed
  // before its marker). errno (ENOENT) has the next attempt made under a new name.
  if (!lock.ok()) return false;
  const auto st = stat_fd(lock.get());
  // Still the folder just made: this user's, private and empty (not one put under its name).
  if (!st || st->st_uid != ::geteuid() || (st->st_mode & 077) != 0 || !names_at(lock.get()).empty()) {
    lock.reset();
    errno = EACCES;
    return false;
  }
  if (::flock(lock.get(), LOCK_EX) != 0) return false;
  const std::string text = new_marker_text(name);
  crash_point();
  const Fd marker(::openat(lock.get(), (std::string(kStagingMarker) + std::string(id)).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker.ok() || ::write(marker.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return false;
  crash_point();
  if (::mkdirat(lock.get(), kVaultSubfolder, 0700) != 0) return false;
  vault = open_folder_at(lock.get(), kVaultSubfolder);
  return vault.ok();
}

}  // namespace

std::error_code build_folder_taken() {
  static const BuildFolderCategory category;
  return {1, category};
}

std::string build_marker_text(std::string_view staging_name) { return new_marker_text(staging_name); }

VaultFolderBuild::VaultFolderBuild(fs::path target, std::string target_name, bool fills_target, Fd where_fd,
                                   std::string folder_name, Fd lock_fd, Fd vault_fd,
                                   std::vector<fs::path> made_parents, std::string existing_text)
    : target_(std::move(target)),
      target_name_(std::move(target_name)),
      fills_target_(fills_target),
      where_fd_(std::move(where_fd)),
      folder_name_(std::move(folder_name)),
      lock_fd_(std::move(lock_fd)),
      vault_fd_(std::move(vault_fd)),
      staging_(descriptor_path(vault_fd_.get())),
      made_parents_(std::move(made_parents)),
      existing_text_(std::move(existing_text)) {}

VaultFolderBuild::VaultFolderBuild(VaultFolderBuild&& other) noexcept
    : target_(std::move(other.target_)),
      target_name_(std::move(other.target_name_)),
      fills_target_(other.fills_target_),
      where_fd_(std::move(other.where_fd_)),
      folder_name_(std::move(other.folder_name_)),
      lock_fd_(std::move(other.lock_fd_)),
      vault_fd_(std::move(other.vault_fd_)),
      staging_(std::move(other.staging_)),
      made_fd_(std::move(other.made_fd_)),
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
  target_name_ = std::move(other.target_name_);
  fills_target_ = other.fills_target_;
  where_fd_ = std::move(other.where_fd_);
  folder_name_ = std::move(other.folder_name_);
  lock_fd_ = std::move(other.lock_fd_);
  vault_fd_ = std::move(other.vault_fd_);
  staging_ = std::move(other.staging_);
  made_fd_ = std::move(other.made_fd_);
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
  vault_fd_.reset();
  lock_fd_.reset();
  where_fd_.reset();
  made_fd_.reset();
}

Result<VaultFolderBuild> VaultFolderBuild::begin(const fs::path& given, std::string_view existing_text) {
  KW_TRY_ASSIGN(TargetParts given_parts, split_target(given));
  const fs::path target = given_parts.target;

  std::vector<fs::path> made;  // deepest first
  const auto undo_parents = [&made] {
    for (const fs::path& undo : made) ::rmdir(undo.c_str());
  };
  auto held = hold_target(std::move(given_parts), &made);
  if (!held) {
    undo_parents();
    return fail(held.error());
  }
  clean_leftovers(*held);
  const bool target_exists = held->folder.ok();
  if (target_exists && holds_vault_file(held->folder.get())) {
    return fail(VaultError::invalid_header(std::string(existing_text)));
  }
  const TargetParts& parts = held->parts;

  // An existing target is built in, so that it is filled rather than replaced.
  Fd where_fd = target_exists ? std::move(held->folder) : std::move(held->parent);
  const std::string prefix = staging_prefix(parts);
  int code = 0;
  for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
    const std::string id = random_id();
    const std::string name = prefix + id;
    Fd lock;
    Fd vault;
    if (make_staging(where_fd.get(), name, id, lock, vault)) {
      // Every later write goes through the descriptor, which needs the process file system.
      struct stat through {};
      const auto staged = stat_fd(vault.get());
      if (::stat(descriptor_path(vault.get()).c_str(), &through) == 0 && staged && same(through, *staged)) {
        return VaultFolderBuild(target, parts.name, target_exists, std::move(where_fd), name, std::move(lock),
                                std::move(vault), std::move(made), std::string(existing_text));
      }
      remove_build_folder(where_fd.get(), name, lock.get());
      undo_parents();
      return fail(VaultError::io(process_files_unavailable()));
    }
    code = errno;
    // Takes away what this attempt made, unless the folder under its name is no longer it.
    if (lock.ok()) remove_build_folder(where_fd.get(), name, lock.get());
    if (code != EEXIST && code != ENOENT) break;
  }
  undo_parents();
  return fail(io_error(code));
}

bool VaultFolderBuild::staging_in_place() const {
  return names_folder(where_fd_.get(), folder_name_, lock_fd_.get()) &&
         names_folder(lock_fd_.get(), kVaultSubfolder, vault_fd_.get());
}

Status VaultFolderBuild::place_linked(int target, const ReachPlaced& reach_placed) {
  const int vault = vault_fd_.get();
  const auto lost = [&](int code) -> Status {
    take_back(target, vault, false);
    if (code == EEXIST) return fail(VaultError::invalid_header(existing_text_));
    return fail(io_error(code));
  };
  const auto& files = vault_files();
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The header comes last and only once the others are known to be there on disk.
    if (i + 1 == files.size()) {
      if (auto synced = sync_fd(target); !synced) return lost(synced.error().io_code().value());
      if (reach_placed) {
        if (auto reached = reach_placed(target); !reached) {
          take_back(target, vault, false);
          return reached;
        }
      }
    }
    crash_point();
    if (::linkat(vault, files[i].c_str(), target, files[i].c_str(), 0) != 0) return lost(errno);
  }
  return {};
}

Status VaultFolderBuild::commit(const ReachPlaced& reach_placed) {
  if (state_ != State::Building) return fail(io_error(EINVAL));
  if (!staging_in_place()) return fail(VaultError::io(build_folder_taken()));
  for (std::size_t i = 0; i < vault_files().size(); ++i) {
    const auto st = stat_at(vault_fd_.get(), vault_files()[i]);
    if (!st || !S_ISREG(st->st_mode)) return fail(io_error(st ? EINVAL : ENOENT));
    placed_[i] = FileId{st->st_dev, st->st_ino};
  }
  const auto folder = stat_fd(vault_fd_.get());
  if (!folder) return fail(io_error(errno));
  placed_folder_ = FileId{folder->st_dev, folder->st_ino};
  KW_TRY(sync_fd(vault_fd_.get()));
  if (!fills_target_) {
    // The target did not exist at begin: the staging vault folder becomes it in one step,
    // and only if the name is still free.
    crash_point();
    if (::renameat2(lock_fd_.get(), kVaultSubfolder, where_fd_.get(), target_name_.c_str(),
                    RENAME_NOREPLACE) == 0) {
      state_ = State::Renamed;
      return {};
    }
    const int code = errno;
    if (code == EEXIST || code == ENOTEMPTY) return fail(VaultError::invalid_header(existing_text_));
    if (code != EINVAL && code != ENOSYS && code != ENOTSUP) return fail(io_error(code));
    // A file system without a renaming that refuses to replace: the target is made (only if
    // the name is free) and filled like an existing one.
    crash_point();
    if (::mkdirat(where_fd_.get(), target_name_.c_str(), 0700) != 0) {
      if (errno == EEXIST) return fail(VaultError::invalid_header(existing_text_));
      return fail(io_error(errno));
    }
    made_fd_ = open_folder_at(where_fd_.get(), target_name_);
    made_target_ = true;
    if (!made_fd_.ok()) {
      rmdir_at(where_fd_.get(), target_name_);
      made_target_ = false;
      return fail(io_error(EACCES));
    }
  }
  const int target = made_target_ ? made_fd_.get() : where_fd_.get();
  if (const Status placed = place_linked(target, reach_placed); !placed) {
    if (made_target_) {
      if (names_folder(where_fd_.get(), target_name_, made_fd_.get()))
        rmdir_at(where_fd_.get(), target_name_);
      made_fd_.reset();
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
  (void)sync_fd(was == State::Renamed || !made_target_ ? where_fd_.get() : made_fd_.get());
  remove_staging();
}

void VaultFolderBuild::remove_staging() {
  if (lock_fd_.ok()) remove_build_folder(where_fd_.get(), folder_name_, lock_fd_.get());
}

void clear_interrupted_builds(const fs::path& target) {
  auto parts = split_target(target);
  if (!parts) return;
  if (const auto held = hold_target(std::move(*parts), nullptr)) clean_leftovers(*held);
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
  if (was != State::Building) {
    // Only the files this build placed go, the header first: a name that no longer is one of
    // them (another vault's, a user's file) stays.
    const int placed = was == State::Renamed ? vault_fd_.get()
                       : made_target_        ? made_fd_.get()
                                             : where_fd_.get();
    const auto& files = vault_files();
    for (std::size_t i = files.size(); i-- > 0;) {
      const auto st = stat_at(placed, files[i]);
      if (st && S_ISREG(st->st_mode) && FileId{st->st_dev, st->st_ino} == placed_[i])
        unlink_at(placed, files[i]);
    }
    const bool ours = was == State::Renamed || made_target_;
    if (ours && names_at(placed).empty() && names_folder(where_fd_.get(), target_name_, placed)) {
      rmdir_at(where_fd_.get(), target_name_);
    }
  }
  remove_staging();
  remove_made_parents();
}

}  // namespace kitewharf::vault
