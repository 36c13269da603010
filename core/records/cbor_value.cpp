/*
 * Builds, compares, decodes and re-encodes a tree of CBOR values. The static factories set the
 * kind and the fields that kind uses and leave the rest at their defaults, which equality relies
 * on. Decoding starts in `read_cbor_value`, which sets up one reservation budget and hands it down
 * through the recursive `read_value`; that peeks at a head, picks the reader call for its major
 * type and passes the result to a factory. Encoding walks the tree in `write_cbor_value`, heads
 * before contents. The first error ends a read, and the partly built tree is dropped.
 */
#include "core/records/cbor_value.h"

#include <algorithm>
#include <cstring>

namespace kitewharf::records {

CborValue CborValue::unsigned_integer(std::uint64_t value) {
  CborValue v;
  v.type_ = Type::Unsigned;
  v.number_ = value;
  return v;
}
CborValue CborValue::negative_integer(std::uint64_t argument) {
  CborValue v;
  v.type_ = Type::Negative;
  // Kept as the argument, not negated: with arguments up to 2^64 - 1 the value -1 - n can lie
  // below what a signed 64-bit integer holds.
  v.number_ = argument;
  return v;
}
CborValue CborValue::byte_string(std::vector<std::uint8_t> bytes) {
  CborValue v;
  v.type_ = Type::Bytes;
  v.bytes_ = std::move(bytes);
  return v;
}
CborValue CborValue::text_string(std::string text) {
  CborValue v;
  v.type_ = Type::Text;
  v.text_ = std::move(text);
  return v;
}
CborValue CborValue::array(std::vector<CborValue> items) {
  CborValue v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}
CborValue CborValue::map(std::vector<CborEntry> entries) {
  CborValue v;
  v.type_ = Type::Map;
  v.entries_ = std::move(entries);
  return v;
}
CborValue CborValue::tag(std::uint64_t number, CborValue item) {
  if (item.type_ == Type::Tag) {
    // The new number is the outermost, so it goes to the front: tag 1 put before an item already
    // tagged {2, 3} gives {1, 2, 3} on the same node.
    item.tags_.insert(item.tags_.begin(), number);
    return item;
  }
  return tagged({number}, std::move(item));
}
CborValue CborValue::tagged(std::vector<std::uint64_t> numbers, CborValue item) {
  // Joins the two runs so that a Tag node does not directly hold another one. The outer numbers
  // stay first: {1} before an item tagged {2, 3} becomes {1, 2, 3} around the inner item.
  if (item.type_ == Type::Tag) {
    numbers.insert(numbers.end(), item.tags_.begin(), item.tags_.end());
    return tagged(std::move(numbers), std::move(item.items_.front()));
  }
  CborValue v;
  v.type_ = Type::Tag;
  v.tags_ = std::move(numbers);
  v.items_.push_back(std::move(item));
  return v;
}
CborValue CborValue::boolean_value(bool value) {
  CborValue v;
  v.type_ = Type::Bool;
  // Booleans share `number_` with the integers, so equality needs no case of its own for them; the
  // type check keeps true apart from the integer 1.
  v.number_ = value ? 1 : 0;
  return v;
}
CborValue CborValue::null_value() { return CborValue(); }
CborValue CborValue::undefined_value() {
  CborValue v;
  v.type_ = Type::Undefined;
  return v;
}
CborValue CborValue::float_number(double value) {
  CborValue v;
  v.type_ = Type::Float;
  v.float_ = value;
  return v;
}

bool operator==(const CborValue& a, const CborValue& b) {
  if (a.type_ != b.type_ || a.number_ != b.number_) return false;
  // Floats compare by their bits: a NaN equals a NaN with the same bits, while 0.0 and -0.0
  // differ. This lets a decoded tree be compared with its re-encoded copy even when it holds NaNs.
  if (a.type_ == CborValue::Type::Float && std::memcmp(&a.float_, &b.float_, sizeof a.float_) != 0)
    return false;
  // Fields the type does not use are empty on both sides and compare equal. Items and entries
  // recurse, and order counts: two maps with the same pairs in another order are unequal.
  return a.bytes_ == b.bytes_ && a.text_ == b.text_ && a.tags_ == b.tags_ && a.items_ == b.items_ &&
         a.entries_ == b.entries_;
}

std::string CborValue::describe() const {
  // Rebuilds a head like the one the value would be read from, so that the wording comes from
  // `describe_cbor_item` alone. Strings, containers and tags set just the major type.
  CborHead head;
  switch (type_) {
    case Type::Unsigned:
      head.major = CborMajor::Unsigned;
      head.argument = number_;
      break;
    case Type::Negative:
      head.major = CborMajor::Negative;
      head.argument = number_;
      break;
    case Type::Bytes:
      head.major = CborMajor::Bytes;
      break;
    case Type::Text:
      head.major = CborMajor::Text;
      break;
    case Type::Array:
      head.major = CborMajor::Array;
      break;
    case Type::Map:
      head.major = CborMajor::Map;
      break;
    case Type::Tag:
      head.major = CborMajor::Tag;
      break;
    case Type::Bool:
      head.major = CborMajor::Simple;
      // Simple values are told apart by number: 20 is false, 21 true, 22 null and 23 undefined,
      // the same numbers `read_value` switches on.
      head.info = number_ != 0 ? 21 : 20;
      head.argument = head.info;
      break;
    case Type::Null:
      head.major = CborMajor::Simple;
      head.info = 22;
      head.argument = 22;
      break;
    case Type::Undefined:
      head.major = CborMajor::Simple;
      head.info = 23;
      head.argument = 23;
      break;
    case Type::Float:
      head.major = CborMajor::Simple;
      // 27 marks an eight-byte float, which fits the double held here whatever width the input
      // used.
      head.info = 27;
      head.float_value = float_;
      break;
  }
  return describe_cbor_item(head);
}

namespace {

// Values the tree may still reserve room for ahead of its items. Every element takes at
// least one byte of input and every map entry two, so a declared length beyond what is left
// of the input can never be filled; and the budget, shared by every array and map of one
// read, keeps nested declarations from each reserving that much again.
struct ReserveBudget {
  std::size_t values;
};

std::size_t bytes_left(const CborReader& reader) { return reader.input().size() - reader.offset(); }

// Decodes one item, calling itself for nested ones. The head is only peeked at first, because the
// string and container calls of the reader consume it themselves; the integer and simple cases
// must take it with `read_head`.
CborResult<CborValue> read_value(CborReader& reader, const CborValueOptions& options, ReserveBudget& budget) {
  auto head = reader.peek_head();
  if (!head) return cbor_fail(std::move(head).error());
  switch (head->major) {
    case CborMajor::Unsigned: {
      auto taken = reader.read_head();
      if (!taken) return cbor_fail(std::move(taken).error());
      return CborValue::unsigned_integer(head->argument);
    }
    case CborMajor::Negative: {
      auto taken = reader.read_head();
      if (!taken) return cbor_fail(std::move(taken).error());
      return CborValue::negative_integer(head->argument);
    }
    case CborMajor::Bytes: {
      auto bytes = reader.read_byte_string();
      if (!bytes) return cbor_fail(std::move(bytes).error());
      return CborValue::byte_string(std::move(*bytes));
    }
    case CborMajor::Text: {
      auto text = reader.read_text();
      if (!text) return cbor_fail(std::move(text).error());
      return CborValue::text_string(std::move(*text));
    }
    case CborMajor::Array:
    case CborMajor::Map: {
      const bool map = head->major == CborMajor::Map;
      auto sequence = map ? reader.enter_map() : reader.enter_array();
      if (!sequence) return cbor_fail(std::move(sequence).error());
      const std::size_t cap = map ? options.max_reserved_entries : options.max_reserved_elements;
      std::vector<CborValue> items;
      std::vector<CborEntry> entries;
      if (!sequence->indefinite) {
        // An entry is two values: of the input, and of the budget.
        const std::size_t per_item = map ? 2 : 1;
        // The cap is applied in 64 bits before the cast, so a huge declared count cannot be cut
        // down wrongly by a narrower `size_t`. Example: 250 nested array heads of three bytes,
        // each declaring 32,768 elements, start with a budget of 750. The outermost reserves
        // min(32768, 747, 750) = 747, the next gets the 3 left over, and deeper ones reserve
        // nothing.
        const auto reserve =
            std::min({static_cast<std::size_t>(std::min<std::uint64_t>(sequence->remaining, cap)),
                      bytes_left(reader) / per_item, budget.values / per_item});
        // Cannot wrap below zero, since `reserve` is at most the budget divided by `per_item`.
        budget.values -= reserve * per_item;
        if (map) {
          entries.reserve(reserve);
        } else {
          items.reserve(reserve);
        }
      }
      // `next` decides when the sequence ends, for definite and indefinite lengths alike. In a map
      // it is asked once per entry, so key and value are read back to back, and a break in the
      // value's place is refused as a stray one.
      while (true) {
        auto more = reader.next(*sequence);
        if (!more) return cbor_fail(std::move(more).error());
        if (!*more) break;
        auto first = read_value(reader, options, budget);
        if (!first) return first;
        if (!map) {
          items.push_back(std::move(*first));
          continue;
        }
        auto second = read_value(reader, options, budget);
        if (!second) return second;
        entries.push_back(CborEntry{std::move(*first), std::move(*second)});
      }
      return map ? CborValue::map(std::move(entries)) : CborValue::array(std::move(items));
    }
    case CborMajor::Tag: {
      if (options.refuse_tags) return cbor_fail(CborError::invalid_type("tag", "untagged value"));
      // The whole run first, then its item: tags take no nesting level here, as in the
      // skipper, and the run is one node, so its length costs neither stack nor tree depth.
      std::vector<std::uint64_t> numbers;
      // Stops at the first head that is not a tag and leaves it unread for the call below. The
      // bytes 0xc0 0xc1 0x00 give the numbers {0, 1} around the integer 0.
      while (true) {
        auto next = reader.peek_head();
        if (!next) return cbor_fail(std::move(next).error());
        if (next->major != CborMajor::Tag) break;
        numbers.push_back(next->argument);
        if (auto taken = reader.read_head(); !taken) return cbor_fail(std::move(taken).error());
      }
      auto item = read_value(reader, options, budget);
      if (!item) return item;
      return CborValue::tagged(std::move(numbers), std::move(*item));
    }
    case CborMajor::Simple:
      break;
  }
  auto taken = reader.read_head();
  if (!taken) return cbor_fail(std::move(taken).error());
  // Break and float heads share the major type with the simple values, so both are sorted out
  // before the argument is taken as a simple value's number.
  if (head->is_break()) return cbor_fail(CborError::invalid_type("break", "non-break"));
  if (head->is_float()) return CborValue::float_number(head->float_value);
  switch (head->argument) {
    case 20:
      return CborValue::boolean_value(false);
    case 21:
      return CborValue::boolean_value(true);
    case 22:
      return CborValue::null_value();
    case 23:
      return CborValue::undefined_value();
    default:
      return cbor_fail(CborError::invalid_type("simple", "known simple value"));
  }
}

}  // namespace

CborResult<CborValue> read_cbor_value(CborReader& reader, const CborValueOptions& options) {
  // Counted from the reader's current offset, so input consumed earlier adds nothing to the
  // budget.
  ReserveBudget budget{bytes_left(reader)};
  return read_value(reader, options, budget);
}

void write_cbor_value(CborWriter& writer, const CborValue& value) {
  switch (value.type()) {
    case CborValue::Type::Unsigned:
      writer.head(CborMajor::Unsigned, value.number());
      return;
    case CborValue::Type::Negative:
      writer.head(CborMajor::Negative, value.number());
      return;
    case CborValue::Type::Bytes:
      writer.bytes(value.bytes());
      return;
    case CborValue::Type::Text:
      writer.text(value.text());
      return;
    case CborValue::Type::Array:
      // The header announces the count, so exactly that many items must follow; the map case
      // likewise writes one key and one value per entry.
      writer.array_header(value.items().size());
      for (const CborValue& item : value.items()) write_cbor_value(writer, item);
      return;
    case CborValue::Type::Map:
      writer.map_header(value.entries().size());
      for (const CborEntry& entry : value.entries()) {
        write_cbor_value(writer, entry.key);
        write_cbor_value(writer, entry.value);
      }
      return;
    case CborValue::Type::Tag:
      // Outermost number first, each as its own head, then the single item they apply to.
      for (const std::uint64_t number : value.tags()) writer.head(CborMajor::Tag, number);
      write_cbor_value(writer, value.items().front());
      return;
    case CborValue::Type::Bool:
      writer.boolean(value.boolean());
      return;
    case CborValue::Type::Null:
      writer.null();
      return;
    case CborValue::Type::Undefined:
      // Major type 7 with argument 23: 7 << 5 | 23 = 0xf7.
      writer.buffer().push_back(0xf7);
      return;
    case CborValue::Type::Float: {
      std::uint64_t bits;
      const double f = value.float_value();
      std::memcpy(&bits, &f, sizeof bits);
      // 7 << 5 | 27 = 0xfb, then the eight bytes from the highest down: 1.0 becomes 0xfb 0x3f 0xf0
      // and six zero bytes. `head` is not used because it would shorten small bit patterns, and
      // 0.0 would come out as a simple value.
      writer.buffer().push_back(0xfb);
      for (int shift = 56; shift >= 0; shift -= 8)
        writer.buffer().push_back(static_cast<std::uint8_t>(bits >> shift));
      return;
    }
  }
}

}  // namespace kitewharf::records
