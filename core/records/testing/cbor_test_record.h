/*
 * Gives the CBOR reader's tests a record to decode and the means to spell inputs that a normal
 * writer would not produce. The structs are tied to their wire keys by constexpr record
 * descriptions, with TestKdf and TestRow nested inside TestHeader. The helpers work on finished
 * items: each makes the bytes of one item, Entries pairs them as key and value, `without` and
 * `join` edit the pairs, and map_of puts a head in front.
 */
#pragma once
// A small record covering every CBOR field kind, for the reader's tests and fuzzer, and a
// few helpers that spell CBOR inputs by hand.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/uuid.h"
#include "core/records/cbor_record.h"
#include "core/records/cbor_writer.h"

namespace kitewharf::records::testing {

struct TestRow {
  std::uint64_t n = 0;
  std::string label;
  friend bool operator==(const TestRow&, const TestRow&) = default;
};

// Used as the element type of TestHeader's `rows`, so it must be defined before that record's
// description.
inline constexpr auto kTestRowRecord = cbor_record("TestRow", cbor_field<&TestRow::n, cbor_kind::U64>("n"),
                                                   cbor_field<&TestRow::label, cbor_kind::Text>("label"));

struct TestKdf {
  std::uint32_t m_cost = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;
  friend bool operator==(const TestKdf&, const TestKdf&) = default;
};

inline constexpr auto kTestKdfRecord =
    cbor_record("TestKdf", cbor_field<&TestKdf::m_cost, cbor_kind::U32>("m_cost"),
                cbor_field<&TestKdf::t_cost, cbor_kind::U32>("t_cost"),
                cbor_field<&TestKdf::p_cost, cbor_kind::U32>("p_cost"));

// The members that the description marks as defaulted or optional have initial values here, so a
// header built from a map without those keys still has defined contents.
struct TestHeader {
  Uuid vault_id;
  std::uint32_t version = 0;
  std::array<std::uint8_t, 32> salt{};
  TestKdf kdf_params;
  // Has the same C++ type as `blob` below but another wire form: this one is a CBOR byte string,
  // `blob` an array of integers.
  std::vector<std::uint8_t> sealed;  // byte-string field
  bool flag = false;
  std::uint8_t phase = 0;
  // Not empty at the start, so a reader that leaves a missing field alone can be told from one
  // that clears it.
  std::string cursor = "start";
  // This and `note` are both optional but are written differently when absent: `entry_id` as null,
  // `note` by leaving out its key.
  std::optional<Uuid> entry_id;
  std::optional<std::string> note;
  std::vector<std::uint8_t> blob;  // byte vector
  std::vector<TestRow> rows;
  std::int64_t delta = 0;
  std::uint64_t epoch = 0;
  std::uint16_t port = 0;
  friend bool operator==(const TestHeader&, const TestHeader&) = default;
};

// Binds each wire key to a member pointer, so renaming a member does not change the format, but
// changing a string here does. `blob` and `rows` are left out when empty, unlike the other
// defaulted fields.
inline constexpr auto kTestHeaderRecord =
    cbor_record("TestHeader", cbor_field<&TestHeader::vault_id, cbor_kind::Id>("vault_id"),
                cbor_field<&TestHeader::version, cbor_kind::U32>("version"),
                cbor_field<&TestHeader::salt, cbor_kind::FixedBytes<32>>("salt"),
                cbor_field<&TestHeader::kdf_params, cbor_kind::Nested<kTestKdfRecord>>("kdf_params"),
                cbor_field<&TestHeader::sealed, cbor_kind::ByteString>("sealed"),
                cbor_field<&TestHeader::flag, cbor_kind::Bool>("flag", Presence::Defaulted),
                cbor_field<&TestHeader::phase, cbor_kind::U8>("phase", Presence::Defaulted),
                cbor_field<&TestHeader::cursor, cbor_kind::Text>("cursor", Presence::Defaulted),
                cbor_optional<&TestHeader::entry_id, cbor_kind::Id>("entry_id", CborWrite::NullWhenAbsent),
                cbor_optional<&TestHeader::note, cbor_kind::Text>("note", CborWrite::OmitWhenAbsent),
                cbor_field<&TestHeader::blob, cbor_kind::ByteVector>("blob", Presence::Defaulted,
                                                                     CborWrite::OmitWhenEmpty),
                cbor_field<&TestHeader::rows, cbor_kind::List<cbor_kind::Nested<kTestRowRecord>>>(
                    "rows", Presence::Defaulted, CborWrite::OmitWhenEmpty),
                cbor_field<&TestHeader::delta, cbor_kind::I64>("delta", Presence::Defaulted),
                cbor_field<&TestHeader::epoch, cbor_kind::U64>("epoch", Presence::Defaulted),
                cbor_field<&TestHeader::port, cbor_kind::U16>("port", Presence::Defaulted));

// ---- Spelling CBOR by hand ------------------------------------------------------------
using Bytes = std::vector<std::uint8_t>;

// Joins the parts as they are and adds no framing, so an array needs its own head in front, as in
// cat({head(CborMajor::Array, 1), item}).
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Writes the head alone; for arrays, maps and strings the caller must add as much content as the
// argument promises. head(CborMajor::Map, 4) gives the single byte a4.
inline Bytes head(CborMajor major, std::uint64_t argument) {
  Bytes out;
  CborWriter(out).head(major, argument);
  return out;
}
inline Bytes uint_item(std::uint64_t value) { return head(CborMajor::Unsigned, value); }
// text_item("ops") gives 63 6f 70 73: the head with the length, then the characters.
inline Bytes text_item(std::string_view text) {
  Bytes out;
  CborWriter(out).text(text);
  return out;
}
inline Bytes bytes_item(const Bytes& bytes) {
  Bytes out;
  CborWriter(out).bytes(bytes);
  return out;
}
// Each byte becomes an integer item: {0xde, 0xad} gives 82 18 de 18 ad, where bytes_item gives 42
// de ad.
inline Bytes byte_vector_item(const Bytes& bytes) {
  Bytes out;
  CborWriter(out).byte_vector(bytes);
  return out;
}
// Counts upwards from `first` and wraps after 255, so filled(3) is 1, 2, 3.
inline Bytes filled(std::size_t count, std::uint8_t first = 1) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// A map of definite length from (key item, value item) pairs, in the given order.
using Entries = std::vector<std::pair<Bytes, Bytes>>;
// Keeps repeated keys and the order of the parts, so it can build maps with duplicates.
inline Entries join(std::initializer_list<Entries> parts) {
  Entries out;
  for (const Entries& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// `entries` without the pairs whose key is the text `key` (or any of `keys`).
inline Entries without(Entries entries, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Bytes key_item = text_item(key);
    // Compares whole encoded keys and removes every match, so repeats go too, while the same name
    // spelled as a byte string stays.
    std::erase_if(entries, [&](const auto& entry) { return entry.first == key_item; });
  }
  return entries;
}
// The braces choose the overload that takes a list; without them this function would call itself
// forever.
inline Entries without(Entries entries, std::string_view key) { return without(std::move(entries), {key}); }
// Counts the pairs as given and checks neither order nor repeats, which is what lets tests build
// malformed maps.
inline Bytes map_of(const Entries& entries) {
  Bytes out = head(CborMajor::Map, entries.size());
  for (const auto& [key, value] : entries) {
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

}  // namespace kitewharf::records::testing
