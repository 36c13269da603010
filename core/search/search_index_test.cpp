/*
 * Holds the index to hand-written results and to two plain searches over generated entries. The
 * table tests build a small index and compare the ranked hits of each query with a list in order.
 * The lifecycle and secrets tests change or drop an index and check what remains in it and in the
 * registry of secret memory. The differential tests run many generated queries on the index and on
 * the plain searches, and compare sort keys position by position because full ties have no fixed
 * order. Generated data comes from seeded vaults, so a failure can be repeated.
 */
#include "core/search/search_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/secret.h"
#include "core/search/testing/reference_search.h"
#include "core/search/testing/synthetic_entries.h"

namespace kitewharf::search {
namespace {

using testing::OwnedEntry;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Puts the number in the last byte, so that a test can name an entry by a small number.
Uuid id_of(std::uint8_t n) {
  Uuid id;
  id.bytes[15] = n;
  return id;
}

// The index reads fields in the order given here, and that order decides between category and
// folder, so the cases list category first.
OwnedEntry entry(std::uint8_t n, Fields fields) { return OwnedEntry{id_of(n), std::move(fields)}; }
OwnedEntry titled(std::uint8_t n, std::string title) { return entry(n, {{"title", std::move(title)}}); }

// The views and the entries behind them are needed only during the build, since the index copies
// what it keeps; callers may therefore pass temporaries.
SearchIndex index_of(const std::vector<OwnedEntry>& entries) {
  const auto views = testing::views_of(entries);
  return search_index_build(views);
}

// The part of a hit that the ranking tests compare: the title tells which entry it is, the score
// how it matched.
struct Want {
  std::string title;
  std::uint64_t score;
  friend bool operator==(const Want&, const Want&) = default;
};

std::vector<Want> wants_of(const std::vector<SearchHit>& hits) {
  std::vector<Want> out;
  for (const auto& h : hits) out.push_back({h.title, h.score});
  return out;
}

// GoogleTest finds this through argument-dependent lookup and prints a failed comparison as titles
// and scores instead of raw bytes.
void PrintTo(const Want& w, std::ostream* os) { *os << "{" << w.title << ", " << w.score << "}"; }

SearchQuery query_of(std::string text, std::uint64_t distance = 1, std::optional<std::string> category = {},
                     std::vector<std::string> tags = {}) {
  SearchQuery q;
  q.text = std::move(text);
  q.fuzzy_max_distance = distance;
  // Trims the category and turns a blank one into no filter. The tags are stored as given, so
  // cases must write them trimmed and in lower case.
  set_search_category(q, category);
  q.tags = std::move(tags);
  return q;
}

TEST(SearchIndexQueries, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<OwnedEntry> entries;
    SearchQuery query;
    // Comparing whole vectors also checks the length, so an extra or missing hit fails the case as
    // well as a wrong order.
    std::vector<Want> want;  // in order
  };
  // Its category and tag satisfy the filters of the first two cases, so only the lack of a query
  // term can explain their empty results.
  const OwnedEntry work = entry(1, {{"category", "Work"}, {"tags", "work"}, {"title", "gmail login"}});
  // Scores add up over the query terms: "alpha beta" on "alpha betamax" gives 6 + 4 = 10, and
  // "mail MAIL" on "mail" gives 6 + 6 = 12. Swapping two letters, as in "mial", costs two edits,
  // so distance 1 misses it. In the five-term case both entries reach 20, one as 6 + 6 + 6 + 1 + 1
  // and the other as five times 4, so the exact-term count, 3 against 0, decides.
  const Case cases[] = {
      {"empty query finds nothing even with filters", {work}, query_of("", 1, "work", {"work"}), {}},
      {"separators only find nothing", {work}, query_of("?? //", 1, "work", {"work"}), {}},
      {"case-insensitive", {work}, query_of("GMail"), {{"gmail login", 6}}},
      {"prefix scores 4", {titled(1, "mail")}, query_of("mai"), {{"mail", 4}}},
      {"exact scores 6", {titled(1, "mail")}, query_of("mail"), {{"mail", 6}}},
      {"two edits are beyond distance 1", {titled(1, "mail")}, query_of("mial", 1), {}},
      {"two edits within distance 2 score 1", {titled(1, "mail")}, query_of("mial", 2), {{"mail", 1}}},
      {"query of 2 bytes is never fuzzy", {titled(1, "ac")}, query_of("ab", 4), {}},
      {"index term of 2 bytes is never fuzzy", {titled(1, "ab")}, query_of("abd", 4), {}},
      {"3 bytes in 2 characters are enough", {titled(1, "\u00E9b")}, query_of("\u00E9a"), {{"\u00E9b", 1}}},
      {"distance counts characters, not bytes",
       {titled(1, "\u00E9cole")},
       query_of("ecole"),
       {{"\u00E9cole", 1}}},
      {"distance 0 turns fuzzy off", {titled(1, "mail")}, query_of("mall", 0), {}},
      {"distance 1 finds one substitution", {titled(1, "mail")}, query_of("mall", 1), {{"mail", 1}}},
      {"an index term extending the query is a prefix, not fuzzy",
       {titled(1, "mails")},
       query_of("mail"),
       {{"mails", 4}}},
      {"a shorter index term within the distance is fuzzy",
       {titled(1, "mai")},
       query_of("mail"),
       {{"mai", 1}}},
      {"all terms must match; exact + prefix = 10",
       {titled(1, "alpha beta"), titled(2, "alpha betamax"), titled(3, "alpha"), titled(4, "beta")},
       query_of("alpha beta"),
       {{"alpha beta", 12}, {"alpha betamax", 10}}},
      {"a repeated query term counts twice", {titled(1, "mail")}, query_of("mail MAIL"), {{"mail", 12}}},
      {"best kind per entry wins over a worse one",
       {titled(1, "mail mails mall")},
       query_of("mail"),
       {{"mail mails mall", 6}}},
      {"equal score: more exact terms first",
       {titled(1, "zzz aaa bbb ccc ddx eex"), titled(2, "aaaz bbbz cccz dddz eeez")},
       query_of("aaa bbb ccc ddd eee"),
       {{"zzz aaa bbb ccc ddx eex", 20}, {"aaaz bbbz cccz dddz eeez", 20}}},
      {"equal counts: smaller fuzzy distance first",
       {titled(1, "aa mxxl"), titled(2, "zz mall")},
       query_of("mail", 2),
       {{"zz mall", 1}, {"aa mxxl", 1}}},
      {"equal in everything else: title bytes ascending",
       {titled(1, "banking"), titled(2, "bank"), titled(3, "Bank")},
       query_of("ban"),
       {{"Bank", 4}, {"bank", 4}, {"banking", 4}}},
      {"a term matches through any indexed field",
       {entry(1, {{"title", "x"}, {"url", "https://login.example.org/a"}, {"username", "jo"}})},
       query_of("example jo"),
       {{"x", 12}}},
      {"password, notes and totp secret are never indexed",
       {entry(1, {{"notes", "hidden"}, {"password", "hunter"}, {"title", "t"}, {"totp_secret", "JBSWY"}})},
       query_of("hidden hunter jbswy"),
       {}},
  };
  for (const Case& c : cases) {
    // Adds the case's name to each failure, since every case fails at the same source line.
    SCOPED_TRACE(c.name);
    const SearchIndex index = index_of(c.entries);
    EXPECT_EQ(wants_of(run_search(index, c.query)), c.want);
  }
}

TEST(SearchIndexQueries, CategoryAndTagFilters) {
  // Every title contains "login", so that query gives each entry 6 and the title bytes alone
  // settle the order. The same holds for "finance", which entries 3 and 4 both match through their
  // folder: "four login" sorts before "three login".
  const std::vector<OwnedEntry> entries = {
      entry(1, {{"category", "Work"}, {"tags", "Email; WORK personal"}, {"title", "one login"}}),
      entry(2, {{"category", "\u00C9COLE"}, {"tags", "work"}, {"title", "two login"}}),
      entry(3, {{"category", ""}, {"folder", "Finance"}, {"title", "three login"}}),
      entry(4, {{"category", "Home"}, {"folder", "Finance"}, {"title", "four login"}}),
  };
  const SearchIndex index = index_of(entries);
  struct Case {
    const char* name;
    SearchQuery query;
    std::vector<std::string> want;  // titles, in order
  };
  // The stored "ÉCOLE" does not match the filter "école" because the two forms of the first letter
  // differ in their bytes and only ASCII is folded; typed as "ÉCOLE" it matches unchanged. "wor"
  // finds nothing because a tag, unlike a query term, has no prefix match.
  const Case cases[] = {
      {"padded lower-case filter", query_of("login", 1, "  work "), {"one login"}},
      {"upper-case filter", query_of("login", 1, "WORK"), {"one login"}},
      {"only ASCII letters are folded", query_of("login", 1, "\u00E9cole"), {}},
      {"a category is found by its own name", query_of("login", 1, "\u00C9COLE"), {"two login"}},
      {"folder stands in for a missing category", query_of("login", 1, "finance"), {"three login"}},
      {"a category hides the folder from the filter", query_of("login", 1, "home"), {"four login"}},
      {"folder words stay findable", query_of("finance"), {"four login", "three login"}},
      {"every filter tag must be present", query_of("login", 1, {}, {"work", "email"}), {"one login"}},
      {"a single tag", query_of("login", 1, {}, {"work"}), {"one login", "two login"}},
      {"tags compare whole", query_of("login", 1, {}, {"wor"}), {}},
      {"both filters", query_of("login", 1, "work", {"personal"}), {"one login"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> titles;
    for (const auto& h : run_search(index, c.query)) titles.push_back(h.title);
    EXPECT_EQ(titles, c.want);
  }
  const IndexedEntry* folder_only = search_index_get(index, id_of(3));
  // Ends the test on null, because the next line reads through the pointer.
  ASSERT_NE(folder_only, nullptr);
  EXPECT_EQ(folder_only->category, "Finance");
  EXPECT_EQ(search_index_get(index, id_of(4))->category, "Home");
}

TEST(SearchIndexQueries, HitsCarryTheStoredTextsUnchanged) {
  const auto e = entry(7, {{"category", ""},
                           {"folder", " Old "},
                           {"tags", " A;b "},
                           {"title", "  My Bank  "},
                           {"url", "https://Bank.example"},
                           {"username", "Jo"}});
  const SearchIndex index = index_of({e});
  // The word stands in both the title and the url, yet the hit below scores 6 and not 12: only the
  // best match per query term counts.
  const auto hits = search_text(index, "bank");
  ASSERT_EQ(hits.size(), 1u);
  // The blanks and capitals must come back as they went in, since lowering applies only to the
  // terms. The empty category gives way to the folder text, which is not trimmed either.
  EXPECT_EQ(hits[0], (SearchHit{"  My Bank  ", "Jo", "https://Bank.example", " Old ", " A;b ", id_of(7), 6}));
}

TEST(SearchIndexLifecycle, UpsertRemoveAndGet) {
  SearchIndex index = index_of({titled(1, "old title"), titled(2, "other old")});
  // A default-constructed index must answer a lookup without a build.
  EXPECT_EQ(search_index_get(SearchIndex{}, id_of(1)), nullptr);

  const std::vector<FieldText> changed = {{"title", "new heading"}, {"username", "amy"}};
  search_index_upsert(index, id_of(1), changed);
  EXPECT_EQ(wants_of(search_text(index, "title")), std::vector<Want>{});
  // Both words are exact terms of different fields of the same entry, hence 6 + 6 = 12.
  EXPECT_EQ(wants_of(search_text(index, "heading amy")), (std::vector<Want>{{"new heading", 12}}));
  // Entry 1 was the only one posted under "title", so the term itself must go along with its last
  // posting.
  EXPECT_FALSE(index.has_term("title"));
  EXPECT_TRUE(index.has_term("old"));  // entry 2 still has it

  search_index_remove(index, id_of(1));
  EXPECT_EQ(search_index_get(index, id_of(1)), nullptr);
  EXPECT_TRUE(search_text(index, "heading").empty());
  EXPECT_FALSE(index.has_term("heading"));
  // The word came from the username, so removal has to clear the terms of every field and not just
  // those of the title.
  EXPECT_FALSE(index.has_term("amy"));
  search_index_remove(index, id_of(99));  // unknown: no change
  EXPECT_EQ(index.entry_count(), 1u);
  EXPECT_EQ(wants_of(search_text(index, "other")), (std::vector<Want>{{"other old", 6}}));

  // Upserting a new id adds it; fields of other names are ignored.
  const std::vector<FieldText> added = {{"password", "secretword"}, {"title", "fresh"}};
  // Removing entry 1 freed slot 0, and this new id takes it over. A stale posting left on that
  // slot would make the old words lead to the new entry.
  search_index_upsert(index, id_of(3), added);
  EXPECT_EQ(index.entry_count(), 2u);
  EXPECT_TRUE(search_text(index, "secretword").empty());
  EXPECT_EQ(wants_of(search_text(index, "fresh")), (std::vector<Want>{{"fresh", 6}}));
}

// An entry gets its slot and id even if its texts yield no term, so get and entry_count know it
// while no query can reach it.
TEST(SearchIndexLifecycle, EntryWithOnlyEmptyFieldsIsKeptButNeverFound) {
  const SearchIndex index = index_of({entry(5, {{"title", ""}, {"url", ""}})});
  const IndexedEntry* e = search_index_get(index, id_of(5));
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->title.empty() && e->username.empty() && e->url.empty() && e->category.empty() &&
              e->tags.empty());
  EXPECT_EQ(index.term_count(), 0u);
  EXPECT_TRUE(search_text(index, "a").empty());
}

TEST(SearchIndexLifecycle, RepeatedFieldsAndRepeatedIdsInABuild) {
  // A later pair of the same name sets the text, but the earlier pair's words stay indexed; a
  // repeated id keeps the words of every occurrence and the texts of the last one.
  const SearchIndex index = index_of({entry(1, {{"title", "first"}, {"title", "second"}}),
                                      titled(2, "between"), entry(1, {{"title", "third"}})});
  // Three list elements but two ids: the repeated one shares a slot.
  EXPECT_EQ(index.entry_count(), 2u);
  EXPECT_EQ(search_index_get(index, id_of(1))->title, "third");
  // Each word is searched alone and must lead to the single entry, shown with its last title. None
  // of the three is within one edit of another, so each hit must come from the word's own posting.
  for (const char* word : {"first", "second", "third"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(wants_of(search_text(index, word)), (std::vector<Want>{{"third", 6}}));
  }
}

// Every text the index keeps lies inside memory registered for the crash-time wipe, and
// dropping the index leaves no registry entry inside its memory.
TEST(SearchIndexSecrets, TextsAreRegisteredAndUnregisteredOnDrop) {
  auto& registry = crypto::SecretRegistry::instance();
  // True when one registered range encloses all n bytes. A text lies somewhere inside a larger
  // chunk, so comparing start addresses would not do.
  auto registered = [&](const void* p, std::size_t n) {
    for (const auto& e : registry.snapshot()) {
      const auto* base = static_cast<const char*>(e.address);
      if (static_cast<const char*>(p) >= base && static_cast<const char*>(p) + n <= base + e.length)
        return true;
    }
    return false;
  };
  testing::SyntheticVault vault(11);
  const auto entries = vault.entries(300);
  std::vector<std::pair<const void*, std::size_t>> blocks;
  {
    SearchIndex index = index_of(entries);
    // Changes the index before the check, so that texts written after the build are covered as
    // well.
    search_index_upsert(index, entries[0].id, std::vector<FieldText>{{"title", "replacement words"}});
    search_index_remove(index, entries[1].id);
    for (const auto& e : entries) {
      const IndexedEntry* ie = search_index_get(index, e.id);
      // The entry removed above is still in `entries` but no longer in the index.
      if (ie == nullptr) continue;
      for (const std::string_view text : {ie->title, ie->username, ie->url, ie->category, ie->tags}) {
        // An empty text has no bytes to cover, and its view need not point anywhere.
        if (!text.empty()) {
          ASSERT_TRUE(registered(text.data(), text.size())) << text;
        }
      }
    }
    index.for_each_registered_block([&](const void* p, std::size_t n) {
      EXPECT_EQ(registry.count(p), 1u);
      // Kept for the check after the index is gone; from then on the addresses are only compared
      // and never read through.
      blocks.emplace_back(p, n);
    });
    EXPECT_GE(blocks.size(), 2u);  // texts and the trie
    // A few registrations cover the whole index, not one per text.
    EXPECT_LT(blocks.size(), 10u);
  }
  // The inner scope has destroyed the index by now. A registration that starts inside one of its
  // former blocks would be a leftover, and a crash-time wipe would then write to memory the index
  // no longer owns.
  for (const auto& e : registry.snapshot()) {
    for (const auto& [p, n] : blocks) {
      const auto* a = static_cast<const char*>(e.address);
      const auto* base = static_cast<const char*>(p);
      EXPECT_FALSE(a >= base && a < base + n);
    }
  }
}

// The index against the two plain searches, over a synthetic vault, across many queries and
// after a churn of changes heavy enough to make the index compact its text storage.
class SearchIndexDifferential : public ::testing::Test {
 protected:
  // Checks one query against the term scan, both as whole hits and as ids alone. The linear scan
  // joins in only when `entries` is given, because it tokenizes every entry for each query.
  static void expect_same(const SearchIndex& index, const testing::TermTableScan& scan,
                          const std::vector<OwnedEntry>* entries, const SearchQuery& q) {
    SCOPED_TRACE("query '" + q.text + "' distance " + std::to_string(q.fuzzy_max_distance));
    const auto got = run_search(index, q);
    const auto want = scan.run(q);
    // The loop below indexes `want` by positions of `got`, so the sizes must agree first. A failed
    // ASSERT leaves only this helper; the caller goes on with its next query.
    ASSERT_EQ(got.size(), want.size());
    // the ids-only answer is the same hits in the same order
    std::vector<Uuid> got_ids;
    for (const auto& hit : got) got_ids.push_back(hit.id);
    EXPECT_EQ(run_search_ids(index, q), got_ids);
    // Looks up the expected sort keys by id, because a tied hit may stand at another position in
    // `want`.
    std::map<Uuid, testing::HitKeys> keys;
    for (const auto& w : want) keys[w.hit.id] = w.keys;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(keys.contains(got[i].id)) << "unexpected hit " << got[i].title;
      // Same ordering keys position by position (ties may come in either order).
      EXPECT_EQ(keys[got[i].id], want[i].keys) << "position " << i;
      // The search cannot come up empty: `keys` was filled from `want`, and the id has just been
      // found there.
      const auto& w =
          *std::find_if(want.begin(), want.end(), [&](const auto& r) { return r.hit.id == got[i].id; });
      // Compares all texts, the id and the score, where the keys alone would miss a wrongly stored
      // text.
      EXPECT_EQ(got[i], w.hit);
    }
    if (entries != nullptr) {
      const auto plain = testing::linear_scan_search(*entries, q);
      ASSERT_EQ(plain.size(), want.size());
      for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i].keys, want[i].keys);
    }
  }

  // Makes 120 queries from cycles of different length. Six text shapes and the five distances 0 to
  // 4 share no factor, so each of the 30 pairings occurs four times. Every 7th query gets a
  // category filter and every 11th a tag filter, which meet at i = 0 and i = 77.
  static std::vector<SearchQuery> queries(testing::SyntheticVault& vault) {
    std::vector<SearchQuery> out;
    for (int i = 0; i < 120; ++i) {
      std::string w = vault.word();
      switch (i % 6) {
        case 0:  // a prefix
          // The added 1 keeps the prefix from being empty, since an empty query finds nothing.
          w = w.substr(0, 1 + vault.pick(w.size()));
          break;
        case 1:  // one substitution
          // If the chosen letter is already a q the word stays whole, and the query is then an
          // exact one.
          w[vault.pick(w.size())] = 'q';
          break;
        case 2:  // a deletion and an insertion
          w.erase(vault.pick(w.size()), 1);
          // The result is at most two edits from the word, so distances around 2 are tried on both
          // sides of the limit. The + 1 also lets the letter go at the very end.
          w.insert(vault.pick(w.size() + 1), 1, 'z');
          break;
        case 3:  // two words, one upper-cased
          // The second word is cut to at most three letters, so the query usually mixes a whole
          // word with a prefix and has to intersect two sets of entries.
          w = vault.capitalised(w) + " " + vault.word().substr(0, 3);
          break;
        case 4:  // a common word of the URLs
          w = vault.pick(2) ? "https www" : "com";
          break;
        default:
          break;
      }
      SearchQuery q;
      q.text = w;
      // Includes 0, so some misspelled queries run with fuzzy matching off.
      q.fuzzy_max_distance = static_cast<std::uint64_t>(i % 5);
      if (i % 7 == 0) set_search_category(q, "work");
      if (i % 11 == 0) q.tags = {"work"};
      out.push_back(std::move(q));
    }
    return out;
  }
};

TEST_F(SearchIndexDifferential, BuildMatchesPlainSearches) {
  testing::SyntheticVault vault(2024);
  const auto entries = vault.entries(400);
  const SearchIndex index = index_of(entries);
  const testing::TermTableScan scan(entries);
  // The scan builds its own term table from the same entries, so a term lost or made up by the
  // index shows here unless the two cancel out.
  EXPECT_EQ(index.term_count(), scan.terms().size());
  const auto qs = queries(vault);
  // Every fourth query, 30 of the 120, also goes through the slower linear scan.
  for (std::size_t i = 0; i < qs.size(); ++i)
    expect_same(index, scan, i % 4 == 0 ? &entries : nullptr, qs[i]);
}

TEST_F(SearchIndexDifferential, ChangesMatchARebuild) {
  testing::SyntheticVault vault(77);
  auto entries = vault.entries(250);
  SearchIndex index = index_of(entries);
  // Enough replaced text to pass the compaction threshold of the text storage several times.
  for (int round = 0; round < 6000; ++round) {
    const std::size_t at = vault.pick(entries.size());
    // One round in ten, 600 in all, removes an entry and puts a newly generated one in its place
    // in the list. The upsert below then adds that one, so removal, reuse of freed slots and
    // insertion are exercised along with plain replacement.
    if (round % 10 == 9) {
      search_index_remove(index, entries[at].id);
      entries[at] = vault.entry();
    }
    OwnedEntry& e = entries[at];
    // Replaces the fields but keeps the id, so in the other rounds the upsert meets an entry it
    // already holds. `entries` changes in step with the index and stays the reference for the
    // checks after the loop.
    e.fields = vault.entry().fields;
    const auto view = e.view();
    search_index_upsert(index, e.id, view.fields);
  }
  // Built from the final entries alone, so it knows nothing of the changes on the way; whatever
  // the index failed to forget shows up as a difference.
  const testing::TermTableScan scan(entries);
  std::size_t blocks = 0;
  index.for_each_registered_block([&](const void*, std::size_t) { ++blocks; });
  // Over a megabyte of replaced text went through the index; the dead text was compacted away
  // instead of piling up in registered memory (one text chunk and the trie's blocks remain).
  EXPECT_LE(blocks, 4u);
  EXPECT_EQ(index.entry_count(), entries.size());
  EXPECT_EQ(index.term_count(), scan.terms().size());
  // Together with the equal counts above this proves that the two term sets are the same: no term
  // is missing, and none is left over from a replaced entry.
  for (const auto& [term, ids] : scan.terms()) ASSERT_TRUE(index.has_term(term)) << term;
  // Searching after the compactions also checks the renewed views, since the exact lookups go
  // through the refilled map and the hits carry the moved texts.
  for (const auto& q : queries(vault)) expect_same(index, scan, nullptr, q);
}

}  // namespace
}  // namespace kitewharf::search
