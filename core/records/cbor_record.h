#pragma once
// CBOR records declared by their field table.
//
// A record is a CBOR map whose keys are its field names. Its codec is a table of fields in
// declaration order, each with its name, its field kind (how the value is written and read,
// see `cbor_kind` below) and whether it is required, optional or defaulted:
//
//   struct KdfParams { std::uint32_t m_cost = 0, t_cost = 0, p_cost = 0; };
//   inline constexpr auto kKdfParamsRecord = cbor_record("KdfParams",
//       cbor_field<&KdfParams::m_cost, cbor_kind::U32>("m_cost"),
//       cbor_field<&KdfParams::t_cost, cbor_kind::U32>("t_cost"),
//       cbor_field<&KdfParams::p_cost, cbor_kind::U32>("p_cost"));
//
//   struct Op { Uuid device_id; std::optional<Uuid> entry_id; std::vector<Row> rows; bool flag = false; };
//   inline constexpr auto kOpRecord = cbor_record("Op",
//       cbor_field<&Op::device_id, cbor_kind::Id>("device_id"),
//       cbor_optional<&Op::entry_id, cbor_kind::Id>("entry_id", CborWrite::NullWhenAbsent),
//       cbor_field<&Op::rows, cbor_kind::List<cbor_kind::Nested<kRowRecord>>>(
//           "rows", Presence::Defaulted, CborWrite::OmitWhenEmpty),
//       cbor_field<&Op::flag, cbor_kind::Bool>("flag", Presence::Defaulted));
//
//   auto op = read_cbor_record(reader, kOpRecord);    // CborResult<Op>
//   write_cbor_record(writer, kOpRecord, op_value);   // appends the map
//
// Reading (`read_cbor_record`): tags in front of the map are skipped; the map may have a
// definite or indefinite length and takes one nesting level while it is read; keys come as
// text or byte strings in any order and are matched byte for byte (`CborRecord::match`);
// a known key seen twice fails with "duplicate field `{name}`"; an unknown key's value is
// read in full (it must be well-formed) and discarded; when the map ends, the first
// required field that never came, in declaration order, fails with "missing field `{name}`".
// Presence:
//   Required  - the key must come.
//   Optional  - member is std::optional<...>; a missing key, or an untagged null/undefined
//               value, reads as absent; anything else (a tagged null included) is read as
//               the field's kind.
//   Defaulted - a missing key keeps the member's value in a default-constructed record
//               (give the member an initializer for a default other than 0/false/empty);
//               null under the key is read as the field's kind and fails like any wrong item.
// The first failure ends the read; no record is returned half filled.
//
// Writing (`write_cbor_record`): a map of definite length holding the entries actually
// written, text keys in declaration order, values by their kinds (cbor_writer.h). Per field:
//   CborWrite::Always         - always written (the only choice for a required field)
//   CborWrite::NullWhenAbsent - optional field written as null when absent
//   CborWrite::OmitWhenAbsent - optional field left out, with its key, when absent
//   CborWrite::OmitWhenEmpty  - a list, text or byte field left out when empty (members
//                               without empty() are always written)
//
// A field kind is a type with `using Value`, `static CborStatus read(CborReader&, Value&)`,
// `static void write(CborWriter&, const Value&)` and `static CborResult<Value>
// from_byte(std::uint8_t)` (how one byte of a list given as a byte string reads as an
// element). Records with rules of their own (enumerations, version vectors) define their
// own kind, or use `cbor_kind::Via` to reuse hand-written read/write functions.
//
// Tables are constexpr and immutable: thread-safe. Readers and writers follow the rules of
// cbor_reader.h / cbor_writer.h.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/common/uuid.h"
#include "core/records/cbor_reader.h"
#include "core/records/cbor_writer.h"

namespace kitewharf::records {

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

enum class CborWrite : std::uint8_t { Always, NullWhenAbsent, OmitWhenAbsent, OmitWhenEmpty };

template <class K>
concept CborKind = requires(CborReader& reader, CborWriter& writer, typename K::Value& value,
                            const typename K::Value& const_value, std::uint8_t byte) {
  { K::read(reader, value) } -> std::same_as<CborStatus>;
  {K::write(writer, const_value)};
  { K::from_byte(byte) } -> std::same_as<CborResult<typename K::Value>>;
};

// One field of a record table. Built with `cbor_field` / `cbor_optional`.
template <class Rec>
struct CborField {
  std::string_view name;
  Presence presence = Presence::Required;
  CborWrite write_mode = CborWrite::Always;
  CborStatus (*read)(CborReader&, Rec&) = nullptr;
  void (*write)(CborWriter&, const Rec&) = nullptr;
  bool (*omitted)(const Rec&) = nullptr;  // null: always written
};

// A record's field table, in declaration order.
template <class Rec, std::size_t N>
struct CborRecord {
  using record_type = Rec;
  static constexpr std::size_t kFieldCount = N;
  static constexpr std::size_t kOther = N;  // the index of every key that names no field

  std::string_view name;  // the record's name, e.g. "BackupEntry" (as in "struct BackupEntry")
  std::array<CborField<Rec>, N> fields;

  // The index of the field whose name equals `key` byte for byte (exact, case-sensitive,
  // no trimming), or kOther. Allocates nothing; never fails.
  [[nodiscard]] constexpr std::size_t match(std::span<const std::uint8_t> key) const {
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view field = fields[i].name;
      if (field.size() != key.size()) continue;
      bool same = true;
      for (std::size_t j = 0; j < key.size() && same; ++j)
        same = static_cast<std::uint8_t>(field[j]) == key[j];
      if (same) return i;
    }
    return kOther;
  }
  [[nodiscard]] constexpr std::size_t match(std::string_view key) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].name == key) return i;
    }
    return kOther;
  }
};

namespace detail {
template <class T>
struct member_pointer_traits;
template <class C, class M>
struct member_pointer_traits<M C::*> {
  using record = C;
  using member = M;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A required or defaulted field stored in `Member` (a pointer to a data member) and read
// and written as `Kind`.
template <auto Member, CborKind Kind>
[[nodiscard]] constexpr auto cbor_field(std::string_view name, Presence presence = Presence::Required,
                                        CborWrite write_mode = CborWrite::Always) {
  using Rec = typename detail::member_pointer_traits<decltype(Member)>::record;
  using M = typename detail::member_pointer_traits<decltype(Member)>::member;
  static_assert(std::is_same_v<M, typename Kind::Value>, "member type must be the kind's value type");
  CborField<Rec> field;
  field.name = name;
  field.presence = presence;
  field.write_mode = write_mode;
  field.read = [](CborReader& reader, Rec& rec) -> CborStatus { return Kind::read(reader, rec.*Member); };
  field.write = [](CborWriter& writer, const Rec& rec) { Kind::write(writer, rec.*Member); };
  if constexpr (requires(const M& value) { value.empty(); }) {
    if (write_mode == CborWrite::OmitWhenEmpty) {
      field.omitted = [](const Rec& rec) { return (rec.*Member).empty(); };
    }
  }
  return field;
}

// An optional field: `Member` is a std::optional<Kind::Value>. `write_mode` is
// NullWhenAbsent or OmitWhenAbsent, as the record writes an absent value.
template <auto Member, CborKind Kind>
[[nodiscard]] constexpr auto cbor_optional(std::string_view name, CborWrite write_mode) {
  using Rec = typename detail::member_pointer_traits<decltype(Member)>::record;
  using M = typename detail::member_pointer_traits<decltype(Member)>::member;
  static_assert(std::is_same_v<M, std::optional<typename Kind::Value>>,
                "member must be std::optional of the kind");
  CborField<Rec> field;
  field.name = name;
  field.presence = Presence::Optional;
  field.write_mode = write_mode;
  field.read = [](CborReader& reader, Rec& rec) -> CborStatus {
    auto absent = reader.take_absent();
    if (!absent) return cbor_fail(std::move(absent).error());
    if (*absent) {
      (rec.*Member).reset();
      return {};
    }
    typename Kind::Value value{};
    auto status = Kind::read(reader, value);
    if (!status) return status;
    rec.*Member = std::move(value);
    return {};
  };
  field.write = [](CborWriter& writer, const Rec& rec) {
    if ((rec.*Member).has_value()) {
      Kind::write(writer, *(rec.*Member));
    } else {
      writer.null();
    }
  };
  if (write_mode == CborWrite::OmitWhenAbsent) {
    field.omitted = [](const Rec& rec) { return !(rec.*Member).has_value(); };
  }
  return field;
}

template <class Rec, class... More>
[[nodiscard]] constexpr CborRecord<Rec, 1 + sizeof...(More)> cbor_record(std::string_view name,
                                                                         CborField<Rec> first, More... more) {
  return CborRecord<Rec, 1 + sizeof...(More)>{name, {first, more...}};
}

// Reads one record map into `rec` (whose members hold the defaults). See the top of file.
template <class Rec, std::size_t N>
[[nodiscard]] CborStatus read_cbor_record_into(CborReader& reader, const CborRecord<Rec, N>& table,
                                               Rec& rec) {
  auto map = reader.enter_map();
  if (!map) return cbor_fail(std::move(map).error());
  std::array<bool, N> seen{};
  while (true) {
    auto more = reader.next(*map);
    if (!more) return cbor_fail(std::move(more).error());
    if (!*more) break;
    auto key = reader.read_key();
    if (!key) return cbor_fail(std::move(key).error());
    const std::size_t index = table.match(*key);
    if (index == table.kOther) {
      auto skipped = reader.skip_value();
      if (!skipped) return skipped;
      continue;
    }
    if (seen[index]) return cbor_fail(CborError::duplicate_field(table.fields[index].name));
    seen[index] = true;
    auto status = table.fields[index].read(reader, rec);
    if (!status) return status;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && table.fields[i].presence == Presence::Required) {
      return cbor_fail(CborError::missing_field(table.fields[i].name));
    }
  }
  return {};
}

// Reads one record map; the record or the reader's first error.
template <class Rec, std::size_t N>
[[nodiscard]] CborResult<Rec> read_cbor_record(CborReader& reader, const CborRecord<Rec, N>& table) {
  Rec rec{};
  auto status = read_cbor_record_into(reader, table, rec);
  if (!status) return cbor_fail(std::move(status).error());
  return rec;
}

// Decodes the first data item of `bytes` as one record (a fresh reader; bytes after the
// item are ignored).
template <class Rec, std::size_t N>
[[nodiscard]] CborResult<Rec> decode_cbor_record(std::span<const std::uint8_t> bytes,
                                                 const CborRecord<Rec, N>& table) {
  CborReader reader(bytes);
  return read_cbor_record(reader, table);
}

// Appends the record's map. Cannot fail.
template <class Rec, std::size_t N>
void write_cbor_record(CborWriter& writer, const CborRecord<Rec, N>& table, const Rec& rec) {
  std::size_t count = 0;
  for (const auto& field : table.fields) {
    if (field.omitted == nullptr || !field.omitted(rec)) ++count;
  }
  writer.map_header(count);
  for (const auto& field : table.fields) {
    if (field.omitted != nullptr && field.omitted(rec)) continue;
    writer.key(field.name);
    field.write(writer, rec);
  }
}

// The record's map as a new byte buffer.
template <class Rec, std::size_t N>
[[nodiscard]] std::vector<std::uint8_t> encode_cbor_record(const CborRecord<Rec, N>& table, const Rec& rec) {
  std::vector<std::uint8_t> out;
  CborWriter writer(out);
  write_cbor_record(writer, table, rec);
  return out;
}

// ---- Field kinds --------------------------------------------------------------------
namespace cbor_kind {

namespace kind_detail {
template <class T>
CborStatus assign(CborResult<T>&& result, T& out) {
  if (!result) return cbor_fail(std::move(result).error());
  out = std::move(*result);
  return {};
}
template <class T>
CborResult<T> no_byte_element(std::uint8_t byte, std::string_view expected) {
  return cbor_fail(CborError::invalid_type("integer `" + std::to_string(byte) + "`", expected));
}
}  // namespace kind_detail

// Unsigned integers of 8, 16, 32 and 64 bits (major type 0; big numbers when read).
struct U8 {
  using Value = std::uint8_t;
  static CborStatus read(CborReader& r, Value& out) { return kind_detail::assign(r.read_u8(), out); }
  static void write(CborWriter& w, Value v) { w.uint(v); }
  static CborResult<Value> from_byte(std::uint8_t b) { return b; }
};
struct U16 {
  using Value = std::uint16_t;
  static CborStatus read(CborReader& r, Value& out) { return kind_detail::assign(r.read_u16(), out); }
  static void write(CborWriter& w, Value v) { w.uint(v); }
  static CborResult<Value> from_byte(std::uint8_t b) { return b; }
};
struct U32 {
  using Value = std::uint32_t;
  static CborStatus read(CborReader& r, Value& out) { return kind_detail::assign(r.read_u32(), out); }
  static void write(CborWriter& w, Value v) { w.uint(v); }
  static CborResult<Value> from_byte(std::uint8_t b) { return b; }
};
struct U64 {
  using Value = std::uint64_t;
  static CborStatus read(CborReader& r, Value& out) { return kind_detail::assign(r.read_u64(), out); }
  static void write(CborWriter& w, Value v) { w.uint(v); }
  static CborResult<Value> from_byte(std::uint8_t b) { return b; }
};
// Signed 64-bit integer.
struct I64 {
  using Value = std::int64_t;
  static CborStatus read(CborReader& r, Value& out) { return kind_detail::assign(r.read_i64(), out); }
  static void write(CborWriter& w, Value v) { w.int64(v); }
  static CborResult<Value> from_byte(std::uint8_t b) { return b; }
};
struct Bool {
  using Value = bool;
  static CborStatus read(CborReader& r, Value& out) { return kind_detail::assign(r.read_bool(), out); }
  static void write(CborWriter& w, Value v) { w.boolean(v); }
  static CborResult<Value> from_byte(std::uint8_t b) {
    return kind_detail::no_byte_element<Value>(b, "a boolean");
  }
};
struct Text {
  using Value = std::string;
  static CborStatus read(CborReader& r, Value& out) { return kind_detail::assign(r.read_text(), out); }
  static void write(CborWriter& w, const Value& v) { w.text(v); }
  static CborResult<Value> from_byte(std::uint8_t b) {
    return kind_detail::no_byte_element<Value>(b, "a string");
  }
};
// Identifier: 16-byte byte string.
struct Id {
  using Value = Uuid;
  static CborStatus read(CborReader& r, Value& out) { return kind_detail::assign(r.read_uuid(), out); }
  static void write(CborWriter& w, const Value& v) { w.uuid(v); }
  static CborResult<Value> from_byte(std::uint8_t b) {
    return kind_detail::no_byte_element<Value>(b, "bytes");
  }
};
// Byte-string field: written as a byte string.
struct ByteString {
  using Value = std::vector<std::uint8_t>;
  static CborStatus read(CborReader& r, Value& out) { return kind_detail::assign(r.read_byte_string(), out); }
  static void write(CborWriter& w, const Value& v) { w.bytes(v); }
  static CborResult<Value> from_byte(std::uint8_t b) {
    return kind_detail::no_byte_element<Value>(b, "byte array");
  }
};
// Byte vector: written as an array of one unsigned integer per byte.
struct ByteVector {
  using Value = std::vector<std::uint8_t>;
  static CborStatus read(CborReader& r, Value& out) { return kind_detail::assign(r.read_byte_vector(), out); }
  static void write(CborWriter& w, const Value& v) { w.byte_vector(v); }
  static CborResult<Value> from_byte(std::uint8_t b) {
    return kind_detail::no_byte_element<Value>(b, "a sequence");
  }
};
// Fixed byte array of N bytes (a magic, a hash, a salt): written as an array of N integers.
template <std::size_t N>
struct FixedBytes {
  using Value = std::array<std::uint8_t, N>;
  static CborStatus read(CborReader& r, Value& out) {
    return r.read_fixed_bytes(std::span<std::uint8_t>(out));
  }
  static void write(CborWriter& w, const Value& v) { w.byte_vector(v); }
  static CborResult<Value> from_byte(std::uint8_t b) {
    return kind_detail::no_byte_element<Value>(b, "an array of length " + std::to_string(N));
  }
};
// Nested record read and written by its table (a constexpr variable).
template <const auto& Table>
struct Nested {
  using Value = typename std::remove_cvref_t<decltype(Table)>::record_type;
  static CborStatus read(CborReader& r, Value& out) {
    out = Value{};
    return read_cbor_record_into(r, Table, out);
  }
  static void write(CborWriter& w, const Value& v) { write_cbor_record(w, Table, v); }
  static CborResult<Value> from_byte(std::uint8_t b) {
    return kind_detail::no_byte_element<Value>(b, "struct " + std::string(Table.name));
  }
};
// A value read and written by hand-written functions:
//   CborResult<T> Read(CborReader&), void Write(CborWriter&, const T&).
// `Expected` names the value for a list given as a byte string (e.g. "struct Hlc").
template <auto Read, auto Write, const char* Expected>
struct Via {
  using Value = typename std::invoke_result_t<decltype(Read), CborReader&>::value_type;
  static CborStatus read(CborReader& r, Value& out) { return kind_detail::assign(Read(r), out); }
  static void write(CborWriter& w, const Value& v) { Write(w, v); }
  static CborResult<Value> from_byte(std::uint8_t b) {
    return kind_detail::no_byte_element<Value>(b, Expected);
  }
};
// List of values or records: written as a definite-length array of its elements.
template <CborKind Element>
struct List {
  using Value = std::vector<typename Element::Value>;
  static CborStatus read(CborReader& r, Value& out) {
    auto list = r.read_list<typename Element::Value>(
        [](CborReader& reader) -> CborResult<typename Element::Value> {
          typename Element::Value value{};
          auto status = Element::read(reader, value);
          if (!status) return cbor_fail(std::move(status).error());
          return value;
        },
        [](std::uint8_t byte) { return Element::from_byte(byte); });
    return kind_detail::assign(std::move(list), out);
  }
  static void write(CborWriter& w, const Value& v) {
    w.array_header(v.size());
    for (const auto& element : v) Element::write(w, element);
  }
  static CborResult<Value> from_byte(std::uint8_t b) {
    return kind_detail::no_byte_element<Value>(b, "a sequence");
  }
};

}  // namespace cbor_kind

}  // namespace kitewharf::records
