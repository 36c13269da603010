/*
 * Checks the field merge from three sides: single pairs of stamps, writes to absent fields, and
 * each possible arrival order of a small set of changes. The helpers build secret values and
 * device ids and read fields back as plain text for comparison. The last test covers the accessors
 * on absent names and on bytes that are not text.
 */
#include "core/crdt/entry_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kitewharf::crdt {
namespace {

crypto::SecretBytes secret(std::string_view text) {
  return crypto::SecretBytes::from({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Ids differ in the first byte, while the last is fixed at 1 so that a case can raise it to test
// the far end of the comparison.
Uuid device(std::uint8_t first) {
  Uuid id;
  id.bytes[0] = first;
  id.bytes[15] = 0x01;
  return id;
}

// The placeholder also stands for a value that is not valid UTF-8, but an empty stored value reads
// as "" and so stays distinct from a missing one.
std::string value_of(const EntryContent& content, std::string_view name) {
  return std::string(entry_field_str(content, name).value_or("<absent>"));
}

TEST(EntryMerge, FieldWinsOnlyWithStrictlyGreaterStamp) {
  struct Case {
    std::string_view name;
    Hlc stored;
    Hlc incoming;
    bool written;
  };
  // The 7F and 80 rows catch a signed byte comparison, under which 0x80 would be -128 and lose.
  const std::array<Case, 8> cases = {{
      {"equal stamps keep the stored value", {100, 2, device(0x10)}, {100, 2, device(0x10)}, false},
      {"device id 80.. beats 7F..", {100, 2, device(0x7F)}, {100, 2, device(0x80)}, true},
      {"device id 7F.. loses to 80..", {100, 2, device(0x80)}, {100, 2, device(0x7F)}, false},
      {"higher logical wins whatever the device", {100, 2, device(0xFF)}, {100, 3, device(0x00)}, true},
      {"lower logical loses whatever the device", {100, 3, device(0x00)}, {100, 2, device(0xFF)}, false},
      {"later wall time wins over a higher logical", {100, 9, device(0xFF)}, {101, 0, device(0x00)}, true},
      {"earlier wall time loses", {101, 0, device(0x00)}, {100, 9, device(0xFF)}, false},
      {"device ids compared from their last byte too",
       {100, 2, device(0x10)},
       {100, 2,
        [] {
          Uuid id = device(0x10);
          id.bytes[15] = 0x02;
          return id;
        }()},
       true},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryContent content;
    // Seeds the field; the first write must succeed whatever its stamp, or the second would not be
    // a contest.
    ASSERT_TRUE(set_field_lww(content, "password", secret("stored"), c.stored));
    EXPECT_EQ(set_field_lww(content, "password", secret("incoming"), c.incoming), c.written);
    EXPECT_EQ(value_of(content, "password"), c.written ? "incoming" : "stored");
    // A refused write must leave the old stamp in place as well as the old value.
    EXPECT_EQ(content.fields.at("password").hlc, c.written ? c.incoming : c.stored);
  }
}

TEST(EntryMerge, AbsentFieldIsAlwaysWrittenAndOthersAreUntouched) {
  EntryContent content;
  ASSERT_TRUE(set_field_lww(content, "title", secret("Bank"), {500, 0, device(1)}));
  // Its stamp is far older than the title's 500, yet it is written, because stamps are compared
  // within one field and not across the entry.
  EXPECT_TRUE(set_field_lww(content, "url", secret("https://bank.example"), {1, 0, device(0)}));
  EXPECT_TRUE(set_field_lww(content, "notes", secret(""), Hlc{}));  // even the zero stamp
  EXPECT_EQ(value_of(content, "title"), "Bank");
  EXPECT_EQ(value_of(content, "url"), "https://bank.example");
  EXPECT_EQ(value_of(content, "notes"), "");
}

// Two devices that receive the same deltas in different orders settle on the same content.
TEST(EntryMerge, AnyOrderOfTheSameDeltasConverges) {
  struct Delta {
    std::string name;
    std::string value;
    Hlc hlc;
  };
  std::vector<Delta> deltas = {
      {"title", "A", {10, 0, device(1)}},     {"title", "B", {10, 0, device(2)}},
      {"title", "C", {9, 7, device(9)}},      {"password", "p1", {20, 1, device(1)}},
      {"password", "p2", {20, 0, device(2)}}, {"url", "u", {5, 0, device(3)}},
  };
  // std::next_permutation visits all orders only when it starts from the sorted one, and both
  // calls must use the same comparison. Sorting by value works because the six values are
  // distinct.
  std::sort(deltas.begin(), deltas.end(), [](const Delta& a, const Delta& b) { return a.value < b.value; });
  std::vector<std::string> outcomes;
  do {
    EntryContent content;
    for (const Delta& d : deltas) (void)set_field_lww(content, d.name, secret(d.value), d.hlc);
    outcomes.push_back(value_of(content, "title") + "|" + value_of(content, "password") + "|" +
                       value_of(content, "url"));
  } while (std::next_permutation(deltas.begin(), deltas.end(),
                                 [](const Delta& a, const Delta& b) { return a.value < b.value; }));
  // Six distinct deltas give 6! = 720 orders; a smaller count would mean that the loop began
  // part-way through.
  ASSERT_EQ(outcomes.size(), 720U);
  // Title B ties with A at {10, 0} and wins on device 2 over 1, while C loses on wall time 9
  // despite its logical 7. Password p1 wins on logical 1 over 0, although p2 has the higher device
  // id.
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome, "B|p1|u");
}

TEST(EntryMerge, AccessorsReadAbsentAndInvalidTextAsNone) {
  EntryContent content;
  // The byte 0xFF occurs nowhere in valid UTF-8, so the text accessors must refuse this value
  // while get_field still returns it.
  const std::array<std::uint8_t, 2> not_utf8 = {0xFF, 0xFE};
  ASSERT_TRUE(set_field_lww(content, "blob", crypto::SecretBytes::from(not_utf8), Hlc{}));
  ASSERT_TRUE(set_field_lww(content, "user", secret("al\xC3\xAF"), Hlc{}));

  EXPECT_EQ(entry_field_str(content, "blob"), std::nullopt);
  EXPECT_EQ(entry_field_string(content, "blob"), std::nullopt);
  ASSERT_TRUE(get_field(content, "blob").has_value());
  EXPECT_TRUE(std::ranges::equal(*get_field(content, "blob"), not_utf8));

  EXPECT_EQ(entry_field_str(content, "absent"), std::nullopt);
  EXPECT_EQ(get_field(content, "absent"), std::nullopt);
  EXPECT_EQ(entry_field_str(content, "User"), std::nullopt);  // names compare byte for byte
  EXPECT_EQ(entry_field_string(content, "user"), std::optional<std::string>("al\xC3\xAF"));
}

}  // namespace
}  // namespace kitewharf::crdt
