#pragma once
// Where a file dialog starts. A dialog the page gives an absolute `defaultPath` starts there (a
// save dialog in that path's folder, an open dialog in the path itself). Otherwise it starts in
// the folder last used in a file dialog of this program, while that folder still exists, else
// in the user's documents folder, else in the home folder; never in the folder the program was
// started from, which a person did not choose and seldom wants their backups in.
//
// Thread-safety: `DialogFolders` is plain state; the shell uses one on its main thread.

#include <optional>
#include <string>

namespace kitewharf::platform {

class DialogFolders {
 public:
  // `documents` and `home` may be empty (unknown).
  DialogFolders(std::string documents, std::string home);

  // The folder a dialog starts in: the given absolute `default_path`'s folder for a save dialog
  // or `default_path` itself for another one, else the last used folder, the documents folder or
  // the home folder, the first of them that is an existing folder; nullopt when none is.
  [[nodiscard]] std::optional<std::string> start_folder(const std::string& default_path, bool save) const;

  // Notes the answer of a dialog: the folder of a chosen file, or the folder holding a chosen
  // folder, becomes the last used folder. An empty or relative path is ignored.
  void remember_choice(const std::string& chosen_path);

 private:
  std::string documents_;
  std::string home_;
  std::string last_;
};

}  // namespace kitewharf::platform
