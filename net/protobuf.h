#pragma once
// The little of the protobuf wire format that libp2p's key and Noise payload messages need,
// written by hand: varint and length-delimited fields. The reader walks the fields of one
// message without allocating; length-delimited values are views into the input.
// Stateless apart from the reader's position; thread-compatible.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "net/error.h"

namespace kitewharf::net {

enum class ProtoWireType : std::uint8_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

class ProtoWriter {
 public:
  void varint_field(std::uint32_t field, std::uint64_t value);
  void bytes_field(std::uint32_t field, std::span<const std::uint8_t> value);
  void string_field(std::uint32_t field, std::string_view value);

  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return out_; }
  [[nodiscard]] std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void raw_varint(std::uint64_t value);
  std::vector<std::uint8_t> out_;
};

struct ProtoField {
  std::uint32_t number = 0;
  ProtoWireType type = ProtoWireType::Varint;
  std::uint64_t varint = 0;             // Varint, Fixed32, Fixed64
  std::span<const std::uint8_t> bytes;  // LengthDelimited
};

class ProtoReader {
 public:
  explicit ProtoReader(std::span<const std::uint8_t> message) : in_(message) {}

  [[nodiscard]] bool at_end() const { return pos_ == in_.size(); }
  // The next field. Errors: InvalidData for a truncated field, a field number 0, a varint
  // over 10 bytes, groups (wire types 3 and 4) or unknown wire types.
  [[nodiscard]] NetResult<ProtoField> next();

 private:
  NetResult<std::uint64_t> raw_varint();
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace kitewharf::net
