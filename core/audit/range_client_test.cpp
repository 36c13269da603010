/*
 * Runs the reply parser over a table of literal bodies and the client factory over base URLs it
 * has to refuse. Neither test fetches a range, so both work without a server.
 */
#include "core/audit/range_client.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kitewharf::audit {
namespace {

// SHA-1("password") = 5BAA6 1E4C9B93F3F0682250B6CF8331B7EE68FD8.
constexpr std::string_view kSuffix = "1E4C9B93F3F0682250B6CF8331B7EE68FD8";

// Folds a count or an error into one string, so a single table column can expect either; the
// "error: " mark keeps a failure from passing for a number.
std::string text_of(const LookupResult<std::uint64_t>& r) {
  return r ? std::to_string(*r) : "error: " + r.error();
}

TEST(RangeReply, MatchingAndCounts) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string want;
  };
  // A well-formed line for a different suffix. Its count is 1, so a parser that wrongly took it
  // would give "1" where the rows expect "0" or the later line's count.
  const std::string other = "0018A45C4D1DEF81644B54AB7F969B88D65:1\n";
  // In the first-match row the second line's count "x" would be a parse error if it were read, so
  // getting 5 shows that reading stopped. The two large counts are 2^64 - 1, which still fits, and
  // the next integer, which does not.
  const Case cases[] = {
      {"upper case", other + std::string(kSuffix) + ":3861493\n", "3861493"},
      {"lower case, blanks around both parts, CRLF",
       "0018A45C4D1DEF81644B54AB7F969B88D65:1\r\n  1e4c9b93f3f0682250b6cf8331b7ee68fd8 :\t 42 \r\n", "42"},
      {"last line without a line break", other + std::string(kSuffix) + ":7", "7"},
      {"not in the reply", other, "0"},
      {"empty reply", "", "0"},
      {"lines without a colon are skipped", "garbage\n" + std::string(kSuffix) + ":5\n", "5"},
      {"the first matching line decides", std::string(kSuffix) + ":5\n" + std::string(kSuffix) + ":x\n", "5"},
      {"a longer left part is no match", std::string(kSuffix) + "0:9\n", "0"},
      {"a leading plus", std::string(kSuffix) + ":+12\n", "12"},
      {"largest u64", std::string(kSuffix) + ":18446744073709551615\n", "18446744073709551615"},
      {"empty count", std::string(kSuffix) + ": \n",
       "error: parse count: cannot parse integer from empty string"},
      {"not a number", std::string(kSuffix) + ":12a\n", "error: parse count: invalid digit found in string"},
      {"a plus alone", std::string(kSuffix) + ":+\n", "error: parse count: invalid digit found in string"},
      {"negative", std::string(kSuffix) + ":-1\n", "error: parse count: invalid digit found in string"},
      {"only the first colon splits", std::string(kSuffix) + ":1:2\n",
       "error: parse count: invalid digit found in string"},
      {"too large", std::string(kSuffix) + ":18446744073709551616\n",
       "error: parse count: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(parse_range_count(c.body, kSuffix)), c.want);
  }
}

TEST(RangeClient, RefusesABaseUrlThatIsNotHttps) {
  for (const char* url : {"http://127.0.0.1:1", "ftp://example.invalid", "https://", ""}) {
    SCOPED_TRACE(url);
    const auto client =
        RangeClient::create({url, ""}, std::chrono::milliseconds(5), std::chrono::milliseconds(5));
    // ASSERT rather than EXPECT: error() may only be read when the result holds no value.
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), "HIBP request failed: the range service URL must start with https://");
  }
}

}  // namespace
}  // namespace kitewharf::audit
