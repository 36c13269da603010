#pragma once
// CBOR records declared by their field table.
//
// The table is the field-table core of field_table.h (shared with the JSON records: the field
// heads, the key matching, the missing-field walk and `wipe_texts`); this header adds how the
// CBOR kinds read and write each member, and the CBOR rules and texts below.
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
// Records in a value tree. A record that must be decoded whole before it can be read (an
// alternative of a tagged union, below, and the records nested in one) is read from its
// `CborValue` tree by the same table, whose fields then use tree kinds (`cbor_tree_kind`: a
// type with `using Value`, `static CborStatus from_value(const CborValue&, Value&)` and
// `static void write(CborWriter&, const Value&)`), with these rules
// (`read_cbor_record_entries`, `read_cbor_record_items`):
//   - A map: a text or byte-string key equal to a field name selects that field, an unsigned
//     integer key k the field at position k; other names and positions past the last field
//     are skipped with their values; any other key kind fails ("invalid type: {key},
//     expected field identifier"). Entries are read in their order; a field given twice
//     fails ("duplicate field `{name}`"); then the first required field that never came, in
//     table order, fails ("missing field `{name}`"). An optional field is absent when
//     missing, null or undefined. A record of no fields ignores its entries, whatever their
//     keys.
//   - An array: the fields by position; any other count fails with "invalid length {n},
//     expected struct {Name} with {N} elements" ("struct variant" for a union's alternative,
//     "1 element" for one field).
//   - A nested record given as anything else: "invalid type: {found}, expected struct {Name}".
//
// Tagged unions (`cbor_union`): a std::variant whose alternatives are records, each named by
// a tag value, read and written as one map or array:
//   inline constexpr auto kFrame = cbor_union<decltype(Frame::op)>("Frame", "op",
//       cbor_alternative("ping", kPingRecord), cbor_alternative("stop", cbor_record<Stop>("Frame::Stop")));
// Written (`encode_cbor_union`) as a definite-length map of 1 + n entries: the tag key with
// the tag value as text first, then the alternative's fields as `write_cbor_record` writes
// them. Read (`decode_cbor_union`; bytes after the first item are ignored):
//   - The item must be a map or an array ("invalid type: {found}, expected enum {Name}").
//   - Map form: the tag entry may stand anywhere; its key is the text or byte string tag
//     key; its value, after any tags in front of it, a definite text or byte string of at
//     most 4096 bytes ("invalid type: {found}, expected string or bytes"), equal byte for
//     byte to one of the tag values ("unknown variant `{value}`, expected one of `a`, `b`";
//     a value that is not printable ASCII of at most 64 bytes shows as `<bytes>`). A second
//     tag entry fails ("duplicate field `{key}`"), none ("missing field `{key}`"). Every
//     other entry is decoded whole and kept (the tree rules above then read them); a CBOR
//     tag anywhere inside one fails, even under a key that is skipped later.
//   - Array form: the first element is the tag value (an empty array: "missing field
//     `{key}`"), the other elements are the alternative's fields by position.
//   - Memory: a declared count never reserves more than the value tree's caps
//     (cbor_value.h); the rest grows as items actually arrive.
//
// Tables are constexpr and immutable: thread-safe. Readers and writers follow the rules of
// cbor_reader.h / cbor_writer.h.

#include <array>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/common/uuid.h"
#include "core/records/cbor_reader.h"
#include "core/records/cbor_value.h"
#include "core/records/cbor_writer.h"
#include "core/records/field_table.h"

namespace kitewharf::records {

enum class CborWrite : std::uint8_t { Always, NullWhenAbsent, OmitWhenAbsent, OmitWhenEmpty };

template <class K>
concept CborKind = requires(CborReader& reader, CborWriter& writer, typename K::Value& value,
                            const typename K::Value& const_value, std::uint8_t byte) {
  { K::read(reader, value) } -> std::same_as<CborStatus>;
  {K::write(writer, const_value)};
  { K::from_byte(byte) } -> std::same_as<CborResult<typename K::Value>>;
};

// A kind that reads from a decoded value tree (see "Records in a value tree" above).
template <class K>
concept CborTreeKind = requires(CborWriter& writer, const CborValue& tree, typename K::Value& value,
                                const typename K::Value& const_value) {
  { K::from_value(tree, value) } -> std::same_as<CborStatus>;
  {K::write(writer, const_value)};
};

// One field of a record table (field_table.h: its head and wipe). Built with `cbor_field` /
// `cbor_optional`.
template <class Rec>
struct CborField : RecordField<Rec> {
  CborWrite write_mode = CborWrite::Always;
  CborStatus (*read)(CborReader&, Rec&) = nullptr;            // null for a tree kind
  CborStatus (*read_tree)(const CborValue&, Rec&) = nullptr;  // null for a streamed kind
  void (*write)(CborWriter&, const Rec&) = nullptr;
  bool (*omitted)(const Rec&) = nullptr;  // null: always written
};

// A record's field table, in declaration order (field_table.h: `name`, `fields`, `match`).
template <class Rec, std::size_t N>
using CborRecord = FieldTable<CborField<Rec>, N>;

// A required or defaulted field stored in `Member` (a pointer to a data member) and read
// and written as `Kind`.
template <auto Member, class Kind>
requires CborKind<Kind> || CborTreeKind<Kind>
[[nodiscard]] constexpr auto cbor_field(std::string_view name, Presence presence = Presence::Required,
                                        CborWrite write_mode = CborWrite::Always) {
  using Rec = detail::record_of<Member>;
  using M = detail::member_of<Member>;
  auto field = detail::start_field<CborField<Rec>, Member, Kind, false>(name, presence);
  field.write_mode = write_mode;
  if constexpr (CborKind<Kind>) {
    field.read = [](CborReader& reader, Rec& rec) -> CborStatus { return Kind::read(reader, rec.*Member); };
  }
  if constexpr (CborTreeKind<Kind>) {
    field.read_tree = [](const CborValue& tree, Rec& rec) -> CborStatus {
      return Kind::from_value(tree, rec.*Member);
    };
  }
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
template <auto Member, class Kind>
requires CborKind<Kind> || CborTreeKind<Kind>
[[nodiscard]] constexpr auto cbor_optional(std::string_view name, CborWrite write_mode) {
  using Rec = detail::record_of<Member>;
  auto field = detail::start_field<CborField<Rec>, Member, Kind, true>(name, Presence::Optional);
  field.write_mode = write_mode;
  if constexpr (CborKind<Kind>) {
    field.read = [](CborReader& reader, Rec& rec) -> CborStatus {
      return detail::read_optional_member(rec.*Member, reader.take_absent(),
                                          [&reader](auto& value) { return Kind::read(reader, value); });
    };
  }
  if constexpr (CborTreeKind<Kind>) {
    field.read_tree = [](const CborValue& tree, Rec& rec) -> CborStatus {
      const bool absent = tree.is(CborValue::Type::Null) || tree.is(CborValue::Type::Undefined);
      return detail::read_optional_member(rec.*Member, CborResult<bool>(absent),
                                          [&tree](auto& value) { return Kind::from_value(tree, value); });
    };
  }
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
  return make_field_table<CborRecord<Rec, 1 + sizeof...(More)>>(name, first, CborField<Rec>(more)...);
}

// A record of no fields (written as an empty map; see the tree rules for reading).
template <class Rec>
[[nodiscard]] constexpr CborRecord<Rec, 0> cbor_record(std::string_view name) {
  return make_field_table<CborRecord<Rec, 0>>(name);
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
    assert(table.fields[index].read != nullptr && "a table of tree kinds is read from a value tree");
    auto status = table.fields[index].read(reader, rec);
    if (!status) return status;
  }
  if (const std::size_t missing = first_missing_field(table.heads, seen); missing != N) {
    return cbor_fail(CborError::missing_field(table.fields[missing].name));
  }
  return {};
}

// Reads one record map; the record or the reader's first error.
template <class Rec, std::size_t N>
[[nodiscard]] CborResult<Rec> read_cbor_record(CborReader& reader, const CborRecord<Rec, N>& table) {
  return detail::read_new_record<Rec>([&](Rec& rec) { return read_cbor_record_into(reader, table, rec); });
}

// Decodes the first data item of `bytes` as one record (a fresh reader; bytes after the
// item are ignored).
template <class Rec, std::size_t N>
[[nodiscard]] CborResult<Rec> decode_cbor_record(std::span<const std::uint8_t> bytes,
                                                 const CborRecord<Rec, N>& table) {
  CborReader reader(bytes);
  return read_cbor_record(reader, table);
}

namespace detail {
template <class Rec, std::size_t N>
std::size_t written_field_count(const CborRecord<Rec, N>& table, const Rec& rec) {
  std::size_t count = 0;
  for (const auto& field : table.fields) {
    if (field.omitted == nullptr || !field.omitted(rec)) ++count;
  }
  return count;
}
template <class Rec, std::size_t N>
void write_fields(CborWriter& writer, const CborRecord<Rec, N>& table, const Rec& rec) {
  for (const auto& field : table.fields) {
    if (field.omitted != nullptr && field.omitted(rec)) continue;
    writer.key(field.name);
    field.write(writer, rec);
  }
}
}  // namespace detail

// Appends the record's map. Cannot fail.
template <class Rec, std::size_t N>
void write_cbor_record(CborWriter& writer, const CborRecord<Rec, N>& table, const Rec& rec) {
  writer.map_header(detail::written_field_count(table, rec));
  detail::write_fields(writer, table, rec);
}

// The record's map as a new byte buffer.
template <class Rec, std::size_t N>
[[nodiscard]] std::vector<std::uint8_t> encode_cbor_record(const CborRecord<Rec, N>& table, const Rec& rec) {
  std::vector<std::uint8_t> out;
  CborWriter writer(out);
  write_cbor_record(writer, table, rec);
  return out;
}

// ---- Records in a value tree ----------------------------------------------------------

// "struct {name} with {n} elements" ("struct variant ..." when `variant`; "1 element").
[[nodiscard]] std::string cbor_tree_shape(std::string_view name, bool variant, std::size_t field_count);

// Reads the record from a map's entries by the tree rules at the top of the file into `rec`
// (whose members hold the defaults).
template <class Rec, std::size_t N>
[[nodiscard]] CborStatus read_cbor_record_entries(const std::vector<CborEntry>& entries,
                                                  const CborRecord<Rec, N>& table, Rec& rec) {
  if constexpr (N == 0) {
    return {};
  } else {
    std::array<bool, N> seen{};
    for (const CborEntry& entry : entries) {
      const CborValue& key = entry.key;
      std::size_t index = table.kOther;
      if (key.is(CborValue::Type::Text)) {
        index = table.match(std::string_view(key.text()));
      } else if (key.is(CborValue::Type::Bytes)) {
        index = table.match(std::span<const std::uint8_t>(key.bytes()));
      } else if (key.is(CborValue::Type::Unsigned)) {
        if (key.number() < N) index = static_cast<std::size_t>(key.number());
      } else {
        return cbor_fail(CborError::invalid_type(key.describe(), "field identifier"));
      }
      if (index == table.kOther) continue;
      if (seen[index]) return cbor_fail(CborError::duplicate_field(table.fields[index].name));
      seen[index] = true;
      assert(table.fields[index].read_tree != nullptr && "a table of streamed kinds is read from a reader");
      if (auto status = table.fields[index].read_tree(entry.value, rec); !status) return status;
    }
    if (const std::size_t missing = first_missing_field(table.heads, seen); missing != N) {
      return cbor_fail(CborError::missing_field(table.fields[missing].name));
    }
    return {};
  }
}

// Reads the record from an array's elements, the fields by position (see the top of file).
template <class Rec, std::size_t N>
[[nodiscard]] CborStatus read_cbor_record_items(const std::vector<CborValue>& items,
                                                const CborRecord<Rec, N>& table, Rec& rec, bool variant) {
  if (items.size() != N) {
    return cbor_fail(CborError::invalid_length(items.size(), cbor_tree_shape(table.name, variant, N)));
  }
  for (std::size_t i = 0; i < N; ++i) {
    assert(table.fields[i].read_tree != nullptr && "a table of streamed kinds is read from a reader");
    if (auto status = table.fields[i].read_tree(items[i], rec); !status) return status;
  }
  return {};
}

// ---- Tagged unions ---------------------------------------------------------------------

// One alternative of a union: the tag value that names it and its record table.
template <class Rec, std::size_t N>
struct CborAlternative {
  using record_type = Rec;
  std::string_view tag;
  CborRecord<Rec, N> record;
};

template <class Rec, std::size_t N>
[[nodiscard]] constexpr CborAlternative<Rec, N> cbor_alternative(std::string_view tag,
                                                                 CborRecord<Rec, N> record) {
  return CborAlternative<Rec, N>{tag, record};
}

// A union's table: `Variant` is std::variant of the alternatives' records, in their order.
template <class Variant, class... Alternatives>
struct CborUnion {
  static constexpr std::size_t kCount = sizeof...(Alternatives);
  std::string_view name;     // "expected enum {name}"
  std::string_view tag_key;  // the key of the tag entry, e.g. "op"
  std::tuple<Alternatives...> alternatives;
  std::array<std::string_view, kCount> tags;  // the alternatives' tag values, in order
};

template <class Variant, class... Alternatives>
[[nodiscard]] constexpr CborUnion<Variant, Alternatives...> cbor_union(std::string_view name,
                                                                       std::string_view tag_key,
                                                                       Alternatives... alternatives) {
  static_assert(std::is_same_v<Variant, std::variant<typename Alternatives::record_type...>>,
                "the union's alternatives must be the variant's records, in its order");
  return CborUnion<Variant, Alternatives...>{name, tag_key, {alternatives...}, {alternatives.tag...}};
}

// The decoded envelope of a union: which alternative the tag names, and the rest of the
// body as value trees (the map's other entries, or the array's elements after the tag).
struct CborTaggedBody {
  std::size_t alternative = 0;
  bool map = true;
  std::vector<CborEntry> entries;
  std::vector<CborValue> items;
};

// Reads the envelope by the union rules at the top of the file.
[[nodiscard]] CborResult<CborTaggedBody> read_cbor_tagged_body(std::span<const std::uint8_t> body,
                                                               std::string_view union_name,
                                                               std::string_view tag_key,
                                                               std::span<const std::string_view> tags);

namespace detail {
template <std::size_t I, class Variant, class... Alternatives>
CborResult<Variant> read_alternative(const CborUnion<Variant, Alternatives...>& table,
                                     const CborTaggedBody& body) {
  if constexpr (I + 1 < sizeof...(Alternatives)) {
    if (body.alternative != I) return read_alternative<I + 1>(table, body);
  }
  const auto& alternative = std::get<I>(table.alternatives);
  typename std::remove_cvref_t<decltype(alternative)>::record_type rec{};
  auto status = body.map ? read_cbor_record_entries(body.entries, alternative.record, rec)
                         : read_cbor_record_items(body.items, alternative.record, rec, true);
  if (!status) return cbor_fail(std::move(status).error());
  return Variant(std::in_place_index<I>, std::move(rec));
}
}  // namespace detail

// Decodes the first data item of `bytes` as one of the union's alternatives; the reader's
// first error. No partial value is returned.
template <class Variant, class... Alternatives>
[[nodiscard]] CborResult<Variant> decode_cbor_union(std::span<const std::uint8_t> bytes,
                                                    const CborUnion<Variant, Alternatives...>& table) {
  auto body = read_cbor_tagged_body(bytes, table.name, table.tag_key, table.tags);
  if (!body) return cbor_fail(std::move(body).error());
  return detail::read_alternative<0>(table, *body);
}

// The tag value of the alternative `value` holds.
template <class Variant, class... Alternatives>
[[nodiscard]] constexpr std::string_view cbor_union_tag(const CborUnion<Variant, Alternatives...>& table,
                                                        const Variant& value) {
  return table.tags[value.index()];
}

// The union's map for `value` as a new byte buffer (see the top of file). Cannot fail.
template <class Variant, class... Alternatives>
[[nodiscard]] std::vector<std::uint8_t> encode_cbor_union(const CborUnion<Variant, Alternatives...>& table,
                                                          const Variant& value) {
  std::vector<std::uint8_t> out;
  out.reserve(1024);
  CborWriter writer(out);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    const auto write_alternative = [&](const auto& alternative, const auto& rec) {
      writer.map_header(1 + detail::written_field_count(alternative.record, rec));
      writer.key(table.tag_key);
      writer.text(alternative.tag);
      detail::write_fields(writer, alternative.record, rec);
    };
    ((value.index() == I ? write_alternative(std::get<I>(table.alternatives), std::get<I>(value)) : void()),
     ...);
  }
  (std::index_sequence_for<Alternatives...>{});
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
  static void wipe(Value& v) noexcept { wipe_texts(Table, v); }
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
  static void wipe(Value& v) noexcept requires requires(typename Element::Value& e) { Element::wipe(e); }
  {
    for (auto& element : v) Element::wipe(element);
  }
  static CborResult<Value> from_byte(std::uint8_t b) {
    return kind_detail::no_byte_element<Value>(b, "a sequence");
  }
};

}  // namespace cbor_kind

// ---- Tree kinds ------------------------------------------------------------------------
// Field kinds of records read from a value tree. They read leniently and write the one
// canonical form:
//   Id      a 16-byte byte string, or a UUID text (hyphenated, 32 digits, braced, urn:uuid:);
//           else "UUID parsing failed: invalid length: expected 16 bytes, found {n}",
//           "UUID parsing failed: invalid UUID text of length {n}" or "invalid type: {found},
//           expected UUID". Written as a 16-byte byte string.
//   Text    a text string, or a byte string holding valid UTF-8 ("invalid value: bytes,
//           expected a string"); else "invalid type: {found}, expected a string". Written as text.
//   U64     an unsigned integer only (a negative one: "invalid value: {found}, expected u64";
//           else "invalid type: {found}, expected u64").
//   Bool    false or true only ("invalid type: {found}, expected a boolean").
//   Nested  a record by its table, from a map or an array (the tree rules at the top).
// Null and undefined fail for every kind; only an optional field reads them as absent.
namespace cbor_tree_kind {

namespace tree_detail {
[[nodiscard]] CborStatus read_uuid(const CborValue& tree, Uuid& out);
[[nodiscard]] CborStatus read_text(const CborValue& tree, std::string& out);
[[nodiscard]] CborStatus read_u64(const CborValue& tree, std::uint64_t& out);
[[nodiscard]] CborStatus read_bool(const CborValue& tree, bool& out);
}  // namespace tree_detail

struct Id {
  using Value = Uuid;
  static CborStatus from_value(const CborValue& t, Value& out) { return tree_detail::read_uuid(t, out); }
  static void write(CborWriter& w, const Value& v) { w.uuid(v); }
};
struct Text {
  using Value = std::string;
  static CborStatus from_value(const CborValue& t, Value& out) { return tree_detail::read_text(t, out); }
  static void write(CborWriter& w, const Value& v) { w.text(v); }
};
struct U64 {
  using Value = std::uint64_t;
  static CborStatus from_value(const CborValue& t, Value& out) { return tree_detail::read_u64(t, out); }
  static void write(CborWriter& w, Value v) { w.uint(v); }
};
struct Bool {
  using Value = bool;
  static CborStatus from_value(const CborValue& t, Value& out) { return tree_detail::read_bool(t, out); }
  static void write(CborWriter& w, Value v) { w.boolean(v); }
};
template <const auto& Table>
struct Nested {
  using Value = typename std::remove_cvref_t<decltype(Table)>::record_type;
  static CborStatus from_value(const CborValue& t, Value& out) {
    out = Value{};
    if (t.is(CborValue::Type::Map)) return read_cbor_record_entries(t.entries(), Table, out);
    if (t.is(CborValue::Type::Array)) return read_cbor_record_items(t.items(), Table, out, false);
    return cbor_fail(CborError::invalid_type(t.describe(), "struct " + std::string(Table.name)));
  }
  static void write(CborWriter& w, const Value& v) { write_cbor_record(w, Table, v); }
  static void wipe(Value& v) noexcept { wipe_texts(Table, v); }
};

}  // namespace cbor_tree_kind

}  // namespace kitewharf::records
