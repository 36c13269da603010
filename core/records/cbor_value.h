#pragma once
// A generic CBOR value tree: one data item decoded in full and kept, for readers that must
// look at a whole item before they know how to read it (the pairing frames buffer every
// entry of their map before the variant's record is read from it).
//
// `read_cbor_value` decodes exactly one item with the rules of cbor_reader.h (the reader's
// nesting budget, which every map and array takes a level of and tags do not, exactly as
// the reader's skipper and field readers count; UTF-8 for text, definite and indefinite
// lengths, strings joined from their chunks). A run of tags in front of an item is one `Tag`
// node around it, read in a loop: a long run neither recurses nor builds a deep tree. Map keys may be
// any item; entries keep their input order and repeated keys are kept as they come. A
// declared length is never trusted for reservation: a map reserves at most
// `max_reserved_entries` entries, an array at most `max_reserved_elements` elements, neither
// more than what is left of the input could hold (one byte an element, two an entry), and
// all arrays and maps of one read together room for no more values than the input has
// bytes; the rest grows as items actually arrive.
// With `refuse_tags` a tag anywhere inside the item fails the read with
// "invalid type: tag, expected untagged value"; without it tags are kept as `Tag` nodes.
// Simple values other than false, true, null and undefined fail ("invalid type: simple,
// expected known simple value"), a stray break fails ("invalid type: break, expected
// non-break"). Errors are the reader's `CborError`.
//
// `write_cbor_value` writes a tree back with the writer's rules (shortest heads, definite
// lengths); floats are written as 8-byte doubles and tags as kept.
//
// Values are plain, copyable and thread-compatible. Secrets: a tree holds what it decoded
// in ordinary containers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/cbor_reader.h"
#include "core/records/cbor_writer.h"

namespace kitewharf::records {

struct CborEntry;

class CborValue {
 public:
  enum class Type : std::uint8_t {
    Unsigned,  // major type 0: number() is the value
    Negative,  // major type 1: number() is the argument n of the value -1 - n
    Bytes,     // bytes()
    Text,      // text(), valid UTF-8
    Array,     // items()
    Map,       // entries()
    Tag,       // tags() the run of tag numbers, outermost first; items()[0] the tagged item,
               // never itself a Tag
    Bool,      // boolean()
    Null,
    Undefined,
    Float,  // float_value()
  };

  CborValue() = default;  // null

  static CborValue unsigned_integer(std::uint64_t value);
  // -1 - argument
  static CborValue negative_integer(std::uint64_t argument);
  static CborValue byte_string(std::vector<std::uint8_t> bytes);
  static CborValue text_string(std::string text);
  static CborValue array(std::vector<CborValue> items);
  static CborValue map(std::vector<CborEntry> entries);
  // `number` in front of `item`: a tag run around `item`'s own item when it is a Tag.
  static CborValue tag(std::uint64_t number, CborValue item);
  // The run `numbers` (outermost first, not empty) in front of `item`.
  static CborValue tagged(std::vector<std::uint64_t> numbers, CborValue item);
  static CborValue boolean_value(bool value);
  static CborValue null_value();
  static CborValue undefined_value();
  static CborValue float_number(double value);

  [[nodiscard]] Type type() const { return type_; }
  [[nodiscard]] bool is(Type type) const { return type_ == type; }
  [[nodiscard]] std::uint64_t number() const { return number_; }
  [[nodiscard]] bool boolean() const { return number_ != 0; }
  [[nodiscard]] double float_value() const { return float_; }
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const std::vector<std::uint64_t>& tags() const { return tags_; }
  [[nodiscard]] const std::vector<CborValue>& items() const { return items_; }
  [[nodiscard]] const std::vector<CborEntry>& entries() const { return entries_; }
  [[nodiscard]] std::vector<CborValue>& items() { return items_; }
  [[nodiscard]] std::vector<CborEntry>& entries() { return entries_; }

  // The value's name in an invalid-type message ("integer `5`", "string", "sequence", ...:
  // the same words as `describe_cbor_item`).
  [[nodiscard]] std::string describe() const;

  friend bool operator==(const CborValue&, const CborValue&);

 private:
  Type type_ = Type::Null;
  std::uint64_t number_ = 0;
  double float_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::string text_;
  std::vector<std::uint64_t> tags_;
  std::vector<CborValue> items_;
  std::vector<CborEntry> entries_;
};

struct CborEntry {
  CborValue key;
  CborValue value;
  friend bool operator==(const CborEntry&, const CborEntry&) = default;
};

struct CborValueOptions {
  bool refuse_tags = false;
  std::size_t max_reserved_entries = 16384;
  std::size_t max_reserved_elements = 32768;
};

// Decodes the next item of `reader` in full.
[[nodiscard]] CborResult<CborValue> read_cbor_value(CborReader& reader, const CborValueOptions& options = {});

// Appends the tree's encoding.
void write_cbor_value(CborWriter& writer, const CborValue& value);

}  // namespace kitewharf::records
