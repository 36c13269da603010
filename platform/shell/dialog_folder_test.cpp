#include "platform/shell/dialog_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testing/temp_dir.h"

namespace kitewharf::platform {
namespace {

namespace fs = std::filesystem;

class DialogFolderTest : public ::testing::Test {
 protected:
  // A folder of this test's own (mkdtemp): a name made of the test's name and a seed would be
  // the same in another test process running at the same time, which would remove it.
  void SetUp() override {
    dir_ = std::make_unique<kitewharf::testing::TempDir>("kw-dialog-");
    root_ = dir_->path();
    for (const char* name : {"home", "home/Documents", "home/backups", "elsewhere"})
      fs::create_directories(root_ / name);
  }
  void TearDown() override { dir_.reset(); }
  std::string at(const char* name) const { return (root_ / name).string(); }
  std::unique_ptr<kitewharf::testing::TempDir> dir_;
  fs::path root_;
};

TEST_F(DialogFolderTest, StartsInTheGivenFolderElseLastUsedElseDocumentsElseHome) {
  DialogFolders folders(at("home/Documents"), at("home"));
  struct Case {
    const char* name;
    std::string default_path;
    bool save;
    std::string want;
  };
  const Case before[] = {
      {"a bare file name: the documents folder, not the working folder", "vault.backup", true,
       at("home/Documents")},
      {"no path, open dialog", "", false, at("home/Documents")},
      {"an absolute save path: its folder", at("elsewhere") + "/x.csv", true, at("elsewhere")},
      {"an absolute open path: itself", at("elsewhere"), false, at("elsewhere")},
      {"an absolute path that is gone: the documents folder", at("gone") + "/x.csv", true,
       at("home/Documents")},
  };
  for (const Case& c : before) EXPECT_EQ(folders.start_folder(c.default_path, c.save), c.want) << c.name;

  // a chosen file's folder, and the folder holding a chosen folder, become the last used one
  folders.remember_choice(at("home/backups") + "/vault.backup");
  EXPECT_EQ(folders.start_folder("kitewharf-entries.csv", true), at("home/backups"));
  folders.remember_choice(at("elsewhere") + "/");
  EXPECT_EQ(folders.start_folder("", false), root_.string());
  folders.remember_choice("relative/choice");
  EXPECT_EQ(folders.start_folder("", false), root_.string()) << "a relative answer is ignored";

  // a last used folder that was removed gives way to the documents folder, then home
  folders.remember_choice(at("home/backups") + "/vault.backup");
  fs::remove_all(at("home/backups"));
  EXPECT_EQ(folders.start_folder("vault.backup", true), at("home/Documents"));
  fs::remove_all(at("home/Documents"));
  EXPECT_EQ(folders.start_folder("vault.backup", true), at("home"));
  EXPECT_EQ(DialogFolders("", "").start_folder("vault.backup", true), std::nullopt);
}

}  // namespace
}  // namespace kitewharf::platform
