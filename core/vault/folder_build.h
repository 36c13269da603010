#pragma once
// Building a new vault folder aside and placing it as the last step, so that a process killed
// at any point leaves the target either without a vault or with a whole one (header, database
// with its first device row and operation, both device key files), and so that of two builds
// racing for one target exactly one places its vault.
//
// A build's staging folder S is "<where>/.<name>.kw-build-XXXXXX" (six random characters, the
// build's id; made 0700 and checked to be the empty folder of this user just made), locked
// (flock) for the build's whole life. Right after S is made, its marker is made inside it with
// O_EXCL: the file ".kw-build-XXXXXX" holding a random token and its keyed hash under the
// user's build key (below), which only this user's builds can write. The caller writes the
// vault's four files into S's subfolder "vault" through `staging()`, a path through the
// build's descriptor of that folder (/proc/self/fd/<n>), never by its name: another user who
// can write the folder S lies in and renames S away, putting a link or a folder of their own
// under its name, changes nothing of what the build writes. S lies beside the target when the
// target does not exist, and inside the target when it does (a folder the user made, an empty
// mount point): an existing target folder is never replaced, so it keeps its identity, owner
// and attributes.
//
// `VaultFolderBuild::begin(target, existing_text)`, before anything is written:
//   1. an empty target path: Io (ENOENT); a target whose last part is "." or "..", or the
//      root: Io (EINVAL);
//   2. the target's missing parent folders are made (Io on failure), and the target is reached
//      by descriptors: its parent folder is held open and its name looked at relative to it,
//      never following a link, and what was seen there is what the build uses (the name is
//      never resolved again). A final link there is followed only when it is this user's (a
//      chain of at most 40; relative links from the link's own folder); another user's link,
//      in any folder, gives Io `foreign_link_error()` (core/common/atomic_file.h) and nothing
//      is made, neither there nor where it leads. Something there that is neither a folder
//      nor a link: Io (ENOTDIR);
//   3. leftovers of interrupted builds of the target are taken away (below);
//   4. the target folder holds vault.header, vault.db, device.key or device.exchange.key:
//      InvalidHeader `existing_text`, nothing changed (a user's own key file is never
//      replaced);
//   5. S, its marker and S/vault are made in the held folder (Io on failure); where S/vault
//      cannot be reached through its descriptor (no /proc), S goes again and the error is Io
//      `process_files_unavailable()` (vault.h).
//
// `commit(reach_placed)` is the decisive step, and it never replaces a name. It is made
// relative to the descriptors begin opened. First S must still stand under its name (the
// same folder): one taken away or swapped fails with Io `build_folder_taken()` and places
// nothing. Then:
//   - a target absent at begin: S/vault is renamed onto it with RENAME_NOREPLACE (where the file
//     system cannot do that, the target is made 0700 and filled as below);
//   - a target folder: device.key, device.exchange.key and vault.db are hard-linked into it
//     under their final names, `reach_placed` (when given) is called with the target's
//     descriptor, then vault.header is linked, whose arrival makes the folder a vault (link()
//     never replaces a name).
// A name already taken (another build placed its vault first, or a file appeared) fails with
// InvalidHeader `existing_text`, any other failure with Io; either way after taking back what
// this commit placed, so the target is as before. Nothing after the decisive step is needed for
// the vault to be whole: a command answers right after it and calls `finish()` afterwards.
// `finish()` syncs the folder the vault was placed in and removes S (the destructor calls it
// when the owner did not); a kill before it leaves S for the next clean-up.
// `discard()` before a commit removes S and the parents begin made; after a commit it takes the
// placed vault away again - only the files this build made, checked by device and inode, the
// header first - for a caller whose later step failed before the vault was answered.
//
// Leftovers (begin step 3, and every successful open): a folder named ".<name>.kw-build-*" in
// the target's parent or in the target folder, both reached as in step 2, owned by this
// user, locked by no live build and holding its marker: a regular file of this user whose
// token's keyed hash is right under this user's build key. Any other file of the marker's
// name (a file someone renamed) does not make a folder a leftover, and such a folder stays.
// When the target has no vault.header, every target vault file that is the same file as S's
// copy (device and inode) is unlinked: what an interrupted commit had placed so far. With a
// header there, the vault's files stay (S's copies may be further names of the live vault's
// files). Then what S/vault holds directly (never anything below it), S/vault, the marker and
// S are removed, relative to descriptors opened with O_NOFOLLOW and checked by device and
// inode: a link swapped in during the removal is never followed. A folder of that name
// without the marker is not ours and stays - except an empty one, which holds nothing (a
// build killed between making S and its marker), and a private (0700) one holding nothing but
// an empty marker file of this user with no other name (a build killed before the marker's
// text was written).
//
// The build key: 32 random bytes in the file "build.key" of the user's configuration folder
// ($XDG_CONFIG_HOME/kitewharf when that is an absolute path, else $HOME/.config/kitewharf),
// made (0600, in a 0700 folder) by the first build that needs it, and trusted only as a
// regular file of this user that no one else may read or write. Without one (no home, a
// read-only one) builds still work, but their leftovers are never taken for ours.
//
// Every file-changing step passes a crash point (core/common/crash_point.h).
// Thread-safety: one build per object; concurrent builds of one target (threads or processes)
// each keep their own S (a live one is never taken for a leftover), and the first to place a
// name wins.

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/unique_fd.h"
#include "core/common/vault_error.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {

// Work a caller must finish on a new vault before it is placed, so that nothing but the answer
// lies between the commit and the user seeing the vault (its recovery key above all): building
// the search index, recording the folder. Runs on the vault opened in its staging folder; it
// must keep nothing that refers to that folder. Its error fails the build, which then places
// nothing.
using BeforePlace = std::function<Status(Vault& staged)>;

// Takes away what interrupted builds of `target` left (the leftovers above), as the next build
// would. Called after a vault folder opened, never on a failed open. Never fails: whatever
// cannot be removed stays for the next call. Leaves a live build (another thread's or
// process's) alone.
void clear_interrupted_builds(const std::filesystem::path& target);

// The error of a commit whose staging folder was taken away or swapped by another process.
[[nodiscard]] std::error_code build_folder_taken();

// What a build whose staging folder is named `staging_name` writes into its marker (tests lay
// out a killed build with it).
[[nodiscard]] std::string build_marker_text(std::string_view staging_name);

// Called with the target folder's descriptor once a linking commit has placed every file but
// the header (see the top).
using ReachPlaced = std::function<Status(int placed_folder_fd)>;

class VaultFolderBuild {
 public:
  [[nodiscard]] static Result<VaultFolderBuild> begin(const std::filesystem::path& target,
                                                      std::string_view existing_text);

  VaultFolderBuild(VaultFolderBuild&& other) noexcept;
  // Assigning over a build discards one still in progress and finishes a committed one first.
  VaultFolderBuild& operator=(VaultFolderBuild&& other) noexcept;
  VaultFolderBuild(const VaultFolderBuild&) = delete;
  VaultFolderBuild& operator=(const VaultFolderBuild&) = delete;
  ~VaultFolderBuild();

  // Where the vault's files are written until the commit: through the descriptor of S/vault.
  [[nodiscard]] const std::filesystem::path& staging() const { return staging_; }
  [[nodiscard]] int staging_fd() const { return vault_fd_.get(); }
  // The target as given to `begin` (a link of the user's stays the name).
  [[nodiscard]] const std::filesystem::path& target() const { return target_; }

  // Places the built vault (see the top). Every connection to the staging files must be
  // closed first.
  [[nodiscard]] Status commit(const ReachPlaced& reach_placed = {});

  // After a commit: syncs the placing folder and removes the staging folder. Idempotent; does
  // nothing before a commit.
  void finish();

  // Takes the committed vault away again, and the parents this build made; before a commit,
  // removes the staging folder. Every connection to the vault must be closed first.
  void discard();

 private:
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
  };
  VaultFolderBuild(std::filesystem::path target, std::string target_name, bool fills_target, Fd where_fd,
                   std::string folder_name, Fd lock_fd, Fd vault_fd,
                   std::vector<std::filesystem::path> made_parents, std::string existing_text);
  void release();
  void remove_made_parents() const;
  void remove_staging();
  [[nodiscard]] bool staging_in_place() const;
  Status place_linked(int target_fd, const ReachPlaced& reach_placed);

  std::filesystem::path target_;
  std::string target_name_;    // the target's last part, in the target's parent (after a followed link)
  bool fills_target_ = false;  // S lies in the existing target, not beside it
  Fd where_fd_;                // the folder holding S: the target's parent, or the target
  std::string folder_name_;    // S's name in `where_`
  Fd lock_fd_;                 // S, locked
  Fd vault_fd_;                // S/vault
  std::filesystem::path staging_;
  Fd made_fd_;                                       // a target the commit made
  std::vector<std::filesystem::path> made_parents_;  // deepest first
  std::string existing_text_;
  // The placed files (in vault_files() order) and the renamed folder, as the commit saw them.
  std::array<FileId, 4> placed_{};
  FileId placed_folder_{};
  bool made_target_ = false;  // the commit made the target (a file system without no-replace rename)
  enum class State { Building, Renamed, Linked, Gone } state_ = State::Building;
};

}  // namespace kitewharf::vault
