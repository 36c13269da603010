/*
 * Checks the tokenizer, the tag splitter and the query helpers against fixed inputs. The first two
 * run tables of cases and compare whole lists, so order, repeats and dropped pieces all count. The
 * helpers are checked by direct calls.
 */
#include "core/search/text_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/search/search_index.h"

namespace kitewharf::search {
namespace {

using Words = std::vector<std::string>;

TEST(SearchTextRules, TokenizerSplitsAtEverythingButLettersDigitsUnderscoreAndHyphen) {
  struct Case {
    const char* name;
    std::string text;
    Words want;
  };
  // The ill-formed case is written as two adjacent literals because "c" and "d" are hex digits and
  // would otherwise be read as part of the \xFF escape. Its last byte, 0xC3, opens a two-byte
  // character that never comes. The sigma case needs the whole word lowercased at once, as the
  // final form depends on position.
  const Case cases[] = {
      {"lowercased first", "GMail Login", {"gmail", "login"}},
      {"url pieces",
       "https://mail.example.com/inbox/2024",
       {"https", "mail", "example", "com", "inbox", "2024"}},
      {"hyphen and underscore stay", "e-mail user_name", {"e-mail", "user_name"}},
      {"repeated term kept", "a a", {"a", "a"}},
      {"separators only", "?? //", {}},
      {"empty", "", {}},
      {"punctuation", "a.b,c:d;e!f(g)h'i\"j", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
      {"superscript digit is numeric", "x\u00B2 \u2163", {"x\u00B2", "\u2173"}},  // No, and Nl lowered
      {"accented capitals", "\u00C9COLE Z\u00DCRICH", {"\u00E9cole", "z\u00FCrich"}},
      {"final sigma", "\u039F\u0394\u039F\u03A3", {"\u03BF\u03B4\u03BF\u03C2"}},
      {"ideographs are letters", "\u65E5\u672C \u8A9E", {"\u65E5\u672C", "\u8A9E"}},
      {"non-breaking space separates", "ab\u00A0cd", {"ab", "cd"}},
      {"ill-formed bytes separate",
       "ab\xFF"
       "cd\xC3",
       {"ab", "cd"}},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since the cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenize_terms(c.text), c.want);
  }
}

TEST(SearchTextRules, TagSplitterCutsAtWhiteSpaceCommaAndSemicolon) {
  struct Case {
    const char* name;
    std::string text;
    Words want;
  };
  // "e-mail/fax" stays one tag here, whereas the tokenizer would cut it at the slash into two
  // terms.
  const Case cases[] = {
      {"mixed separators", "Work, Personal;home", {"work", "personal", "home"}},
      {"empty pieces dropped", " ,, ;\t\n", {}},
      {"unicode white space", "a\u00A0b\u2003c", {"a", "b", "c"}},
      {"punctuation is kept", "e-mail/fax", {"e-mail/fax"}},
      {"non-ascii lowered", "\u00C9COLE", {"\u00E9cole"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_tag_list(c.text), c.want);
  }
}

TEST(SearchTextRules, QueryHelpersTrimAndLower) {
  EXPECT_EQ(normalize_search_tag("  WoRk\u00A0"), "work");
  EXPECT_EQ(normalize_search_tag("two words"), "two words");
  EXPECT_EQ(normalize_search_tag(" \t "), std::nullopt);

  // One query is reused on purpose: the blank text must clear the "Work" set before it, and "Home"
  // is set so that the clearing by nullopt shows. Unlike a tag, a category is trimmed but keeps
  // its case.
  SearchQuery query;
  set_search_category(query, "  Work ");
  EXPECT_EQ(query.category, "Work");
  set_search_category(query, "   ");
  EXPECT_EQ(query.category, std::nullopt);
  set_search_category(query, "Home");
  set_search_category(query, std::nullopt);
  EXPECT_EQ(query.category, std::nullopt);

  // A missing distance means 1, the same as a fresh query's default, while an explicit 0 is kept.
  // 3 passes unchanged and 99 is capped at 4.
  EXPECT_EQ(requested_fuzzy_distance(std::nullopt), 1u);
  EXPECT_EQ(requested_fuzzy_distance(0), 0u);
  EXPECT_EQ(requested_fuzzy_distance(3), 3u);
  EXPECT_EQ(requested_fuzzy_distance(99), 4u);
  EXPECT_EQ(SearchQuery{}.fuzzy_max_distance, 1u);
}

}  // namespace
}  // namespace kitewharf::search
