#pragma once
// Building a new vault folder aside and moving it into place as the last step, so that a
// process killed at any point leaves the target either without a vault or with a whole one
// (header, database with its first device row and operation, both device key files).
//
// `VaultFolderBuild::begin(target, existing_text)`, before anything is written:
//   1. an empty target path: Io (ENOENT); a target whose last part is "." or "..", or the
//      root: Io (EINVAL);
//   2. leftovers of earlier interrupted builds of the same target are taken away (below);
//   3. the target already holds vault.header or vault.db: InvalidHeader `existing_text`,
//      nothing changed;
//   4. the target's missing parent folders are made (Io on failure);
//   5. the staging folder "<parent>/.<name>.kw-build-XXXXXX" is made owner-only (0700) at
//      creation (mkdtemp) and locked (flock) for the build's whole life.
// The caller writes every file of the vault into `staging()` and closes what it opened
// there, then calls `commit()`:
//   - a target that does not exist, or is an empty folder: the staging folder is renamed
//     onto it in one step (the vault folder is then the 0700 folder made in step 5);
//   - a target folder that holds other files: the four vault files are hard-linked into it
//     under names of this build's own (".<file>.<suffix>"), then each is renamed over its
//     final name, the header last; a step that fails takes back what this commit placed;
//   then the folders are synced and the staging folder removed.
// A folder holds a vault when its vault.header is there: the header's arrival is the moment
// the vault exists. A commit killed before it leaves some of the other three files in place,
// each the same file as the staging folder's copy: that folder counts as holding no vault,
// and the next build of the target or the next open of it (`clear_interrupted_builds`) takes
// those files away.
// A build dropped without commit removes its staging folder and the parents it made.
// `discard()` after a commit takes the placed vault away again, for a command whose later
// step failed before the user saw the vault's recovery key (the whole folder when it was
// renamed into place, else the four files, the header first).
//
// Leftovers (step 2): a staging folder of this target that no live build holds locked. When
// the target has no vault.header, every target file that is the same file as the staging
// folder's copy (same device and inode) is unlinked: they are what an interrupted commit had
// moved so far. With a header there, the vault's files all stay (a staging folder left by a
// kill after the header arrived holds further names of the live vault's own files). Then the
// build's link names and the staging folder go. Nothing that is not provably this program's
// own staging is touched, so a vault that was there before is never removed.
//
// Errors: Io with the operating system's error code of the failing step; InvalidHeader
// `existing_text` from step 3. Every file-changing step passes a crash point
// (core/common/crash_point.h).
// Thread-safety: one build per object; concurrent builds of one target each keep their own
// staging folder (a live one is never taken for a leftover), and the first commit wins.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/vault_error.h"

namespace kitewharf::vault {

// Takes away what interrupted builds of `target` left (the leftovers above), as the next
// build would; every way of opening a vault folder calls it first, so that a folder a killed
// commit left without its header answers as one without a vault and keeps none of that
// build's files. Never fails: whatever cannot be removed stays for the next call. Leaves a
// live build (another thread's or process's) alone.
void clear_interrupted_builds(const std::filesystem::path& target);

class VaultFolderBuild {
 public:
  [[nodiscard]] static Result<VaultFolderBuild> begin(const std::filesystem::path& target,
                                                      std::string_view existing_text);

  VaultFolderBuild(VaultFolderBuild&& other) noexcept;
  // Assigning over a build still in progress discards it first.
  VaultFolderBuild& operator=(VaultFolderBuild&& other) noexcept;
  VaultFolderBuild(const VaultFolderBuild&) = delete;
  VaultFolderBuild& operator=(const VaultFolderBuild&) = delete;
  ~VaultFolderBuild();

  // Where the vault's files are written until the commit.
  [[nodiscard]] const std::filesystem::path& staging() const { return staging_; }
  // The target as given to `begin`.
  [[nodiscard]] const std::filesystem::path& target() const { return target_; }

  // Moves the built vault into place (see the top). Every connection to the staging files
  // must be closed first.
  [[nodiscard]] Status commit();

  // Takes the committed vault away again, and the parents this build made; before a commit,
  // removes the staging folder. Every connection to the vault must be closed first.
  void discard();

 private:
  VaultFolderBuild(std::filesystem::path target, std::filesystem::path staging, int lock_fd,
                   std::vector<std::filesystem::path> made_parents);
  void remove_made_parents() const;

  std::filesystem::path target_;
  std::filesystem::path staging_;
  int lock_fd_ = -1;
  std::vector<std::filesystem::path> made_parents_;  // deepest first
  enum class State { Building, Renamed, Linked, Gone } state_ = State::Building;
};

}  // namespace kitewharf::vault
