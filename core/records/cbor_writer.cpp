/*
 * Appends CBOR items to the caller's buffer. Nearly everything goes through `head`, which packs
 * the major type and an argument; strings then add their contents, while containers rely on
 * further items following. Nothing already written is revisited, so a count must be right when its
 * head is written.
 */
#include "core/records/cbor_writer.h"

namespace kitewharf::records {

void CborWriter::head(CborMajor major, std::uint64_t argument) {
  // The major type fills the top three bits, leaving five for a small argument or a width code.
  const auto initial = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
  std::vector<std::uint8_t>& out = *out_;
  if (argument < 24) {
    out.push_back(static_cast<std::uint8_t>(initial | argument));
    return;
  }
  int width = 8;
  std::uint8_t info = 27;
  if (argument <= 0xff) {
    width = 1;
    info = 24;
  } else if (argument <= 0xffff) {
    width = 2;
    info = 25;
  } else if (argument <= 0xffffffffULL) {
    width = 4;
    info = 26;
  }
  out.push_back(static_cast<std::uint8_t>(initial | info));
  // Highest byte first: 500 is 0x01f4, so width 2 writes 0x01 then 0xf4 after the initial byte
  // 0x19.
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(argument >> shift));
  }
}

void CborWriter::int64(std::int64_t value) {
  if (value >= 0) {
    head(CborMajor::Unsigned, static_cast<std::uint64_t>(value));
  } else {
    // -1 - value, computed without overflow for INT64_MIN.
    head(CborMajor::Negative, static_cast<std::uint64_t>(-(value + 1)));
  }
}

void CborWriter::boolean(bool value) { out_->push_back(value ? 0xf5 : 0xf4); }

void CborWriter::null() { out_->push_back(0xf6); }

void CborWriter::text(std::string_view value) {
  // The length is in bytes, not characters.
  head(CborMajor::Text, value.size());
  out_->insert(out_->end(), value.begin(), value.end());
}

void CborWriter::bytes(std::span<const std::uint8_t> value) {
  head(CborMajor::Bytes, value.size());
  out_->insert(out_->end(), value.begin(), value.end());
}

void CborWriter::byte_vector(std::span<const std::uint8_t> value) {
  head(CborMajor::Array, value.size());
  for (std::uint8_t byte : value) head(CborMajor::Unsigned, byte);
}

void CborWriter::uuid(const Uuid& id) { bytes(id.bytes); }

// Adds no head, so inside an array or map the caller must count these bytes as one item.
void CborWriter::raw(std::span<const std::uint8_t> encoded) {
  out_->insert(out_->end(), encoded.begin(), encoded.end());
}

}  // namespace kitewharf::records
