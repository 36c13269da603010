#include "core/agent/approval_bus.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/records/header.h"
#include "testing/temp_dir.h"

namespace kitewharf::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kNow = 1'700'000'000'000;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every file name in `folder` (none when it does not exist).
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

ApprovalRecord undecided(std::uint64_t created, std::string_view tool = "vault.read") {
  ApprovalRecord record;
  record.request.request_id = Uuid::random_v4(os_random());
  record.request.created_at_ms = created;
  record.request.expires_at_ms = kNow + 60'000;
  record.request.tool_name = std::string(tool);
  record.request.operation = "read_password";
  return record;
}

ApprovalRecord decided(ApprovalRecord record, ApprovalDecisionKind kind, std::uint64_t at) {
  record.decision = ApprovalDecision{kind, "alice", "desktop_channel", at};
  return record;
}

class ApprovalBusTest : public ::testing::Test {
 protected:
  // Configures the shared folder as <bus root>/team.
  void share() { env_ = {bus_root_.string(), "team"}; }
  [[nodiscard]] fs::path shared() const { return bus_root_ / "team"; }
  [[nodiscard]] fs::path local() const { return bus_.local_approval_folder(); }
  void put(const fs::path& folder, const ApprovalRecord& record, std::string name = "") {
    if (name.empty()) name = approval_file_name(record.request.request_id).string();
    ASSERT_TRUE(write_approval_file(folder / name, record));
  }
  [[nodiscard]] std::optional<ApprovalRecord> load(const Uuid& id) const {
    auto record = bus_.load_approval_record(id);
    EXPECT_TRUE(record.has_value()) << format_vault_error(record.error());
    return record ? *record : std::nullopt;
  }

  kitewharf::testing::TempDir tmp_;
  fs::path vault_ = tmp_.path() / "vault";
  fs::path bus_root_ = tmp_.path() / "bus";
  ManualClock clock_{static_cast<std::int64_t>(kNow)};
  ApprovalBusEnvironment env_;
  std::ostringstream diagnostics_;
  ApprovalBus bus_{vault_, clock_, [this] { return env_; },
                   ApprovalBusOptions{kApprovalLockWait, &diagnostics_}};
};

TEST_F(ApprovalBusTest, SharedFolderFollowsTheEnvironmentRules) {
  records::VaultHeader header;
  header.vault_id = *Uuid::parse("a1b2c3d4-0000-4000-8000-00000000abcd");
  const fs::path header_path = vault_ / records::kVaultHeaderFileName;
  fs::create_directories(vault_);
  struct Case {
    std::string_view name;
    std::optional<std::string> dir, ns;
    bool header;
    std::optional<fs::path> want;
  };
  const std::string root = bus_root_.string();
  const std::vector<Case> cases = {
      {"unset", std::nullopt, "team", true, std::nullopt},
      {"blank folder", " \t\n", "team", true, std::nullopt},
      {"folder that is not UTF-8", root + "\xFF", "team", true, std::nullopt},
      {"both trimmed", "  " + root + "\u3000", " team\t", false, bus_root_ / "team"},
      {"no namespace: the vault id", root, std::nullopt, true,
       bus_root_ / "a1b2c3d4-0000-4000-8000-00000000abcd"},
      {"blank namespace: the vault id", root, "   ", true,
       bus_root_ / "a1b2c3d4-0000-4000-8000-00000000abcd"},
      {"no namespace, unreadable header", root, std::nullopt, false, std::nullopt},
      {"namespace that climbs out", root, "..", true, std::nullopt},
      {"namespace with a slash", root, "../elsewhere", true, std::nullopt},
      {"absolute namespace", root, "/tmp", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(header_path);
    if (c.header) {
      ASSERT_TRUE(records::write_vault_header(header, header_path));
    }
    env_ = {c.dir, c.ns};
    EXPECT_EQ(bus_.shared_approval_folder(), c.want);
    const Uuid id = header.vault_id;
    EXPECT_EQ(bus_.bus_approval_path(id),
              c.want ? std::optional(*c.want / (id.to_string() + ".json")) : std::nullopt);
  }
  EXPECT_EQ(bus_.local_approval_path(header.vault_id),
            vault_ / ".kitewharf" / "approvals" / "a1b2c3d4-0000-4000-8000-00000000abcd.json");
}

TEST_F(ApprovalBusTest, WithoutFoldersEverythingIsEmptyAndDecidingFindsNothing) {
  share();
  const auto list = bus_.list_approval_records();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  const auto pending = bus_.pending_approval_requests();
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(pending->empty());
  const Uuid id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_FALSE(load(id).has_value());
  const auto decision = bus_.record_approval_decision(id, true, "alice", "desktop_channel");
  ASSERT_FALSE(decision.has_value());
  EXPECT_EQ(format_vault_error(decision.error()),
            "invalid header: approval request not found: 0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_TRUE(names_in(shared()).empty());
}

// The merge rule, then the same pairs through the folders: loading and listing prefer the
// shared copy, a remote merge prefers the incoming copy and writes only when it changes the
// merged view.
TEST_F(ApprovalBusTest, MergeRuleTableHoldsForLoadingListingAndRemoteMerges) {
  using K = ApprovalDecisionKind;
  const ApprovalRecord base = undecided(100);
  auto with_created = [&](std::uint64_t created, std::string_view tool) {
    ApprovalRecord r = base;
    r.request.created_at_ms = created;
    r.request.tool_name = std::string(tool);
    return r;
  };
  struct Case {
    std::string_view name;
    ApprovalRecord kept, preferred;
    bool preferred_wins;
  };
  const std::vector<Case> cases = {
      {"kept decided, preferred undecided", decided(base, K::Approved, 5), with_created(999, "x"), false},
      {"kept undecided, preferred decided", base, decided(base, K::Denied, 5), true},
      {"both decided, preferred later", decided(base, K::Approved, 5), decided(base, K::Denied, 6), true},
      {"both decided, equal stamps, other kind", decided(base, K::Approved, 5), decided(base, K::Denied, 5),
       true},
      {"both decided, preferred earlier", decided(base, K::Approved, 5), decided(base, K::Denied, 4), false},
      {"both undecided, preferred later", base, with_created(101, "other"), true},
      {"both undecided, equal stamps, other field", base, with_created(100, "other"), true},
      {"both undecided, preferred earlier", base, with_created(99, "other"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ApprovalRecord& want = c.preferred_wins ? c.preferred : c.kept;
    EXPECT_EQ(newer_approval_record(c.kept, c.preferred), want);

    const Uuid id = base.request.request_id;
    fs::remove_all(tmp_.path() / "vault");
    fs::remove_all(bus_root_);
    share();
    put(local(), c.kept);
    put(shared(), c.preferred);
    EXPECT_EQ(load(id), want);
    const auto list = bus_.list_approval_records();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, std::vector<ApprovalRecord>{want});

    // Remote merge against both folders holding the kept copy.
    put(shared(), c.kept);
    const std::string before = read_text(bus_.local_approval_path(id));
    const auto written = bus_.merge_remote_approval_records(std::vector<ApprovalRecord>{c.preferred});
    ASSERT_TRUE(written.has_value()) << format_vault_error(written.error());
    EXPECT_EQ(*written, c.preferred_wins ? 1u : 0u);
    const std::string want_file = write_approval_record_pretty(want);
    EXPECT_EQ(read_text(bus_.local_approval_path(id)), c.preferred_wins ? want_file : before);
    EXPECT_EQ(read_text(*bus_.bus_approval_path(id)), want_file);
  }
}

TEST_F(ApprovalBusTest, RemoteMergeWritesUnknownRequestsAndSkipsCopiesEqualToTheLocalView) {
  share();
  const ApprovalRecord known = decided(undecided(10), ApprovalDecisionKind::Approved, 20);
  put(local(), known);
  const ApprovalRecord unknown = undecided(11);
  const auto written = bus_.merge_remote_approval_records(std::vector<ApprovalRecord>{known, unknown});
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 1u);
  EXPECT_EQ(read_text(shared() / approval_file_name(unknown.request.request_id)),
            write_approval_record_pretty(unknown));
  EXPECT_EQ(load(unknown.request.request_id), unknown);
  EXPECT_FALSE(fs::exists(shared() / approval_file_name(known.request.request_id)));
}

TEST_F(ApprovalBusTest, ExpiryBoundaryForPendingAndForDeciding) {
  const std::uint64_t expires = kNow + 5'000;
  struct Case {
    std::uint64_t now;
    bool pending;
  };
  for (const Case& c : {Case{expires - 1, true}, Case{expires, false}, Case{expires + 1, false}}) {
    SCOPED_TRACE(c.now - expires);
    fs::remove_all(vault_);
    ApprovalRecord record = undecided(kNow);
    record.request.expires_at_ms = expires;
    put(local(), record);
    const fs::path file = bus_.local_approval_path(record.request.request_id);
    const std::string before = read_text(file);
    clock_.set_ms(static_cast<std::int64_t>(c.now));

    const auto pending = bus_.pending_approval_requests();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->size(), c.pending ? 1u : 0u);

    const auto decision =
        bus_.record_approval_decision(record.request.request_id, true, "alice", "desktop_channel");
    if (c.pending) {
      ASSERT_TRUE(decision.has_value()) << format_vault_error(decision.error());
      EXPECT_EQ(*decision, DecisionOutcome::Recorded);
      EXPECT_EQ(load(record.request.request_id)->decision->decided_at_ms, c.now);
    } else {
      ASSERT_FALSE(decision.has_value());
      EXPECT_EQ(format_vault_error(decision.error()),
                "invalid header: approval request expired: " + record.request.request_id.to_string());
      EXPECT_EQ(read_text(file), before);
      EXPECT_EQ(names_in(local()), std::set<std::string>{file.filename().string()});
    }
  }
}

TEST_F(ApprovalBusTest, DecidingWritesBothFoldersOnceAndTheFirstDecisionStands) {
  share();
  ApprovalRecord record = undecided(kNow - 10);
  record.request.request_id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  record.request.purpose = "log in";
  put(shared(), record);  // the agent host wrote it only to the shared folder

  const auto first =
      bus_.record_approval_decision(record.request.request_id, false, "alice", "desktop_channel");
  ASSERT_TRUE(first.has_value()) << format_vault_error(first.error());
  EXPECT_EQ(*first, DecisionOutcome::Recorded);
  const std::string golden =
      "{\n"
      "  \"request\": {\n"
      "    \"request_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
      "    \"created_at_ms\": 1699999999990,\n"
      "    \"expires_at_ms\": 1700000060000,\n"
      "    \"tool_name\": \"vault.read\",\n"
      "    \"operation\": \"read_password\",\n"
      "    \"purpose\": \"log in\",\n"
      "    \"agent_id\": null,\n"
      "    \"session_id\": null\n"
      "  },\n"
      "  \"decision\": {\n"
      "    \"kind\": \"denied\",\n"
      "    \"approver\": \"alice\",\n"
      "    \"channel\": \"desktop_channel\",\n"
      "    \"decided_at_ms\": 1700000000000\n"
      "  }\n"
      "}";
  const fs::path local_file = bus_.local_approval_path(record.request.request_id);
  const fs::path shared_file = *bus_.bus_approval_path(record.request.request_id);
  EXPECT_EQ(read_text(local_file), golden);
  EXPECT_EQ(read_text(shared_file), golden);

  clock_.advance_ms(1000);
  const auto second = bus_.record_approval_decision(record.request.request_id, true, "bob", "other");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, DecisionOutcome::AlreadyDecided);
  EXPECT_EQ(read_text(local_file), golden);
  EXPECT_EQ(read_text(shared_file), golden);
  EXPECT_EQ(names_in(local()), std::set<std::string>{local_file.filename().string()});
}

TEST_F(ApprovalBusTest, ListingSkipsTemporariesAndOtherNamesAndMergesDuplicatesByTheRule) {
  share();
  const ApprovalRecord a = undecided(50);
  put(local(), a);
  write_text(local() / (approval_file_name(a.request.request_id).string() + ".tmp"), "{\"torn");
  write_text(local() / (approval_file_name(a.request.request_id).string() + ".0123456789abcdef.tmp"), "{");
  write_text(local() / "SHOUT.JSON", "not json");
  write_text(local() / "notes.txt", "x");

  // A misnamed copy is listed under its own request id but not found by loading.
  const ApprovalRecord misnamed = undecided(40);
  put(local(), misnamed, "renamed.json");
  EXPECT_FALSE(load(misnamed.request.request_id).has_value());

  // Duplicates of one request inside the shared folder: the decided copy wins whatever the
  // names' order; on equal stamps the request's own file wins.
  const ApprovalRecord b = undecided(60);
  put(shared(), decided(b, ApprovalDecisionKind::Approved, 7), "aaa.json");
  put(shared(), b);
  const ApprovalRecord c = undecided(60, "own");
  ApprovalRecord c_copy = c;
  c_copy.request.tool_name = "copy";
  put(shared(), c_copy, "000.json");
  put(shared(), c);
  put(shared(), c_copy, "zzz.json");

  const auto list = bus_.list_approval_records();
  ASSERT_TRUE(list.has_value()) << format_vault_error(list.error());
  std::vector<ApprovalRecord> want{a, misnamed, decided(b, ApprovalDecisionKind::Approved, 7), c};
  std::sort(want.begin(), want.end(),
            [](const auto& x, const auto& y) { return x.request.request_id < y.request.request_id; });
  EXPECT_EQ(*list, want);

  // Pending: undecided only, oldest first; equal times keep the listing's order.
  const auto pending = bus_.pending_approval_requests();
  ASSERT_TRUE(pending.has_value());
  std::vector<ApprovalRequest> want_pending{misnamed.request, a.request};
  want_pending.push_back(c.request);
  EXPECT_EQ(*pending, want_pending);
}

// Files another writer left in the shared folder that cannot be used: each is skipped with one
// escaped line and counted; the listing, the pending list, loading, deciding and merging go on
// with the rest, and deciding replaces the bad copy with the whole record.
TEST_F(ApprovalBusTest, FilesOthersLeftBrokenAreSkippedAndReported) {
  share();
  const ApprovalRecord outside = undecided(3, "outside");
  put(tmp_.path() / "elsewhere", outside);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string reason;  // the start of the reason in the line
  };
  const std::vector<Case> cases = {
      {"malformed", [](const fs::path& p) { write_text(p, R"({"request":{"request_id":"x"}})"); },
       "serialization error: approval decode: "},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "io error: "},
      {"symbolic link to a record elsewhere",
       [&](const fs::path& p) {
         fs::create_symlink(tmp_.path() / "elsewhere" / approval_file_name(outside.request.request_id), p);
       },
       "io error: "},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, "io error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(local());
    fs::remove_all(shared());
    const ApprovalRecord mine = undecided(1, "mine");
    const ApprovalRecord theirs = undecided(2, "theirs");
    put(local(), mine);
    put(local(), theirs);
    fs::create_directories(shared());
    // The bad file takes the name of a request the local folder knows, and a name with a line
    // end and a terminal escape in it.
    const fs::path bad = shared() / approval_file_name(theirs.request.request_id);
    const fs::path odd = shared() / "x\n\x1b[2K[Kitewharf] relay sync succeeded.json";
    c.plant(bad);
    c.plant(odd);
    diagnostics_.str("");

    const auto listed = bus_.scan_approval_records();
    ASSERT_TRUE(listed.has_value()) << format_vault_error(listed.error());
    std::vector<ApprovalRecord> want{mine, theirs};
    std::sort(want.begin(), want.end(),
              [](const auto& x, const auto& y) { return x.request.request_id < y.request.request_id; });
    EXPECT_EQ(listed->records, want);
    EXPECT_EQ(listed->skipped, 2u);
    const std::string lines = diagnostics_.str();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
    EXPECT_EQ(lines.find('\x1b'), std::string::npos) << lines;
    EXPECT_NE(lines.find("[Kitewharf] approval file skipped: " + bad.string() + ": " + c.reason),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("x\\n\\x1B[2K[Kitewharf] relay sync succeeded.json: " + c.reason), std::string::npos)
        << lines;

    const auto pending = bus_.pending_approval_requests();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->size(), 2u);
    EXPECT_EQ(load(theirs.request.request_id), theirs);  // the bad shared copy counts as none

    const ApprovalRecord arrived = undecided(4, "arrived");
    const auto merged = bus_.merge_remote_approval_records(std::span(&arrived, 1));
    ASSERT_TRUE(merged.has_value()) << format_vault_error(merged.error());
    EXPECT_EQ(*merged, 1u);

    if (c.name != "folder") {  // a folder cannot be replaced by a file
      const auto decision = bus_.record_approval_decision(theirs.request.request_id, true, "alice", "desk");
      ASSERT_TRUE(decision.has_value()) << format_vault_error(decision.error());
      auto repaired = read_approval_file(bad);
      ASSERT_TRUE(repaired.has_value() && repaired->has_value());
      EXPECT_TRUE((*repaired)->decided());
    }
    fs::remove_all(odd);
  }
}

// One writer floods the shared folder: every listing still holds and reads only its limits,
// keeps the newest records by their own time whatever the files' modification times say, and
// says so in a few lines however many files are bad.
TEST_F(ApprovalBusTest, AFloodOfFilesIsReadWithinTheLimitsNewestRecordsFirstInAFewLines) {
  share();
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const ApprovalRecord first = undecided(50, "first");
  put(shared(), first);
  fs::last_write_time(shared() / approval_file_name(first.request.request_id), base);
  for (int i = 0; i < 30; ++i) {
    const fs::path junk = shared() / ("junk-" + std::to_string(i) + ".json");
    write_text(junk, "not a record");
    fs::last_write_time(junk, base + std::chrono::seconds(1 + i));
  }
  std::vector<ApprovalRecord> later;
  for (int i = 0; i < 10; ++i) {
    later.push_back(undecided(60 + static_cast<std::uint64_t>(i), "later"));
    put(shared(), later.back());
    // The newest record has the oldest file of the ten: its own time still counts.
    fs::last_write_time(shared() / approval_file_name(later.back().request.request_id),
                        base + std::chrono::seconds(i == 9 ? 40 : 100 + i));
  }
  const std::uintmax_t later_size = fs::file_size(shared() / approval_file_name(later[0].request.request_id));
  const auto by_id = [](std::vector<ApprovalRecord> records) {
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.request.request_id < b.request.request_id; });
    return records;
  };
  struct Case {
    std::string_view name;
    ApprovalReadLimits limits;
    std::vector<ApprovalRecord> records;
    std::size_t skipped, unread;
  };
  const Case cases[] = {
      // Everything is read; of the 11 records the 9 newest by their own time stay.
      {"by count", {1000, 9, 1 << 20}, by_id({later.begin() + 1, later.end()}), 30, 2},
      // Newest files first until the bytes run out: the three newest of the later ones.
      {"by bytes", {1000, 100, 3 * later_size}, by_id({later[6], later[7], later[8]}), 0, 38},
      // Only the 12 newest files are held: the 10 later records and two junk files.
      {"by files held", {12, 100, 1 << 20}, by_id(later), 2, 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream lines;
    const ApprovalBus bus(
        vault_, clock_, [this] { return env_; }, ApprovalBusOptions{kApprovalLockWait, &lines, c.limits});
    const auto listed = bus.scan_approval_records();
    ASSERT_TRUE(listed.has_value()) << format_vault_error(listed.error());
    EXPECT_EQ(listed->unread, c.unread);
    EXPECT_EQ(listed->records, c.records);
    EXPECT_EQ(listed->skipped, c.skipped);
    const std::string text = lines.str();
    const std::size_t shown = std::min(c.skipped, kMaxSkippedLines);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), shown + (c.skipped > shown ? 1 : 0) + 1) << text;
    if (c.skipped > shown) {
      EXPECT_NE(text.find("approval files skipped: " + std::to_string(c.skipped - shown) + " more in " +
                          shared().string()),
                std::string::npos)
          << text;
    }
    EXPECT_NE(text.find("[Kitewharf] approval folder flooded by uid " + std::to_string(::geteuid()) + ": " +
                        shared().string() + ": " + std::to_string(c.unread) + " files left unread"),
              std::string::npos)
        << text;
  }
}

// Another local user who can write the shared folder floods it with back-dated and
// future-dated records and junk: that user's files fill only their own share, so the
// requests of this user made before and after the flood are listed, and the flood's records
// are marked as not vouched for.
TEST_F(ApprovalBusTest, AnotherUsersFloodFillsOnlyItsOwnShare) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write files as another user";
  constexpr uid_t kOther = 65534;
  share();
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const ApprovalRecord before = undecided(kNow - 5000, "before");
  put(shared(), before);
  std::vector<ApprovalRecord> forged;
  for (int i = 0; i < 200; ++i) {
    // Newer by their own time than anything of this user's, older by their files' time.
    forged.push_back(undecided(kNow + static_cast<std::uint64_t>(i), "forged"));
    const fs::path path = shared() / approval_file_name(forged.back().request.request_id);
    write_text(path, write_approval_record_pretty(forged.back()));
    fs::last_write_time(path, base - std::chrono::seconds(i));
    ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0);
  }
  for (int i = 0; i < 10; ++i) {
    const fs::path junk = shared() / ("junk-" + std::to_string(i) + ".json");
    write_text(junk, std::string(400, 'x'));
    fs::last_write_time(junk, base + std::chrono::hours(2));
    ASSERT_EQ(::lchown(junk.c_str(), kOther, kOther), 0);
  }
  const ApprovalRecord after = undecided(kNow - 1000, "after");
  put(shared(), after);

  std::ostringstream lines;
  const ApprovalBus bus(
      vault_, clock_, [this] { return env_; },
      ApprovalBusOptions{kApprovalLockWait, &lines, ApprovalReadLimits{1000, 16, 16 << 10}});
  auto listed = bus.scan_approval_records();
  ASSERT_TRUE(listed.has_value()) << format_vault_error(listed.error());
  std::set<std::string> own;
  std::size_t others = 0;
  for (std::size_t i = 0; i < listed->records.size(); ++i) {
    if (listed->by_other_user[i]) {
      ++others;
      EXPECT_EQ(listed->records[i].request.tool_name, "forged");
    } else {
      own.insert(listed->records[i].request.tool_name);
    }
  }
  EXPECT_EQ(own, (std::set<std::string>{"before", "after"}));
  EXPECT_EQ(others, 14u);  // the share left by this user's two
  EXPECT_GT(listed->unread, 0u);
  const std::string text = lines.str();
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 7) << text;
  const std::vector<ApprovalRecord> vouched = vouched_approval_records(std::move(*listed));
  ASSERT_EQ(vouched.size(), 2u);
  for (const ApprovalRecord& record : vouched) EXPECT_NE(record.request.tool_name, "forged");
  // The pending list shows this user's requests whatever the flood holds.
  auto pending = bus.pending_approval_requests();
  ASSERT_TRUE(pending.has_value());
  std::size_t mine = 0;
  for (const ApprovalRequest& request : *pending) mine += request.tool_name != "forged" ? 1 : 0;
  EXPECT_EQ(mine, 2u);
}

// Far more files than a listing holds, of every kind and owner: empty files, folders, links and
// FIFOs under record names (this user's and another user's), another user's junk and records
// newer by their own time, and more writers than a listing follows. This user's requests
// written before and after them are listed and pending; the listing names at most its bound of
// skipped files, and the flood is reported with its owners in a few lines.
TEST_F(ApprovalBusTest, AFloodOfEveryKindAndOwnerHidesNoRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write files as other users";
  constexpr uid_t kOther = 65534;
  constexpr uid_t kCrowd = 70000;  // ten more writers, three records each
  share();
  const ApprovalRecord before = undecided(kNow - 5000, "before");
  put(shared(), before);
  const fs::path before_file = shared() / approval_file_name(before.request.request_id);
  int count = 0;
  const auto next = [&] { return shared() / ("flood-" + std::to_string(count++) + ".json"); };
  const auto owned = [](const fs::path& path, uid_t uid) { return ::lchown(path.c_str(), uid, uid) == 0; };
  const auto record_of = [&](uid_t uid, const ApprovalRecord& record) {
    const fs::path path = shared() / approval_file_name(record.request.request_id);
    write_text(path, write_approval_record_pretty(record));
    return owned(path, uid);
  };
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    for (const uid_t uid : {::geteuid(), kOther}) {
      const fs::path empty = next(), folder = next(), link = next();
      write_text(empty, "");
      fs::create_directory(folder);
      fs::create_symlink(before_file, link);
      ASSERT_TRUE(owned(empty, uid) && owned(folder, uid) && owned(link, uid));
    }
    const fs::path fifo = next(), junk = next();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    write_text(junk, "junk");
    ASSERT_TRUE(owned(fifo, kOther) && owned(junk, kOther));
    ASSERT_TRUE(record_of(kOther, undecided(kNow + static_cast<std::uint64_t>(i), "forged")));
  }
  for (uid_t uid = kCrowd; uid < kCrowd + 10; ++uid) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(record_of(uid, undecided(kNow + 1, "crowd")));
  }
  const ApprovalRecord after = undecided(kNow - 1000, "after");
  put(shared(), after);

  const ApprovalReadLimits limits{64, 16, 16 << 10, 4};
  const auto folder = read_approval_dir(shared(), limits);
  ASSERT_TRUE(folder.has_value()) << format_vault_error(folder.error());
  EXPECT_LE(folder->records.size(), limits.max_files);
  EXPECT_EQ(folder->skipped.size(), kMaxSkippedListed);
  EXPECT_GE(folder->skipped_count, 7u * kRounds);  // every empty file, folder, link and FIFO
  // Four writers followed: this user (the folder's owner), the other user and two of the crowd.
  EXPECT_EQ(folder->unread_of_unfollowed_writers, 8u * 3);
  ASSERT_EQ(folder->flooded.size(), 1u);  // this user's and the crowd's files all fit their shares
  EXPECT_EQ(folder->flooded[0].owner, kOther);

  std::ostringstream lines;
  const ApprovalBus bus(
      vault_, clock_, [this] { return env_; }, ApprovalBusOptions{kApprovalLockWait, &lines, limits});
  const auto listed = bus.scan_approval_records();
  ASSERT_TRUE(listed.has_value()) << format_vault_error(listed.error());
  std::multiset<std::string> own;
  for (std::size_t i = 0; i < listed->records.size(); ++i) {
    if (!listed->by_other_user[i]) own.insert(listed->records[i].request.tool_name);
  }
  EXPECT_EQ(own, (std::multiset<std::string>{"after", "before"}));
  const std::string text = lines.str();
  const auto pending = bus.pending_approval_requests();
  ASSERT_TRUE(pending.has_value());
  std::multiset<std::string> pending_own;
  for (const ApprovalRequest& request : *pending) {
    if (request.tool_name == "before" || request.tool_name == "after") pending_own.insert(request.tool_name);
  }
  EXPECT_EQ(pending_own, (std::multiset<std::string>{"after", "before"}));
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 5 + 1 + 4 + 1) << text;
  EXPECT_NE(text.find("[Kitewharf] approval folder flooded by uid " + std::to_string(kOther) + ": " +
                      shared().string() + ": "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[Kitewharf] approval folder flooded by more writers than a listing follows: " +
                      shared().string() + ": 24 files left unread"),
            std::string::npos)
      << text;
}

// Any process that can open the shared folder can hold its lock: deciding then fails with a
// clear error once its wait is over, and a merge with nothing to write takes no lock at all.
TEST_F(ApprovalBusTest, AForeignLockOnTheFolderBoundsTheWait) {
  share();
  const ApprovalRecord record = undecided(1);
  put(local(), record);
  put(shared(), record);
  const int holder = ::open(shared().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  const ApprovalBus waiting(
      vault_, clock_, [this] { return env_; },
      ApprovalBusOptions{std::chrono::milliseconds(300), &diagnostics_});
  const auto started = std::chrono::steady_clock::now();
  const auto decided = waiting.record_approval_decision(record.request.request_id, true, "alice", "desk");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(decided.has_value());
  EXPECT_EQ(format_vault_error(decided.error()),
            "invalid header: approval folder busy: " + shared().string() + " is locked by another process");
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(60));
  EXPECT_EQ(load(record.request.request_id), record);  // nothing written

  const auto nothing = waiting.merge_remote_approval_records({});
  ASSERT_TRUE(nothing.has_value()) << format_vault_error(nothing.error());
  EXPECT_EQ(*nothing, 0u);

  ::close(holder);
  const auto after = waiting.record_approval_decision(record.request.request_id, true, "alice", "desk");
  ASSERT_TRUE(after.has_value()) << format_vault_error(after.error());
  EXPECT_EQ(*after, DecisionOutcome::Recorded);
}

// A crash after the local and before the shared write of a decision: the next merge, with
// records or without, brings the shared copy up to the decision; a newer shared copy stays,
// and a request the shared folder never had is not added to it.
TEST_F(ApprovalBusTest, TheNextMergeRepairsASharedCopyLeftBehind) {
  share();
  const ApprovalRecord torn = undecided(1, "torn");
  const ApprovalRecord missing = undecided(2, "missing");
  const ApprovalRecord newer_shared = undecided(3, "newer");
  put(shared(), torn);
  put(local(), decided(torn, ApprovalDecisionKind::Approved, 10));
  put(local(), decided(missing, ApprovalDecisionKind::Denied, 11));
  put(local(), decided(newer_shared, ApprovalDecisionKind::Approved, 12));
  put(shared(), decided(newer_shared, ApprovalDecisionKind::Denied, 13));
  const ApprovalRecord undecided_here = undecided(4, "undecided");
  put(local(), undecided_here);
  put(shared(), undecided_here);

  const auto merged = bus_.merge_remote_approval_records({});
  ASSERT_TRUE(merged.has_value()) << format_vault_error(merged.error());
  const auto shared_copy = [&](const ApprovalRecord& r) {
    return read_approval_file(shared() / approval_file_name(r.request.request_id)).value();
  };
  EXPECT_EQ(shared_copy(torn), decided(torn, ApprovalDecisionKind::Approved, 10));
  EXPECT_EQ(shared_copy(missing), std::nullopt);
  EXPECT_EQ(shared_copy(newer_shared), decided(newer_shared, ApprovalDecisionKind::Denied, 13));
  EXPECT_EQ(shared_copy(undecided_here), undecided_here);
}

TEST_F(ApprovalBusTest, AFailingSharedCopyIsReportedAndTheLocalCopyStays) {
  write_text(bus_root_, "a file where the bus folder should be");
  share();
  const ApprovalRecord record = undecided(5);
  const auto status = bus_.write_approval_record(record);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), VaultError::Kind::Io);
  EXPECT_EQ(read_text(bus_.local_approval_path(record.request.request_id)),
            write_approval_record_pretty(record));
}

// Two processes decide the same request at the same moment, 100 times: exactly one records
// its decision, the other finds the request decided, both folders hold that one whole
// decision, and no temporary file is left behind. The two deciding processes are forked once
// and given each round's request id through a pipe, so a round costs no fork.
TEST_F(ApprovalBusTest, TwoProcessesDecidingAtOnceLeaveExactlyOneWholeDecision) {
  share();
  constexpr int kRounds = 100;
  int go[2][2];
  int done[2][2];
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(::pipe(go[k]), 0);
    ASSERT_EQ(::pipe(done[k]), 0);
  }
  for (int k = 0; k < 2; ++k) {
    children[k] = ::fork();
    ASSERT_GE(children[k], 0);
    if (children[k] == 0) {
      // Keep only this child's own ends: an inherited write end of the other child's pipe
      // would keep that child from ever seeing the end of its input.
      for (int other = 0; other < 2; ++other) {
        ::close(go[other][1]);
        ::close(done[other][0]);
        if (other != k) {
          ::close(go[other][0]);
          ::close(done[other][1]);
        }
      }
      Uuid id;
      while (::read(go[k][0], id.bytes.data(), id.bytes.size()) == static_cast<ssize_t>(id.bytes.size())) {
        const auto outcome = bus_.record_approval_decision(id, k == 0, "child-" + std::to_string(k), "race");
        const char code = !outcome ? 2 : *outcome == DecisionOutcome::Recorded ? 10 : 11;
        if (::write(done[k][1], &code, 1) != 1) ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(go[k][0]);
    ::close(done[k][1]);
  }
  const auto stop_children = [&] {
    for (int k = 0; k < 2; ++k) ::close(go[k][1]);
    for (int k = 0; k < 2; ++k) {
      int status = 0;
      ::waitpid(children[k], &status, 0);
      ::close(done[k][0]);
    }
  };

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const ApprovalRecord record = undecided(kNow - 1);
    const Uuid id = record.request.request_id;
    write_text(bus_.local_approval_path(id), write_approval_record_pretty(record));
    write_text(*bus_.bus_approval_path(id), write_approval_record_pretty(record));

    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(::write(go[k][1], id.bytes.data(), id.bytes.size()), static_cast<ssize_t>(id.bytes.size()));
    }
    int codes[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      char code = 0;
      if (::read(done[k][0], &code, 1) != 1) {
        stop_children();
        FAIL() << "child " << k << " ended early";
      }
      codes[k] = code;
    }
    if (!((codes[0] == 10 && codes[1] == 11) || (codes[0] == 11 && codes[1] == 10))) {
      stop_children();
      FAIL() << codes[0] << " " << codes[1];
    }
    const int winner = codes[0] == 10 ? 0 : 1;

    const auto stored = load(id);
    ASSERT_TRUE(stored && stored->decision);
    EXPECT_EQ(stored->decision->approver, "child-" + std::to_string(winner));
    EXPECT_EQ(stored->decision->kind,
              winner == 0 ? ApprovalDecisionKind::Approved : ApprovalDecisionKind::Denied);
    const std::string whole = write_approval_record_pretty(*stored);
    EXPECT_EQ(read_text(bus_.local_approval_path(id)), whole);
    EXPECT_EQ(read_text(*bus_.bus_approval_path(id)), whole);
    for (const fs::path& folder : {local(), shared()}) {
      EXPECT_EQ(names_in(folder).size(), static_cast<std::size_t>(round + 1));
    }
  }
  stop_children();
}

}  // namespace
}  // namespace kitewharf::agent
