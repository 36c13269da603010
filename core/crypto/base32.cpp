#include "core/crypto/base32.h"

#include <array>
#include <optional>
#include <span>

#include "core/common/unicode_case.h"

// The decoder follows the usual block structure of RFC 4648 decoders: 8 symbols of 5 bits
// make 5 bytes, the last block may be short (unpadded) or end in "=" (padded). Positions in
// errors are byte offsets into the whole input.

namespace kitewharf::crypto {
namespace {

constexpr std::uint8_t kInvalid = 128;
constexpr std::uint8_t kPad = 130;
constexpr std::size_t kBlockChars = 8;
constexpr std::size_t kBlockBytes = 5;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = kInvalid;
  for (int c = 'A'; c <= 'Z'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A');
  for (int c = '2'; c <= '7'; ++c)
    values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '2' + 26);
  values[static_cast<std::size_t>('=')] = kPad;
  return values;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

std::uint8_t value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

// Bytes encoded by `symbols` symbols (whole bytes only).
constexpr std::size_t bytes_for(std::size_t symbols) { return symbols * 5 / 8; }

// A failure part-way: how many input bytes were consumed in whole blocks before the failing
// one, and the error.
struct Partial {
  std::size_t read = 0;
  Base32Error error;
};

// Decodes up to 8 symbols into bytes_for(block.size()) bytes at `out`; returns the index of
// the first symbol outside the alphabet (this includes "=").
std::optional<std::size_t> decode_block(std::string_view block, std::uint8_t* out) {
  std::uint64_t bits = 0;
  for (std::size_t j = 0; j < block.size(); ++j) {
    const std::uint8_t v = value_of(block[j]);
    if (v >= 32) return j;
    bits |= static_cast<std::uint64_t>(v) << (35 - 5 * j);
  }
  const std::size_t n = bytes_for(block.size());
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<std::uint8_t>(bits >> (32 - 8 * k));
  return std::nullopt;
}

// Decodes `input` (any length whose unused bits are fewer than 5) without padding.
std::optional<Partial> decode_plain(std::string_view input, std::uint8_t* out) {
  const std::size_t blocks = input.size() / kBlockChars;
  for (std::size_t i = 0; i <= blocks; ++i) {
    const std::size_t start = i * kBlockChars;
    if (auto bad = decode_block(input.substr(start, kBlockChars), out + i * kBlockBytes)) {
      return Partial{start, {Base32ErrorKind::InvalidSymbol, start + *bad}};
    }
  }
  const std::size_t unused_bits = 5 * input.size() % 8;
  if (unused_bits != 0) {
    const std::uint8_t mask = static_cast<std::uint8_t>((1u << unused_bits) - 1);
    if ((value_of(input.back()) & mask) != 0) {
      return Partial{blocks * kBlockChars, {Base32ErrorKind::NonZeroTrailingBits, input.size() - 1}};
    }
  }
  return std::nullopt;
}

// Moves the first `size` bytes into an exactly sized holder (the larger one is wiped on drop).
SecretBytes shrink(SecretBytes&& bytes, std::size_t size) {
  if (size == bytes.size()) return std::move(bytes);
  return SecretBytes::from(bytes.span().first(size));
}

tl::expected<SecretBytes, Base32Error> decode_unpadded(std::string_view text) {
  if (5 * text.size() % 8 >= 5)
    return tl::unexpected(Base32Error{Base32ErrorKind::InvalidLength, text.size() - 1});
  SecretBytes out = SecretBytes::zeroed(bytes_for(text.size()));
  if (auto partial = decode_plain(text, out.mutable_span().data())) return tl::unexpected(partial->error);
  return out;
}

tl::expected<SecretBytes, Base32Error> decode_padded(std::string_view text) {
  if (text.size() % kBlockChars != 0) {
    return tl::unexpected(
        Base32Error{Base32ErrorKind::InvalidLength, text.size() - text.size() % kBlockChars});
  }
  SecretBytes out = SecretBytes::zeroed(text.size() / kBlockChars * kBlockBytes);
  std::uint8_t* const base = out.mutable_span().data();
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  while (in_pos < text.size()) {
    // Decode whole blocks until one holds a symbol outside the alphabet, then look at that
    // block as a padded one.
    auto partial = decode_plain(text.substr(in_pos), base + out_pos);
    if (!partial) {
      out_pos += bytes_for(text.size() - in_pos);
      break;
    }
    in_pos += partial->read;
    out_pos += bytes_for(partial->read);
    const std::string_view block = text.substr(in_pos, kBlockChars);
    std::size_t data_symbols = block.size();
    while (data_symbols > 0 && value_of(block[data_symbols - 1]) == kPad) --data_symbols;
    if (data_symbols == 0 || 5 * data_symbols % 8 >= 5) {
      return tl::unexpected(Base32Error{Base32ErrorKind::InvalidPaddingLength, in_pos + data_symbols});
    }
    if (auto bad = decode_plain(block.substr(0, data_symbols), base + out_pos)) {
      return tl::unexpected(Base32Error{bad->error.kind, in_pos + bad->error.position});
    }
    in_pos += kBlockChars;
    out_pos += bytes_for(data_symbols);
  }
  return shrink(std::move(out), out_pos);
}

}  // namespace

std::string format_base32_error(const Base32Error& error) {
  std::string_view kind;
  switch (error.kind) {
    case Base32ErrorKind::InvalidLength:
      kind = "invalid length";
      break;
    case Base32ErrorKind::InvalidSymbol:
      kind = "invalid symbol";
      break;
    case Base32ErrorKind::NonZeroTrailingBits:
      kind = "non-zero trailing bits";
      break;
    case Base32ErrorKind::InvalidPaddingLength:
      kind = "invalid padding length";
      break;
  }
  std::string text(kind);
  text += " at ";
  text += std::to_string(error.position);
  return text;
}

tl::expected<SecretBytes, Base32Error> base32_decode(std::string_view text, Base32Padding padding) {
  return padding == Base32Padding::None ? decode_unpadded(text) : decode_padded(text);
}

tl::expected<SecretBytes, Base32Error> decode_base32_secret(std::string_view text) {
  std::string upper = unicode_to_upper(text);
  auto decoded = decode_unpadded(upper);
  if (!decoded) decoded = decode_padded(upper);
  wipe_string(upper);
  return decoded;
}

}  // namespace kitewharf::crypto
