// The entry, trash and entry-tool commands on a real vault in a temporary folder, driven only
// through the dispatcher, with injected clocks and the in-memory clipboard.
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "apps/desktop/commands/catalogue.h"
#include "core/search/entry_source.h"
#include "core/vault/testing/device_fixture.h"
#include "platform/clipboard/testing/memory_clipboard.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {

using nlohmann::json;
// Milliseconds in a day: 24 × 60 × 60 × 1000.
constexpr std::int64_t kDayMs = 86'400'000;

// Gives each test its own vault and an already unlocked session. Commands go in through run() or
// ok(), and tests reach around the dispatcher, through state_, to count rows or plant data. No
// test sleeps: time moves when a test advances wall_ (entry stamps, trash ages, one-time codes) or
// idle_ (auto-lock), and the clipboard timer fires on request.
class EntryCommands : public ::testing::Test {
 protected:
  // The executor runs each task at once on the calling thread, so an answer has arrived by the
  // time invoke_handler returns; run() depends on this.
  EntryCommands() : dispatcher_(state_, [](std::function<void()> task) { task(); }) {
    // The clipboard shares memory_, timer_ and diagnostics_ with the fixture, so a test can read
    // what was copied and fire the clearing itself.
    auto clipboard = std::make_shared<platform::AutoClearClipboard>(memory_, timer_, diagnostics_);
    add_all_commands(dispatcher_, CommandPlaces{SettingsPlaces{std::nullopt}, EntryToolPlaces{clipboard}});
    // The vault gets the addresses of fixture members, so these must outlive the session that
    // holds the vault.
    vault::VaultServices services{&wall_, &idle_, &os_random(), &diagnostics_};
    auto opened = vault::testing::make_vault(dir_.path() / "vault", services);
    // The index is built from the vault before the vault is moved into the session on the next
    // line; the other way round it would read a moved-from object.
    auto index = search::build_search_index(opened);
    // Filling the contents is what unlocks the session. The temporary guard lasts to the end of
    // this statement, so commands can take the lock afterwards.
    state_.session.lock().contents().emplace(std::move(opened), std::move(*index), dir_.path() / "vault");
  }

  // Sends one command and returns its answer, successful or not. The callback writes to a local by
  // reference, which is sound because the task runs before this method returns. A false result
  // from invoke_handler fails the test here, so a call that was not taken up can't pass for a
  // failed answer.
  CommandAnswer run(std::string name, json args = json::object()) {
    CommandAnswer answer;
    EXPECT_TRUE(dispatcher_.invoke_handler(CommandCall{std::move(name), CommandPayload(std::move(args)),
                                                       [&](CommandAnswer a) { answer = std::move(a); }}));
    return answer;
  }
  // A successful answer's JSON.
  json ok(std::string name, json args = json::object()) {
    // The name is copied, not moved, because the message below still needs it. A failure is
    // recorded without stopping, and its text still parses, since error answers are JSON strings
    // too.
    const CommandAnswer a = run(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    return json::parse(a.json);
  }
  // Returns the new entry's id. The record may be an object with named fields or an array with the
  // fields by position.
  std::string create(json entry) {
    return ok("create_entry", {{"entry", std::move(entry)}}).get<std::string>();
  }
  // Keeps the order of the rows, so comparing the result checks ranking or sorting as well as
  // which entries came back.
  std::vector<std::string> titles(const json& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row["title"]);
    return out;
  }
  // Counts logged operations, so that a test can compare before and after. The guard goes at
  // return, which frees the session lock for the next command.
  std::int64_t ops() {
    auto guard = state_.session.lock();
    auto stmt = guard.contents()->vault().db.prepare("SELECT COUNT(*) FROM op_log");
    (void)stmt->step();
    return stmt->column_int64(0);
  }

  // Declared first and so destroyed last: the folder outlives the vault that state_ holds open in
  // it.
  kitewharf::testing::TempDir dir_{"kw-entry-commands-"};
  // The two clocks are separate so that moving entry times by days does not trip the idle timeout.
  ManualClock wall_{1'700'000'000'000};
  ManualClock idle_{0};
  std::ostringstream diagnostics_;
  std::shared_ptr<platform::testing::MemoryClipboard> memory_ =
      std::make_shared<platform::testing::MemoryClipboard>();
  platform::testing::ManualTimer timer_;
  // Must stand after the clocks and diagnostics its vault points to, and before dispatcher_, which
  // is constructed with a reference to it.
  AppState state_;
  Dispatcher dispatcher_;
};

// Follows two entries from creation to auto-lock. The steps build on each other: later
// expectations rely on the rename, the deletion and the recovery made before them.
TEST_F(EntryCommands, EntryLifecycleThroughCommands) {
  const std::string git =
      create({{"title", "git"}, {"username", "ann"}, {"password", "pw1"}, {"category", "Work"}});
  // Gives the two entries different creation times; with equal ones the order of the listing below
  // would not be settled by age.
  wall_.advance_ms(10);
  // The array form of the record: title, user name, password and URL by position.
  const std::string hub = create({"GitHub", "bob", "pw2", "https://github.com"});
  EXPECT_EQ(titles(ok("list_entries")), (std::vector<std::string>{"GitHub", "git"}));
  // The exact title comes first although it is the older entry, so this is ranking order and not
  // the order of the listing.
  EXPECT_EQ(titles(ok("search_entries", {{"query", "git"}})), (std::vector<std::string>{"git", "GitHub"}));
  // "gitlub" is one substitution away from "github" (l for h), within the default distance of 1,
  // while "git" is three edits away.
  EXPECT_EQ(titles(ok("search_entries", {{"query", "gitlub"}})), (std::vector<std::string>{"GitHub"}));
  // Distance 0 turns off the tolerance that found GitHub just above.
  EXPECT_TRUE(ok("search_entries", {{"query", "gitlub"}, {"fuzzyMaxDistance", 0}}).empty());
  // The filter is matched after trimming and without regard to case, so "  work " finds "Work";
  // GitHub has no category and drops out.
  EXPECT_EQ(titles(ok("search_entries", {{"query", "git"}, {"category", "  work "}})),
            (std::vector<std::string>{"git"}));
  // the same hits by id alone, in the search's order; false gives the rows
  EXPECT_EQ(ok("search_entries", {{"query", "git"}, {"idsOnly", true}}), json::array({git, hub}));
  EXPECT_EQ(titles(ok("search_entries", {{"query", "git"}, {"idsOnly", false}})),
            (std::vector<std::string>{"git", "GitHub"}));
  // Creating, listing and searching do not count as access, so nothing is recent yet.
  EXPECT_EQ(run("list_recent"), (CommandAnswer{true, "[]"}));

  // get_entry echoes the id as sent and stamps the access.
  std::string upper = hub;
  // The cast to unsigned char matters in general: std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Compared as raw text, because parsing into json would sort the members and hide their order.
  // Fields never set come back as empty strings.
  EXPECT_EQ(
      run("get_entry", {{"entryId", upper}}).json,
      R"({"id":")" + upper +
          R"(","title":"GitHub","username":"bob","password":"pw2","url":"https://github.com","notes":"",)"
          R"("totp_secret":"","category":"","tags":"","favorite":false})");
  // The id is not trimmed, and the reported position counts from 1: the space is the first
  // character.
  EXPECT_EQ(run("get_entry", {{"entryId", " " + hub}}),
            (CommandAnswer{false, json("invalid UUID: invalid character: found ` ` at 1").dump()}));
  EXPECT_EQ(titles(ok("list_recent")), (std::vector<std::string>{"GitHub"}));

  // A full-form save that changes one field logs one operation.
  const std::int64_t before = ops();
  // The array form again: the nulls stand for fields not given, so URL, notes and one-time secret
  // are left alone, and "Work" is the category.
  EXPECT_EQ(run("update_entry",
                {{"entryId", git}, {"entry", {"git", "ann", "pw1", nullptr, nullptr, nullptr, "Work"}}}),
            (CommandAnswer{true, "null"}));
  EXPECT_EQ(ops(), before);  // every given field already held its value
  EXPECT_EQ(run("update_entry", {{"entryId", git}, {"entry", {{"title", "gitlab"}, {"username", "ann"}}}}),
            (CommandAnswer{true, "null"}));
  // Two fields were given, but the user name was already "ann", so the title alone is logged.
  EXPECT_EQ(ops(), before + 1);
  // The rename has reached the index. GitHub stays out because "gitlab" differs from "github" in
  // two letters, more than the default distance.
  EXPECT_EQ(titles(ok("search_entries", {{"query", "gitlab"}})), (std::vector<std::string>{"gitlab"}));
  // A record without fields is valid and changes nothing, so the count stays where it was.
  EXPECT_EQ(run("update_entry", {{"entryId", git}, {"entry", json::object()}}),
            (CommandAnswer{true, "null"}));
  EXPECT_EQ(ops(), before + 1);

  // The answer is the state after the switch, so the second call on the same entry answers false.
  EXPECT_EQ(run("toggle_favorite", {{"entryId", git}}), (CommandAnswer{true, "true"}));
  EXPECT_EQ(titles(ok("list_favorites")), (std::vector<std::string>{"gitlab"}));
  EXPECT_EQ(run("toggle_favorite", {{"entryId", git}}), (CommandAnswer{true, "false"}));
  EXPECT_TRUE(ok("list_favorites").empty());

  EXPECT_EQ(run("delete_entry", {{"entryId", git}}), (CommandAnswer{true, "null"}));
  EXPECT_EQ(titles(ok("list_entries")), (std::vector<std::string>{"GitHub"}));
  // An entry in the trash is reported just as one that does not exist.
  EXPECT_EQ(run("get_entry", {{"entryId", git}}), (CommandAnswer{false, R"("Entry not found")"}));
  const json trash = ok("list_deleted_entries");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0]["title"], "gitlab");
  EXPECT_EQ(trash[0]["age_days"], 0);
  EXPECT_EQ(run("recover_deleted_entry", {{"entryId", git}}), (CommandAnswer{true, "null"}));
  // Recovery puts the entry back into the search index as well as into the listing.
  EXPECT_EQ(titles(ok("search_entries", {{"query", "gitlab"}})), (std::vector<std::string>{"gitlab"}));
  // The entry is live again, so a second recovery is an error and not a silent success.
  EXPECT_EQ(run("recover_deleted_entry", {{"entryId", git}}),
            (CommandAnswer{false, R"("recover: invalid header: entry is not deleted")"}));
  EXPECT_EQ(run("purge_tombstones"), (CommandAnswer{true, "null"}));

  // Idle for the session timeout: auto-lock, then locked.
  idle_.advance(std::chrono::seconds(300));
  // The first command after the timeout is the one that notices it, locks the vault and says so;
  // the next one finds an ordinary locked session.
  EXPECT_EQ(run("list_entries"),
            (CommandAnswer{false, R"("VAULT_AUTO_LOCKED: vault auto-locked due to inactivity")"}));
  EXPECT_EQ(run("list_entries"), (CommandAnswer{false, R"("Vault is locked")"}));
  // The vault is still locked here, which shows that the check for an empty batch comes before the
  // session check.
  EXPECT_EQ(run("delete_entries_batch", {{"entryIds", json::array()}}),
            (CommandAnswer{false, R"("No entries provided")"}));
}

// list_entries with `sinceDigest`: the rows and their digest, or null rows when the digest is
// the one given; every change the list would show changes the digest, through the commands or
// behind them (the database changed by another connection, as another process does; the index
// changed the way a sync's rebuild or the browser extension's save does), and a change it
// would not show leaves it.
TEST_F(EntryCommands, ListingDigestFollowsWhatTheListShows) {
  const std::string git = create({{"title", "git"}, {"username", "ann"}, {"password", "pw1"}});
  wall_.advance_ms(10);
  const std::string hub = create({"GitHub", "bob", "pw2", "https://github.com"});
  // Asks for the listing as a caller holding this digest would.
  const auto since = [&](const std::string& digest) { return ok("list_entries", {{"sinceDigest", digest}}); };
  json first = since("");
  EXPECT_EQ(first["entries"], ok("list_entries"));
  std::string digest = first["digest"];
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(since(digest), (json{{"digest", digest}, {"entries", nullptr}}));

  // Writes hub's row straight into the index and leaves the database alone. The guard is released
  // on return, so the list_entries call that follows can lock the session.
  const auto behind_the_commands = [&](std::vector<search::FieldText> fields) {
    auto guard = state_.session.lock();
    search::search_index_upsert(guard.contents()->search_index(), *Uuid::parse(hub), fields);
  };
  // One change, and whether the rows of list_entries should differ after it.
  struct Case {
    std::string_view name;
    std::function<void()> change;
    bool shown;
  };
  // The cases run in this order on one vault and are not independent: the recovery needs the
  // deletion before it, and the last deletion needs the recovered entry.
  const Case cases[] = {
      {"an entry created",
       [&] {
         create({{"title", "new"}});
       },
       true},
      {"a title changed",
       [&] {
         ok("update_entry", {{"entryId", git}, {"entry", {{"title", "gitlab"}}}});
       },
       true},
      {"a password changed",
       [&] {
         ok("update_entry", {{"entryId", git}, {"entry", {{"password", "pw9"}}}});
       },
       false},
      {"an entry read",
       [&] {
         ok("get_entry", {{"entryId", git}});
       },
       false},
      {"a favourite set",
       [&] {
         ok("toggle_favorite", {{"entryId", hub}});
       },
       true},
      {"a category set",
       [&] {
         ok("update_entry", {{"entryId", hub}, {"entry", {{"category", "Dev"}}}});
       },
       true},
      {"an entry deleted",
       [&] {
         ok("delete_entry", {{"entryId", git}});
       },
       true},
      {"an entry recovered",
       [&] {
         ok("recover_deleted_entry", {{"entryId", git}});
       },
       true},
      {"an entry deleted through another connection",
       [&] {
         // A second connection to the same vault folder. The session's index never hears of this
         // deletion, so the digest can follow it only if the listing consults the database.
         vault::Vault other = vault::testing::open_fixture_vault(dir_.path() / "vault", {});
         auto stmt = other.db.prepare("UPDATE entries SET deleted = 1 WHERE id = ?1");
         // ASSERT_TRUE returns from this lambda alone, not from the test; the loop below still
         // checks the digest afterwards.
         ASSERT_TRUE(stmt && stmt->bind_text(1, git) && stmt->run());
       },
       true},
      {"a user name changed in the index alone",
       [&] {
         // Rows are taken from the index, so the new user name must show although the database
         // still holds "bob".
         behind_the_commands({{"title", "GitHub"}, {"username", "carol"}, {"url", "https://github.com"}});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Asks with the digest from before the change, as a page that has not yet seen it would.
    const json answer = since(digest);
    // The digest is kept for the next case, since it still describes the listing.
    if (!c.shown) {
      EXPECT_EQ(answer, (json{{"digest", digest}, {"entries", nullptr}}));
      continue;
    }
    EXPECT_NE(answer["digest"], digest);
    EXPECT_EQ(answer["entries"], ok("list_entries"));
    // The new digest becomes the base for the next case. Asking with it at once must give null
    // rows, which shows that the digest is stable while nothing changes.
    digest = answer["digest"];
    EXPECT_TRUE(since(digest)["entries"].is_null());
  }
  // A digest of the wrong JSON type is refused, not treated as absent.
  EXPECT_EQ(run("list_entries", {{"sinceDigest", 1}}).ok, false);
}

// search_entries with `inListing`: the hits as their places in the session's last listing
// when the digest is that listing's and the listing holds every hit, in the search's order;
// else as ids (no listing yet, another digest, a hit the listing lacks, a listing made since).
TEST_F(EntryCommands, SearchAnswersPlacesInTheListingOfItsDigest) {
  create({{"title", "git"}, {"username", "ann"}, {"category", "Work"}});
  wall_.advance_ms(10);
  create({"GitHub", "bob", "pw2", "https://github.com"});
  wall_.advance_ms(10);
  create({{"title", "bank"}, {"username", "ann"}, {"url", "https://bank.example"}});
  // Returns the whole answer object, so that a test can tell which of the two shapes came back.
  const auto search = [&](std::string query, std::string digest) {
    return ok("search_entries", {{"query", std::move(query)}, {"inListing", std::move(digest)}});
  };
  // The expected fallback: the hits of a plain id search, wrapped as `inListing` wraps them.
  // Searching does not replace the session's last listing, so this can be called between the
  // checks.
  const auto ids = [&](const std::string& query) {
    return json{{"ids", ok("search_entries", {{"query", query}, {"idsOnly", true}})}};
  };
  // No listing has been made in this session, so there is nothing to give places in.
  EXPECT_EQ(search("git", ""), ids("git"));
  // This call makes the listing that the places below refer to; its rows are kept to look them up.
  const json first = ok("list_entries", {{"sinceDigest", ""}});
  const std::string digest = first["digest"];
  // the rows at the answered places are the search's hits, in its order
  const auto placed = [&](const json& answer, const json& listing) {
    // Turns places back into ids in the same wrapper as ids(), so one comparison checks both the
    // hits and their order. at() throws on a place outside the listing.
    json out = json::array();
    for (const json& at : answer.at("positions")) out.push_back(listing.at(at.get<std::size_t>())["id"]);
    return json{{"ids", out}};
  };
  // The queries reach different fields: titles, user names and URLs. "zzz" finds nothing, and an
  // empty result must still come as places, since the listing lacks none of its hits.
  for (const std::string query : {"git", "ann", "https", "b", "zzz"}) {
    SCOPED_TRACE(query);
    const json answer = search(query, digest);
    ASSERT_TRUE(answer.contains("positions")) << answer;
    EXPECT_EQ(placed(answer, first["entries"]), ids(query));
  }
  EXPECT_EQ(search("git", std::string(64, '0')), ids("git"));
  // Text that does not even look like a digest is no error; it simply matches no listing.
  EXPECT_EQ(search("git", "git"), ids("git"));
  // an entry the listing lacks: the hits that include it come as ids, the others still by place
  create({{"title", "gitea"}});
  // The digest is still that of the last listing, but "gitea" is now a hit and has no place in it,
  // so the whole answer falls back to ids.
  EXPECT_EQ(search("git", digest), ids("git"));
  // The new entry is not a hit for "bank", so the same digest still gives places.
  EXPECT_TRUE(search("bank", digest).contains("positions"));
  // the next listing is the one places are given in
  const json second = ok("list_entries", {{"sinceDigest", digest}});
  // The same query and digest gave places a moment ago; the newer listing has ended that.
  EXPECT_EQ(search("bank", digest), ids("bank"));
  EXPECT_EQ(placed(search("git", second["digest"]), second["entries"]), ids("git"));
  EXPECT_EQ(run("search_entries", {{"query", "git"}, {"inListing", 1}}).ok, false);
}

// The limit is on distinct ids and is strict: five pass without a password, six do not.
TEST_F(EntryCommands, BatchDeleteOfMoreThanFiveNeedsThePassword) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(create({"e" + std::to_string(i)}));
  // Built through explicit vectors so that the argument is a plain JSON array of texts.
  json five = json(std::vector<std::string>(ids.begin(), ids.begin() + 5));
  // Trimmed, this is ids[0] again, so six texts make five distinct ids and stay within the limit.
  five.push_back(" " + ids[0] + " ");  // six given, five distinct
  json six = json(ids);
  EXPECT_EQ(run("delete_entries_batch", {{"entryIds", six}}),
            (CommandAnswer{false, R"("Secondary confirmation required for >5 deletes")"}));
  EXPECT_EQ(run("delete_entries_batch", {{"entryIds", six}, {"confirmPassword", "wrong password"}}),
            (CommandAnswer{false, R"("Secondary confirmation failed")"}));
  // Neither refusal deleted anything: the confirmation is settled before the first entry is
  // touched.
  EXPECT_EQ(ok("list_entries").size(), 6u);
  EXPECT_EQ(run("delete_entries_batch",
                {{"entryIds", six}, {"confirmPassword", std::string(vault::testing::kFixturePassword)}}),
            (CommandAnswer{true, "6"}));
  EXPECT_TRUE(ok("list_entries").empty());
  EXPECT_EQ(run("recover_deleted_entry", {{"entryId", ids[0]}}), (CommandAnswer{true, "null"}));
  // No password is asked for, as the padded duplicate does not count. Only ids[0] is live again at
  // this point, and the ids already in the trash are counted in the answer too.
  EXPECT_EQ(run("delete_entries_batch", {{"entryIds", five}}), (CommandAnswer{true, "5"}));
}

// Checks the trash windows with entries one day to either side of 30 and 60 days.
TEST_F(EntryCommands, TrashWindowsOnTheInjectedClock) {
  std::map<int, std::string> ids;
  // Oldest first, because each entry is deleted before the clock moves on to the next.
  const int ages[] = {61, 59, 31, 29};
  for (std::size_t i = 0; i < 4; ++i) {
    ids[ages[i]] = create({"d" + std::to_string(ages[i])});
    ASSERT_EQ(run("delete_entry", {{"entryId", ids[ages[i]]}}), (CommandAnswer{true, "null"}));
    // Each step moves the clock by the gap to the next age, and the last by the whole final age:
    // 2, 28, 2 and 29 days. The first entry thus ends up 2 + 28 + 2 + 29 = 61 days old, the second
    // 59. The test on i also keeps ages[i + 1] inside the array.
    wall_.advance_ms((i < 3 ? ages[i] - ages[i + 1] : ages[i]) * kDayMs);  // now: each one `ages` days old
  }
  // Reduces the trash listing to title and window, in the order given, which is latest deletion
  // first.
  auto listed = [&](bool advanced) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& row : ok("list_deleted_entries", {{"advanced", advanced}}))
      out.emplace_back(row["title"], row["advanced"]);
    return out;
  };
  using Rows = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(listed(false), (Rows{{"d29", false}}));
  // The advanced listing adds the 30 to 60 day window to the normal one; the 61-day entry appears
  // in neither.
  EXPECT_EQ(listed(true), (Rows{{"d29", false}, {"d31", true}, {"d59", true}}));
  EXPECT_EQ(ok("list_deleted_entries", {{"advanced", true}})[1]["age_days"], 31);
  // At 31 days the ordinary call is refused with a pointer to the advanced one; the same id
  // succeeds below once the flag is set.
  EXPECT_EQ(run("recover_deleted_entry", {{"entryId", ids[31]}}),
            (CommandAnswer{false,
                           json("recover: invalid header: entry is in advanced-recovery window (30-60 days); "
                                "use advanced recovery")
                               .dump()}));
  // The flag widens the window to 60 days but does not remove the limit.
  EXPECT_EQ(run("recover_deleted_entry", {{"entryId", ids[61]}, {"advanced", true}}),
            (CommandAnswer{false,
                           R"("recover: invalid header: entry tombstone expired and cannot be recovered")"}));
  EXPECT_EQ(run("recover_deleted_entry", {{"entryId", ids[31]}, {"advanced", true}}),
            (CommandAnswer{true, "null"}));
  EXPECT_EQ(run("recover_deleted_entry", {{"entryId", ids[29]}}), (CommandAnswer{true, "null"}));
  // Two tombstones are left at this point, 59 and 61 days old, because the other two entries were
  // recovered.
  EXPECT_EQ(run("purge_tombstones"), (CommandAnswer{true, "null"}));
  // The guard is held to the end of the test, so no command may be run after this line.
  auto guard = state_.session.lock();
  auto stmt = guard.contents()->vault().db.prepare("SELECT COUNT(*) FROM entries WHERE deleted = 1");
  (void)stmt->step();
  EXPECT_EQ(stmt->column_int64(0), 1);  // the 59-day tombstone stays, the 61-day one is gone
}

// Two deletion requests are decided in opposite ways, to show what each decision does to its
// entry.
TEST_F(EntryCommands, DeleteReviewsAreListedAndResolved) {
  const std::string kept = create({{"title", "kept"}});
  const std::string gone = create({{"title", "gone"}});
  {
    // The guard lives in its own block: the session must be free again before the commands below
    // run.
    auto guard = state_.session.lock();
    // The rows go in by SQL with fixed ids and times, so the listing can be compared text for
    // text; the entry ids are the generated ones.
    const auto added = guard.contents()->vault().db.exec(
        "INSERT INTO pending_delete_reviews (review_id, entry_id, source_device_id, source_seq, "
        "source_tracking_id, "
        "requested_at) VALUES ('0a000000-0000-4000-8000-000000000001', '" +
        kept +
        "', '0b000000-0000-4000-8000-000000000002', 4, '0c000000-0000-4000-8000-000000000001', 10), "
        "('0a000000-0000-4000-8000-000000000002', '" +
        gone + "', '0b000000-0000-4000-8000-000000000002', 5, '0c000000-0000-4000-8000-000000000002', 20)");
    ASSERT_TRUE(added.has_value());
  }
  // The rows' members in their record order, newest request first.
  EXPECT_EQ(run("list_pending_delete_reviews").json,
            R"([{"review_id":"0a000000-0000-4000-8000-000000000002","entry_id":")" + gone +
                R"(","source_device_id":"0b000000-0000-4000-8000-000000000002","source_seq":5,)"
                R"("source_tracking_id":"0c000000-0000-4000-8000-000000000002","requested_at_ms":20},)"
                R"({"review_id":"0a000000-0000-4000-8000-000000000001","entry_id":")" +
                kept +
                R"(","source_device_id":"0b000000-0000-4000-8000-000000000002","source_seq":4,)"
                R"("source_tracking_id":"0c000000-0000-4000-8000-000000000001","requested_at_ms":10}])");

  EXPECT_EQ(run("resolve_pending_delete_review",
                {{"reviewId", "0a000000-0000-4000-8000-000000000002"}, {"approve", true}}),
            (CommandAnswer{true, "null"}));
  EXPECT_EQ(run("resolve_pending_delete_review",
                {{"reviewId", "0a000000-0000-4000-8000-000000000001"}, {"approve", false}}),
            (CommandAnswer{true, "null"}));
  // Approving deleted "gone"; rejecting left "kept" as it was.
  EXPECT_EQ(titles(ok("list_entries")), (std::vector<std::string>{"kept"}));
  // The approved deletion has also reached the search index.
  EXPECT_EQ(titles(ok("search_entries", {{"query", "gone"}})), (std::vector<std::string>{}));
  EXPECT_TRUE(ok("list_pending_delete_reviews").empty());
  // A decision is final: even the opposite answer to a resolved review is refused.
  EXPECT_EQ(run("resolve_pending_delete_review",
                {{"reviewId", "0a000000-0000-4000-8000-000000000001"}, {"approve", true}}),
            (CommandAnswer{false, json("delete review resolve: invalid header: review "
                                       "0a000000-0000-4000-8000-000000000001 is already resolved")
                                      .dump()}));
  EXPECT_EQ(run("resolve_pending_delete_review", {{"reviewId", "nope"}, {"approve", true}}).ok, false);
}

// Runs secrets in several spellings through get_totp_code at one fixed time.
TEST_F(EntryCommands, OneTimeCodes) {
  const std::string rfc = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"
  // At 59 seconds a 30-second period is in step 1 (59 / 30) and a 60-second period in step 0, and
  // both have one second left. Hence the different codes but equal remaining time below.
  wall_.set_ms(59'000);
  // An empty `want` marks a case that the loop checks in its own branch.
  struct Case {
    std::string secret;
    std::string want;
  };
  const Case cases[] = {
      {rfc, R"({"code":"287082","remaining_seconds":1,"period":30})"},
      {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", R"({"code":"287082","remaining_seconds":1,"period":30})"},
      {"otpauth://totp/a?secret=" + rfc + "&digits=8&period=60",
       R"({"code":"84755224","remaining_seconds":1,"period":60})"},
      {"JBSWY3DPEE======", ""},  // padded: same code as the unpadded text below
      {"JBSWY3DP EE", R"("base32 decode: invalid length at 8")"},
      {"OTPAUTH://totp/a?secret=" + rfc, ""},
      {"otpauth://totp/a?digits=8", R"("totp parse: invalid header: missing secret parameter")"},
      {"", R"("No TOTP secret on this entry")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    // Creating the entry succeeds for malformed secrets as well: they are stored as given and fail
    // when a code is asked for.
    const std::string id = create({{"title", "t"}, {"totp_secret", c.secret}});
    const CommandAnswer a = run("get_totp_code", {{"entryId", id}});
    if (c.secret == "JBSWY3DPEE======") {
      // The clock stands still between the two calls, so equal secrets must give equal answers,
      // remaining time included.
      const std::string other = create({{"title", "t"}, {"totp_secret", "JBSWY3DPEE"}});
      EXPECT_EQ(a, run("get_totp_code", {{"entryId", other}}));
      EXPECT_TRUE(a.ok);
    } else if (c.secret.starts_with("OTPAUTH")) {
      // The scheme is matched by case: in capitals the text is not read as a URI but handed whole
      // to the base32 decoder, which rejects it.
      EXPECT_FALSE(a.ok);
      EXPECT_TRUE(a.json.starts_with(R"("base32 decode: )")) << a.json;
    } else {
      // Compares success and failure alike, since both are plain JSON text.
      EXPECT_EQ(a.json, c.want);
    }
  }
}

TEST_F(EntryCommands, CsvExportAndImport) {
  // The comma and the quote in the password force quoting: the export wraps the field in quotes
  // and doubles the one inside.
  create({{"title", "Mail"}, {"username", "ann"}, {"password", "p,\"1"}, {"tags", "a"}});
  // Makes "Bank" the newer entry, which fixes its place ahead of "Mail" in the export.
  wall_.advance_ms(1);
  create({{"title", "Bank"}, {"totp_secret", "JBSWY3DP"}});
  const std::string csv =
      "title,username,password,url,notes,totp,category,tags\n"
      "Bank,,,,,JBSWY3DP,,\n"
      "Mail,ann,\"p,\"\"1\",,,,,a\n";
  EXPECT_EQ(ok("export_entries", {{"format", "generic_csv"}}), csv);
  // Format names are matched by case.
  EXPECT_EQ(run("export_entries", {{"format", "Generic_csv"}}),
            (CommandAnswer{false, R"("unknown format: Generic_csv")"}));
  // This name is known, unlike the one above, but the format can only be read, so the error
  // differs.
  EXPECT_EQ(run("export_entries", {{"format", "bitwarden_csv"}}),
            (CommandAnswer{false, R"("export: serialization error: format BitwardenCsv is import-only")"}));
  const auto file = dir_.path() / "out.csv";
  // The answer is the number of bytes written, not the number of entries.
  EXPECT_EQ(run("export_entries_to_file", {{"path", file.string()}, {"format", "generic_csv"}}),
            (CommandAnswer{true, std::to_string(csv.size())}));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), csv);

  // The store refuses every parsed entry from the third on.
  {
    auto guard = state_.session.lock();
    // Two entries exist already, so the first two imported rows bring the table to four, and from
    // then on the trigger aborts each insert.
    ASSERT_TRUE(guard.contents()->vault().db.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON entries WHEN NEW.id IN (SELECT id FROM entries) OR "
        "(SELECT COUNT(*) FROM entries) = 4 BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  // Five data rows follow the header; the third has text after its closing quote.
  const json result = ok("import_entries", {{"format", "generic_csv"},
                                            {"content", "title,password\nA,1\nB,2\n\"bad\"x,3\nC,3\nD,4\n"}});
  // A loose quote reads as common readers read it ("badx"); the store's refusals are numbered
  // by parsed entry.
  EXPECT_EQ(result["imported"], 2);
  // Refused rows are reported as errors and not as skipped. They neither undo the two rows stored
  // before them nor stop the ones after.
  EXPECT_EQ(result["skipped"], 0);
  ASSERT_EQ(result["errors"].size(), 3u);
  // Rows are numbered from 1 without the header, so the three errors name rows 3, 4 and 5.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(result["errors"][i].get<std::string>().starts_with("row " + std::to_string(i + 3) +
                                                                   ": database error: "))
        << result.dump();
  }
  // The imported "B" can be searched at once and, as the exact title, ranks before "Bank"; the
  // refused "badx" has not reached the index.
  EXPECT_EQ(titles(ok("search_entries", {{"query", "b"}})), (std::vector<std::string>{"B", "Bank"}));

  // In Latin-1 the byte E9 is a whole letter, but in UTF-8 it opens a three-byte sequence that "t"
  // cannot continue. The temporary stream closes at the end of this statement, so the file is
  // complete before the import reads it.
  std::ofstream(dir_.path() / "latin1.csv") << "title\n\xe9t\xe9\n";
  const CommandAnswer bad = run("import_entries_from_file",
                                {{"path", (dir_.path() / "latin1.csv").string()}, {"format", "generic_csv"}});
  EXPECT_EQ(
      bad.json,
      json("read " + (dir_.path() / "latin1.csv").string() + ": stream did not contain valid UTF-8").dump());
}

TEST_F(EntryCommands, GeneratorAndCopy) {
  const std::string words =
      ok("generate_password", {{"options", {{"length", 5}, {"charset", "words"}, {"separator", "."}}}});
  // With the "words" charset the length counts words, and five words have four separators between
  // them.
  EXPECT_EQ(std::count(words.begin(), words.end(), '.'), 4);
  // The options in array form, with the length first; length 0 gives an empty password and no
  // error.
  EXPECT_EQ(ok("generate_password", {{"options", {0}}}), "");
  EXPECT_EQ(ok("generate_password", {{"options", {{"length", 24}}}}).get<std::string>().size(), 24u);

  const std::string id = create({{"title", "t"}, {"password", "s3cret"}});
  EXPECT_EQ(run("copy_password", {{"entryId", id}}), (CommandAnswer{true, "null"}));
  EXPECT_EQ(memory_->text(), std::optional<std::string>("s3cret"));
  // The copy is marked as secret on the clipboard, not just placed there.
  EXPECT_TRUE(memory_->secret_mark());
  ASSERT_EQ(timer_.pending(), 1u);
  EXPECT_EQ(timer_.next_delay(), std::chrono::seconds(30));
  // Runs the scheduled clearing without waiting for the 30 seconds.
  timer_.fire_next();
  // Clearing leaves an empty text on the clipboard, not an absent one.
  EXPECT_EQ(memory_->text(), std::optional<std::string>(""));
  // Copying a password counts as access, so the entry is now recent.
  EXPECT_EQ(titles(ok("list_recent")), (std::vector<std::string>{"t"}));

  const std::string empty = create({"no password"});
  EXPECT_EQ(run("copy_password", {{"entryId", empty}}), (CommandAnswer{true, "null"}));
  // Copying an empty password succeeds but schedules no clearing.
  EXPECT_EQ(timer_.pending(), 0u);
  // Makes the next clipboard write fail with this text, which the command must pass on behind its
  // own prefix.
  memory_->fail_sets({"no display"});
  EXPECT_EQ(run("copy_password", {{"entryId", id}}), (CommandAnswer{false, R"("clipboard: no display")"}));
}

// Every command of the catalogue, with a marker in every secret-bearing argument: the marker
// reaches no failure text and no diagnostic line.
TEST_F(EntryCommands, SecretsNeverReachErrorsOrDiagnostics) {
  const std::string marker = "MARKER-S3CRET-7f1c";
  // The marker is also stored in an entry. As a one-time secret it is not valid base32, so asking
  // for a code fails while handling it.
  const std::string id = create({{"title", "t"}, {"password", marker}, {"totp_secret", marker}});
  // Text arguments with these names receive the marker. A new secret-bearing text argument must be
  // added here, or it is sent as a harmless "x" and goes untested.
  const std::set<std::string_view> secret_keys = {"password",
                                                  "newPassword",
                                                  "currentPassword",
                                                  "confirmPassword",
                                                  "backupPassphrase",
                                                  "recoveryKeyInput",
                                                  "pin",
                                                  "content",
                                                  "input"};
  // The unlocked pass must come first, because the reset below discards the vault and nothing
  // opens it again for the test.
  for (const bool locked : {false, true}) {
    if (locked) state_.session.lock().contents().reset();
    for (const CommandInfo& info : command_catalogue()) {
      // Each command runs twice with different arguments: one round may get past the argument
      // checks while the other gives a wrong type, so failures at different depths are reached.
      for (const int variant : {0, 1}) {
        json args = json::object();
        for (const ArgDecl& arg : info.args) {
          const bool secret = secret_keys.contains(arg.key);
          switch (arg.type) {
            case ArgType::NewEntryRecord:
              // In the second round the numeric title spoils the record while the secrets beside
              // it are well formed, so an error that quoted the whole record would show the
              // marker.
              args[arg.key] = {
                  {"title", variant ? json(5) : json("x")}, {"password", marker}, {"totp_secret", marker}};
              break;
            case ArgType::UpdateEntryRecord:
              // Here it is the first round that has the wrong type, a number for the password,
              // with the marker in the neighbouring field.
              args[arg.key] = {{"password", variant ? json(marker) : json(5)}, {"totp_secret", marker}};
              break;
            case ArgType::PwgenOptionsRecord:
              args[arg.key] = {{"length", 4}, {"separator", marker}};
              break;
            case ArgType::TextList:
            case ArgType::OptionalTextList:
              // Puts the marker where ids may be expected, so a parse error that repeated its
              // input would be caught.
              args[arg.key] = json::array({variant ? marker : id, marker, marker, marker, marker, marker});
              break;
            case ArgType::Boolean:
            case ArgType::OptionalBoolean:
              args[arg.key] = variant == 1;
              break;
            case ArgType::U16:
            case ArgType::U32:
            case ArgType::OptionalU64:
              // In the second round a text stands where a number belongs, to catch type errors
              // that quote the value.
              args[arg.key] = variant ? json(marker) : json(1);
              break;
            default:
              // Secret arguments get the marker in both rounds. A vault lifecycle path is kept
              // inside the temporary folder, and the first round names the real entry so that the
              // command gets past looking it up.
              args[arg.key] = secret ? marker
                              : arg.key == "path" && info.group == CommandGroup::VaultLifecycle
                                  ? (dir_.path() / "probe").string()
                                  : (arg.key == "entryId" && variant == 0 ? id : std::string("x"));
          }
        }
        CommandAnswer answer;
        // Calls the dispatcher directly, because run() would fail the test for a catalogue command
        // that invoke_handler does not take up; those are passed over here.
        const bool known = dispatcher_.invoke_handler(CommandCall{
            std::string(info.name), CommandPayload(args), [&](CommandAnswer a) { answer = std::move(a); }});
        SCOPED_TRACE(std::string(info.name) + " " + answer.json);
        // Successful answers are left out, since some carry secrets by design: get_entry returns
        // the password in clear.
        if (known && !answer.ok) {
          EXPECT_EQ(answer.json.find(marker), std::string::npos);
        }
      }
    }
  }
  // The stream has collected the output of every call in both passes, so one search at the end
  // covers them all.
  EXPECT_EQ(diagnostics_.str().find(marker), std::string::npos);
}

}  // namespace
}  // namespace kitewharf::app
