// Another local writer floods the shared approval folder of one device: relay sync keeps
// working on every device, what the flood costs each run is bounded, the relay is not sent
// the same records again, and records deleted here do not come back from the relay.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/approval_bus.h"
#include "core/agent/approval_files.h"
#include "core/common/testing/error_text.h"
#include "core/relay/testing/relay_double.h"
#include "core/sync/testing/fixed_nonce_random.h"
#include "core/vault/entries.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/relay_exchange.h"
#include "core/vault_sync/relay_pull.h"
#include "core/vault_sync/relay_push.h"
#include "core/vault_sync/relay_turn.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {

using vault::add_entry;
using vault::FieldInput;
using vault::get_entry_content;
using vault::Vault;
using vault::VaultServices;

namespace {

namespace fs = std::filesystem;
using kitewharf::testing::shown;
using relay::RelayHttpSettings;

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(system_clock().now_ms(), 0));
}

agent::ApprovalRecord request(std::uint64_t created, std::uint64_t expires) {
  agent::ApprovalRecord record;
  record.request.request_id = Uuid::random_v4(os_random());
  record.request.created_at_ms = created;
  record.request.expires_at_ms = expires;
  record.request.tool_name = "vault.read";
  record.request.operation = "read_password";
  return record;
}

std::size_t files_in(const fs::path& folder) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++count;
  }
  return count;
}

// A folder on the machine's memory file system (/dev/shm) when it has one, else under `fallback`:
// for a flood of files, which a disk's journal makes slow to write and to remove. Removed with
// everything in it when the object goes away.
class MemoryFolder {
 public:
  explicit MemoryFolder(const fs::path& fallback) {
    std::string pattern = "/dev/shm/kw-flood-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fallback;
  }
  ~MemoryFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  MemoryFolder(const MemoryFolder&) = delete;
  MemoryFolder& operator=(const MemoryFolder&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class ApprovalFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.running());
    services_a_.random = &random_a_;
    services_b_.random = &random_b_;
    services_a_.diagnostics = &lines_a_;
    services_b_.diagnostics = &lines_b_;
    a_.emplace(vault::testing::make_vault(dir_.path() / "a", services_a_));
    b_.emplace(vault::testing::make_second_device(*a_, dir_.path() / "b", services_b_));
    settings_.connect_timeout = std::chrono::milliseconds(5000);
    settings_.request_timeout = std::chrono::milliseconds(20000);
    settings_.max_pulled_approvals = 6;
  }
  void TearDown() override { ::unsetenv(std::string(agent::kApprovalBusDirEnv).c_str()); }

  // The shared folder is A's alone: the variables are set only while A works.
  template <class Body>
  auto as_a(Body&& body) {
    ::setenv(std::string(agent::kApprovalBusDirEnv).c_str(), bus_root_.c_str(), 1);
    ::setenv(std::string(agent::kApprovalBusNamespaceEnv).c_str(), "team", 1);
    auto result = body();
    ::unsetenv(std::string(agent::kApprovalBusDirEnv).c_str());
    ::unsetenv(std::string(agent::kApprovalBusNamespaceEnv).c_str());
    return result;
  }

  Result<RelayApplyOutcome> run(Vault& vault, const RelayHttpSettings& settings) {
    RelayTurnSettings turn;
    turn.http = settings;
    turn.approval_limits = limits_;
    return run_relay_turn_here(vault, relay_.base_url(), turn);
  }
  void sync_a() {
    const auto outcome = as_a([&] { return run(*a_, settings_); });
    ASSERT_TRUE(outcome) << shown(outcome.error());
  }
  void sync_b(const RelayHttpSettings& settings) {
    const auto outcome = run(*b_, settings);
    ASSERT_TRUE(outcome) << shown(outcome.error());
  }
  void sync_b() { sync_b(settings_); }

  // The approvals the relay holds.
  std::size_t relay_approvals() {
    std::ifstream in(dir_.path() / "relay.json");
    const nlohmann::json store = nlohmann::json::parse(in);
    return store["vaults"][a_->header.vault_id.to_string()]["approvals"].size();
  }
  fs::path shared() const { return bus_root_ / "team"; }
  fs::path local(const Vault& vault) const { return vault.folder / ".kitewharf" / "approvals"; }

  // The flood: a request made before it (the oldest file, the newest request), an expired
  // one, `forged` records and `junk` files that are no records at all.
  agent::ApprovalRecord flood(int forged, int junk) {
    const std::uint64_t now = wall_ms();
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const auto put = [&](const agent::ApprovalRecord& record, int age) {
      const fs::path path = shared() / agent::approval_file_name(record.request.request_id);
      EXPECT_TRUE(agent::write_approval_file(path, record));
      fs::last_write_time(path, base + std::chrono::seconds(age));
    };
    const agent::ApprovalRecord before = request(now - 1000, now + 3'600'000);
    put(before, 0);
    put(request(now - 500'000, now - 1), 1);
    for (int i = 0; i < forged; ++i)
      put(request(now - 100'000 - static_cast<std::uint64_t>(i), UINT64_MAX), 2 + i);
    for (int i = 0; i < junk; ++i) {
      std::ofstream(shared() / ("junk-" + std::to_string(i) + ".json")) << "junk";
    }
    return before;
  }

  // The tool names of the requests pending on `vault` (A with its shared folder).
  std::multiset<std::string> pending_tools(Vault& vault) {
    std::ostringstream lines;
    const agent::ApprovalBus bus(vault.folder, system_clock(), agent::process_approval_bus_environment,
                                 agent::ApprovalBusOptions{agent::kApprovalLockWait, &lines, limits_});
    auto pending = &vault == &*a_ ? as_a([&] { return bus.pending_approval_requests(); })
                                  : bus.pending_approval_requests();
    EXPECT_TRUE(pending) << shown(pending.error());
    std::multiset<std::string> tools;
    if (pending) {
      for (const agent::ApprovalRequest& r : *pending) tools.insert(r.tool_name);
    }
    return tools;
  }

  sync::testing::FixedNonceRandom random_a_{1};
  sync::testing::FixedNonceRandom random_b_{2};
  std::ostringstream lines_a_, lines_b_;
  VaultServices services_a_, services_b_;
  kitewharf::testing::TempDir dir_;
  fs::path bus_root_ = dir_.path() / "bus";
  relay::testing::RelayDouble relay_{dir_.path() / "relay.json"};
  RelayHttpSettings settings_;
  agent::ApprovalReadLimits limits_{1000, 8, 1 << 16};
  std::optional<Vault> a_, b_;
  const Uuid e1_ = *Uuid::parse("e1e1e1e1-0000-4000-8000-000000000001");
  const Uuid e2_ = *Uuid::parse("e2e2e2e2-0000-4000-8000-000000000002");
};

TEST_F(ApprovalFloodTest, SyncKeepsWorkingAndDeletedRecordsStayDeleted) {
  const agent::ApprovalRecord before = flood(40, 20);

  // A keeps the 8 newest records by their own time (the expired request is not among them);
  // the others wait.
  sync_a();
  EXPECT_EQ(relay_approvals(), 8u);
  const std::string said = lines_a_.str();
  EXPECT_LT(std::count(said.begin(), said.end(), '\n'), 10) << said;
  EXPECT_NE(said.find("files left unread"), std::string::npos) << said;
  // B keeps the 6 newest of what the relay gives; the request made before the flood among them.
  sync_b();
  EXPECT_EQ(files_in(local(*b_)), 6u);
  EXPECT_TRUE(fs::exists(local(*b_) / agent::approval_file_name(before.request.request_id)));

  // Nothing changed: the next push carries no approval.
  const auto again = as_a([&] { return build_relay_push(*a_, a_->folder, false, limits_); });
  ASSERT_TRUE(again) << shown(again.error());
  EXPECT_TRUE(again->approvals.empty());

  // Entries travel as before.
  const FieldInput fields[] = {{"title", "mail"}, {"password", "one"}};
  ASSERT_TRUE(add_entry(*a_, e1_, fields));
  sync_a();
  sync_b();
  EXPECT_TRUE(get_entry_content(*b_, e1_).value().has_value());

  // Every folder is cleared; the relay keeps what it has, and nothing comes back from it.
  for (const fs::path& folder : {shared(), local(*a_), local(*b_)}) fs::remove_all(folder);
  for (int round = 0; round < 2; ++round) {
    sync_a();
    sync_b();
  }
  EXPECT_EQ(relay_approvals(), 8u);
  EXPECT_EQ(files_in(shared()), 0u);
  EXPECT_EQ(files_in(local(*a_)), 0u);
  EXPECT_EQ(files_in(local(*b_)), 0u);
  ASSERT_TRUE(add_entry(*b_, e2_, fields));
  sync_b();
  sync_a();
  EXPECT_TRUE(get_entry_content(*a_, e2_).value().has_value());
}

// Another local user who can write A's shared folder floods it with records dated back (by
// their files) and forward (by their own time) and with junk. The requests of the vault's own
// agent, made before and after the flood, are listed on both devices; none of the flood
// leaves A, so B never holds a forged request, before or after the files are deleted.
TEST_F(ApprovalFloodTest, AnotherUsersFloodHidesNoRequestOfTheVaultsOwnAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write files as another user";
  constexpr uid_t kOther = 65534;
  const std::uint64_t now = wall_ms();
  const auto put = [&](agent::ApprovalRecord record, std::string tool) {
    record.request.tool_name = std::move(tool);
    const fs::path path = shared() / agent::approval_file_name(record.request.request_id);
    fs::create_directories(shared());
    std::ofstream(path) << agent::write_approval_record_pretty(record);
    return path;
  };
  put(request(now - 2000, now + 3'600'000), "before");
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  std::vector<fs::path> forged;
  for (int i = 0; i < 300; ++i) {
    forged.push_back(put(request(now + 1000 + static_cast<std::uint64_t>(i), UINT64_MAX), "forged"));
    fs::last_write_time(forged.back(), long_ago - std::chrono::seconds(i));
    ASSERT_EQ(::lchown(forged.back().c_str(), kOther, kOther), 0);
  }
  for (int i = 0; i < 20; ++i) {
    forged.push_back(shared() / ("junk-" + std::to_string(i) + ".json"));
    std::ofstream(forged.back()) << "junk";
    ASSERT_EQ(::lchown(forged.back().c_str(), kOther, kOther), 0);
  }
  put(request(now - 1000, now + 3'600'000), "after");

  const std::multiset<std::string> own = {"after", "before"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "flooded" : "the flood deleted");
    sync_a();
    sync_b();
    sync_a();
    const std::multiset<std::string> on_a = pending_tools(*a_);
    EXPECT_EQ(on_a.count("before") + on_a.count("after"), 2u);
    EXPECT_EQ(on_a.count("forged"), round == 0 ? 6u : 0u);  // A lists its share of the flood
    EXPECT_EQ(pending_tools(*b_), own);
    EXPECT_EQ(files_in(local(*b_)), 2u);
    EXPECT_EQ(relay_approvals(), 2u);
    for (const fs::path& path : forged) fs::remove(path);
  }
}

// A folder of 400,000 files of every kind beside the vault's own agent's requests: empty files
// (this user's and another user's), another user's junk, folders, links and forged records newer
// by their own time. The request made before the flood and the one made after it are listed
// on both devices, and none of the flood leaves A.
TEST_F(ApprovalFloodTest, FourHundredThousandFilesOfEveryKindHideNoRequestOnAnyDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write files as another user";
  constexpr uid_t kOther = 65534;
  constexpr int kEach = 50'000;  // files of each of the eight kinds below
  const MemoryFolder memory(dir_.path() / "memory");
  bus_root_ = memory.path() / "bus";
  const std::uint64_t now = wall_ms();
  fs::create_directories(shared());
  const int dir = ::open(shared().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const auto plant = [&](const std::string& name, std::string_view text, uid_t owner) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool done = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                      ::fchown(fd, owner, owner) == 0;
    if (fd >= 0) ::close(fd);
    return done;
  };
  const auto request_of = [&](std::uint64_t created, std::string tool, uid_t owner) {
    agent::ApprovalRecord record = request(created, UINT64_MAX);
    record.request.tool_name = std::move(tool);
    return plant(agent::approval_file_name(record.request.request_id).string(),
                 agent::write_approval_record_pretty(record), owner);
  };
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(request_of(now - 2000, "before", ::geteuid()));
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(plant("empty-own-" + n + ".json", "", ::geteuid()));
    ASSERT_TRUE(plant("empty-" + n + ".json", "", kOther));
    ASSERT_TRUE(plant("junk-" + n + ".json", "junk", kOther));
    ASSERT_TRUE(plant("junk-large-" + n + ".json", std::string(600, '{'), kOther));
    const std::string folder = "folder-" + n + ".json", link = "link-" + n + ".json";
    ASSERT_EQ(::mkdirat(dir, folder.c_str(), 0755), 0);
    ASSERT_EQ(::fchownat(dir, folder.c_str(), kOther, kOther, 0), 0);
    ASSERT_EQ(::symlinkat("empty-own-0.json", dir, link.c_str()), 0);
    ASSERT_EQ(::fchownat(dir, link.c_str(), kOther, kOther, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_TRUE(request_of(now + 1000 + static_cast<std::uint64_t>(i), "forged", kOther));
    ASSERT_TRUE(request_of(now + 1000 + static_cast<std::uint64_t>(i), "forged", kOther));
  }
  ASSERT_TRUE(request_of(now - 1000, "after", ::geteuid()));
  ::close(dir);
  const auto planted = std::chrono::steady_clock::now();
  ASSERT_EQ(files_in(shared()), 8u * kEach + 2);

  sync_a();
  sync_b();
  sync_a();
  const std::multiset<std::string> own = {"after", "before"};
  const std::multiset<std::string> on_a = pending_tools(*a_);
  EXPECT_EQ(on_a.count("before") + on_a.count("after"), 2u);
  EXPECT_EQ(pending_tools(*b_), own);
  EXPECT_EQ(files_in(local(*b_)), 2u);
  EXPECT_EQ(relay_approvals(), 2u);
  const std::string said = lines_a_.str();
  EXPECT_NE(said.find("approval folder flooded by uid " + std::to_string(kOther) + ": " + shared().string()),
            std::string::npos)
      << said.substr(0, 2000);
  const auto synced = std::chrono::steady_clock::now();
  fs::remove_all(shared());
  std::cout << "planting " << std::chrono::duration<double>(planted - started).count() << " s, syncing "
            << std::chrono::duration<double>(synced - planted).count() << " s, removing "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - synced).count() << " s\n";
}

// The relay holds more approvals than a pull reply may carry (pushed before any bound, or by
// another device): the pull keeps the newest that fit instead of failing whole.
TEST_F(ApprovalFloodTest, APullOverTheReplyCapKeepsTheNewestApprovals) {
  limits_ = {1000, 100, 1 << 20};
  const agent::ApprovalRecord before = flood(40, 0);
  sync_a();
  ASSERT_EQ(relay_approvals(), 41u);

  RelayHttpSettings tight = settings_;
  tight.max_reply_bytes = static_cast<std::size_t>(fs::file_size(dir_.path() / "relay.json")) / 2;
  tight.max_pulled_approvals = 1000;
  const auto refused = run(*b_, tight);
  ASSERT_FALSE(refused);
  EXPECT_EQ(shown(refused.error()), "serialization error: pull ops: reply body exceeds 67108864 bytes");

  tight.max_pulled_approvals = 2;
  sync_b(tight);
  EXPECT_EQ(files_in(local(*b_)), 2u);
  EXPECT_TRUE(fs::exists(local(*b_) / agent::approval_file_name(before.request.request_id)));
}

}  // namespace
}  // namespace kitewharf::vault_sync
