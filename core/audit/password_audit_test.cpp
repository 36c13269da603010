/*
 * Tests the audit at two levels. Table cases and one ordered list feed made-up candidates to
 * audit_passwords and compare counts, reuse groups and per-entry ratings. The last test fills a
 * test vault, collects candidates from it and audits those, so it also fixes which entries and
 * titles reach the audit. It then lists password ages from the same vault, which depends on the
 * steps of the test's wall clock.
 */
#include "core/audit/password_audit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit/audit_candidates.h"
#include "core/audit/testing/candidates.h"
#include "core/vault/listings.h"
#include "core/vault/testing/listings_fixture.h"

namespace kitewharf::audit {
namespace {

using testing::candidates_of;
using testing::id_of;
using testing::title_of;
using vault::testing::TestVault;

struct Case {
  std::string_view name;
  // The position matters: id_of and title_of build the expected members from the same number that
  // indexes this list.
  std::vector<std::optional<std::string>> passwords;  // candidate n gets passwords[n]
  std::uint64_t weak;
  std::uint64_t no_password;
  std::vector<std::vector<std::uint8_t>> groups;  // member positions, groups by first member
};

TEST(PasswordAudit, CountsAndReuseGroups) {
  const std::string kStrongA = "Xq7Bm2Rk9Wz!";
  const std::string kStrongB = "Tr4#vLp9Qm2s";
  // In the sharing row, groups of 3 and 2 make a reused count of 5, while position 3 has no
  // password and joins no group. In the last row an entry counts as weak and as reused
  // independently: three weak entries, two of them sharing.
  const Case cases[] = {
      {"no candidates", {}, 0, 0, {}},
      {"only entries without a password", {std::nullopt, std::nullopt}, 0, 2, {}},
      {"three and two sharing",
       {kStrongA, kStrongB, kStrongA, std::nullopt, kStrongB, kStrongA},
       0,
       1,
       {{0, 2, 5}, {1, 4}}},
      {"case and a trailing blank make different passwords",
       {"Tr4#vLp9Qm2s", "tR4#VlP9qM2S", "Tr4#vLp9Qm2s "},
       0,
       0,
       {}},
      {"alone with its password", {kStrongA, kStrongB}, 0, 0, {}},
      {"empty passwords are passwords: weak and reused", {"", std::nullopt, ""}, 2, 1, {{0, 2}}},
      {"weak and reused at once", {"password", "password", "hunter2", kStrongA}, 3, 0, {{0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = audit_passwords(candidates_of(c.passwords));

    std::vector<std::vector<ReusedEntry>> want_groups;
    std::uint64_t want_reused = 0;
    for (const auto& positions : c.groups) {
      auto& group = want_groups.emplace_back();
      for (const auto p : positions) group.push_back({id_of(p), title_of(p)});
      want_reused += positions.size();
    }
    // Group order is not part of the contract, so a copy is sorted by first member's id before
    // comparing. Members inside a group are not sorted, because their candidate order is promised.
    auto groups = result.reused_groups;
    std::sort(groups.begin(), groups.end(),
              [](const auto& a, const auto& b) { return a.front().id < b.front().id; });
    EXPECT_EQ(groups, want_groups);
    EXPECT_EQ(result.reused_count, want_reused);
    EXPECT_EQ(result.total_entries, c.passwords.size());
    EXPECT_EQ(result.no_password_count, c.no_password);
    EXPECT_EQ(result.weak_count, c.weak);
    EXPECT_EQ(result.entries.size(), result.total_entries - result.no_password_count);
  }
}

TEST(PasswordAudit, EntriesFollowTheCandidatesWithTheirAssessment) {
  const std::vector<std::optional<std::string>> passwords = {"aaaabcde", std::nullopt, "Xq7Bm2Rk9Wz",
                                                             "qwzmxkpr"};
  const auto candidates = candidates_of(passwords);
  const auto result = audit_passwords(candidates);
  ASSERT_EQ(result.entries.size(), 3u);
  // Result position to candidate position: candidate 1 has no password and gets no entry, so entry
  // 1 belongs to candidate 2.
  const std::size_t from[] = {0, 2, 3};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const auto& entry = result.entries[k];
    const auto want = assess_password_strength(*passwords[from[k]]);
    EXPECT_EQ(entry.id, candidates[from[k]].id);
    EXPECT_EQ(entry.title, candidates[from[k]].title);
    EXPECT_EQ(entry.entropy, want.entropy_bits);
    EXPECT_EQ(entry.strength, want.strength);
    EXPECT_EQ(entry.issues, want.issues);
  }
  // Fixed ratings beside the comparison above, which alone would still pass if
  // assess_password_strength itself changed.
  EXPECT_EQ(result.entries[0].strength, PasswordStrength::Fair) << "aaaabcde: more than one issue";
  EXPECT_EQ(result.entries[1].strength, PasswordStrength::Strong);
  EXPECT_EQ(result.weak_count, 0u);
}

// A real vault: which entries the audit sees, with which titles and passwords, and the
// password ages the security checks list beside it.
TEST(AuditCandidates, ReadTheLiveEntriesOfAVault) {
  TestVault t;
  // The clock moves on between additions, so each entry gets its own time and the expected orders
  // below are unambiguous.
  const Uuid weak = t.add({{"title", "mail"}, {"password", "letmein"}});
  t.wall.advance_ms(1000);
  const Uuid untitled = t.add({{"password", "Xq7Bm2Rk9Wz!"}});
  t.wall.advance_ms(1000);
  // A title that is present but empty stays empty; the fallback title is expected only for a
  // missing or unreadable one.
  const Uuid empty_title = t.add({{"title", ""}, {"username", "bob"}});
  t.wall.advance_ms(1000);
  // Neither value is valid UTF-8: C3 opens a two-byte sequence that never ends, and FF and FE
  // never occur in UTF-8. The title is expected to fall back and the password to count as absent.
  const Uuid bad_utf8 = t.add({{"title", "\xC3"}, {"password", "\xFF\xFE"}});
  t.wall.advance_ms(1000);
  // Shares its password with the first entry. If a deleted entry were still collected, the weak
  // count would be 2 and a second reuse group would appear.
  const Uuid gone = t.add({{"title", "deleted"}, {"password", "letmein"}});
  t.remove(gone);
  t.wall.advance_ms(91 * vault::kMsPerDay);
  const Uuid fresh = t.add({{"title", "bank"}, {"password", "Xq7Bm2Rk9Wz!"}});

  auto candidates = collect_audit_candidates(t.vault());
  ASSERT_TRUE(candidates.has_value()) << vault::testing::text_of(candidates);
  ASSERT_EQ(candidates->size(), 5u);
  struct Want {
    Uuid id;
    std::string_view title;
    std::optional<std::string_view> password;
  };
  // Newest first, the reverse of the order of addition.
  const Want want[] = {{fresh, "bank", "Xq7Bm2Rk9Wz!"},
                       {bad_utf8, kUntitled, std::nullopt},
                       {empty_title, "", std::nullopt},
                       {untitled, kUntitled, "Xq7Bm2Rk9Wz!"},
                       {weak, "mail", "letmein"}};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*candidates)[i].id, want[i].id);
    EXPECT_EQ((*candidates)[i].title, want[i].title);
    EXPECT_EQ((*candidates)[i].password_text(), want[i].password);
  }

  const auto result = audit_passwords(*candidates);
  EXPECT_EQ(result.total_entries, 5u);
  EXPECT_EQ(result.no_password_count, 2u);
  EXPECT_EQ(result.weak_count, 1u);
  ASSERT_EQ(result.reused_groups.size(), 1u);
  EXPECT_EQ(result.reused_groups[0],
            (std::vector<ReusedEntry>{{fresh, "bank"}, {untitled, std::string(kUntitled)}}));

  // Old passwords: at 90 days the two that were set 91 days ago, not the fresh one and not
  // the entries without a usable password.
  const auto old = vault::list_password_ages(t.vault(), 90);
  ASSERT_TRUE(old.has_value());
  std::vector<Uuid> old_ids;
  for (const auto& row : *old) old_ids.push_back(row.entry_id);
  // Oldest first, unlike the candidate list.
  EXPECT_EQ(old_ids, (std::vector<Uuid>{weak, untitled}));
}

}  // namespace
}  // namespace kitewharf::audit
