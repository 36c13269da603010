/*
 * Checks the CBOR writer, the record encoder and decoder, and the pairing payload against exact
 * bytes and round trips. Most expected output is spelled out as literal bytes, so a change in the
 * wire format fails here even if encoder and decoder still agree with each other. A counting
 * allocator for one row type lets the list test see how much storage the decoder requests when an
 * input declares a huge length. That counter is a global, so it has to be cleared before each
 * measurement.
 */
#include "core/records/cbor_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/records/cbor_reader.h"
#include "core/records/cbor_writer.h"
#include "core/records/pair_client_auth.h"
#include "core/records/testing/cbor_test_record.h"

// Rows whose list storage is counted: the reader must never reserve more than 1 MiB of
// them in advance, whatever length the input declares.
namespace kitewharf::records {
namespace {
struct ProbeRow {
  std::uint64_t n = 0;
  std::string label;
};
// Size in bytes of the largest single request, not a running total. It only grows until a test
// sets it back to zero.
std::size_t g_largest_probe_allocation = 0;
}  // namespace
}  // namespace kitewharf::records

// This specialization must come before anything that instantiates std::vector<ProbeRow>; otherwise
// the vector would already be bound to the general allocator and nothing would be counted.
template <>
struct std::allocator<kitewharf::records::ProbeRow> {
  using value_type = kitewharf::records::ProbeRow;
  allocator() = default;
  // Containers may rebind an allocator to another type and convert back. There is no state to
  // carry over, which is also why any two instances compare equal.
  template <class U>
  allocator(const std::allocator<U>&) {}
  value_type* allocate(std::size_t n) {
    kitewharf::records::g_largest_probe_allocation =
        std::max(kitewharf::records::g_largest_probe_allocation, n * sizeof(value_type));
    return static_cast<value_type*>(::operator new(n * sizeof(value_type)));
  }
  void deallocate(value_type* p, std::size_t) { ::operator delete(p); }
  friend bool operator==(const allocator&, const allocator&) { return true; }
};

namespace kitewharf::records {
namespace {

using testing::Bytes;
using testing::head;
using testing::text_item;

// Runs the callback on a fresh writer and returns what it appended, so each case starts from an
// empty buffer.
Bytes written(auto&& write) {
  Bytes out;
  CborWriter writer(out);
  write(writer);
  return out;
}

TEST(CborWriter, ShortestHeadsAndByteForms) {
  struct Case {
    std::string_view name;
    Bytes got;
    Bytes want;
  };
  // 0xff is above 23, so it takes two bytes as an array element but one inside a byte string. That
  // makes the two encodings below differ in more than their first byte.
  const Bytes two_bytes = {0x01, 0xff};
  // A head holds values up to 23 in its initial byte, then moves to 1, 2, 4 or 8 following bytes;
  // the cases sit on both sides of those limits. A negative number n is stored as -1 - n, so -1
  // becomes 0 (0x20) and -2^63 becomes 2^63 - 1.
  const std::vector<Case> cases = {
      {"23 in the initial byte", written([](CborWriter& w) { w.uint(23); }), {0x17}},
      {"24", written([](CborWriter& w) { w.uint(24); }), {0x18, 0x18}},
      {"255", written([](CborWriter& w) { w.uint(255); }), {0x18, 0xff}},
      {"256", written([](CborWriter& w) { w.uint(256); }), {0x19, 0x01, 0x00}},
      {"65536", written([](CborWriter& w) { w.uint(65536); }), {0x1a, 0x00, 0x01, 0x00, 0x00}},
      {"2^32", written([](CborWriter& w) { w.uint(1ULL << 32); }), {0x1b, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"-1", written([](CborWriter& w) { w.int64(-1); }), {0x20}},
      {"-2^63",
       written([](CborWriter& w) { w.int64(INT64_MIN); }),
       {0x3b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"booleans and null",
       written([](CborWriter& w) {
         w.boolean(false);
         w.boolean(true);
         w.null();
       }),
       {0xf4, 0xf5, 0xf6}},
      {"byte-string field", written([&](CborWriter& w) { w.bytes(two_bytes); }), {0x42, 0x01, 0xff}},
      {"byte vector", written([&](CborWriter& w) { w.byte_vector(two_bytes); }), {0x82, 0x01, 0x18, 0xff}},
      {"empty byte vector", written([](CborWriter& w) { w.byte_vector({}); }), {0x80}},
      {"empty byte-string field", written([](CborWriter& w) { w.bytes({}); }), {0x40}},
      {"text of 24 bytes takes a one-byte length",
       written([](CborWriter& w) { w.text(std::string(24, 'a')); }),
       testing::cat({{0x78, 0x18}, Bytes(24, 'a')})},
      {"map of 24 entries", written([](CborWriter& w) { w.map_header(24); }), {0xb8, 0x18}},
  };
  for (const Case& c : cases) {
    // The trace names the failing case, and EXPECT rather than ASSERT lets the remaining cases
    // run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(CborRecordWriter, DeclarationOrderAndAbsentFields) {
  testing::TestHeader header;
  header.vault_id.bytes.fill(0xaa);
  header.version = 2;
  header.kdf_params = {19456, 2, 1};
  // Absent optionals: entry_id is written as null, note is left out; empty blob and rows
  // are left out; every other field is written in declaration order.
  const Bytes encoded = encode_cbor_record(testing::kTestHeaderRecord, header);
  CborReader reader(encoded);
  auto map = reader.enter_map();
  ASSERT_TRUE(map.has_value());
  EXPECT_FALSE(map->indefinite);
  EXPECT_EQ(map->remaining, 12u);
  std::vector<std::string> keys;
  std::vector<std::uint8_t> first_value_bytes;
  while (*reader.next(*map)) {
    auto key = reader.read_key();
    ASSERT_TRUE(key.has_value());
    keys.emplace_back(key->begin(), key->end());
    // After the key is read, the offset stands on the first byte of the value. It must be sampled
    // before skip_value moves past it.
    first_value_bytes.push_back(encoded[reader.offset()]);
    ASSERT_TRUE(reader.skip_value().has_value());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"vault_id", "version", "salt", "kdf_params", "sealed", "flag",
                                            "phase", "cursor", "entry_id", "delta", "epoch", "port"}));
  EXPECT_EQ(first_value_bytes[0], 0x50);  // identifier: 16-byte byte string
  // 32 does not fit in the initial byte, so the head is 0x98 with the length in the next byte.
  EXPECT_EQ(first_value_bytes[2], 0x98);  // fixed byte array: array of 32 integers
  EXPECT_EQ(first_value_bytes[4], 0x40);  // empty byte-string field
  EXPECT_EQ(first_value_bytes[8], 0xf6);  // absent optional written as null

  // Keys that were left out must decode back to an empty optional or container, or the comparison
  // with the original fails.
  auto decoded = decode_cbor_record(encoded, testing::kTestHeaderRecord);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_EQ(*decoded, header);

  header.note = "n";
  header.entry_id = header.vault_id;
  header.blob = {1, 2};
  header.rows = {{1, "a"}, {2, "b"}};
  header.delta = -5;
  const Bytes full = encode_cbor_record(testing::kTestHeaderRecord, header);
  // note, blob and rows now appear, taking the count from 12 to 15. entry_id replaces its null and
  // adds no key.
  EXPECT_EQ(full[0], 0xa0 | 15);
  decoded = decode_cbor_record(full, testing::kTestHeaderRecord);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_EQ(*decoded, header);
}

TEST(CborRecordReader, DeclaredListLengthReservesAtMostOneMebibyte) {
  // Must be a constant expression because it is used as a template argument of Nested below.
  static constexpr auto kProbeRowRecord =
      cbor_record("ProbeRow", cbor_field<&ProbeRow::n, cbor_kind::U64>("n"),
                  cbor_field<&ProbeRow::label, cbor_kind::Text>("label"));
  struct Holder {
    std::vector<ProbeRow> rows;
  };
  static constexpr auto kHolder = cbor_record(
      "Holder", cbor_field<&Holder::rows, cbor_kind::List<cbor_kind::Nested<kProbeRowRecord>>>("rows"));

  // 20 bytes: a map of one entry, "rows", an array declaring 4,294,967,295 rows, and the
  // start of the first row.
  const Bytes input = testing::cat({{0xa1},
                                    text_item("rows"),
                                    {0x9a, 0xff, 0xff, 0xff, 0xff},
                                    {0xa2},
                                    text_item("n"),
                                    {0x01},
                                    text_item("labe")});
  // 1 + 5 + 5 + 1 + 2 + 1 + 5 bytes. The input stops right after the key "labe", where its value
  // would begin, so decoding has to run out of data.
  ASSERT_EQ(input.size(), 20u);
  g_largest_probe_allocation = 0;
  auto result = decode_cbor_record(input, kHolder);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "input error: failed to fill whole buffer");
  // Shows that the counting allocator was really used; without this, the upper bound below would
  // also pass with nothing recorded.
  EXPECT_GT(g_largest_probe_allocation, 0u);
  EXPECT_LE(g_largest_probe_allocation, CborReader::kReserveBytes);

  // More rows than the reservation still read: the list grows as rows arrive.
  const std::size_t cap = CborReader::kReserveBytes / sizeof(ProbeRow);
  Bytes many = testing::cat({{0xa1}, text_item("rows"), head(CborMajor::Array, cap + 3)});
  for (std::size_t i = 0; i < cap + 3; ++i) {
    // One 11-byte row: a map of two entries with n = 0 and an empty label.
    many.insert(many.end(), {0xa2, 0x61, 'n', 0x00, 0x65, 'l', 'a', 'b', 'e', 'l', 0x60});
  }
  // The probe is not checked here, because cap + 3 rows take more than kReserveBytes. The limit
  // covers only storage reserved ahead of the data, not what rows that really arrive may use.
  auto grown = decode_cbor_record(many, kHolder);
  ASSERT_TRUE(grown.has_value()) << grown.error().to_string();
  EXPECT_EQ(grown->rows.size(), cap + 3);
}

TEST(PairClientAuthPayload, WritesFiveEntriesInOrder) {
  PairClientAuthPayload payload;
  payload.client_spake_msg_b64 = "c3Bha2U";
  payload.device_id.bytes.fill(0x11);
  payload.exchange_key_b64 = "eA";
  payload.signing_key_b64 = "cw";
  payload.proof_signature_b64 = "cA";
  const Bytes encoded = written([&](CborWriter& w) { write_pair_client_auth_payload_cbor(w, payload); });
  // 0xa5 opens a map of five entries. device_id is a raw 16-byte string (0x50), while the _b64
  // fields are written as text exactly as they stand, without being decoded.
  const Bytes want = testing::cat({{0xa5},
                                   text_item("client_spake_msg_b64"),
                                   text_item("c3Bha2U"),
                                   text_item("device_id"),
                                   {0x50},
                                   Bytes(16, 0x11),
                                   text_item("exchange_key_b64"),
                                   text_item("eA"),
                                   text_item("signing_key_b64"),
                                   text_item("cw"),
                                   text_item("proof_signature_b64"),
                                   text_item("cA")});
  EXPECT_EQ(encoded, want);
}

}  // namespace
}  // namespace kitewharf::records
