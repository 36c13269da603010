#pragma once
// Strict JSON record reader, on nlohmann-json's SAX parser.
//
// Every JSON record the program reads (bridge requests, command arguments, the desktop
// configuration, operation payloads, relay and agent records) goes through this one
// reader, which holds what a plain JSON parser does not:
//   - a record is an object whose members are matched exactly (case-sensitive); members
//     the record does not list are skipped whatever they hold; a listed member given twice
//     fails with "duplicate field `{name}`"; when the object ends, the first required field
//     missing, in declaration order, fails with "missing field `{name}`";
//   - a record may also come as an array of its field values in declaration order (unless
//     its table says otherwise); trailing values whose field is optional or defaulted may
//     be left out; a missing required value fails with "invalid length {i}, expected struct
//     {Name} with {N} elements" ({i} the index of that field), an array longer than the
//     record with "invalid length {count}, expected struct {Name} with {N} elements";
//     a table marked `every_value_in_arrays` takes only arrays of all N values (fewer fail
//     with "invalid length {count}, ..."), optional ones given as null;
//   - any other value in place of a record: "invalid type: {found}, expected struct {Name}";
//   - integers are typed: an integer field takes only a JSON number without fraction or
//     exponent, within the field's width ("invalid type: floating point `1.5`, expected
//     u64", "invalid value: integer `-1`, expected u64");
//   - nesting of arrays and objects is limited (`JsonReadOptions::max_depth`: 128 levels
//     for bridge requests, command arguments and the configuration file, 127 for operation
//     payloads); deeper fails with "recursion limit exceeded";
//   - after the value only white space (space, tab, carriage return, line feed) may follow,
//     else "trailing characters"; a byte-order mark is not white space.
// Errors read from text end with their position: " at line L column C" (1-based line;
// column = the 1-based column of the last character read when the error was found).
// Syntax errors ("expected value", "EOF while parsing an object", "invalid number", ...)
// are reported where the reader reaches them, so the first error in text order wins.
//
// Found values are named as in "invalid type: {found}, expected {what}": "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string", "sequence", "map".
// Texts never carry a string's contents.
//
// A reader can also be built over an already parsed nlohmann::json value (command
// arguments arrive that way); its errors then carry no position and duplicates cannot be
// seen (the value holds each key once).
//
// Declaring a record:
//   struct PwgenOptions { std::uint64_t length = 0; std::string charset = "full";
//                         bool exclude_ambiguous = false; std::string separator = "-"; };
//   inline constexpr auto kPwgenOptions = json_record("PwgenOptions",
//       json_field<&PwgenOptions::length, json_kind::U64>("length"),
//       json_field<&PwgenOptions::charset, json_kind::Text>("charset", Presence::Defaulted),
//       json_field<&PwgenOptions::exclude_ambiguous, json_kind::Bool>("exclude_ambiguous",
//       Presence::Defaulted), json_field<&PwgenOptions::separator, json_kind::Text>("separator",
//       Presence::Defaulted));
//   JsonResult<PwgenOptions> options = read_json_record_text(text, kPwgenOptions);
//   // options.error().description() -> "missing field `length` at line 1 column 2"
// The table is the field-table core of field_table.h (shared with the CBOR records: the field
// heads, the key matching, the missing-field walk and `wipe_texts`, which zero-fills every
// text member the table reaches). `write_json_record` writes a record by the same table (see
// "Writing" below).
// Presence (field_table.h): Required; Optional (member std::optional<...>: a missing
// member or null reads as absent); Defaulted (a missing member keeps the default-
// constructed record's value; null fails like any wrong value).
//
// Not thread-safe per reader; tables are constexpr and immutable. Secrets: the reader's
// own copies of string values are wiped when it is destroyed.

#include <array>
#include <cassert>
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

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/common/uuid.h"
#include "core/records/field_table.h"

namespace kitewharf::records {

inline constexpr std::size_t kJsonDefaultMaxDepth = 128;
inline constexpr std::size_t kJsonPayloadMaxDepth = 127;

struct JsonReadOptions {
  std::size_t max_depth = kJsonDefaultMaxDepth;
};

struct JsonError {
  std::string message;              // e.g. "missing field `title`"
  std::optional<std::size_t> line;  // set for documents read from text
  std::optional<std::size_t> column;

  // The message, plus " at line L column C" when the position is known.
  [[nodiscard]] std::string description() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <class T>
using JsonResult = tl::expected<T, JsonError>;
using JsonStatus = JsonResult<void>;

inline tl::unexpected<JsonError> json_fail(JsonError error) {
  return tl::unexpected<JsonError>(std::move(error));
}

enum class JsonType : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

// One token of a parsed document (internal to the reader; exposed for its storage only).
struct JsonToken {
  enum class Kind : std::uint8_t {
    Null,
    False,
    True,
    Integer,
    Unsigned,
    Float,
    String,
    Key,
    BeginArray,
    EndArray,
    BeginObject,
    EndObject,
    Error,    // a syntax error or the nesting limit; `text` is the message
    End,      // the document's value is complete
    ByteRun,  // consecutive array elements that are integers 0..255; `run` indexes the runs
  };
  Kind kind = Kind::Null;
  std::size_t end = 0;  // offset just after the token (or where an error was found)
  // One value per kind, sharing storage so that the many scalar tokens of a byte list stay
  // small (24 bytes): Begin* the index of the matching End* (or of the Error inside);
  // Integer / Unsigned / Float the number; String / Key contents and the Error message an
  // index into the reader's texts (tokens hold no string of their own); ByteRun an index
  // into the reader's runs, its `end` that of the run's last element.
  union {
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer;
    double number;
    std::size_t close;
    std::size_t text;
    std::size_t run;
  };
};
static_assert(sizeof(JsonToken) <= 24);

// A run of small integers inside one array, read as one token: a relay reply of byte lists
// holds tens of millions of them, and a token each would cost 24 times the bytes. Its
// values stay in the document's text and are read from there when reached.
struct JsonByteRun {
  std::size_t first_start = 0;  // offset of the first element's first digit
  std::size_t count = 0;        // elements in the run
};

// An open array or object, as returned by `open_array` / `open_object`.
struct JsonContainer {
  std::size_t close = 0;  // index of the closing token
};

class JsonReader {
 public:
  // Parses `text`; syntax errors are reported when the reader reaches them.
  [[nodiscard]] static JsonReader from_text(std::string_view text, const JsonReadOptions& options = {});
  // The same, taking the text over instead of copying it (a relay reply may be 64 MiB).
  [[nodiscard]] static JsonReader from_owned_text(std::string text, const JsonReadOptions& options = {});
  // Reads an already parsed value (no positions; nesting limited as for text).
  [[nodiscard]] static JsonReader from_value(const nlohmann::json& value,
                                             const JsonReadOptions& options = {});

  JsonReader(JsonReader&&) noexcept = default;
  JsonReader& operator=(JsonReader&&) noexcept = default;
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;
  ~JsonReader();

  // ---- Looking ahead -----------------------------------------------------------------
  // The type of the next value (or the syntax error found there).
  [[nodiscard]] JsonResult<JsonType> peek_type() const;
  // The next value's name in an invalid-type message ("null", "integer `5`", ...).
  [[nodiscard]] std::string describe_next() const;
  // An error with `message` at the position of the next value (after it, for a scalar).
  [[nodiscard]] JsonError error_at_next(std::string message) const;
  // "invalid type: {found next}, expected {expected}" at the next value.
  [[nodiscard]] JsonError invalid_type_at_next(std::string_view expected) const;

  // ---- Containers --------------------------------------------------------------------
  // Opens an object / array, or fails with "invalid type: {found}, expected {expected}".
  [[nodiscard]] JsonResult<JsonContainer> open_object(std::string_view expected);
  [[nodiscard]] JsonResult<JsonContainer> open_array(std::string_view expected);
  // The next member's key, or nullopt when the object has closed (closing brace consumed).
  [[nodiscard]] JsonResult<std::optional<std::string>> next_key(const JsonContainer& object);
  // True when another element follows; false when the array has closed (bracket consumed).
  [[nodiscard]] JsonResult<bool> next_element(const JsonContainer& array);
  // Position of the last key / closing token read, for errors that follow them.
  [[nodiscard]] JsonError error_at_last(std::string message) const;

  // ---- Values ------------------------------------------------------------------------
  // A JSON string; otherwise "invalid type: {found}, expected {expected}".
  [[nodiscard]] JsonResult<std::string> read_string(std::string_view expected = "a string");
  // Integers without fraction or exponent, within the width named by "u64", "u32", "u16",
  // "u8", "i64", "i32".
  [[nodiscard]] JsonResult<std::uint64_t> read_u64();
  [[nodiscard]] JsonResult<std::uint32_t> read_u32();
  [[nodiscard]] JsonResult<std::uint16_t> read_u16();
  [[nodiscard]] JsonResult<std::uint8_t> read_u8();
  [[nodiscard]] JsonResult<std::int64_t> read_i64();
  [[nodiscard]] JsonResult<std::int32_t> read_i32();
  // true/false; otherwise "invalid type: {found}, expected a boolean".
  [[nodiscard]] JsonResult<bool> read_bool();
  // UUID text: hyphenated, 32 digits, braced or "urn:uuid:"-prefixed, either letter case.
  // Not a string: "invalid type: {found}, expected UUID"; bad text: "UUID parsing failed:
  // invalid UUID text".
  [[nodiscard]] JsonResult<Uuid> read_uuid();
  // A byte field: an array of integers 0..255 ("invalid value: integer `256`, expected
  // u8"), or, when `accept_string`, a string whose UTF-8 bytes are taken.
  [[nodiscard]] JsonResult<std::vector<std::uint8_t>> read_bytes(bool accept_string);
  // Any value, as nlohmann::json (a repeated key: the last one wins).
  [[nodiscard]] JsonResult<nlohmann::json> read_any();
  // Consumes a null and returns true; otherwise consumes nothing and returns false.
  [[nodiscard]] JsonResult<bool> take_null();
  // Skips one complete value.
  [[nodiscard]] JsonStatus skip_value();
  // After the document's value: only white space may follow ("trailing characters").
  [[nodiscard]] JsonStatus finish() const;

  class Builder;  // internal: turns SAX events into tokens

 private:
  JsonReader() = default;
  // The token at the cursor; inside a byte run, the element there as an Unsigned token.
  [[nodiscard]] const JsonToken& current() const;
  // Moves the cursor past the current token (or the current element of a byte run).
  void advance();
  // Points the cursor's run state at the first element when the token there is a run.
  void enter_token();
  static JsonReader parse(JsonReader reader, const JsonReadOptions& options);
  [[nodiscard]] const std::string& text_of(const JsonToken& token) const { return texts_[token.text]; }
  [[nodiscard]] JsonError error_at_offset(std::string message, std::size_t offset) const;
  template <class T>
  [[nodiscard]] JsonResult<T> read_integer(std::string_view width, std::int64_t min, std::uint64_t max);

  std::string text_;  // the document (empty for a parsed value)
  bool has_positions_ = false;
  std::vector<JsonToken> tokens_;
  std::vector<std::string> texts_;  // the String/Key/Error texts of the tokens
  std::vector<JsonByteRun> runs_;
  std::size_t index_ = 0;
  std::size_t last_end_ = 0;  // end offset of the last consumed token
  // Inside a byte run: the element's index and the offsets of its digits.
  std::size_t run_element_ = 0;
  std::size_t element_start_ = 0;
  std::size_t element_end_ = 0;
  mutable JsonToken element_{};  // `current()` of a run element
};

// ---- Record tables --------------------------------------------------------------------

template <class K>
concept JsonKind = requires(JsonReader& reader, typename K::Value& value) {
  { K::read(reader, value) } -> std::same_as<JsonStatus>;
};

// A kind whose values the record writer can write (see "Writing" below).
template <class K>
concept JsonWritableKind = requires(nlohmann::ordered_json& out, const typename K::Value& value) {
  {K::write(out, value)};
};

// One field of a record table (field_table.h: its head and wipe).
template <class Rec>
struct JsonField : RecordField<Rec> {
  JsonStatus (*read)(JsonReader&, Rec&) = nullptr;
  void (*write)(nlohmann::ordered_json&, const Rec&) = nullptr;  // null: the kind cannot be written
};

// A record's table (field_table.h: `name`, "struct {name}" in errors; `fields`; `match`).
template <class Rec, std::size_t N>
struct JsonRecord : FieldTable<JsonField<Rec>, N> {
  bool array_form = true;                // whether the record may also come as an array of its values
  bool array_needs_every_value = false;  // the array form must hold all N values
};

template <auto Member, JsonKind Kind>
[[nodiscard]] constexpr auto json_field(std::string_view name, Presence presence = Presence::Required) {
  using Rec = detail::record_of<Member>;
  auto field = detail::start_field<JsonField<Rec>, Member, Kind, false>(name, presence);
  field.read = [](JsonReader& reader, Rec& rec) -> JsonStatus { return Kind::read(reader, rec.*Member); };
  if constexpr (JsonWritableKind<Kind>) {
    field.write = [](nlohmann::ordered_json& out, const Rec& rec) { Kind::write(out, rec.*Member); };
  }
  return field;
}

// Optional field: member std::optional<Kind::Value>; a missing member or null is absent.
template <auto Member, JsonKind Kind>
[[nodiscard]] constexpr auto json_optional(std::string_view name) {
  using Rec = detail::record_of<Member>;
  auto field = detail::start_field<JsonField<Rec>, Member, Kind, true>(name, Presence::Optional);
  field.read = [](JsonReader& reader, Rec& rec) -> JsonStatus {
    return detail::read_optional_member(rec.*Member, reader.take_null(),
                                        [&reader](auto& value) { return Kind::read(reader, value); });
  };
  if constexpr (JsonWritableKind<Kind>) {
    field.write = [](nlohmann::ordered_json& out, const Rec& rec) {
      if (rec.*Member) {
        Kind::write(out, *(rec.*Member));
      } else {
        out = nullptr;
      }
    };
  }
  return field;
}

template <class Rec, class... More>
[[nodiscard]] constexpr JsonRecord<Rec, 1 + sizeof...(More)> json_record(std::string_view name,
                                                                         JsonField<Rec> first, More... more) {
  return make_field_table<JsonRecord<Rec, 1 + sizeof...(More)>>(name, first, JsonField<Rec>(more)...);
}

// The same table, read from objects only (an array in its place is an invalid type).
template <class Rec, std::size_t N>
[[nodiscard]] constexpr JsonRecord<Rec, N> objects_only(JsonRecord<Rec, N> table) {
  table.array_form = false;
  return table;
}

// The same table, whose array form must list every value (optional ones as null).
template <class Rec, std::size_t N>
[[nodiscard]] constexpr JsonRecord<Rec, N> every_value_in_arrays(JsonRecord<Rec, N> table) {
  table.array_needs_every_value = true;
  return table;
}

namespace json_detail {
// The non-template core of record reading: drives the object or array form and calls
// `read_field(index)` for each field value, `skip` for unknown members.
struct FieldCallbacks {
  void* context;
  JsonStatus (*read_field)(void* context, JsonReader& reader, std::size_t index);
};
[[nodiscard]] JsonStatus read_record(JsonReader& reader, std::string_view name, bool array_form,
                                     bool array_needs_every_value, std::span<const FieldHead> heads,
                                     std::span<bool> seen, FieldCallbacks callbacks);
}  // namespace json_detail

// Reads one record into `rec` (whose members hold the defaults).
template <class Rec, std::size_t N>
[[nodiscard]] JsonStatus read_json_record_into(JsonReader& reader, const JsonRecord<Rec, N>& table,
                                               Rec& rec) {
  std::array<bool, N> seen{};
  struct Context {
    const JsonRecord<Rec, N>* table;
    Rec* rec;
  } context{&table, &rec};
  json_detail::FieldCallbacks callbacks{&context,
                                        [](void* raw, JsonReader& r, std::size_t index) -> JsonStatus {
                                          auto* ctx = static_cast<Context*>(raw);
                                          return ctx->table->fields[index].read(r, *ctx->rec);
                                        }};
  return json_detail::read_record(reader, table.name, table.array_form, table.array_needs_every_value,
                                  table.heads, seen, callbacks);
}

template <class Rec, std::size_t N>
[[nodiscard]] JsonResult<Rec> read_json_record(JsonReader& reader, const JsonRecord<Rec, N>& table) {
  return detail::read_new_record<Rec>([&](Rec& rec) { return read_json_record_into(reader, table, rec); });
}

// A whole document holding one record: the record, then nothing but white space.
template <class Rec, std::size_t N>
[[nodiscard]] JsonResult<Rec> read_json_record_text(std::string_view text, const JsonRecord<Rec, N>& table,
                                                    const JsonReadOptions& options = {}) {
  JsonReader reader = JsonReader::from_text(text, options);
  auto rec = read_json_record(reader, table);
  if (!rec) return rec;
  auto end = reader.finish();
  if (!end) return json_fail(std::move(end).error());
  return rec;
}

// One record from an already parsed value.
template <class Rec, std::size_t N>
[[nodiscard]] JsonResult<Rec> read_json_record_value(const nlohmann::json& value,
                                                     const JsonRecord<Rec, N>& table,
                                                     const JsonReadOptions& options = {}) {
  JsonReader reader = JsonReader::from_value(value, options);
  return read_json_record(reader, table);
}

// ---- Writing ----------------------------------------------------------------------------
// The record as a JSON object: every field under its name, in table order, written by its
// kind (below); an absent optional value as null, never left out. Every kind of the table
// must be writable (`JsonWritableKind`; asserted). Cannot fail.
template <class Rec, std::size_t N>
[[nodiscard]] nlohmann::ordered_json write_json_record(const JsonRecord<Rec, N>& table, const Rec& rec) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const JsonField<Rec>& field : table.fields) {
    assert(field.write != nullptr && "every kind of a written record can be written");
    field.write(out[std::string(field.name)], rec);
  }
  return out;
}

// The value as compact text: no white space, members in their order, numbers as decimal
// digits, strings with the JSON library's escaping (`\"`, `\\`, `\n`, `\u0001`, ...; other
// characters, non-ASCII included, as they are). Bytes that are not UTF-8 are written as U+FFFD,
// so that writing never fails; `strict` writers throw nlohmann::json::type_error (316) on such
// bytes instead. The text may carry secrets (a password, a recovery key): the writer's own
// buffer, through which every string passes, is zero-filled before it returns or throws, so no
// copy stays behind on the caller's stack.
[[nodiscard]] std::string json_compact_text(const nlohmann::ordered_json& value);
[[nodiscard]] std::string json_compact_text(const nlohmann::json& value, bool strict = false);

// ---- Field kinds ------------------------------------------------------------------------
// Each kind reads its value (`read`) and, written by `write_json_record`, writes it in the
// form its reader takes first: texts as strings, integers as numbers, booleans, UUIDs as
// hyphenated lower-case text, byte fields as arrays of numbers 0..255, nested records as
// objects, lists as arrays.
namespace json_kind {

namespace kind_detail {
template <class T>
JsonStatus assign(JsonResult<T>&& result, T& out) {
  if (!result) return json_fail(std::move(result).error());
  out = std::move(*result);
  return {};
}
inline void write_bytes(nlohmann::ordered_json& out, const std::vector<std::uint8_t>& bytes) {
  out = nlohmann::ordered_json::array();
  for (const std::uint8_t byte : bytes) out.push_back(byte);
}
}  // namespace kind_detail

struct Text {
  using Value = std::string;
  static JsonStatus read(JsonReader& r, Value& out) { return kind_detail::assign(r.read_string(), out); }
  static void write(nlohmann::ordered_json& out, const Value& v) { out = v; }
};
struct U64 {
  using Value = std::uint64_t;
  static JsonStatus read(JsonReader& r, Value& out) { return kind_detail::assign(r.read_u64(), out); }
  static void write(nlohmann::ordered_json& out, Value v) { out = v; }
};
struct U32 {
  using Value = std::uint32_t;
  static JsonStatus read(JsonReader& r, Value& out) { return kind_detail::assign(r.read_u32(), out); }
  static void write(nlohmann::ordered_json& out, Value v) { out = v; }
};
struct U16 {
  using Value = std::uint16_t;
  static JsonStatus read(JsonReader& r, Value& out) { return kind_detail::assign(r.read_u16(), out); }
  static void write(nlohmann::ordered_json& out, Value v) { out = v; }
};
struct U8 {
  using Value = std::uint8_t;
  static JsonStatus read(JsonReader& r, Value& out) { return kind_detail::assign(r.read_u8(), out); }
  static void write(nlohmann::ordered_json& out, Value v) { out = v; }
};
struct I64 {
  using Value = std::int64_t;
  static JsonStatus read(JsonReader& r, Value& out) { return kind_detail::assign(r.read_i64(), out); }
  static void write(nlohmann::ordered_json& out, Value v) { out = v; }
};
struct I32 {
  using Value = std::int32_t;
  static JsonStatus read(JsonReader& r, Value& out) { return kind_detail::assign(r.read_i32(), out); }
  static void write(nlohmann::ordered_json& out, Value v) { out = v; }
};
struct Bool {
  using Value = bool;
  static JsonStatus read(JsonReader& r, Value& out) { return kind_detail::assign(r.read_bool(), out); }
  static void write(nlohmann::ordered_json& out, Value v) { out = v; }
};
// UUID in any of its text forms.
struct Id {
  using Value = Uuid;
  static JsonStatus read(JsonReader& r, Value& out) { return kind_detail::assign(r.read_uuid(), out); }
  static void write(nlohmann::ordered_json& out, const Value& v) { out = v.to_string(); }
};
// Byte field: an array of numbers 0..255 or a string taken as its UTF-8 bytes.
struct Bytes {
  using Value = std::vector<std::uint8_t>;
  static JsonStatus read(JsonReader& r, Value& out) { return kind_detail::assign(r.read_bytes(true), out); }
  static void write(nlohmann::ordered_json& out, const Value& v) { kind_detail::write_bytes(out, v); }
};
// Byte field read from an array of numbers only.
struct ByteArray {
  using Value = std::vector<std::uint8_t>;
  static JsonStatus read(JsonReader& r, Value& out) { return kind_detail::assign(r.read_bytes(false), out); }
  static void write(nlohmann::ordered_json& out, const Value& v) { kind_detail::write_bytes(out, v); }
};
// Any JSON value (null included).
struct Any {
  using Value = nlohmann::json;
  static JsonStatus read(JsonReader& r, Value& out) { return kind_detail::assign(r.read_any(), out); }
  static void write(nlohmann::ordered_json& out, const Value& v) { out = v; }
};
// A nested record read by its table (a constexpr variable).
template <const auto& Table>
struct Nested {
  using Value = typename std::remove_cvref_t<decltype(Table)>::record_type;
  static JsonStatus read(JsonReader& r, Value& out) {
    out = Value{};
    return read_json_record_into(r, Table, out);
  }
  static void write(nlohmann::ordered_json& out, const Value& v) { out = write_json_record(Table, v); }
  static void wipe(Value& v) noexcept { wipe_texts(Table, v); }
};
// A list: a JSON array of elements of one kind ("invalid type: {found}, expected a
// sequence" otherwise).
template <JsonKind Element>
struct List {
  using Value = std::vector<typename Element::Value>;
  static JsonStatus read(JsonReader& r, Value& out) {
    auto array = r.open_array("a sequence");
    if (!array) return json_fail(std::move(array).error());
    out.clear();
    while (true) {
      auto more = r.next_element(*array);
      if (!more) return json_fail(std::move(more).error());
      if (!*more) return {};
      typename Element::Value value{};
      auto status = Element::read(r, value);
      if (!status) return status;
      out.push_back(std::move(value));
    }
  }
  static void write(nlohmann::ordered_json& out, const Value& v) requires JsonWritableKind<Element> {
    out = nlohmann::ordered_json::array();
    for (const auto& element : v) Element::write(out.emplace_back(), element);
  }
  static void wipe(Value& v) noexcept requires requires(typename Element::Value& e) { Element::wipe(e); }
  {
    for (auto& element : v) Element::wipe(element);
  }
};

}  // namespace json_kind

}  // namespace kitewharf::records
