#pragma once
// The field-table core that the CBOR records (cbor_record.h) and the JSON records
// (json_record_reader.h) build on.
//
// A record's table lists its fields in declaration order. What every format knows of a field
// is its `FieldHead`: the name its key carries and its presence (below); each format's field
// adds how its kinds read and write the member. The table also keeps the heads on their own
// (`FieldTable::heads`), so that the walk over a map's keys is shared by every format and
// written once, without templates:
//   - `find_field` matches a key to its field, byte for byte (exact, case-sensitive);
//   - each format marks the fields a map has given (a second one is its duplicate error);
//   - `first_missing_field` names the first required field that never came, in table order.
// The error texts stay each format's own.
//
// Presence:
//   Required  - the key must come.
//   Optional  - member is std::optional<...>; a missing key (or the format's null) reads as
//               absent.
//   Defaulted - a missing key keeps the member's value in a default-constructed record.
//
// Wiping (`wipe_texts`): every field whose member holds text (std::string, std::optional of
// it, std::vector of either, or a nested record of a table) gets its wipe from the table
// builder, so that a new text field of a record is wiped without being named anywhere else:
// the bytes are zero-filled, then the text is emptied (an engaged optional stays engaged).
//
// Tables are constexpr and immutable: thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <string.h>  // explicit_bzero

#include <tl/expected.hpp>

namespace kitewharf::records {

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// What every format knows of one field.
struct FieldHead {
  std::string_view name;
  Presence presence = Presence::Required;
};

// The part of a field that does not depend on its format: the head and the wipe of its texts.
template <class Rec>
struct RecordField : FieldHead {
  using record_type = Rec;
  void (*wipe)(Rec&) = nullptr;  // null: the member holds no text
};

// A record's table: its name and its fields in declaration order.
template <class Field, std::size_t N>
struct FieldTable {
  using field_type = Field;
  using record_type = typename Field::record_type;
  static constexpr std::size_t kFieldCount = N;
  static constexpr std::size_t kOther = N;  // the index of every key that names no field

  std::string_view name;  // the record's name, e.g. "BackupEntry" (as in "struct BackupEntry")
  std::array<Field, N> fields;
  std::array<FieldHead, N> heads;  // the fields' heads, for the shared walk

  // The index of the field whose name equals `key` byte for byte, or kOther. Never fails.
  [[nodiscard]] constexpr std::size_t match(std::span<const std::uint8_t> key) const;
  [[nodiscard]] constexpr std::size_t match(std::string_view key) const;
};

// The index of the field named `key` (exact, no trimming), or heads.size().
[[nodiscard]] constexpr std::size_t find_field(std::span<const FieldHead> heads, std::string_view key) {
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (heads[i].name == key) return i;
  }
  return heads.size();
}
[[nodiscard]] constexpr std::size_t find_field(std::span<const FieldHead> heads,
                                               std::span<const std::uint8_t> key) {
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const std::string_view field = heads[i].name;
    if (field.size() != key.size()) continue;
    bool same = true;
    for (std::size_t j = 0; j < key.size() && same; ++j) same = static_cast<std::uint8_t>(field[j]) == key[j];
    if (same) return i;
  }
  return heads.size();
}

// The first field that is required and not `seen`, in table order, or heads.size().
[[nodiscard]] constexpr std::size_t first_missing_field(std::span<const FieldHead> heads,
                                                        std::span<const bool> seen) {
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (!seen[i] && heads[i].presence == Presence::Required) return i;
  }
  return heads.size();
}

template <class Field, std::size_t N>
constexpr std::size_t FieldTable<Field, N>::match(std::span<const std::uint8_t> key) const {
  return find_field(heads, key);
}
template <class Field, std::size_t N>
constexpr std::size_t FieldTable<Field, N>::match(std::string_view key) const {
  return find_field(heads, key);
}

// Builds a table from its fields (their heads copied for the walk).
template <class Table, class... Fields>
[[nodiscard]] constexpr Table make_field_table(std::string_view name, Fields... fields) {
  Table table{};
  table.name = name;
  table.fields = {fields...};
  table.heads = {static_cast<const FieldHead&>(fields)...};
  return table;
}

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

template <auto Member>
using record_of = typename member_pointer_traits<decltype(Member)>::record;
template <auto Member>
using member_of = typename member_pointer_traits<decltype(Member)>::member;

template <auto Member, class Kind>
[[nodiscard]] constexpr auto member_wipe();

// A format's field for `Member` read as `Kind`, its head and wipe filled in; `Optional`: the
// member is std::optional of the kind's value (checked when the table is compiled).
template <class Field, auto Member, class Kind, bool Optional>
[[nodiscard]] constexpr Field start_field(std::string_view name, Presence presence) {
  using Value = typename Kind::Value;
  if constexpr (Optional) {
    static_assert(std::is_same_v<member_of<Member>, std::optional<Value>>,
                  "member must be std::optional of the kind");
  } else {
    static_assert(std::is_same_v<member_of<Member>, Value>, "member type must be the kind's value type");
  }
  Field field;
  field.name = name;
  field.presence = presence;
  field.wipe = member_wipe<Member, Kind>();
  return field;
}

// A new record read by `read_into` (which fills a default-constructed one): the record, or
// the first error; never a record half filled.
template <class Rec, class ReadInto>
[[nodiscard]] auto read_new_record(ReadInto read_into) {
  using Status = decltype(read_into(std::declval<Rec&>()));
  using Result = tl::expected<Rec, typename Status::error_type>;
  Rec rec{};
  auto status = read_into(rec);
  if (!status) return Result(tl::unexpect, std::move(status).error());
  return Result(std::move(rec));
}

// Reads an optional member: `absent` is the format's check at the value (holding true when
// it found, and consumed, the format's null); otherwise `read` reads the kind's value into a
// fresh one, which replaces the member only when the read succeeded.
template <class Value, class AbsentResult, class Read>
auto read_optional_member(std::optional<Value>& member, AbsentResult absent, Read read)
    -> decltype(read(std::declval<Value&>())) {
  using Status = decltype(read(std::declval<Value&>()));
  if (!absent) return Status(typename Status::unexpected_type(std::move(absent).error()));
  if (*absent) {
    member.reset();
    return {};
  }
  Value value{};
  auto status = read(value);
  if (!status) return status;
  member = std::move(value);
  return {};
}

inline void wipe_text(std::string& text) noexcept {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

// Whether a member of type T holds text that `wipe_member` reaches.
template <class T>
inline constexpr bool kHoldsText = std::is_same_v<T, std::string>;
template <class T>
inline constexpr bool kHoldsText<std::optional<T>> = kHoldsText<T>;
template <class T>
inline constexpr bool kHoldsText<std::vector<T>> = kHoldsText<T>;

template <class T>
void wipe_member(T& member) noexcept {
  if constexpr (std::is_same_v<T, std::string>) {
    wipe_text(member);
  } else if constexpr (is_optional<T>::value) {
    if (member) wipe_member(*member);
  } else if constexpr (kHoldsText<T>) {
    for (auto& element : member) wipe_member(element);
  }
}

// The wipe of the member `Member` read as `Kind`: a kind that knows its texts (a nested
// record) wipes them itself; otherwise the member's type says where its texts are.
template <auto Member, class Kind>
[[nodiscard]] constexpr auto member_wipe() {
  using Rec = record_of<Member>;
  using M = member_of<Member>;
  using Value = typename Kind::Value;
  void (*wipe)(Rec&) = nullptr;
  if constexpr (requires(Value & value) { Kind::wipe(value); }) {
    if constexpr (is_optional<M>::value) {
      wipe = [](Rec& rec) {
        if (rec.*Member) Kind::wipe(*(rec.*Member));
      };
    } else {
      wipe = [](Rec& rec) { Kind::wipe(rec.*Member); };
    }
  } else if constexpr (kHoldsText<M>) {
    wipe = [](Rec& rec) { wipe_member(rec.*Member); };
  }
  return wipe;
}
}  // namespace detail

// Zero-fills and empties every text member of `rec` that the table reaches (see the top).
template <class Field, std::size_t N>
void wipe_texts(const FieldTable<Field, N>& table, typename Field::record_type& rec) noexcept {
  for (const Field& field : table.fields) {
    if (field.wipe != nullptr) field.wipe(rec);
  }
}

}  // namespace kitewharf::records
