/*
 * Checks lookup, coverage, gap listing, floor merging and iteration order of version vectors.
 * Small literal vectors over a few fixed devices are built with vv(), and results are compared as
 * whole values, so an unexpected extra or missing entry also fails.
 */
#include "core/crdt/vv.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kitewharf::crdt {
namespace {

Uuid vv_device(std::uint8_t first) {
  Uuid id;
  id.bytes[0] = first;
  return id;
}

const Uuid kA = vv_device(0x0a);
const Uuid kB = vv_device(0x0b);
const Uuid kC = vv_device(0xc0);

// The pair has a const key because that is the map's own value type, which lets the list go
// straight to the map constructor.
VersionVector vv(std::initializer_list<std::pair<const Uuid, std::uint64_t>> entries) {
  return VersionVector{std::map<Uuid, std::uint64_t>(entries)};
}

TEST(VersionVectorTest, Covers) {
  struct Case {
    std::string_view name;
    VersionVector self;
    VersionVector other;
    bool want;
  };
  // Coverage needs every device to pass: {A:4, B:0} fails against {A:3, B:1} because of B alone,
  // however far ahead A is.
  const Case cases[] = {
      {"empty covers explicit zero", {}, vv({{kA, 0}}), true},
      {"empty does not cover one", {}, vv({{kA, 1}}), false},
      {"anything covers empty", vv({{kA, 3}}), {}, true},
      {"equal", vv({{kA, 3}, {kB, 1}}), vv({{kA, 3}, {kB, 1}}), true},
      {"ahead on every device", vv({{kA, 4}, {kB, 2}}), vv({{kA, 3}, {kB, 1}}), true},
      {"behind on one device", vv({{kA, 4}, {kB, 0}}), vv({{kA, 3}, {kB, 1}}), false},
      {"other knows a device self lacks", vv({{kA, 4}}), vv({{kA, 3}, {kC, 1}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(version_vector_covers(c.self, c.other), c.want);
  }
}

TEST(VersionVectorTest, GapsListWhatOtherLacksInDeviceOrder) {
  using Gaps = std::vector<std::pair<Uuid, std::uint64_t>>;
  // A is equal and C is known only to `other`, so neither is a gap. B has 2 against 1 and is
  // listed with the peer's counter 1, not self's.
  EXPECT_EQ(version_vector_gaps(vv({{kA, 5}, {kB, 2}}), vv({{kA, 5}, {kB, 1}, {kC, 9}})), (Gaps{{kB, 1}}));
  // The literal names C first, yet A comes out first, because the map sorts by device.
  EXPECT_EQ(version_vector_gaps(vv({{kC, 2}, {kA, 5}}), {}), (Gaps{{kA, 0}, {kC, 0}}));
  EXPECT_EQ(version_vector_gaps({}, vv({{kA, 5}})), Gaps{});
}

TEST(VersionVectorTest, FloorMergeRaisesAndKeepsExplicitZero) {
  VersionVector self = vv({{kA, 5}, {kB, 1}});
  merge_version_vector_floor(self, vv({{kA, 3}, {kB, 4}, {kC, 0}}));
  EXPECT_EQ(self, vv({{kA, 5}, {kB, 4}, {kC, 0}}));
  EXPECT_EQ(self.entries.size(), 3u);  // the explicit 0 entry is kept, not dropped
  EXPECT_EQ(version_vector_counter(self, vv_device(0x77)), 0u);
}

TEST(VersionVectorTest, EntriesIterateInUnsignedByteOrder) {
  // 0x80 would sort before 0x01 if bytes were compared as signed.
  const VersionVector v = vv({{vv_device(0x80), 1}, {vv_device(0x7f), 2}, {vv_device(0x01), 3}});
  std::vector<std::uint8_t> firsts;
  for (const auto& [id, counter] : v.entries) firsts.push_back(id.bytes[0]);
  EXPECT_EQ(firsts, (std::vector<std::uint8_t>{0x01, 0x7f, 0x80}));
}

}  // namespace
}  // namespace kitewharf::crdt
