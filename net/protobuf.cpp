/*
 * Writes and reads the protobuf wire format one field at a time, without a schema. The writer
 * appends to a growing buffer; the reader moves pos_ through its input and checks bounds before
 * each read. Which fields are known, repeated or required is left to the caller.
 */
#include "net/protobuf.h"

namespace kitewharf::net {

// Emits seven bits at a time, lowest first, with the top bit marking that more follow: 300 becomes
// ac 02.
void ProtoWriter::raw_varint(std::uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

void ProtoWriter::varint_field(std::uint32_t field, std::uint64_t value) {
  raw_varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint8_t>(ProtoWireType::Varint));
  raw_varint(value);
}

void ProtoWriter::bytes_field(std::uint32_t field, std::span<const std::uint8_t> value) {
  // The key packs number and wire type together: field 3 gives 3 << 3 | 2 = 0x1a.
  raw_varint((static_cast<std::uint64_t>(field) << 3) |
             static_cast<std::uint8_t>(ProtoWireType::LengthDelimited));
  raw_varint(value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

void ProtoWriter::string_field(std::uint32_t field, std::string_view value) {
  bytes_field(field, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

// Bytes read before a failure stay consumed, so a reader cannot be resumed after an error.
NetResult<std::uint64_t> ProtoReader::raw_varint() {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= in_.size()) return net_fail(NetErrc::InvalidData, "protobuf: truncated varint");
    const std::uint8_t byte = in_[pos_++];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return net_fail(NetErrc::InvalidData, "protobuf: varint longer than 10 bytes");
}

NetResult<ProtoField> ProtoReader::next() {
  auto key = raw_varint();
  if (!key) return net_fail(key.error());
  ProtoField field;
  const std::uint64_t number = *key >> 3;
  // Checked on the 64-bit value, before the cast could wrap a huge number into a valid one. The
  // bound is protobuf's largest field number, 2^29 - 1.
  if (number == 0 || number > 0x1fffffff)
    return net_fail(NetErrc::InvalidData, "protobuf: invalid field number");
  field.number = static_cast<std::uint32_t>(number);
  switch (*key & 7) {
    case 0: {
      field.type = ProtoWireType::Varint;
      auto v = raw_varint();
      if (!v) return net_fail(v.error());
      field.varint = *v;
      return field;
    }
    case 1:
    case 5: {
      const std::size_t width = (*key & 7) == 1 ? 8 : 4;
      field.type = width == 8 ? ProtoWireType::Fixed64 : ProtoWireType::Fixed32;
      if (in_.size() - pos_ < width) return net_fail(NetErrc::InvalidData, "protobuf: truncated fixed field");
      // Little-endian: 01 00 00 00 reads as 1. Fixed values share the varint member, so type tells
      // them apart.
      for (std::size_t i = 0; i < width; ++i)
        field.varint |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
      pos_ += width;
      return field;
    }
    case 2: {
      field.type = ProtoWireType::LengthDelimited;
      auto len = raw_varint();
      if (!len) return net_fail(len.error());
      // Compared with what remains, because pos_ + *len could overflow for a huge length.
      if (*len > in_.size() - pos_)
        return net_fail(NetErrc::InvalidData, "protobuf: length beyond the message");
      // A view into the input, not a copy, so the input must outlive the field.
      field.bytes = in_.subspan(pos_, static_cast<std::size_t>(*len));
      pos_ += static_cast<std::size_t>(*len);
      return field;
    }
    default:
      return net_fail(NetErrc::InvalidData, "protobuf: unsupported wire type");
  }
}

}  // namespace kitewharf::net
