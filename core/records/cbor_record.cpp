/*
 * Reads the envelope of a tagged union and turns value trees into single field values, the parts
 * of the record codec that need no templates. read_cbor_tagged_body streams over the body, finds
 * which alternative the tag names and keeps the rest as value trees; read_alternative in the
 * header passes these to that alternative's table, whose tree kinds call the tree_detail
 * functions. The alternative is returned as a position in the list of tags, so that list must
 * follow the order of the variant. The first failure ends the read.
 */
#include "core/records/cbor_record.h"

#include <algorithm>

#include "core/common/utf8.h"

namespace kitewharf::records {

namespace {

// For the names ping and stop the result is "one of `ping`, `stop`".
std::string expected_names(std::span<const std::string_view> names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    // Appended piece by piece: GCC 12 warns (-Wrestrict, a false positive) on the
    // temporary of "`" + std::string(...).
    out += '`';
    out.append(names[i]);
    out += '`';
  }
  return out;
}

// The tag value at the reader: a definite text or byte string naming one of `names`.
CborResult<std::size_t> read_tag_value(CborReader& reader, std::span<const std::string_view> names) {
  // Tags must go first, because the head peeked next has to be that of the string itself.
  if (auto tags = reader.skip_tags(); !tags) return cbor_fail(std::move(tags).error());
  auto head = reader.peek_head();
  if (!head) return cbor_fail(std::move(head).error());
  const bool stringish = head->major == CborMajor::Text || head->major == CborMajor::Bytes;
  // Judges the declared length before the string is read, so an oversized value is refused without
  // being copied. An indefinite string declares no length and is refused too.
  if (!stringish || head->indefinite || head->argument > CborReader::kScratchBytes) {
    return cbor_fail(CborError::invalid_type(describe_cbor_item(*head), "string or bytes"));
  }
  std::string name;
  if (head->major == CborMajor::Text) {
    auto text = reader.read_text();
    if (!text) return cbor_fail(std::move(text).error());
    name = std::move(*text);
  } else {
    auto bytes = reader.read_byte_string();
    if (!bytes) return cbor_fail(std::move(bytes).error());
    name.assign(bytes->begin(), bytes->end());
  }
  // The index returned here later selects the variant's alternative. The bytes must match exactly,
  // with no case folding.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  // The name may be any bytes: show it only when it is printable text of modest length.
  const bool printable = name.size() <= 64 &&
                         std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  // Bytes from 0x80 up count as unprintable whether char is signed or not: they are then either
  // negative or above 0x7f.
  return cbor_fail(CborError::semantic("unknown variant `" + (printable ? name : std::string("<bytes>")) +
                                       "`, expected " + expected_names(names)));
}

bool is_tag_key(const CborValue& key, std::string_view tag_key) {
  if (key.is(CborValue::Type::Text)) return key.text() == tag_key;
  if (key.is(CborValue::Type::Bytes)) {
    // The four-iterator form compares lengths as well, so for the key "op" neither "o" nor "ops"
    // matches.
    return std::equal(key.bytes().begin(), key.bytes().end(), tag_key.begin(), tag_key.end(),
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  }
  // An integer key is never the tag; it stays with the other entries, where it selects a field by
  // position.
  return false;
}

}  // namespace

// For the name Op with variant set and 3 fields this gives "struct variant Op with 3 elements".
std::string cbor_tree_shape(std::string_view name, bool variant, std::size_t field_count) {
  return std::string(variant ? "struct variant " : "struct ") + std::string(name) + " with " +
         std::to_string(field_count) + (field_count == 1 ? " element" : " elements");
}

CborResult<CborTaggedBody> read_cbor_tagged_body(std::span<const std::uint8_t> body,
                                                 std::string_view union_name, std::string_view tag_key,
                                                 std::span<const std::string_view> tags) {
  CborReader reader(body);
  auto head = reader.peek_head();
  if (!head) return cbor_fail(std::move(head).error());
  CborValueOptions options;
  // Holds for the keys and values read below but not for the tag's own value, where read_tag_value
  // skips tags.
  options.refuse_tags = true;
  CborTaggedBody tagged;
  if (head->major == CborMajor::Map) {
    auto map = reader.enter_map();
    if (!map) return cbor_fail(std::move(map).error());
    if (!map->indefinite) {
      // The minimum is taken in 64 bits, before the cast, so a huge declared count can neither
      // wrap nor reserve more than the cap.
      tagged.entries.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(map->remaining, options.max_reserved_entries)));
    }
    // A separate flag is needed because alternative 0 is both the default and a real choice.
    bool found = false;
    while (true) {
      auto more = reader.next(*map);
      if (!more) return cbor_fail(std::move(more).error());
      if (!*more) break;
      // A key may be any kind of value here; for a record with fields, read_cbor_record_entries
      // refuses unsuitable ones later.
      auto key = read_cbor_value(reader, options);
      if (!key) return cbor_fail(std::move(key).error());
      if (is_tag_key(*key, tag_key)) {
        if (found) return cbor_fail(CborError::duplicate_field(tag_key));
        found = true;
        auto alternative = read_tag_value(reader, tags);
        if (!alternative) return cbor_fail(std::move(alternative).error());
        tagged.alternative = *alternative;
        continue;
      }
      auto value = read_cbor_value(reader, options);
      if (!value) return cbor_fail(std::move(value).error());
      // Order and repeats are kept as they came; a field given twice is found when the table reads
      // the entries.
      tagged.entries.push_back(CborEntry{std::move(*key), std::move(*value)});
    }
    // Decided only after the map ends, since the tag entry may be the last one.
    if (!found) return cbor_fail(CborError::missing_field(tag_key));
    return tagged;
  }
  if (head->major == CborMajor::Array) {
    auto array = reader.enter_array();
    if (!array) return cbor_fail(std::move(array).error());
    // Makes read_alternative read the items by position instead of the entries by key.
    tagged.map = false;
    auto first = reader.next(*array);
    if (!first) return cbor_fail(std::move(first).error());
    if (!*first) return cbor_fail(CborError::missing_field(tag_key));
    auto alternative = read_tag_value(reader, tags);
    if (!alternative) return cbor_fail(std::move(alternative).error());
    tagged.alternative = *alternative;
    if (!array->indefinite) {
      tagged.items.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(array->remaining, options.max_reserved_elements)));
    }
    while (true) {
      auto more = reader.next(*array);
      if (!more) return cbor_fail(std::move(more).error());
      if (!*more) break;
      auto value = read_cbor_value(reader, options);
      if (!value) return cbor_fail(std::move(value).error());
      // The tag is not stored among the items, so item i is field i: an array of "ping", 1 and 2
      // leaves two items and needs a record of two fields.
      tagged.items.push_back(std::move(*value));
    }
    return tagged;
  }
  return cbor_fail(CborError::invalid_type(describe_cbor_item(*head), "enum " + std::string(union_name)));
}

namespace cbor_tree_kind::tree_detail {

CborStatus read_uuid(const CborValue& tree, Uuid& out) {
  if (tree.is(CborValue::Type::Bytes)) {
    // The destination holds 16 bytes, so the length must be settled before the copy.
    if (tree.bytes().size() != 16) {
      return cbor_fail(CborError::semantic("UUID parsing failed: invalid length: expected 16 bytes, found " +
                                           std::to_string(tree.bytes().size())));
    }
    std::copy(tree.bytes().begin(), tree.bytes().end(), out.bytes.begin());
    return {};
  }
  if (tree.is(CborValue::Type::Text)) {
    auto parsed = Uuid::parse_any_form(tree.text());
    if (!parsed) {
      return cbor_fail(CborError::semantic("UUID parsing failed: invalid UUID text of length " +
                                           std::to_string(tree.text().size())));
    }
    out = *parsed;
    return {};
  }
  return cbor_fail(CborError::invalid_type(tree.describe(), "UUID"));
}

CborStatus read_text(const CborValue& tree, std::string& out) {
  if (tree.is(CborValue::Type::Text)) {
    out = tree.text();
    return {};
  }
  if (tree.is(CborValue::Type::Bytes)) {
    std::string text(tree.bytes().begin(), tree.bytes().end());
    // The check runs on a copy that is moved only when valid, so out keeps its old value on
    // failure.
    if (!is_valid_utf8(text)) return cbor_fail(CborError::invalid_value("bytes", "a string"));
    out = std::move(text);
    return {};
  }
  return cbor_fail(CborError::invalid_type(tree.describe(), "a string"));
}

CborStatus read_u64(const CborValue& tree, std::uint64_t& out) {
  if (tree.is(CborValue::Type::Unsigned)) {
    out = tree.number();
    return {};
  }
  // A negative number is an integer outside the range, hence "invalid value"; other items get
  // "invalid type" below.
  if (tree.is(CborValue::Type::Negative)) {
    return cbor_fail(CborError::invalid_value(tree.describe(), "u64"));
  }
  return cbor_fail(CborError::invalid_type(tree.describe(), "u64"));
}

// Integers are not converted: 0 and 1 fail like any other item.
CborStatus read_bool(const CborValue& tree, bool& out) {
  if (tree.is(CborValue::Type::Bool)) {
    out = tree.boolean();
    return {};
  }
  return cbor_fail(CborError::invalid_type(tree.describe(), "a boolean"));
}

}  // namespace cbor_tree_kind::tree_detail

}  // namespace kitewharf::records
