/*
 * Decodes CBOR items from a byte span through one moving position, pos_. peek_head parses an
 * item's first byte and argument without moving, and read_head also steps past them; the typed
 * readers check the head's major type and then take the body, usually after skipping tags.
 * Containers are walked by calling enter_map or enter_array, then next before each element until
 * it returns false, which also gives back the nesting level taken on entry. Errors come back as
 * CborError values, and the position is not rewound after a failure.
 */
#include "core/records/cbor_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/common/utf8.h"

namespace kitewharf::records {
namespace {

// The four simple values are consecutive, and skip_value relies on that when it accepts the range
// from false to undefined.
constexpr std::uint8_t kSimpleFalse = 20;
constexpr std::uint8_t kSimpleTrue = 21;
constexpr std::uint8_t kSimpleNull = 22;
constexpr std::uint8_t kSimpleUndefined = 23;
// read_integer turns these two tags into numbers; skip_tags steps over them like other tags.
constexpr std::uint64_t kTagBigPositive = 2;
constexpr std::uint64_t kTagBigNegative = 3;

// Splits the 16 bits into a sign, five exponent bits and ten mantissa bits. For 0x3e00 the
// exponent is 15 and the mantissa 512, so the result is (512 + 1024) * 2^-10 = 1.5.
double decode_half(std::uint16_t bits) {
  const int exponent = (bits >> 10) & 0x1f;
  const int mantissa = bits & 0x3ff;
  double value;
  if (exponent == 0) {
    // Exponent zero means zero or a subnormal, which has no implied leading bit: 0x0001 is 2^-24.
    value = std::ldexp(mantissa, -24);
  } else if (exponent != 31) {
    // 1024 restores the implied leading bit above the ten mantissa bits, and 25 is the exponent
    // bias of 15 plus those ten bits.
    value = std::ldexp(mantissa + 1024, exponent - 25);
  } else {
    value = mantissa == 0 ? INFINITY : NAN;
  }
  // The sign is applied last, so 0x8000 gives negative zero and 0xfc00 negative infinity.
  return (bits & 0x8000) != 0 ? -value : value;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Without a precision argument, to_chars writes the shortest text that reads back as the same
  // double, which fits well within the buffer.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // Keeps a whole float distinct from an integer in messages: 1.0 comes out as "1" and becomes
  // "1.0", while "1e+30" is left alone.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Decimal text of -1 - n for a negative integer head with argument n (down to -2^64).
bool valid_utf8(std::span<const std::uint8_t> bytes) {
  return kitewharf::is_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string negative_text(std::uint64_t argument) {
  // Below 2^63 the result fits int64. Negating before subtracting avoids overflow: 2^63 - 1
  // becomes -(2^63 - 1) - 1, the lowest int64, and 0 becomes -1.
  if (argument < (std::uint64_t{1} << 63)) return std::to_string(-static_cast<std::int64_t>(argument) - 1);
  // |value| = argument + 1, which may be 2^64: add one to the decimal digits of argument.
  std::string digits = std::to_string(argument);
  // Decimal carry from the right: trailing nines turn to zero and the digit before them goes up by
  // one. For 18446744073709551615 only the last digit changes, from 5 to 6.
  int i = static_cast<int>(digits.size()) - 1;
  while (i >= 0 && digits[i] == '9') digits[i--] = '0';
  // All digits were nines, as in 9999999999999999999, so the number gains a leading 1.
  if (i < 0) {
    digits.insert(digits.begin(), '1');
  } else {
    ++digits[i];
  }
  return "-" + digits;
}

}  // namespace

// ---- Errors ---------------------------------------------------------------------------

CborError CborError::input() { return CborError{Kind::Input, "failed to fill whole buffer", std::nullopt}; }
// Syntax errors carry only the offset of the malformed head; to_string supplies the wording.
CborError CborError::syntax(std::size_t offset) { return CborError{Kind::Syntax, {}, offset}; }
// The helpers below call this without an offset, so their text has no position, while read_bool
// passes one.
CborError CborError::semantic(std::string message, std::optional<std::size_t> offset) {
  return CborError{Kind::Semantic, std::move(message), offset};
}
CborError CborError::nesting() { return CborError{Kind::Nesting, {}, std::nullopt}; }
CborError CborError::invalid_type(std::string_view found, std::string_view expected) {
  return semantic("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}
CborError CborError::invalid_value(std::string_view found, std::string_view expected) {
  return semantic("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}
CborError CborError::invalid_length(std::uint64_t found, std::string_view expected) {
  return semantic("invalid length " + std::to_string(found) + ", expected " + std::string(expected));
}
CborError CborError::missing_field(std::string_view name) {
  return semantic("missing field `" + std::string(name) + "`");
}
CborError CborError::duplicate_field(std::string_view name) {
  return semantic("duplicate field `" + std::string(name) + "`");
}

std::string CborError::to_string() const {
  switch (kind) {
    case Kind::Input:
      return "input error: " + message;
    case Kind::Syntax:
      return "syntax error at offset " + std::to_string(offset.value_or(0));
    case Kind::Semantic:
      if (offset) return "semantic error at offset " + std::to_string(*offset) + ": " + message;
      return "semantic error: " + message;
    case Kind::Nesting:
      return "recursion limit exceeded";
  }
  return message;
}

// This and the next function differ only in the kind of VaultError they produce; both put the
// caller's context in front of the CBOR error text.
VaultError cbor_serialization_error(std::string_view context, const CborError& error) {
  return VaultError::serialization(std::string(context) + ": " + error.to_string());
}

VaultError cbor_invalid_header_error(std::string_view context, const CborError& error) {
  return VaultError::invalid_header(std::string(context) + ": " + error.to_string());
}

// Needs only the head, so callers can describe an unexpected item without reading its body. The
// result is the "found" part of invalid_type messages.
std::string describe_cbor_item(const CborHead& head) {
  switch (head.major) {
    case CborMajor::Unsigned:
      return "integer `" + std::to_string(head.argument) + "`";
    case CborMajor::Negative:
      return "integer `" + negative_text(head.argument) + "`";
    case CborMajor::Bytes:
      return "bytes";
    case CborMajor::Text:
      return "string";
    case CborMajor::Array:
      return "sequence";
    case CborMajor::Map:
      return "map";
    case CborMajor::Tag:
      return "tag";
    case CborMajor::Simple:
      break;
  }
  // The order of these tests matters. peek_head assigns no argument to a break, and a float's
  // argument holds its raw bits, so a half float with bits 0x0014 would otherwise be described as
  // false.
  if (head.is_break()) return "break";
  if (head.is_float()) return "floating point `" + format_float(head.float_value) + "`";
  if (head.argument == kSimpleFalse) return "boolean `false`";
  if (head.argument == kSimpleTrue) return "boolean `true`";
  if (head.argument == kSimpleNull) return "null";
  if (head.argument == kSimpleUndefined) return "undefined";
  return "simple";
}

// ---- Heads ----------------------------------------------------------------------------

CborResult<CborHead> CborReader::peek_head() const {
  if (pos_ >= input_.size()) return cbor_fail(CborError::input());
  const std::uint8_t initial = input_[pos_];
  CborHead head;
  // The top three bits give the major type and the low five the additional information. The bytes
  // 19 01 2c have type 0 and information 25, so two argument bytes follow and make 300.
  head.major = static_cast<CborMajor>(initial >> 5);
  head.info = initial & 0x1f;
  head.offset = pos_;
  // The argument sits in the first byte itself. size is not assigned here or for information 31,
  // so read_head relies on a new CborHead starting with a size of one byte.
  if (head.info < 24) {
    head.argument = head.info;
  } else if (head.info <= 27) {
    const std::size_t width = std::size_t{1} << (head.info - 24);
    // Compares with the bytes left after the initial one. pos_ is below the input size here, so
    // the subtraction cannot wrap.
    if (input_.size() - pos_ - 1 < width) return cbor_fail(CborError::input());
    std::uint64_t argument = 0;
    for (std::size_t i = 0; i < width; ++i) argument = argument << 8 | input_[pos_ + 1 + i];
    head.argument = argument;
    head.size = static_cast<std::uint8_t>(1 + width);
    if (head.major == CborMajor::Simple) {
      // Simple values below 32 are malformed in the two-byte form, which leaves each simple value
      // a single encoding.
      if (head.info == 24 && argument < 32) return cbor_fail(CborError::syntax(pos_));
      if (head.info == 25) head.float_value = decode_half(static_cast<std::uint16_t>(argument));
      if (head.info == 26) {
        float single;
        const auto bits = static_cast<std::uint32_t>(argument);
        // Copies the bit pattern instead of converting the number; the assignment after it then
        // widens float to double without loss.
        std::memcpy(&single, &bits, sizeof single);
        head.float_value = single;
      }
      if (head.info == 27) std::memcpy(&head.float_value, &argument, sizeof head.float_value);
    }
  } else if (head.info <= 30) {
    // Additional information 28 to 30 is reserved in CBOR, so no length can be worked out for such
    // an item.
    return cbor_fail(CborError::syntax(pos_));
  } else {
    // Additional information 31: indefinite length for strings, arrays and maps, the break
    // for major type 7, malformed for integers and tags.
    switch (head.major) {
      case CborMajor::Bytes:
      case CborMajor::Text:
      case CborMajor::Array:
      case CborMajor::Map:
        head.indefinite = true;
        break;
      case CborMajor::Simple:
        break;
      default:
        return cbor_fail(CborError::syntax(pos_));
    }
  }
  return head;
}

// Moves past the head only, and only on success. For a string the caller must still take the body,
// and for an array or map the elements, before reading another item.
CborResult<CborHead> CborReader::read_head() {
  auto head = peek_head();
  if (head) pos_ += head->size;
  return head;
}

// Loops instead of recursing, so a chain of tags uses no nesting levels. It stops in front of the
// first untagged head, and input that ends after a tag is an error, since a tag needs an item.
CborStatus CborReader::skip_tags() {
  while (true) {
    auto head = peek_head();
    if (!head) return cbor_fail(std::move(head).error());
    if (head->major != CborMajor::Tag) return {};
    pos_ += head->size;
  }
}

// Takes one level from a budget shared by all containers open at the moment. next() gives it back
// at the end of the container.
CborStatus CborReader::enter_level() {
  if (nesting_left_ == 0) return cbor_fail(CborError::nesting());
  --nesting_left_;
  return {};
}

void CborReader::leave_level() {
  // The cap keeps the budget from rising above the limit if next() is called again on a definite
  // sequence that has already ended.
  if (nesting_left_ < kNestingLimit) ++nesting_left_;
}

// ---- Strings --------------------------------------------------------------------------

CborResult<std::span<const std::uint8_t>> CborReader::take_bytes(std::uint64_t length) {
  // The length comes from the input and may be as large as 2^64 - 1. Comparing it with the bytes
  // left avoids the overflow that pos_ + length could have, and makes the casts below lossless.
  if (length > input_.size() - pos_) return cbor_fail(CborError::input());
  // A view into the input, not a copy, so it lasts only as long as the input buffer.
  auto bytes = input_.subspan(pos_, static_cast<std::size_t>(length));
  pos_ += static_cast<std::size_t>(length);
  return bytes;
}

// Passes the body to sink piece by piece: once for a definite string, once per chunk for an
// indefinite one. The bytes 5f 41 01 40 41 ff ff give the pieces 01, empty and ff, and the last ff
// is the break. When a later chunk fails, sink has already received the earlier ones, so callers
// drop what they collected.
template <class Sink>
CborStatus CborReader::consume_string(const CborHead& head, Sink&& sink) {
  const bool text = head.major == CborMajor::Text;
  if (!head.indefinite) {
    auto bytes = take_bytes(head.argument);
    if (!bytes) return cbor_fail(std::move(bytes).error());
    if (text && !valid_utf8(*bytes)) return cbor_fail(CborError::syntax(head.offset));
    sink(*bytes);
    return {};
  }
  while (true) {
    auto chunk = read_head();
    if (!chunk) return cbor_fail(std::move(chunk).error());
    // Tested before the major type, because a break has major type 7 and would fail the check
    // below.
    if (chunk->is_break()) return {};
    // Chunks must be definite strings of the outer type; CBOR allows neither a nested indefinite
    // string nor a mix of bytes and text.
    if (chunk->major != head.major || chunk->indefinite) return cbor_fail(CborError::syntax(chunk->offset));
    auto bytes = take_bytes(chunk->argument);
    if (!bytes) return cbor_fail(std::move(bytes).error());
    // Each chunk is checked by itself, so a character split across two chunks is refused even if
    // the joined text would be valid.
    if (text && !valid_utf8(*bytes)) return cbor_fail(CborError::syntax(chunk->offset));
    sink(*bytes);
  }
}

// Appends to out without clearing it.
CborStatus CborReader::read_string_body(const CborHead& head, std::vector<std::uint8_t>& out) {
  return consume_string(head, [&out](std::span<const std::uint8_t> piece) {
    out.insert(out.end(), piece.begin(), piece.end());
  });
}

// ---- Integers and booleans ------------------------------------------------------------

CborResult<CborReader::IntegerValue> CborReader::read_integer() {
  // Handles tags itself instead of calling skip_tags, which would lose the sign and meaning of the
  // big number tags.
  while (true) {
    auto head = read_head();
    if (!head) return cbor_fail(std::move(head).error());
    switch (head->major) {
      case CborMajor::Unsigned:
        return IntegerValue{false, false, head->argument};
      case CborMajor::Negative:
        // The magnitude is the raw argument n, and the value it stands for is -1 - n. Big negative
        // numbers below follow the same rule.
        return IntegerValue{true, false, head->argument};
      case CborMajor::Tag:
        // Here continue goes back to the while loop and drops the tag, so tag 1000 before 2 reads
        // as 2. The break leaves only the switch and goes on to the big number code.
        if (head->argument != kTagBigPositive && head->argument != kTagBigNegative) continue;
        break;
      default:
        return cbor_fail(CborError::invalid_type(describe_cbor_item(*head), "integer"));
    }
    // A big number: a byte string holding the magnitude, big-endian, leading zeros ignored.
    IntegerValue value;
    value.negative = head->argument == kTagBigNegative;
    // The byte string must follow its tag directly; a further tag in between is a type error.
    auto bytes_head = read_head();
    if (!bytes_head) return cbor_fail(std::move(bytes_head).error());
    if (bytes_head->major != CborMajor::Bytes) {
      return cbor_fail(CborError::invalid_type(describe_cbor_item(*bytes_head), "bytes"));
    }
    // Counts bytes from the first non-zero one, across chunks. The content 00 ff has one
    // significant byte and gives 255.
    std::size_t significant = 0;
    bool too_large = false;
    auto status = consume_string(*bytes_head, [&](std::span<const std::uint8_t> piece) {
      for (std::uint8_t byte : piece) {
        if (significant == 0 && byte == 0) continue;
        // A 17th significant byte is beyond 128 bits. The sink cannot stop consume_string, so it
        // sets a flag that is checked once the string has been read.
        if (significant == 16) {
          too_large = true;
          return;
        }
        ++significant;
        // The first counted byte is not zero, so nine or more of them mean a magnitude of at least
        // 2^64. read_u64 and read_i64 refuse such values.
        if (significant > 8) value.wide = true;
        value.magnitude = value.magnitude << 8 | byte;
      }
    });
    if (!status) return cbor_fail(std::move(status).error());
    if (too_large) return cbor_fail(CborError::semantic("bigint too large"));
    return value;
  }
}

CborResult<std::uint64_t> CborReader::read_u64() {
  auto value = read_integer();
  if (!value) return cbor_fail(std::move(value).error());
  // Tested before wide, so a huge negative number is reported as negative and not as too large.
  if (value->negative) return cbor_fail(CborError::semantic("unexpected negative integer"));
  if (value->wide) return cbor_fail(CborError::semantic("integer too large"));
  return value->magnitude;
}

// Shared range check for the narrower unsigned readers, which makes their casts lossless. For
// 65536, read_u16 reports "invalid value: integer `65536`, expected u16".
CborResult<std::uint64_t> CborReader::read_unsigned_within(std::uint64_t max, std::string_view width) {
  auto value = read_u64();
  if (!value) return value;
  if (*value > max)
    return cbor_fail(CborError::invalid_value("integer `" + std::to_string(*value) + "`", width));
  return value;
}

CborResult<std::uint32_t> CborReader::read_u32() {
  return read_unsigned_within(0xffffffffULL, "u32").map([](std::uint64_t v) {
    return static_cast<std::uint32_t>(v);
  });
}

CborResult<std::uint16_t> CborReader::read_u16() {
  return read_unsigned_within(0xffff, "u16").map([](std::uint64_t v) {
    return static_cast<std::uint16_t>(v);
  });
}

CborResult<std::uint8_t> CborReader::read_u8() {
  return read_unsigned_within(0xff, "u8").map([](std::uint64_t v) { return static_cast<std::uint8_t>(v); });
}

CborResult<std::int64_t> CborReader::read_i64() {
  auto value = read_integer();
  if (!value) return cbor_fail(std::move(value).error());
  // One bound serves both signs because a negative value is -1 - magnitude: 2^63 - 1 yields the
  // highest int64 when positive and the lowest when negative.
  if (value->wide || value->magnitude >= (std::uint64_t{1} << 63)) {
    return cbor_fail(CborError::semantic("integer too large"));
  }
  const auto magnitude = static_cast<std::int64_t>(value->magnitude);
  return value->negative ? -magnitude - 1 : magnitude;
}

CborResult<bool> CborReader::read_bool() {
  auto tags = skip_tags();
  if (!tags) return cbor_fail(std::move(tags).error());
  auto head = read_head();
  if (!head) return cbor_fail(std::move(head).error());
  // Compares info, not the argument, so a half float whose bits equal 20 is not read as false.
  if (head->major == CborMajor::Simple && head->info == kSimpleFalse) return false;
  if (head->major == CborMajor::Simple && head->info == kSimpleTrue) return true;
  return cbor_fail(CborError::semantic("expected bool", head->offset));
}

// ---- Text, identifiers and byte fields ------------------------------------------------

CborResult<std::string> CborReader::read_text() {
  auto tags = skip_tags();
  if (!tags) return cbor_fail(std::move(tags).error());
  auto head = read_head();
  if (!head) return cbor_fail(std::move(head).error());
  if (head->major != CborMajor::Text)
    return cbor_fail(CborError::invalid_type(describe_cbor_item(*head), "string"));
  std::string out;
  auto status = consume_string(*head, [&out](std::span<const std::uint8_t> piece) {
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  });
  if (!status) return cbor_fail(std::move(status).error());
  return out;
}

CborResult<Uuid> CborReader::read_uuid() {
  auto tags = skip_tags();
  if (!tags) return cbor_fail(std::move(tags).error());
  auto head = read_head();
  if (!head) return cbor_fail(std::move(head).error());
  // Arrays get their own message; a UUID is accepted only as a byte string, with or without tags
  // such as 37.
  if (head->major == CborMajor::Array)
    return cbor_fail(CborError::invalid_type("sequence", "a 16 byte array"));
  // The body is taken as one contiguous view, so indefinite strings are refused. Those longer than
  // kScratchBytes fail here as a type error, while shorter ones of the wrong size reach the length
  // message below.
  if (head->major != CborMajor::Bytes || head->indefinite || head->argument > kScratchBytes) {
    return cbor_fail(CborError::invalid_type(describe_cbor_item(*head), "bytes"));
  }
  auto bytes = take_bytes(head->argument);
  if (!bytes) return cbor_fail(std::move(bytes).error());
  if (bytes->size() != 16) {
    return cbor_fail(CborError::semantic("UUID parsing failed: invalid length: expected 16 bytes, found " +
                                         std::to_string(bytes->size())));
  }
  return Uuid::from_bytes(std::span<const std::uint8_t, 16>(bytes->data(), 16));
}

CborStatus CborReader::read_byte_elements(std::vector<std::uint8_t>& out, std::size_t reserve_cap) {
  auto sequence = enter_array();
  if (!sequence) return cbor_fail(std::move(sequence).error());
  if (!sequence->indefinite) {
    // The element count is only a claim made by the input, so the reservation is capped; an array
    // claiming 2^60 elements reserves no more than reserve_cap. The vector still grows past that
    // if the elements are really there.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(sequence->remaining, reserve_cap)));
  }
  while (true) {
    auto more = next(*sequence);
    if (!more) return cbor_fail(std::move(more).error());
    if (!*more) return {};
    // Goes through read_u8, so each element must be from 0 to 255 but may be tagged or written as
    // a big number.
    auto byte = read_u8();
    if (!byte) return cbor_fail(std::move(byte).error());
    out.push_back(*byte);
  }
}

CborResult<std::vector<std::uint8_t>> CborReader::read_bytes_or_elements(std::string_view expected,
                                                                         std::size_t reserve_cap) {
  auto tags = skip_tags();
  if (!tags) return cbor_fail(std::move(tags).error());
  // Only peeks, because enter_array reads the array head itself. The byte string branch has to
  // step past its head by hand.
  auto head = peek_head();
  if (!head) return cbor_fail(std::move(head).error());
  std::vector<std::uint8_t> out;
  if (head->major == CborMajor::Bytes) {
    pos_ += head->size;
    auto status = read_string_body(*head, out);
    if (!status) return cbor_fail(std::move(status).error());
    return out;
  }
  if (head->major != CborMajor::Array) {
    return cbor_fail(CborError::invalid_type(describe_cbor_item(*head), expected));
  }
  auto status = read_byte_elements(out, reserve_cap);
  if (!status) return cbor_fail(std::move(status).error());
  return out;
}

// Same reading as read_byte_vector; only the expected type named in errors and the cap on the
// reservation differ.
CborResult<std::vector<std::uint8_t>> CborReader::read_byte_string() {
  return read_bytes_or_elements("byte buffer", kByteFieldArrayReserve);
}

CborResult<std::vector<std::uint8_t>> CborReader::read_byte_vector() {
  return read_bytes_or_elements("array", kReserveBytes);
}

// The two forms have different length rules: a byte string may be longer than out, an array must
// match exactly. A failing array can leave out partly overwritten, so its content counts only on
// success.
CborStatus CborReader::read_fixed_bytes(std::span<std::uint8_t> out) {
  const std::string expected = "an array of length " + std::to_string(out.size());
  auto tags = skip_tags();
  if (!tags) return tags;
  auto head = peek_head();
  if (!head) return cbor_fail(std::move(head).error());
  if (head->major == CborMajor::Bytes) {
    // A byte string of at least N bytes: its first N are taken.
    pos_ += head->size;
    std::vector<std::uint8_t> bytes;
    auto status = read_string_body(*head, bytes);
    if (!status) return status;
    // Must come before copy_n, which would read past the end of a shorter string.
    if (bytes.size() < out.size()) return cbor_fail(CborError::invalid_length(bytes.size(), expected));
    std::copy_n(bytes.begin(), out.size(), out.begin());
    return {};
  }
  if (head->major != CborMajor::Array)
    return cbor_fail(CborError::invalid_type(describe_cbor_item(*head), "array"));
  auto sequence = enter_array();
  if (!sequence) return cbor_fail(std::move(sequence).error());
  std::uint64_t count = 0;
  while (true) {
    auto more = next(*sequence);
    if (!more) return cbor_fail(std::move(more).error());
    if (!*more) break;
    if (count < out.size()) {
      auto byte = read_u8();
      if (!byte) return cbor_fail(std::move(byte).error());
      out[count] = *byte;
    } else {
      // More elements than the array holds: read the array to its end, then refuse it, so
      // that no element is ever taken for the next key of the record.
      auto skipped = skip_value();
      if (!skipped) return skipped;
    }
    ++count;
  }
  // Catches arrays that are too short as well as too long: 33 elements for 32 places give "invalid
  // length 33, expected an array of length 32".
  if (count != out.size()) return cbor_fail(CborError::invalid_length(count, expected));
  return {};
}

// ---- Absent values and skipping -------------------------------------------------------

CborResult<bool> CborReader::take_absent() {
  // Tags are not skipped, so a tagged null does not count as absent. When the result is false
  // nothing has been consumed, and the caller can read the value as usual.
  auto head = peek_head();
  if (!head) return cbor_fail(std::move(head).error());
  if (head->is_null() || head->is_undefined()) {
    pos_ += head->size;
    return true;
  }
  return false;
}

// Consumes exactly one item with all it contains. Containers recurse, and enter_level bounds the
// depth so that deeply nested input ends in an error instead of exhausting the stack.
CborStatus CborReader::skip_value() {
  auto tags = skip_tags();
  if (!tags) return tags;
  auto head = read_head();
  if (!head) return cbor_fail(std::move(head).error());
  switch (head->major) {
    case CborMajor::Unsigned:
    case CborMajor::Negative:
    case CborMajor::Tag:  // not reached: tags were skipped
      return {};
    case CborMajor::Bytes:
    case CborMajor::Text:
      // The bytes are dropped but still checked, so invalid UTF-8 or a bad chunk fails even in a
      // skipped value.
      return consume_string(*head, [](std::span<const std::uint8_t>) {});
    case CborMajor::Array:
    case CborMajor::Map: {
      auto level = enter_level();
      if (!level) return level;
      // Built by hand because the head has already been read; enter_map or enter_array would read
      // another one.
      CborSequence sequence{head->indefinite, head->argument};
      // A map's count is in pairs, so each round skips a key and its value. In an indefinite map,
      // a break in the place of a value is therefore met by skip_value and refused below.
      const int items_per_element = head->major == CborMajor::Map ? 2 : 1;
      while (true) {
        auto more = next(sequence);
        if (!more) return cbor_fail(std::move(more).error());
        if (!*more) return {};
        for (int i = 0; i < items_per_element; ++i) {
          auto skipped = skip_value();
          if (!skipped) return skipped;
        }
      }
    }
    case CborMajor::Simple:
      break;
  }
  if (head->is_break()) return cbor_fail(CborError::invalid_type("break", "non-break"));
  if (head->is_float()) return {};
  // Reached only after breaks and floats are ruled out, so the argument here is a simple value's
  // number.
  if (head->argument >= kSimpleFalse && head->argument <= kSimpleUndefined) return {};
  return cbor_fail(CborError::invalid_type("simple", "known simple value"));
}

// ---- Maps, arrays and keys ------------------------------------------------------------

CborResult<CborSequence> CborReader::enter_map() {
  auto tags = skip_tags();
  if (!tags) return cbor_fail(std::move(tags).error());
  auto head = read_head();
  if (!head) return cbor_fail(std::move(head).error());
  if (head->major != CborMajor::Map)
    return cbor_fail(CborError::invalid_type(describe_cbor_item(*head), "map"));
  // From here the caller owes calls to next() until it returns false, or the level stays taken.
  auto level = enter_level();
  if (!level) return cbor_fail(std::move(level).error());
  // For a map the count is in pairs, so one true from next() covers a key and its value.
  return CborSequence{head->indefinite, head->argument};
}

// The expected text goes into the type error, so callers can name what they wanted.
CborResult<CborSequence> CborReader::enter_array(std::string_view expected) {
  auto tags = skip_tags();
  if (!tags) return cbor_fail(std::move(tags).error());
  auto head = read_head();
  if (!head) return cbor_fail(std::move(head).error());
  if (head->major != CborMajor::Array) {
    return cbor_fail(CborError::invalid_type(describe_cbor_item(*head), expected));
  }
  auto level = enter_level();
  if (!level) return cbor_fail(std::move(level).error());
  return CborSequence{head->indefinite, head->argument};
}

// Call it before each element, and read that element completely before the next call; otherwise
// the middle of an element is taken for the start of another. A definite count of 2 gives true,
// true, false.
CborResult<bool> CborReader::next(CborSequence& sequence) {
  if (sequence.indefinite) {
    auto head = peek_head();
    if (!head) return cbor_fail(std::move(head).error());
    // The element's head was only peeked at, so it is still there for the caller to read.
    if (!head->is_break()) return true;
    pos_ += head->size;
    leave_level();
    return false;
  }
  if (sequence.remaining == 0) {
    leave_level();
    return false;
  }
  --sequence.remaining;
  return true;
}

// Text and byte-string keys give the same kind of view, so a record can match b"version" and
// "version" alike. The view points into the input and is not a copy.
CborResult<std::span<const std::uint8_t>> CborReader::read_key() {
  auto tags = skip_tags();
  if (!tags) return cbor_fail(std::move(tags).error());
  auto head = read_head();
  if (!head) return cbor_fail(std::move(head).error());
  const bool string = head->major == CborMajor::Text || head->major == CborMajor::Bytes;
  // An indefinite key may lie in several chunks and cannot be returned as one view, so it is
  // refused, as are keys longer than kScratchBytes.
  if (!string || head->indefinite || head->argument > kScratchBytes) {
    return cbor_fail(CborError::invalid_type(describe_cbor_item(*head), "str or bytes"));
  }
  auto bytes = take_bytes(head->argument);
  if (!bytes) return cbor_fail(std::move(bytes).error());
  if (head->major == CborMajor::Text && !valid_utf8(*bytes))
    return cbor_fail(CborError::syntax(head->offset));
  return *bytes;
}

}  // namespace kitewharf::records
