// The heap a CBOR value tree takes while it reads hostile declared lengths, measured exactly
// with a metered operator new (this binary's own; see testing/allocation_meter.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/records/cbor_value.h"
#include "testing/allocation_meter.h"

namespace kitewharf::records {
namespace {

using Bytes = std::vector<std::uint8_t>;
using kitewharf::testing::AllocationMeter;

// `count` repeats of `unit`, then nothing: every level declares far more than it holds.
Bytes repeated(const Bytes& unit, std::size_t count) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

struct Measured {
  bool ok;
  std::int64_t peak;
};

Measured read_metered(const Bytes& input) {
  AllocationMeter meter;
  AllocationMeter::attach_current_thread(&meter);
  bool ok;
  {
    CborReader reader(input);
    ok = read_cbor_value(reader).has_value();
  }
  AllocationMeter::attach_current_thread(nullptr);
  return {ok, meter.peak()};
}

// Declared lengths choose no allocation: nested arrays and maps that each declare the
// largest reservation but hold one item take a heap bounded by the input's own size.
TEST(CborValueMemory, NestedDeclaredLengthsReserveNoMoreThanTheInputCanHold) {
  struct Case {
    std::string_view name;
    Bytes input;
  };
  const std::vector<Case> cases = {
      // 99 80 00: an array declaring 32,768 elements, whose first element is the next one.
      {"250 arrays declaring 32,768 elements", repeated({0x99, 0x80, 0x00}, 250)},
      // b9 40 00 00: a map declaring 16,384 entries, key 0, then the next map as its value.
      {"200 maps declaring 16,384 entries", repeated({0xb9, 0x40, 0x00, 0x00}, 200)},
      {"one array declaring 2^32 - 1 elements", {0x9a, 0xff, 0xff, 0xff, 0xff, 0x00, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Measured m = read_metered(c.input);
    EXPECT_FALSE(m.ok) << "every level declares more items than the input holds";
    // A tree node is a few hundred bytes at most; the whole read may reserve no more slots
    // than the input has bytes.
    EXPECT_LE(m.peak, static_cast<std::int64_t>(c.input.size() * 2 * sizeof(CborValue)));
  }
}

// A well-formed tree still reads whole, with its reservations.
TEST(CborValueMemory, HonestArraysStillRead) {
  Bytes input = {0x82, 0x99, 0x01, 0x00};  // [ [256 zeros], [] ]
  input.insert(input.end(), 256, 0x00);
  input.push_back(0x80);
  CborReader reader(input);
  auto value = read_cbor_value(reader);
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  ASSERT_EQ(value->items().size(), 2u);
  EXPECT_EQ(value->items()[0].items().size(), 256u);
  EXPECT_TRUE(value->items()[1].items().empty());
}

}  // namespace
}  // namespace kitewharf::records
