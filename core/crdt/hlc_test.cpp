/*
 * Checks how stamps made of a wall time, a logical counter and a device id are created, merged,
 * ordered and maximised. Each time-dependent case pins the time with a ManualClock, so the
 * expected stamp is exact. The tick and receive tests walk tables of named cases and trace the
 * name, so a failure tells which row broke. The remaining tests compare hand-built stamps
 * directly.
 */
#include "core/crdt/hlc.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <string_view>

namespace kitewharf::crdt {
namespace {

// The first byte is what sets two ids apart here, so it decides their order: kLocal (0x10) sorts
// below kRemote (0x20).
Uuid id_with_first_byte(std::uint8_t first) {
  Uuid id;
  id.bytes[0] = first;
  id.bytes[15] = 0x55;
  return id;
}

const Uuid kLocal = id_with_first_byte(0x10);
const Uuid kRemote = id_with_first_byte(0x20);
constexpr std::int64_t kNow = 1'700'000'000'000;
// One more count at this value would wrap to 0 and make the new stamp older, so the overflow rows
// expect the wall time to move on by 1 ms instead.
constexpr std::uint32_t kMaxLogical = std::numeric_limits<std::uint32_t>::max();

TEST(HlcTest, TickNeverGoesBackwards) {
  struct Case {
    std::string_view name;
    std::int64_t now;
    Hlc previous;
    Hlc want;
  };
  const Case cases[] = {
      {"clock ahead resets logical", kNow, {kNow - 1, 7, kRemote}, {kNow, 0, kLocal}},
      {"same millisecond counts up", kNow, {kNow, 7, kLocal}, {kNow, 8, kLocal}},
      {"clock stepped back keeps wall time", kNow, {kNow + 5000, 2, kLocal}, {kNow + 5000, 3, kLocal}},
      {"counter overflow carries into the next millisecond",
       kNow,
       {kNow, kMaxLogical, kLocal},
       {kNow + 1, 0, kLocal}},
      {"clock before 1970 counts as 0", -5, {0, 0, kLocal}, {0, 1, kLocal}},
      {"clock before 1970 keeps a later stamp", -5, {kNow, 1, kLocal}, {kNow, 2, kLocal}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ManualClock clock(c.now);
    const Hlc next = hlc_tick(clock, c.previous, kLocal);
    EXPECT_EQ(next, c.want);
    // Equality with the table is not enough: this also proves that each expected stamp is strictly
    // newer than the previous one, even when the clock reads earlier.
    EXPECT_GT(next, c.previous);
  }
}

TEST(HlcTest, NowStampsTheGivenDevice) {
  const ManualClock clock(kNow);
  EXPECT_EQ(hlc_now(clock, kLocal), (Hlc{kNow, 0, kLocal}));
  // A negative clock reading is clamped to wall time 0 rather than wrapping to a huge unsigned
  // value.
  EXPECT_EQ(hlc_now(ManualClock(-1), kLocal), (Hlc{0, 0, kLocal}));
}

TEST(HlcTest, ReceiveMergesOrRefusesDrift) {
  struct Case {
    std::string_view name;
    Hlc local;
    Hlc remote;
    std::optional<Hlc> want;
  };
  const std::uint64_t now = kNow;
  // An accepted result has the largest of the three walls. Its logical is one above the largest
  // logical among the stamps holding that wall, or 0 when only the clock holds it. With walls
  // now+10 (remote, logical 40) and now-10 (local, logical 5) the result is now+10 with 41. The
  // device is the local one throughout.
  const Case cases[] = {
      {"remote exactly 300000 ms ahead is accepted",
       {now, 4, kLocal},
       {now + 300'000, 9, kRemote},
       Hlc{now + 300'000, 10, kLocal}},
      {"remote 300001 ms ahead is refused", {now, 4, kLocal}, {now + 300'001, 0, kRemote}, std::nullopt},
      {"equal walls ahead of now take the larger logical",
       {now + 50, 3, kLocal},
       {now + 50, 8, kRemote},
       Hlc{now + 50, 9, kLocal}},
      {"equal walls, local logical larger",
       {now + 50, 12, kLocal},
       {now + 50, 8, kRemote},
       Hlc{now + 50, 13, kLocal}},
      {"local wall largest", {now + 90, 5, kLocal}, {now + 10, 40, kRemote}, Hlc{now + 90, 6, kLocal}},
      {"remote wall largest", {now - 10, 5, kLocal}, {now + 10, 40, kRemote}, Hlc{now + 10, 41, kLocal}},
      {"now strictly largest", {now - 10, 5, kLocal}, {now - 20, 40, kRemote}, Hlc{now, 0, kLocal}},
      {"now equals both walls", {now, 2, kLocal}, {now, 6, kRemote}, Hlc{now, 7, kLocal}},
      {"counter overflow carries",
       {now + 50, kMaxLogical, kLocal},
       {now + 50, 1, kRemote},
       Hlc{now + 51, 0, kLocal}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ManualClock clock(kNow);
    EXPECT_EQ(hlc_receive(clock, c.local, c.remote, kLocal), c.want);
  }
}

TEST(HlcTest, StampsCompareWallThenLogicalThenDeviceBytes) {
  const Uuid a = id_with_first_byte(0x7f);
  const Uuid b = id_with_first_byte(0x80);  // above 0x7f only when bytes compare unsigned
  EXPECT_LT((Hlc{5, 1, a}), (Hlc{5, 1, b}));
  // The larger wall wins although both the logical and the device byte are smaller.
  EXPECT_GT((Hlc{6, 0, a}), (Hlc{5, 9, b}));
  EXPECT_GT((Hlc{5, 2, a}), (Hlc{5, 1, b}));
  EXPECT_EQ((Hlc{5, 1, a}), (Hlc{5, 1, a}));
  EXPECT_NE((Hlc{5, 1, a}), (Hlc{5, 1, b}));
}

TEST(HlcTest, MaxFieldHlcTakesTheLargestStamp) {
  struct Field {
    Hlc hlc;
  };
  const Hlc initial{100, 0, kLocal};
  std::map<std::string, Field> fields;
  // With no fields the initial stamp comes back unchanged.
  EXPECT_EQ(max_field_hlc(fields, initial), initial);
  fields["a"] = Field{{150, 2, kRemote}};
  // Shares wall 150 with "a" and wins by logical 3 over 2, although its device sorts lower. The
  // logical 9 of "c" does not help it, because its wall is only 90.
  fields["b"] = Field{{150, 3, kLocal}};
  fields["c"] = Field{{90, 9, kRemote}};
  EXPECT_EQ(max_field_hlc(fields, initial), (Hlc{150, 3, kLocal}));
  // The initial stamp takes part in the maximum, so 200 beats the fields' 150.
  EXPECT_EQ(max_field_hlc(fields, Hlc{200, 0, kLocal}), (Hlc{200, 0, kLocal}));
}

}  // namespace
}  // namespace kitewharf::crdt
