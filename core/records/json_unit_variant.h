#pragma once
// Enums whose variants carry no value, in JSON records: a variant is written as its name, a
// JSON string ("denied"), and read from that string or from an object holding that one key
// with the value null ({"denied": null}). Names are matched exactly (case included).
//
// Errors (each ends with the reader's position):
//   a name the enum does not have, in either form:
//       "unknown variant `{found}`, expected `a` or `b`" (two variants; one: "expected `a`";
//       more: "expected one of `a`, `b`, `c`")
//   {}                     "invalid value: empty map, expected `a` or `b`"
//   {"a": 1}               "invalid type: integer `1`, expected unit variant {Enum}::a"
//   {"a": null, "b": null} "invalid length: expected a map with a single key"
//   any other JSON value   "invalid type: {found}, expected enum {Enum}"
//
// Declaring one:
//   inline constexpr UnitVariantTable<Kind, 2> kKindNames{"Kind", {{{"approved", Kind::Approved},
//                                                                     {"denied", Kind::Denied}}}};
//   json_field<&Rec::kind, json_kind::UnitEnum<kKindNames>>("kind")
// Tables are constexpr and immutable; reading is as thread-safe as the reader it uses.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "core/records/json_record_reader.h"

namespace kitewharf::records {

template <class E>
struct UnitVariant {
  std::string_view name;
  E value;
};

template <class E, std::size_t N>
struct UnitVariantTable {
  std::string_view type_name;  // "ApprovalDecisionKind": named as "enum {type_name}" in errors
  std::array<UnitVariant<E>, N> variants;

  // The written name of `value` (empty for a value the table does not list).
  [[nodiscard]] constexpr std::string_view name_of(E value) const {
    for (const auto& variant : variants) {
      if (variant.value == value) return variant.name;
    }
    return {};
  }
};

namespace json_detail {
// Reads one variant by the rules above; gives its index in `names`.
[[nodiscard]] JsonResult<std::size_t> read_unit_variant(JsonReader& reader, std::string_view type_name,
                                                        std::span<const std::string_view> names);
}  // namespace json_detail

namespace json_kind {
// A field holding one variant of the enum that `Table` (a constexpr UnitVariantTable) lists.
template <const auto& Table>
struct UnitEnum {
  using Value = std::remove_cvref_t<decltype(Table.variants[0].value)>;
  static JsonStatus read(JsonReader& reader, Value& out) {
    std::array<std::string_view, Table.variants.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = Table.variants[i].name;
    auto index = json_detail::read_unit_variant(reader, Table.type_name, names);
    if (!index) return json_fail(std::move(index).error());
    out = Table.variants[*index].value;
    return {};
  }
};
}  // namespace json_kind

}  // namespace kitewharf::records
