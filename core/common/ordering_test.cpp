/*
 * Checks the shared selection rules with tables of literal inputs and expected results, each case
 * traced by its name or input so a failure shows which row broke. The tables concentrate on
 * boundaries: neighbours of address ranges, ties, case, blanks and empty input. One test reads the
 * real interface list of the machine it runs on, so it checks only properties that do not depend
 * on the particular addresses. The small structs supply just the members that the templates under
 * test read.
 */
#include "core/common/ordering.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/net_interfaces.h"

namespace kitewharf {
namespace {

InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Ipv4Address{{a, b, c, d}};
}
InterfaceAddress v6_loopback() {
  // The bytes start as zero, so setting the last one gives ::1.
  Ipv6Address address;
  address.bytes[15] = 1;
  return address;
}

TEST(LanAddressPreference, PicksByRankThenListOrder) {
  struct Case {
    std::string_view name;
    std::vector<InterfaceAddress> listing;
    std::string want;
  };
  const Case cases[] = {
      {"192.168 beats 10 and 172.16/12 whatever the order",
       {v4(10, 0, 0, 5), v4(192, 168, 1, 20), v4(172, 20, 0, 3)},
       "192.168.1.20"},
      {"10 beats 172.16/12", {v4(172, 16, 0, 1), v4(10, 1, 2, 3)}, "10.1.2.3"},
      {"172.31 is private, beats public", {v4(203, 0, 113, 7), v4(172, 31, 255, 254)}, "172.31.255.254"},
      {"172.15 and 172.32 rank with public; first listed wins",
       {v4(172, 32, 0, 1), v4(203, 0, 113, 7), v4(172, 15, 0, 1)},
       "172.32.0.1"},
      {"equal public rank keeps list order", {v4(203, 0, 113, 7), v4(172, 32, 0, 1)}, "203.0.113.7"},
      {"equal best rank keeps list order", {v4(192, 168, 9, 9), v4(192, 168, 1, 1)}, "192.168.9.9"},
      {"loopback and link-local only", {v4(127, 0, 0, 1), v4(169, 254, 3, 4)}, "127.0.0.1"},
      {"all of 127/8 is skipped", {v4(127, 1, 2, 3), v4(198, 51, 100, 1)}, "198.51.100.1"},
      {"169.253 and 168.254 are not link-local", {v4(169, 253, 0, 1), v4(168, 254, 0, 1)}, "169.253.0.1"},
      {"169.254 skipped, 10 chosen", {v4(169, 254, 0, 1), v4(10, 0, 0, 1)}, "10.0.0.1"},
      {"IPv6 is never a candidate", {v6_loopback(), v4(127, 0, 0, 1)}, "127.0.0.1"},
      {"IPv6 before IPv4 is passed over", {v6_loopback(), v4(10, 9, 8, 7)}, "10.9.8.7"},
      {"empty listing", {}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain vector converts to a successful `Result`; the error side has its own test below.
    EXPECT_EQ(pick_lan_ipv4_from(c.listing).to_string(), c.want);
  }
}

TEST(LanAddressPreference, UnreadableListingGivesLoopback) {
  const Result<std::vector<InterfaceAddress>> failed =
      fail(VaultError::io(std::make_error_code(std::errc::io_error)));
  EXPECT_EQ(pick_lan_ipv4_from(failed), kLoopbackIpv4);
}

TEST(LanAddressPreference, SystemListingHoldsLoopbackAndTheChoiceFollowsTheRule) {
  // Reads this machine's interface list only; nothing is sent or bound.
  const auto listing = list_interface_addresses();
  // ASSERT rather than EXPECT: the test has to end here on an error, since the lines below
  // dereference `listing`.
  ASSERT_TRUE(listing) << format_vault_error(listing.error());
  bool has_loopback = false;
  for (const auto& address : *listing)
    has_loopback = has_loopback || address == InterfaceAddress(kLoopbackIpv4);
  EXPECT_TRUE(has_loopback);
  // `pick_lan_ipv4` lists the interfaces again by itself, so the equality presumes the same
  // addresses in both readings.
  EXPECT_EQ(pick_lan_ipv4(), pick_lan_ipv4_from(listing));
}

struct Agent {
  std::string name;
  int id;
};

TEST(AgentNameMatch, FirstCaseInsensitiveMatchWithoutTrimming) {
  // Ids start at 1 so that 0 can stand for a null result. Agents 2 and 3 both lower to "backup
  // bot", which makes the order of the range decide.
  const std::vector<Agent> agents = {
      {"Backup Bot ", 1}, {"Backup Bot", 2}, {"BACKUP BOT", 3}, {"ΟΔΟΣ", 4}, {"İstanbul", 5},
  };
  struct Case {
    std::string_view query;
    int want;  // 0: no match
  };
  const Case cases[] = {
      {"backup bot", 2},   // the trailing blank of agent 1 keeps it from matching; 2 is first
      {"backup bot ", 1},  // the query is not trimmed either
      {" backup bot", 0},
      {"Backup Bot", 0},                        // the query is taken as already lower case
      {"\xce\xbf\xce\xb4\xce\xbf\xcf\x83", 0},  // "οδοσ": a final capital sigma lowers to ς, not σ
      {"\xce\xbf\xce\xb4\xce\xbf\xcf\x82", 4},  // "οδος" with final sigma
      {"i\xcc\x87stanbul", 5},                  // İ lowers to i + combining dot above
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Agent* found = find_first_agent_named(agents, c.query);
    EXPECT_EQ(found == nullptr ? 0 : found->id, c.want);
  }
  // A non-null result points into the range passed in and must not outlive it; a temporary vector
  // works here because an empty range gives nullptr.
  EXPECT_EQ(find_first_agent_named(std::vector<Agent>{}, "x"), nullptr);
}

TEST(ReusedPasswordGroups, KeepsGroupsOfTwoOrMoreInInputOrder) {
  using P = std::optional<std::string_view>;
  struct Case {
    std::string_view name;
    std::vector<P> passwords;
    std::vector<std::vector<std::size_t>> want;
  };
  // For x, y, x, y, x the positions collect as {0, 2, 4} and {1, 3}. The NUL case passes an
  // explicit length of 3: built from the bare literals, both views would stop at the NUL, equal
  // "a" and be grouped.
  const Case cases[] = {
      {"two share one", {P("hunter2"), P("other"), P("hunter2")}, {{0, 2}}},
      {"one alone forms none", {P("a"), P("b")}, {}},
      {"three and two, by first member", {P("x"), P("y"), P("x"), P("y"), P("x")}, {{0, 2, 4}, {1, 3}}},
      {"no password is never grouped", {std::nullopt, std::nullopt, P("z")}, {}},
      {"empty passwords are equal passwords", {P(""), std::nullopt, P("")}, {{0, 2}}},
      {"byte equality: case counts", {P("Secret"), P("secret")}, {}},
      {"embedded NUL counts", {P(std::string_view("a\0b", 3)), P(std::string_view("a\0c", 3))}, {}},
      {"empty list", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reused_password_groups(c.passwords), c.want);
  }
}

// Stands in for an audit row: the template needs `result` to be testable and dereferenceable, and
// `timestamp` to convert to a 64-bit integer.
struct AuditRow {
  std::string action;
  std::optional<std::string> result;
  std::int64_t timestamp;
};

TEST(DestructiveActionEvents, CountsDeleteRecoverPurgeUnlessTheyFailed) {
  // Timestamps are distinct and number the rows, so the expected list below shows exactly which
  // rows passed. " delete" with its leading blank fails because the action is compared untrimmed.
  const std::vector<AuditRow> rows = {
      {"delete", "error", 1},  // failed: not counted
      {"delete", "ok", 2},     //
      {"delete", std::nullopt, 3},
      {"Delete", "ok", 4},       // case-sensitive
      {"recover", "denied", 5},  // anything but exactly "error" counts
      {"purge", "", 6},
      {"purge", "Error", 7},
      {"read", "ok", 8},
      {" delete", "ok", 9},
      {"purge", "error ", 10},
  };
  EXPECT_EQ(destructive_action_timestamps(rows), (std::vector<std::int64_t>{2, 3, 5, 6, 7, 10}));
  EXPECT_TRUE(destructive_action_timestamps(std::vector<AuditRow>{}).empty());
}

TEST(ListCells, SplitTrimAndDropEmptyPieces) {
  struct Case {
    std::string_view cell;
    std::vector<std::string_view> want;
  };
  // "work; ; home ;" is cut into "work", " ", " home " and an empty tail; trimming leaves two
  // items. U+200B stays on the "y" because it lacks the White_Space property.
  const Case cases[] = {
      {"work; ; home ;", {"work", "home"}},
      {"", {}},
      {" ;;\t; ", {}},
      {"solo", {"solo"}},
      {"a;b;a", {"a", "b", "a"}},  // order and repeats kept
      {"\xc2\xa0x\xe3\x80\x80;y\xe2\x80\x8b",
       {"x", "y\xe2\x80\x8b"}},  // NBSP, ideographic space trimmed; ZWSP kept
      {"two words ; x", {"two words", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    // Views compare by content, so the expected literals need not share storage with the cell.
    EXPECT_EQ(split_list_cell(c.cell), c.want);
  }
}

}  // namespace
}  // namespace kitewharf
