#include "core/common/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "testing/temp_dir.h"

namespace kitewharf {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ / "vault.header"; }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  kitewharf::testing::TempDir temp_{"kw-atomic-"};
  fs::path dir_ = temp_.path();
  fs::path path_;
  // Large enough that a torn copy could not pass for either version.
  const std::string old_ = std::string(64 * 1024, 'o');
  const std::string new_ = std::string(48 * 1024, 'n') + "end";
};

TEST_F(AtomicFileTest, ReplacesWholeFileOwnerOnly) {
  ASSERT_TRUE(write_file_atomically(path_, bytes(old_)));
  ASSERT_TRUE(write_file_atomically(path_, bytes(new_)));
  EXPECT_EQ(read(path_), new_);
  EXPECT_FALSE(fs::exists(atomic_temp_path(path_)));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicFileTest, FailureAtEachStepLeavesOldOrNewFile) {
  struct Case {
    AtomicWriteStep step;
    bool renamed;
  };
  const Case cases[] = {{AtomicWriteStep::TempCreated, false},
                        {AtomicWriteStep::TempWritten, false},
                        {AtomicWriteStep::TempSynced, false},
                        {AtomicWriteStep::Renamed, true},
                        {AtomicWriteStep::DirectorySynced, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    ASSERT_TRUE(write_file_atomically(path_, bytes(old_)));
    AtomicWriteOptions options;
    const auto injected = VaultError::io(std::make_error_code(std::errc::no_space_on_device));
    options.after_step = [&](AtomicWriteStep step) -> Status {
      if (step == c.step) return fail(injected);
      return {};
    };
    const auto status = write_file_atomically(path_, bytes(new_), options);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), injected);
    EXPECT_EQ(read(path_), c.renamed ? new_ : old_);
    EXPECT_FALSE(fs::exists(atomic_temp_path(path_)));
  }
}

// A writer process killed (SIGKILL) right after each step: the target holds the old bytes
// until the rename and the new bytes after it, never anything else, and the next write
// succeeds over the stale temporary file.
TEST_F(AtomicFileTest, KilledWriterNeverLeavesATornFile) {
  const AtomicWriteStep steps[] = {AtomicWriteStep::TempCreated, AtomicWriteStep::TempWritten,
                                   AtomicWriteStep::TempSynced, AtomicWriteStep::Renamed,
                                   AtomicWriteStep::DirectorySynced};
  for (const AtomicWriteStep kill_at : steps) {
    SCOPED_TRACE(static_cast<int>(kill_at));
    ASSERT_TRUE(write_file_atomically(path_, bytes(old_)));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      AtomicWriteOptions options;
      options.after_step = [kill_at](AtomicWriteStep step) -> Status {
        if (step == kill_at) ::kill(::getpid(), SIGKILL);
        return {};
      };
      (void)write_file_atomically(path_, bytes(new_), options);
      ::_exit(0);  // not reached
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wstatus));
    const bool renamed = kill_at >= AtomicWriteStep::Renamed;
    EXPECT_EQ(read(path_), renamed ? new_ : old_);
    EXPECT_EQ(fs::exists(atomic_temp_path(path_)), !renamed);

    ASSERT_TRUE(write_file_atomically(path_, bytes(old_)));
    EXPECT_EQ(read(path_), old_);
    EXPECT_FALSE(fs::exists(atomic_temp_path(path_)));
  }
}

// Writers of one path in a folder that other processes write too: a second writer runs whole
// while the first stands between its steps. With temporary files of their own, each
// publishes its own whole bytes (the first one's rename comes last), a stale "<name>.tmp" of
// someone else is left alone, and no temporary file of theirs stays behind.
TEST_F(AtomicFileTest, UniqueTemporaryFilesKeepConcurrentWritersApart) {
  const fs::path stale = atomic_temp_path(path_);
  std::ofstream(stale) << "someone else's";
  for (const AtomicWriteStep pause_at :
       {AtomicWriteStep::TempCreated, AtomicWriteStep::TempWritten, AtomicWriteStep::TempSynced}) {
    SCOPED_TRACE(static_cast<int>(pause_at));
    AtomicWriteOptions first;
    first.unique_temp = true;
    first.after_step = [&](AtomicWriteStep step) -> Status {
      if (step == pause_at) {
        AtomicWriteOptions second;
        second.unique_temp = true;
        EXPECT_TRUE(write_file_atomically(path_, bytes(old_), second));
        EXPECT_EQ(read(path_), old_);
      }
      return {};
    };
    ASSERT_TRUE(write_file_atomically(path_, bytes(new_), first));
    EXPECT_EQ(read(path_), new_);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"vault.header", "vault.header.tmp"}));
    EXPECT_EQ(read(stale), "someone else's");
  }
}

// What killed writes of a target left is cleared at its next write; a live write's file (held
// under its lock), names of another form or target, and links are left alone.
TEST_F(AtomicFileTest, LeftoverTemporaryFilesAreClearedAtTheNextWrite) {
  std::ofstream(dir_ / "vault.header.0123456789abcdef.tmp") << "a killed write's copy";
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  const std::set<std::string> others = {"vault.header.tmp", "vault.header.0123.tmp",
                                        "other.0123456789abcdef.tmp", "vault.header.0123456789ABCDEF.tmp"};
  for (const std::string& name : others) std::ofstream(dir_ / name) << "not a leftover";
  fs::create_symlink(victim, dir_ / "vault.header.fedcba9876543210.tmp");

  AtomicWriteOptions first;
  first.unique_temp = true;
  first.clear_leftover_temps = true;
  first.after_step = [&](AtomicWriteStep step) -> Status {
    if (step == AtomicWriteStep::TempWritten) {
      AtomicWriteOptions second = first;
      second.after_step = {};
      EXPECT_TRUE(write_file_atomically(path_, bytes(old_), second));
    }
    return {};
  };
  ASSERT_TRUE(write_file_atomically(path_, bytes(new_), first));
  EXPECT_EQ(read(path_), new_);  // the second write left the first one's file alone

  std::set<std::string> want = others;
  want.insert({"vault.header", "victim", "vault.header.fedcba9876543210.tmp"});
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, want);
  EXPECT_EQ(read(victim), "keep");
}

TEST_F(AtomicFileTest, StaleTemporaryLinkIsReplacedNotFollowed) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, atomic_temp_path(path_));
  ASSERT_TRUE(write_file_atomically(path_, bytes(new_)));
  EXPECT_EQ(read(path_), new_);
  EXPECT_EQ(read(victim), "keep");
}

TEST_F(AtomicFileTest, MissingFolderIsAnIoError) {
  const auto status = write_file_atomically(dir_ / "absent" / "vault.header", bytes(new_));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), VaultError::Kind::Io);
  EXPECT_EQ(status.error().io_code(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kitewharf
