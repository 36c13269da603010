#pragma once
// CBOR pull reader for the program's records (RFC 8949).
//
// One `CborReader` serves one decode: it reads from a complete byte string held in memory,
// starts with a nesting budget of 256 maps/arrays, and is thrown away afterwards. Bytes
// after the first data item are never looked at. Not thread-safe; nothing is shared.
//
// What a reader accepts for each field kind (the writer only ever produces the first form):
//   kind                      accepted
//   unsigned integer          major type 0; a big number (tag 2 + byte string, at most 16
//                             significant bytes)
//   signed integer            major types 0 and 1; big numbers (tags 2 and 3)
//   boolean                   0xF4 / 0xF5 only
//   text                      text string, definite or indefinite, valid UTF-8
//   identifier                byte string of definite length holding exactly 16 bytes
//   byte-string field         byte string (definite or indefinite) or array of integers 0..255
//   byte vector               the same two forms
//   fixed byte array [u8; N]  array of exactly N integers 0..255, or a byte string of N or
//                             more bytes (the first N are taken); a longer array is read to
//                             its end and refused, so none of it is taken for the next key
//   list                      array (definite or indefinite); a byte string, whose bytes are
//                             then the elements (so only an empty one reads as a list of
//                             records)
//   nested record / map       map of definite or indefinite length (see cbor_record.h)
// Tags in front of any item are skipped, any number of them; in front of an integer field
// tags 2 and 3 mark a big number instead.
//
// Errors are `CborError` values of four kinds:
//   Input    the input ends inside an item ("failed to fill whole buffer")
//   Syntax   malformed CBOR or invalid UTF-8; carries the offset of the offending head
//   Semantic a well-formed item that does not fit; carries the message, e.g.
//            "invalid type: sequence, expected a 16 byte array", "missing field `vault_id`",
//            "invalid length 31, expected an array of length 32" (and the offset for
//            "expected bool")
//   Nesting  a map or array entered with no nesting level left
// `CborError::to_string()` names the kind and its details; callers put it after their own
// context word and ": " (see `cbor_serialization_error` / `cbor_invalid_header_error`).
//
// Memory: a declared length is never trusted for reservation. Strings are bounded by the
// input itself; lists and byte vectors reserve at most 1 MiB worth of elements in advance,
// byte-string fields given as arrays at most 4096 bytes, and grow as elements arrive. Keys and identifiers
// are limited to 4096 bytes and are looked at in place, without allocating.
//
// Secrets: decoded byte and text fields are returned in ordinary containers; a record
// holding secret material moves it into SecretBytes itself. Error texts never carry the
// decoded contents (only integers, lengths, field names and offsets).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/records/cbor_writer.h"

namespace kitewharf::records {

struct CborError {
  enum class Kind : std::uint8_t { Input, Syntax, Semantic, Nesting };

  Kind kind = Kind::Semantic;
  // Semantic: the message. Input: "failed to fill whole buffer". Otherwise empty.
  std::string message;
  // Syntax: the offset of the offending head. Semantic: set only for "expected bool".
  std::optional<std::size_t> offset;

  static CborError input();
  static CborError syntax(std::size_t offset);
  static CborError semantic(std::string message, std::optional<std::size_t> offset = std::nullopt);
  static CborError nesting();
  // "invalid type: {found}, expected {expected}"
  static CborError invalid_type(std::string_view found, std::string_view expected);
  // "invalid value: {found}, expected {expected}"
  static CborError invalid_value(std::string_view found, std::string_view expected);
  // "invalid length {found}, expected {expected}"
  static CborError invalid_length(std::uint64_t found, std::string_view expected);
  // "missing field `{name}`" / "duplicate field `{name}`"
  static CborError missing_field(std::string_view name);
  static CborError duplicate_field(std::string_view name);

  // The error's text, naming its kind and details:
  //   "semantic error: missing field `vault_id`"
  //   "semantic error at offset 12: expected bool"
  //   "syntax error at offset 3"
  //   "input error: failed to fill whole buffer"
  //   "recursion limit exceeded"
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const CborError&, const CborError&) = default;
};

template <class T>
using CborResult = tl::expected<T, CborError>;
using CborStatus = CborResult<void>;

inline tl::unexpected<CborError> cbor_fail(CborError error) {
  return tl::unexpected<CborError>(std::move(error));
}

// The caller's view of a reader failure: "{context}: {error text}" as a `Serialization`
// or `InvalidHeader` error (e.g. context "header read" -> "invalid header: header read: ...").
[[nodiscard]] VaultError cbor_serialization_error(std::string_view context, const CborError& error);
[[nodiscard]] VaultError cbor_invalid_header_error(std::string_view context, const CborError& error);

// One decoded CBOR head.
struct CborHead {
  CborMajor major = CborMajor::Unsigned;
  std::uint8_t info = 0;       // additional information, 0..31
  std::uint64_t argument = 0;  // value, length, tag number or simple value (0 if indefinite)
  bool indefinite = false;     // strings, arrays and maps of indefinite length
  double float_value = 0;      // major type 7 with info 25..27
  std::size_t offset = 0;      // where the head starts in the input
  std::uint8_t size = 1;       // bytes taken by the head itself (1, 2, 3, 5 or 9)

  [[nodiscard]] bool is_break() const { return major == CborMajor::Simple && info == 31; }
  [[nodiscard]] bool is_float() const { return major == CborMajor::Simple && info >= 25 && info <= 27; }
  [[nodiscard]] bool is_null() const { return major == CborMajor::Simple && info == 22; }
  [[nodiscard]] bool is_undefined() const { return major == CborMajor::Simple && info == 23; }
};

// How an item is named in an invalid-type message: "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "undefined", "simple", "bytes", "string", "sequence", "map",
// "tag", "break".
[[nodiscard]] std::string describe_cbor_item(const CborHead& head);

// An open array or map, as returned by `enter_array` / `enter_map`; drive it with `next`.
struct CborSequence {
  bool indefinite = false;
  std::uint64_t remaining = 0;  // definite form: elements (array) or entries (map) left
};

class CborReader {
 public:
  static constexpr std::size_t kScratchBytes = 4096;  // longest key or identifier string
  static constexpr std::size_t kNestingLimit = 256;
  static constexpr std::size_t kReserveBytes = std::size_t{1} << 20;  // list reservation cap
  static constexpr std::size_t kByteFieldArrayReserve = 4096;

  explicit CborReader(std::span<const std::uint8_t> input) : input_(input) {}

  [[nodiscard]] std::size_t offset() const { return pos_; }
  [[nodiscard]] std::size_t nesting_left() const { return nesting_left_; }
  [[nodiscard]] std::span<const std::uint8_t> input() const { return input_; }

  // ---- Heads -------------------------------------------------------------------------
  // Decodes the head at the current offset without consuming it. Input error at the end of
  // the input; syntax error for reserved additional information (28..30), an indefinite
  // length on major types 0, 1 and 6, or a two-byte simple value below 32.
  [[nodiscard]] CborResult<CborHead> peek_head() const;
  // The same, consuming the head (a string's contents stay unread).
  [[nodiscard]] CborResult<CborHead> read_head();
  // Consumes every tag in front of the next item.
  [[nodiscard]] CborStatus skip_tags();

  // ---- Nesting -----------------------------------------------------------------------
  // Takes one nesting level (Nesting error when none is left) / gives it back.
  [[nodiscard]] CborStatus enter_level();
  void leave_level();

  // ---- Field kinds (each skips leading tags first) ------------------------------------
  // Unsigned: "unexpected negative integer", "integer too large", "bigint too large";
  // narrower widths "invalid value: integer `300`, expected u8" (u16, u32);
  // not an integer: "invalid type: {found}, expected integer".
  [[nodiscard]] CborResult<std::uint64_t> read_u64();
  [[nodiscard]] CborResult<std::uint32_t> read_u32();
  [[nodiscard]] CborResult<std::uint16_t> read_u16();
  [[nodiscard]] CborResult<std::uint8_t> read_u8();
  // Signed 64-bit: "integer too large" for an argument of 2^63 or more, either sign.
  [[nodiscard]] CborResult<std::int64_t> read_i64();
  // false/true only; anything else fails with "expected bool" (with the item's offset).
  [[nodiscard]] CborResult<bool> read_bool();
  // Text string (definite, or indefinite made of definite text chunks), valid UTF-8;
  // otherwise "invalid type: {found}, expected string".
  [[nodiscard]] CborResult<std::string> read_text();
  // 16-byte byte string. Array: "invalid type: sequence, expected a 16 byte array"; other
  // length: "UUID parsing failed: invalid length: expected 16 bytes, found {n}"; indefinite
  // or longer than 4096: "invalid type: bytes, expected bytes"; else expected "bytes".
  [[nodiscard]] CborResult<Uuid> read_uuid();
  // Byte-string field (wrong item: expected "byte buffer").
  [[nodiscard]] CborResult<std::vector<std::uint8_t>> read_byte_string();
  // Byte vector (wrong item: expected "array").
  [[nodiscard]] CborResult<std::vector<std::uint8_t>> read_byte_vector();
  // Fixed byte array of out.size() bytes: an array of exactly that many integers 0..255, or
  // a byte string of at least that many bytes (the first ones are taken). Too few elements
  // or bytes, and also an array of more elements (consumed whole first), fail with
  // "invalid length {count}, expected an array of length {N}"; wrong item: expected "array".
  [[nodiscard]] CborStatus read_fixed_bytes(std::span<std::uint8_t> out);
  template <std::size_t N>
  [[nodiscard]] CborResult<std::array<std::uint8_t, N>> read_fixed_bytes() {
    std::array<std::uint8_t, N> out{};
    auto status = read_fixed_bytes(std::span<std::uint8_t>(out));
    if (!status) return cbor_fail(std::move(status).error());
    return out;
  }
  // For optional fields: consumes a null (0xF6) or undefined (0xF7) with no tag in front and
  // returns true; otherwise consumes nothing and returns false.
  [[nodiscard]] CborResult<bool> take_absent();
  // Reads and discards one complete, well-formed item of any kind: its arrays and maps take
  // nesting levels, its text must be UTF-8, simple values other than false/true/null/
  // undefined fail ("expected known simple value"), a stray break fails ("expected
  // non-break").
  [[nodiscard]] CborStatus skip_value();

  // ---- Maps, arrays and lists ---------------------------------------------------------
  // Skips tags, requires a map (else "invalid type: {found}, expected map"), takes a level.
  [[nodiscard]] CborResult<CborSequence> enter_map();
  // Skips tags, requires an array (else "invalid type: {found}, expected {expected}"),
  // takes a level.
  [[nodiscard]] CborResult<CborSequence> enter_array(std::string_view expected = "array");
  // True when another element (array) or entry (map) follows; false when the sequence has
  // ended (its break consumed), at which point its nesting level is given back.
  [[nodiscard]] CborResult<bool> next(CborSequence& sequence);
  // A map key: skips tags; a text string (valid UTF-8, else a syntax error at the key) or a
  // byte string, definite length, at most 4096 bytes; anything else fails with
  // "invalid type: {found}, expected str or bytes". The view points into the input.
  [[nodiscard]] CborResult<std::span<const std::uint8_t>> read_key();

  // A list: an array (definite or indefinite; one nesting level while it is read) whose
  // elements are read by `element(CborReader&) -> CborResult<T>`, or a byte string whose
  // bytes are the elements, each turned into one by `from_byte(std::uint8_t) ->
  // CborResult<T>` (see `reject_byte_elements` for element kinds that no byte can be, which
  // makes only an empty byte string read). Anything else: "invalid type: {found}, expected
  // array". Reserves at most 1 MiB worth of elements in advance, whatever length is declared.
  // The first element error ends the read; elements read so far are released.
  template <class T, class ElementReader, class FromByte>
  [[nodiscard]] CborResult<std::vector<T>> read_list(ElementReader&& element, FromByte&& from_byte);

 private:
  // Consumes the contents of a byte/text string whose head was just read, handing each
  // piece to `sink` (chunks of an indefinite string one by one; text chunks checked for
  // UTF-8 each on its own).
  template <class Sink>
  [[nodiscard]] CborStatus consume_string(const CborHead& head, Sink&& sink);
  [[nodiscard]] CborResult<std::span<const std::uint8_t>> take_bytes(std::uint64_t length);
  [[nodiscard]] CborStatus read_string_body(const CborHead& head, std::vector<std::uint8_t>& out);
  [[nodiscard]] CborStatus read_byte_elements(std::vector<std::uint8_t>& out, std::size_t reserve_cap);
  // A byte string, or an array of byte-valued integers reserving at most `reserve_cap` up
  // front; any other item is refused as an invalid type naming `expected`.
  [[nodiscard]] CborResult<std::vector<std::uint8_t>> read_bytes_or_elements(std::string_view expected,
                                                                             std::size_t reserve_cap);
  // Sign and magnitude of an integer field (plain heads and big numbers). `wide` marks a
  // magnitude of 2^64 or more (a big number); `magnitude` is then meaningless.
  struct IntegerValue {
    bool negative = false;
    bool wide = false;
    std::uint64_t magnitude = 0;  // the head's argument: n for n >= 0, -1 - n for n < 0
  };
  [[nodiscard]] CborResult<IntegerValue> read_integer();
  [[nodiscard]] CborResult<std::uint64_t> read_unsigned_within(std::uint64_t max, std::string_view width);

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  std::size_t nesting_left_ = kNestingLimit;
};

// A `from_byte` for `read_list` whose element kind no byte can be: fails with
// "invalid type: integer `{byte}`, expected {expected}" (e.g. expected "struct BackupEntry").
template <class T>
[[nodiscard]] auto reject_byte_elements(std::string_view expected) {
  return [expected](std::uint8_t byte) -> CborResult<T> {
    return cbor_fail(CborError::invalid_type("integer `" + std::to_string(byte) + "`", expected));
  };
}

template <class T, class ElementReader, class FromByte>
CborResult<std::vector<T>> CborReader::read_list(ElementReader&& element, FromByte&& from_byte) {
  constexpr std::size_t kCap = kReserveBytes / sizeof(T) > 0 ? kReserveBytes / sizeof(T) : 1;
  auto tags = skip_tags();
  if (!tags) return cbor_fail(std::move(tags).error());
  auto head = peek_head();
  if (!head) return cbor_fail(std::move(head).error());
  std::vector<T> out;
  if (head->major == CborMajor::Bytes) {
    // Indefinite strings are joined first; the bytes then become the elements.
    auto bytes = read_byte_string();
    if (!bytes) return cbor_fail(std::move(bytes).error());
    out.reserve(std::min(bytes->size(), kCap));
    for (std::uint8_t byte : *bytes) {
      auto value = from_byte(byte);
      if (!value) return cbor_fail(std::move(value).error());
      out.push_back(std::move(*value));
    }
    return out;
  }
  auto sequence = enter_array();
  if (!sequence) return cbor_fail(std::move(sequence).error());
  if (!sequence->indefinite) {
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(sequence->remaining, kCap)));
  }
  while (true) {
    auto more = next(*sequence);
    if (!more) return cbor_fail(std::move(more).error());
    if (!*more) break;
    auto value = element(*this);
    if (!value) return cbor_fail(std::move(value).error());
    out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace kitewharf::records
