/*
 * Pins the CBOR forms of clock stamps and version vectors from both sides. Writing is compared
 * with byte sequences spelled out by hand, so a change in key order, integer width or map order
 * shows up. Reading runs tables of hand-built inputs, each giving either a value or an exact error
 * text. A last round trip joins the two directions and adds a trailing byte.
 */
#include "core/records/hlc_vv_codec.h"
#include "core/records/testing/sample_values.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

namespace kitewharf::records {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The first byte sets the order of these ids: 0x01 sorts before 0x80 only while bytes compare as
// unsigned.
Uuid device(std::uint8_t first) {
  Uuid id;
  id.bytes[0] = first;
  id.bytes[15] = 0xee;
  return id;
}

using testing::build;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The ten bytes are the one-pair map head, the text head 0x67, seven letters and the empty map
// 0xa0.
TEST(HlcVvCodecTest, EmptyVersionVectorIsTenFixedBytes) {
  const Bytes want = concat({{0xa1, 0x67}, text_bytes("entries"), {0xa0}});
  EXPECT_EQ(encode_version_vector({}), want);
  EXPECT_EQ(want.size(), 10u);
}

TEST(HlcVvCodecTest, WrittenFormsAreExact) {
  const Uuid a = device(0x01);
  const Uuid b = device(0x80);
  // 0x50 is the head of a 16-byte byte string: 0x40 for the type plus the length 16.
  const Bytes id_a = concat({{0x50}, Bytes(a.bytes.begin(), a.bytes.end())});
  const Bytes id_b = concat({{0x50}, Bytes(b.bytes.begin(), b.bytes.end())});

  // Inserted out of order; written in ascending device order with shortest heads.
  crdt::VersionVector vv;
  // The counters sit on width boundaries: 24 is the first value too large for the head byte and
  // becomes 18 18, while 256 is the first to need two bytes and becomes 19 01 00.
  vv.entries[b] = 256;
  vv.entries[a] = 24;
  EXPECT_EQ(
      encode_version_vector(vv),
      concat({{0xa1, 0x67}, text_bytes("entries"), {0xa2}, id_a, {0x18, 0x18}, id_b, {0x19, 0x01, 0x00}}));

  Bytes hlc;
  CborWriter writer(hlc);
  // Here 23 is the largest value that fits in the head byte (0x17), and the wall time exceeds 32
  // bits, so it takes the eight-byte form 0x1b.
  write_hlc_cbor(crdt::Hlc{1'700'000'000'000, 23, a}, writer);
  EXPECT_EQ(hlc, concat({{0xa3, 0x69},
                         text_bytes("wall_time"),
                         {0x1b, 0x00, 0x00, 0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x00},
                         {0x67},
                         text_bytes("logical"),
                         {0x17},
                         {0x69},
                         text_bytes("device_id"),
                         id_a}));
}

TEST(HlcVvCodecTest, VersionVectorReading) {
  const Uuid a = device(0x01);
  const Uuid b = device(0x80);
  // Writes the outer map and its key, then lets the callback supply the value, which may be
  // malformed or of the wrong type.
  const auto vv_with = [](const std::function<void(CborWriter&)>& entries) {
    return build([&](CborWriter& w) {
      w.map_header(1);
      w.key("entries");
      entries(w);
    });
  };
  struct Case {
    std::string_view name;
    Bytes input;
    std::map<Uuid, std::uint64_t> want;
    std::string_view error;  // empty: reads as `want`
  };
  const Case cases[] = {
      {"duplicate device keeps the later counter",
       vv_with([&](CborWriter& w) {
         w.map_header(2);
         w.uuid(a);
         w.uint(5);
         w.uuid(a);
         // The later counter is the smaller one, so a reader that kept the maximum or the first
         // would return 5 and fail.
         w.uint(3);
       }),
       {{a, 3}},
       ""},
      {"descending order reads like ascending",
       vv_with([&](CborWriter& w) {
         w.map_header(2);
         w.uuid(b);
         w.uint(7);
         w.uuid(a);
         w.uint(1);
       }),
       {{a, 1}, {b, 7}},
       ""},
      {"indefinite entries map",
       concat({vv_with([](CborWriter& w) { w.raw(Bytes{0xbf}); }),
               build([&](CborWriter& w) {
                 // The callback above wrote just 0xbf, which opens a map without a count; this
                 // pair follows it and the closing 0xff ends the map.
                 w.uuid(a);
                 w.uint(9);
               }),
               {0xff}}),
       {{a, 9}},
       ""},
      {"empty entries", vv_with([](CborWriter& w) { w.map_header(0); }), {}, ""},
      {"text key",
       vv_with([&](CborWriter& w) {
         w.map_header(1);
         // The text names a real device id, yet the key is refused because of its type.
         w.text(a.to_string());
         w.uint(1);
       }),
       {},
       "semantic error: invalid type: string, expected bytes"},
      {"entries null",
       vv_with([](CborWriter& w) { w.null(); }),
       {},
       "semantic error: invalid type: null, expected map"},
      {"no entries key",
       build([](CborWriter& w) { w.map_header(0); }),
       {},
       "semantic error: missing field `entries`"},
      {"negative counter",
       vv_with([&](CborWriter& w) {
         w.map_header(1);
         w.uuid(a);
         w.int64(-1);
       }),
       {},
       "semantic error: unexpected negative integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto vv = decode_version_vector(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(vv.has_value()) << format_vault_error(vv.error());
      EXPECT_EQ(vv->entries, c.want);
    } else {
      ASSERT_FALSE(vv.has_value());
      EXPECT_EQ(vv.error().kind(), VaultError::Kind::Serialization);
      // The text is built in layers: the vault error's prefix, the one added by
      // decode_version_vector, then the reader's own message.
      EXPECT_EQ(format_vault_error(vv.error()),
                "serialization error: VV deserialization: " + std::string(c.error));
    }
  }
}

TEST(HlcVvCodecTest, HlcReading) {
  const Uuid a = device(0x42);
  // `logical` is 64 bits wide here so that a case can write 4294967296, one more than the field
  // accepts.
  const auto hlc_map = [&](std::uint64_t wall, std::uint64_t logical, bool reversed) {
    return build([&](CborWriter& w) {
      w.map_header(3);
      if (reversed) {
        w.key("device_id");
        w.uuid(a);
        w.key("logical");
        w.uint(logical);
        w.key("wall_time");
        w.uint(wall);
      } else {
        w.key("wall_time");
        w.uint(wall);
        w.key("logical");
        w.uint(logical);
        w.key("device_id");
        w.uuid(a);
      }
    });
  };
  struct Case {
    std::string_view name;
    Bytes input;
    crdt::Hlc want;
    std::string_view error;
  };
  const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"largest logical", hlc_map(5, 4294967295u, false), {5, 4294967295u, a}, ""},
      {"logical beyond 32 bits",
       hlc_map(5, 4294967296u, false),
       {},
       "invalid value: integer `4294967296`, expected u32"},
      {"largest wall time", hlc_map(max64, 0, false), {max64, 0, a}, ""},
      {"keys reversed", hlc_map(77, 3, true), {77, 3, a}, ""},
      {"missing device",
       build([](CborWriter& w) {
         w.map_header(2);
         // The two keys present are also out of declaration order, so the error must come from the
         // absent field and not from position.
         w.key("logical");
         w.uint(1);
         w.key("wall_time");
         w.uint(1);
       }),
       {},
       "missing field `device_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CborReader reader(c.input);
    const auto hlc = read_hlc_fields(reader);
    if (c.error.empty()) {
      ASSERT_TRUE(hlc.has_value()) << hlc.error().to_string();
      EXPECT_EQ(*hlc, c.want);
    } else {
      ASSERT_FALSE(hlc.has_value());
      // This compares the bare message of the CborError, so the expected texts lack the "semantic
      // error: " prefix seen in the version vector cases.
      EXPECT_EQ(hlc.error().message, c.error);
    }
  }
}

TEST(HlcVvCodecTest, RoundTripAndTrailingBytesIgnored) {
  crdt::VersionVector vv;
  // The first bytes run from 0 to 234 in steps of 6, so the ids are distinct and none meets the
  // 0xff added below. Counters from 1 to 2^39 pass through every integer width, from the head byte
  // alone to eight bytes.
  for (std::uint8_t i = 0; i < 40; ++i)
    vv.entries[device(static_cast<std::uint8_t>(i * 6))] = std::uint64_t{1} << i;
  vv.entries[device(0xff)] = 0;  // an explicit zero survives the round trip
  Bytes bytes = encode_version_vector(vv);
  // A lone 0xff is a break code with nothing to close, so it could not be read as another item.
  bytes.push_back(0xff);  // garbage after the item
  const auto back = decode_version_vector(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, vv);
}

}  // namespace
}  // namespace kitewharf::records
