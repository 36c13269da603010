// Two programs placing a vault into one folder at the same moment: two creates, two restores,
// and a create against a join, released together by a barrier, into a folder that does not
// exist yet, an empty folder and a folder holding other files. Each side is a program of its
// own (its own session slot and dispatcher). Exactly one side succeeds; the other answers the
// existing-vault text of its command; the winner's session writes, its vault opens again with
// the winner's password, and no build folder stays. KW_FOLDER_RACE_ROUNDS sets the rounds of
// each pairing and layout (default 3).
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "apps/desktop/commands/pairing_join.h"
#include "apps/desktop/testing/cheap_commands.h"
#include "core/common/atomic_file.h"
#include "core/common/crash_point.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/sign.h"
#include "core/records/header.h"
#include "core/records/pairing_bundle.h"
#include "core/search/entry_source.h"
#include "core/session/session.h"
#include "core/vault/create.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/folder_build.h"
#include "core/vault/listings.h"
#include "core/vault/open.h"
#include "core/vault/rotation.h"
#include "core/vault/testing/cheap_kdf.h"
#include "core/vault_sync/vault_snapshots.h"
#include "platform/credentials/testing/memory_credential_store.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kBackupEntries = 2;

std::span<const std::uint8_t> race_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One program: its own session slot and dispatcher, every task run at once.
class Program : public testing::CheapCommands {
 public:
  using CheapCommands::CheapCommands;
  // Writes one entry through the installed session's vault.
  Status write_through_session() {
    auto guard = state().session.lock();
    if (!guard.contents()) return tl::unexpected(VaultError::invalid_header("no session"));
    const vault::FieldInput fields[] = {{"title", "written by the winner"}};
    return vault::add_entry(guard.contents()->vault(), Uuid::random_v4(os_random()), fields);
  }
};

// One side of a race: how it places a vault, the answer it gives when it loses, the password
// and first entry count of the vault it places, and the program whose session it installs (none
// for a join, which writes through the vault it is handed).
struct Side {
  std::function<CommandAnswer(const fs::path& target)> place;
  std::string lost_text;
  std::string password;
  std::size_t entries = 0;
  Program* program = nullptr;
};

std::set<std::string> race_names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

class FolderRaceTest : public ::testing::Test {
 protected:
  FolderRaceTest() {
    Program source(dir_.path() / "source-config.json");
    const CommandAnswer created =
        source.run("create_vault", {{"path", (dir_.path() / "source").string()}, {"password", "source pw"}});
    EXPECT_TRUE(created.ok) << created.json;
    const std::string csv = "title,username,password\none,u1,p1\ntwo,u2,p2\n";
    EXPECT_TRUE(source.run("import_entries", {{"format", "generic_csv"}, {"content", csv}}).ok);
    backup_ = (dir_.path() / "source.kwbak").string();
    EXPECT_TRUE(source
                    .run("export_backup", {{"outputFilePath", backup_},
                                           {"backupPassphrase", "race passphrase"},
                                           {"recoveryKeyInput", json::parse(created.json)["hex"]}})
                    .ok);

    // A host vault that has authorized the joining device, and the bundle it hands over.
    auto host = vault::init_vault(dir_.path() / "host", race_bytes("host password"),
                                  vault::testing::cheap_kdf_params());
    if (!host) {
      ADD_FAILURE() << format_vault_error(host.error());
      return;
    }
    joiner_id_ = Uuid::random_v4(os_random());
    const crypto::SigningKey joiner_signing = crypto::generate_signing_key();
    std::copy_n(joiner_signing.seed().data(), 32, joiner_seed_.data());
    joiner_exchange_ = crypto::generate_exchange_keypair();
    EXPECT_TRUE(vault::authorize_device_via_pairing(host->vault, joiner_id_, joiner_exchange_.public_key,
                                                    joiner_signing.public_key()));
    crypto::unmask_vault_key(host->vault.key, vault_key_.span());
    bundle_.vault_id = host->vault.header.vault_id;
    bundle_.host_device_id = host->vault.device_id;
    bundle_.header_data = records::encode_vault_header(host->vault.header);
    auto snapshot = vault_sync::create_local_snapshot(host->vault);
    EXPECT_TRUE(snapshot.has_value());
    records::encode_pairing_snapshot(*snapshot, bundle_.snapshot_data);
    join_places_.join_kdf = vault::testing::cheap_kdf_params();
  }

  Side create_side(Program& program, const std::string& password) const {
    return {[&program, password](const fs::path& target) {
              return program.run("create_vault", {{"path", target.string()}, {"password", password}});
            },
            "Failed to create vault: invalid header: create target already contains an existing vault",
            password, 0, &program};
  }
  Side restore_side(Program& program, const std::string& password) const {
    return {
        [&program, password, backup = backup_](const fs::path& target) {
          return program.run("restore_vault", {{"path", target.string()},
                                               {"password", password},
                                               {"backupFilePath", backup},
                                               {"backupPassphrase", "race passphrase"},
                                               {"securityMode", true}});
        },
        "Restore failed with passphrase: invalid header: restore target already contains an existing vault",
        password, kBackupEntries, &program};
  }
  Side join_side(const std::string& password) const {
    return {[this, password](const fs::path& target) {
              auto joined = join_vault_from_bundle(
                  target.string(), "", password, bundle_, vault_key_.span(), joiner_id_,
                  crypto::SigningKey::from_seed(joiner_seed_.span()), joiner_exchange_.public_key,
                  std::span<const std::uint8_t, 32>(joiner_exchange_.secret.data(), 32), join_places_);
              if (!joined) return CommandAnswer{false, json(joined.error()).dump()};
              const vault::FieldInput fields[] = {{"title", "written by the winner"}};
              if (!vault::add_entry(joined->vault, Uuid::random_v4(os_random()), fields)) {
                return CommandAnswer{false, "\"the joined vault does not write\""};
              }
              return CommandAnswer{true, "{}"};
            },
            json("Join target already contains a vault. Use a clean directory.").get<std::string>(), password,
            0, nullptr};
  }

  kitewharf::testing::TempDir dir_{"kw-folder-race-"};
  std::string backup_;
  Uuid joiner_id_{};
  crypto::SecretArray<32> joiner_seed_;
  crypto::ExchangeKeypair joiner_exchange_;
  crypto::SecretArray<32> vault_key_;
  records::PairingBundle bundle_;
  PairingPlaces join_places_;
};

TEST_F(FolderRaceTest, ExactlyOneOfTwoPlacesItsVault) {
  int rounds = 3;
  if (const char* knob = std::getenv("KW_FOLDER_RACE_ROUNDS")) rounds = std::max(1, std::atoi(knob));
  Program first(dir_.path() / "first-config.json");
  Program second(dir_.path() / "second-config.json");
  struct Pairing {
    std::string name;
    std::array<Side, 2> sides;
  };
  const Pairing pairings[] = {
      {"two creates", {create_side(first, "first password"), create_side(second, "second password")}},
      {"two restores", {restore_side(first, "first password"), restore_side(second, "second password")}},
      {"a create and a join", {create_side(first, "first password"), join_side("joiner password")}},
  };
  const char* const layouts[] = {"no folder yet", "an empty folder", "a folder with other files"};
  for (const Pairing& pairing : pairings) {
    for (int layout = 0; layout < 3; ++layout) {
      for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(pairing.name + " into " + layouts[layout] + ", round " + std::to_string(round));
        const fs::path home =
            dir_.path() / (pairing.name + "-" + std::to_string(layout) + "-" + std::to_string(round));
        const fs::path target = home / "vault";
        fs::create_directories(layout == 0 ? home : target);
        if (layout == 2) std::ofstream(target / "notes.txt") << "not a vault file";
        const std::set<std::string> before = race_names(target);

        std::barrier start(2);
        std::array<CommandAnswer, 2> answers;
        std::array<std::thread, 2> threads;
        for (std::size_t i = 0; i < 2; ++i) {
          threads[i] = std::thread([&, i] {
            start.arrive_and_wait();
            answers[i] = pairing.sides[i].place(target);
          });
        }
        for (std::thread& t : threads) t.join();

        ASSERT_NE(answers[0].ok, answers[1].ok) << answers[0].json << " / " << answers[1].json;
        const std::size_t winner = answers[0].ok ? 0 : 1;
        const Side& won = pairing.sides[winner];
        const Side& lost = pairing.sides[1 - winner];
        EXPECT_EQ(answers[1 - winner].json, json(lost.lost_text).dump());
        if (won.program != nullptr) {
          const Status wrote = won.program->write_through_session();
          EXPECT_TRUE(wrote.has_value()) << format_vault_error(wrote.error());
        }
        auto reopened = vault::open_vault(target, race_bytes(won.password));
        ASSERT_TRUE(reopened.has_value()) << format_vault_error(reopened.error());
        auto ids = vault::list_live_entry_ids(*reopened);
        ASSERT_TRUE(ids.has_value());
        EXPECT_EQ(ids->size(), won.entries + 1);

        std::set<std::string> want = before;
        want.insert({"vault.header", "vault.db", "device.key", "device.exchange.key"});
        EXPECT_EQ(race_names(target), want);
        EXPECT_EQ(race_names(home), std::set<std::string>{"vault"});
      }
    }
  }
}

// ---- Another user swapping the build folder ----------------------------------------------

// The other user: a child process of the user nobody that, sent a staging folder's path,
// renames the folder aside, puts a link to the victim's folder under its name and answers one
// byte ('1' done). Only system calls in the child: the test process has other threads.
struct Swapper {
  Swapper(const std::string& victim_folder) {
    int ask[2];
    int done[2];
    if (::pipe(ask) != 0 || ::pipe(done) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ask[1]);
      ::close(done[0]);
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
      char path[4096];
      char aside[4200];
      for (ssize_t n; (n = ::read(ask[0], path, sizeof path - 1)) > 0;) {
        path[n] = '\0';
        std::size_t length = 0;
        for (; path[length] != '\0'; ++length) aside[length] = path[length];
        for (const char c : std::string_view("-aside\0", 7)) aside[length++] = c;
        const bool swapped = ::rename(path, aside) == 0 && ::symlink(victim_folder.c_str(), path) == 0;
        if (::write(done[1], swapped ? "1" : "0", 1) != 1) ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(ask[0]);
    ::close(done[1]);
    to_child = ask[1];
    from_child = done[0];
  }
  ~Swapper() {
    ::close(to_child);
    ::close(from_child);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
};

Swapper* g_swapper = nullptr;
fs::path g_watched;  // where the build's staging folder appears
bool g_swapped = false;

// At the first step after a build made its staging folder and the vault folder in it, before
// anything of the vault is written there, the other user swaps the staging folder.
void swap_staging_folder() {
  if (g_swapped || g_swapper == nullptr) return;
  std::error_code ec;
  for (fs::directory_iterator it(g_watched, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".vault.kw-build-") ||
        !fs::is_directory(fs::symlink_status(it->path() / "vault"))) {
      continue;
    }
    const std::string path = it->path().string();
    char answer = '0';
    if (::write(g_swapper->to_child, path.data(), path.size()) == static_cast<ssize_t>(path.size()) &&
        ::read(g_swapper->from_child, &answer, 1) == 1) {
      g_swapped = answer == '1';
    }
    return;
  }
}

std::map<std::string, std::string> files_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (!item.is_regular_file()) continue;
    std::ifstream in(item.path(), std::ios::binary);
    files[item.path().string()] = {std::istreambuf_iterator<char>(in), {}};
  }
  return files;
}

// Another local user who can write the folder a create, a restore or a join builds in renames
// the staging folder away and puts a link to another folder of the victim's under its name,
// before the vault's files are written. Every write goes on through the build's own folder,
// the victim's other vault keeps every byte, and the command answers one clear error, with no
// vault placed.
TEST_F(FolderRaceTest, AnotherUserSwappingTheBuildFolderChangesNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const fs::path work = dir_.path() / "work";
  ASSERT_TRUE(
      vault::init_vault(work / "vault", race_bytes("work password"), vault::testing::cheap_kdf_params()));
  const auto work_before = files_of(work);
  Swapper swapper(work.string());
  ASSERT_GT(swapper.pid, 0);
  g_swapper = &swapper;

  const std::string taken = format_vault_error(VaultError::io(vault::build_folder_taken()));
  Program program(dir_.path() / "victim-config.json");
  const std::pair<Side, std::string> roads[] = {
      {create_side(program, "victim password"), "Failed to create vault: " + taken},
      {restore_side(program, "victim password"), "Restore failed with passphrase: " + taken},
      {join_side("victim password"), "Failed to place joined vault: " + taken},
  };
  for (std::size_t road = 0; road < std::size(roads); ++road) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::to_string(road) +
                   (existing ? " into a folder with other files" : " into a new folder"));
      const fs::path home =
          dir_.path() / ("swap-" + std::to_string(road) + (existing ? "-existing" : "-new"));
      const fs::path target = home / "vault";
      fs::create_directories(existing ? target : home);
      if (existing) std::ofstream(target / "notes.txt") << "not a vault file";
      ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
      if (existing) {
        ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
      }
      g_watched = existing ? target : home;
      g_swapped = false;
      set_crash_point_hook(swap_staging_folder);
      arm_crash_points(0);
      const CommandAnswer answer = roads[road].first.place(target);
      set_crash_point_hook(nullptr);
      EXPECT_TRUE(g_swapped);
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.json, json(roads[road].second).dump());
      EXPECT_EQ(files_of(work), work_before);
      EXPECT_FALSE(fs::exists(target / "vault.header"));
    }
  }
  g_swapper = nullptr;
}

// ---- Another user's link at the target ---------------------------------------------------

// Another local user (nobody, a member of the team group) who can write a folder the victim
// builds a new vault in - a sticky group folder (3770), a group folder (2775), a sticky
// world-writable one (1777) - puts a link at the target's name to an empty folder of their
// own. A create, a restore and a join each answer one clear error and build nothing: not in
// that user's folder (which that user could then take away), not beside the link, and the
// link stays; so does one through the victim's own link to that link. The victim's own links
// there are followed: to an empty folder of the victim's,
// which the vault fills, and to a name not yet taken, where the vault folder appears.
TEST_F(FolderRaceTest, AnotherUsersLinkAtTheTargetIsNeverBuiltThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t kOther = 65534;
  constexpr gid_t kTeam = 65532;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const fs::path theirs = dir_.path() / "theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  // The other user's side, in a child of its own: only system calls there.
  const auto as_other = [&](const std::function<bool()>& act) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(1, &kTeam) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
          ::setresuid(kOther, kOther, kOther) != 0)
        ::_exit(2);
      ::_exit(act() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  };

  const std::string foreign = format_vault_error(VaultError::io(foreign_link_error()));
  Program program(dir_.path() / "victim-config.json");
  const std::pair<std::string, Side> roads[] = {
      {"create", create_side(program, "victim password")},
      {"restore", restore_side(program, "victim password")},
      {"join", join_side("victim password")},
  };
  const auto refusal = [&](std::size_t road, const fs::path& target) {
    switch (road) {
      case 0:
        return "Failed to create vault: " + foreign;
      case 1:
        return "Restore failed with passphrase: " + foreign;
      default:
        return "Cannot create join target directory " + target.string() + ": " +
               std::string(kForeignLinkText);
    }
  };
  const std::pair<std::string, mode_t> folders[] = {{"3770", 03770}, {"2775", 02775}, {"1777", 01777}};
  for (std::size_t road = 0; road < std::size(roads); ++road) {
    for (const auto& [kind, mode] : folders) {
      SCOPED_TRACE(roads[road].first + " in a " + kind + " folder");
      const fs::path shared = dir_.path() / ("shared-" + roads[road].first + "-" + kind);
      fs::create_directories(shared);
      ASSERT_EQ(::chown(shared.c_str(), 0, mode == 01777 ? 0 : kTeam), 0);
      ASSERT_EQ(::chmod(shared.c_str(), mode), 0);
      const fs::path trap = theirs / ("trap-" + roads[road].first + "-" + kind);
      const fs::path target = shared / "vault";
      ASSERT_TRUE(as_other([&] {
        return ::mkdir(trap.c_str(), 0777) == 0 && ::chmod(trap.c_str(), 0777) == 0 &&
               ::symlink(trap.c_str(), target.c_str()) == 0;
      }));

      const CommandAnswer answer = roads[road].second.place(target);
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.json, json(refusal(road, target)).dump());
      EXPECT_TRUE(race_names(trap).empty()) << "something was built in the other user's folder";
      EXPECT_EQ(race_names(shared), std::set<std::string>{"vault"});
      EXPECT_EQ(fs::read_symlink(target), trap);

      // The victim's own link to that link is judged link by link: refused as well.
      const fs::path own = dir_.path() / ("own-link-" + roads[road].first + "-" + kind);
      fs::create_symlink(target, own);
      const CommandAnswer chained = roads[road].second.place(own);
      EXPECT_EQ(chained.json, json(refusal(road, own)).dump());
      EXPECT_TRUE(race_names(trap).empty()) << "something was built through the chain";
    }

    SCOPED_TRACE(roads[road].first + " through the victim's own links");
    const fs::path shared = dir_.path() / ("own-" + roads[road].first);
    fs::create_directories(shared);
    ASSERT_EQ(::chown(shared.c_str(), 0, kTeam), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 03770), 0);
    const fs::path mine = dir_.path() / ("mine-" + roads[road].first);
    fs::create_directories(mine / "empty");
    for (const fs::path& to : {mine / "empty", mine / "new"}) {
      const fs::path link = shared / to.filename();
      fs::create_directory_symlink(to, link);
      const CommandAnswer answer = roads[road].second.place(link);
      EXPECT_TRUE(answer.ok) << answer.json;
      EXPECT_TRUE(fs::exists(fs::symlink_status(to / "vault.header"))) << to;
      EXPECT_EQ(fs::read_symlink(link), to);
      EXPECT_EQ(race_names(shared), std::set<std::string>{to.filename().string()});
      fs::remove(link);
    }
    (void)program.run("lock");
  }
}

// ---- Another user moving an open vault's folder ------------------------------------------

// The regular files below `folder`, by their path inside it.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& [path, bytes] : files_of(folder)) files[fs::relative(path, folder).string()] = bytes;
  return files;
}

// The victim's vault lies in a folder whose parent another user can write. Once the vault is
// open - made by a create, placed by a join, or unlocked - that user renames its folder aside
// and puts a link to another of the victim's vaults under its name. A password change and a
// rotation of the open vault each answer one clear error, and neither the other vault nor the
// moved one changes a byte.
TEST_F(FolderRaceTest, AnotherUserMovingAnOpenVaultsFolderChangesNoVault) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const fs::path work = dir_.path() / "work" / "vault";
  ASSERT_TRUE(
      vault::init_vault(work, race_bytes("work password"), vault::testing::cheap_kdf_params()).has_value());
  const auto work_before = files_below(work);
  Swapper swapper(work.string());
  ASSERT_GT(swapper.pid, 0);
  const std::string moved = format_vault_error(VaultError::io(vault::vault_folder_moved()));
  const std::string password = "victim password";

  struct Road {
    std::string name;
    std::function<bool(Program&, const fs::path&)> open;
  };
  const Road roads[] = {
      {"create",
       [&](Program& program, const fs::path& team) {
         return program.run("create_vault", {{"path", team.string()}, {"password", password}}).ok;
       }},
      {"unlock",
       [&](Program& program, const fs::path& team) {
         return vault::init_vault(team, race_bytes(password), vault::testing::cheap_kdf_params()) &&
                program.run("unlock", {{"path", team.string()}, {"password", password}}).ok;
       }},
      {"join",
       [&](Program& program, const fs::path& team) {
         auto joined = join_vault_from_bundle(
             team.string(), "", password, bundle_, vault_key_.span(), joiner_id_,
             crypto::SigningKey::from_seed(joiner_seed_.span()), joiner_exchange_.public_key,
             std::span<const std::uint8_t, 32>(joiner_exchange_.secret.data(), 32), join_places_);
         if (!joined) return false;
         // The joined vault installed as the join command installs it.
         auto index = search::build_search_index(joined->vault);
         if (!index) return false;
         auto guard = program.state().session.lock();
         guard.contents().emplace(std::move(joined->vault), std::move(*index), team);
         return true;
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE("after " + road.name);
    Program program(dir_.path() / (road.name + "-config.json"));
    const fs::path home = dir_.path() / ("home-" + road.name);
    fs::create_directories(home);
    ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
    const fs::path team = home / "team";
    ASSERT_TRUE(road.open(program, team));
    const auto team_before = files_below(team);

    const std::string path = team.string();
    char answer = '0';
    ASSERT_EQ(::write(swapper.to_child, path.data(), path.size()), static_cast<ssize_t>(path.size()));
    ASSERT_EQ(::read(swapper.from_child, &answer, 1), 1);
    ASSERT_EQ(answer, '1');

    const CommandAnswer changed = program.run(
        "change_master_password", {{"currentPassword", password}, {"newPassword", "a new password"}});
    EXPECT_FALSE(changed.ok);
    EXPECT_EQ(changed.json, json("Failed to change master password: " + moved).dump());
    {
      auto guard = program.state().session.lock();
      ASSERT_TRUE(guard.contents());
      auto rotated = vault::rotate_vault_key(guard.contents()->vault(), race_bytes(password), std::nullopt);
      ASSERT_FALSE(rotated.has_value());
      EXPECT_EQ(format_vault_error(rotated.error()), moved);
    }
    (void)program.run("lock");
    EXPECT_EQ(files_below(work), work_before);
    EXPECT_EQ(files_below(home / "team-aside"), team_before);
    EXPECT_TRUE(vault::open_vault(work, race_bytes("work password")).has_value());
  }
}

}  // namespace
}  // namespace kitewharf::app
