/*
 * Checks which fields of an entry reach the search index and how a build treats absent entries and
 * errors. Contents are made in memory and handed out by a lookup function, so no vault is opened.
 */
#include "core/search/entry_source.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace kitewharf::search {
namespace {

// Passing the size along with the data lets values that are not text, such as a broken UTF-8
// sequence, arrive unchanged.
records::EntryContent content_of(std::map<std::string, std::string> fields) {
  records::EntryContent content;
  for (const auto& [name, value] : fields) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
    content.fields.emplace(name, records::LwwField{crypto::SecretBytes::from({bytes, value.size()}), {}});
  }
  return content;
}

// The bytes C3 28 are not well-formed UTF-8, as C3 needs a continuation byte after it, so "binary"
// drops out; an empty value is well-formed and stays.
TEST(SearchEntrySource, TakesEveryTextFieldButThePasswordAndTheOneTimeSecretInNameOrder) {
  const auto content = content_of({{"title", "Bank"},
                                   {"password", "hunter2"},
                                   {"totp_secret", "JBSWY3DP"},
                                   {"notes", "x"},
                                   {"folder", "Money"},
                                   {"category", ""},
                                   {"binary", std::string("\xC3\x28", 2)}});
  std::vector<std::pair<std::string, std::string>> got;
  // The texts are views into content, so it must outlive this loop; got holds copies.
  for (const auto& f : search_fields_of(content)) got.emplace_back(f.name, f.text);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"category", ""}, {"folder", "Money"}, {"notes", "x"}, {"title", "Bank"}};
  EXPECT_EQ(got, want);
}

TEST(SearchEntrySource, BuildSkipsAbsentEntriesAndStopsAtTheFirstError) {
  const Uuid a{{1}};
  const Uuid gone{{2}};
  const Uuid broken{{3}};
  int lookups = 0;
  const EntryContentLookup lookup = [&](const Uuid& id) -> Result<std::optional<records::EntryContent>> {
    ++lookups;
    // Absence is a success holding an empty optional, unlike the failure below.
    if (id == gone) return std::optional<records::EntryContent>();
    if (id == broken) return fail(VaultError::wrong_password_or_tampered());
    return std::optional(
        content_of({{"category", ""}, {"folder", "Money"}, {"password", "hunter2"}, {"title", "Bank"}}));
  };

  const Uuid good_ids[] = {gone, a};
  auto index = build_search_index_from(good_ids, lookup);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->entry_count(), 1u);
  // The category field is empty here, and the folder's text is expected in its place.
  EXPECT_EQ(search_index_get(*index, a)->category, "Money");
  EXPECT_EQ(search_text(*index, "money bank").size(), 1u);
  EXPECT_TRUE(search_text(*index, "hunter2").empty());

  lookups = 0;
  const Uuid bad_ids[] = {a, broken, gone};
  const auto failed = build_search_index_from(bad_ids, lookup);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), VaultError::wrong_password_or_tampered());
  // One lookup for a and one for broken; the id after the error is not asked for.
  EXPECT_EQ(lookups, 2);
}

}  // namespace
}  // namespace kitewharf::search
