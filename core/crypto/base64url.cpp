#include "core/crypto/base64url.h"

#include <sodium.h>

namespace kitewharf::crypto {

namespace {

constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  // sodium_base64_encoded_len counts the terminating NUL.
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.size() - 1);
  return out;
}

tl::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text) {
  // libsodium only says yes or no; the reasons are found here first so that the message can
  // name them. What remains for libsodium to refuse is non-zero bits in the last character.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!in_alphabet(text[i])) return tl::unexpected("invalid character at offset " + std::to_string(i));
  }
  if (text.size() % 4 == 1) return tl::unexpected("invalid length " + std::to_string(text.size()));
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 2);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        kVariant) != 0) {
    return tl::unexpected(std::string("non-zero trailing bits"));
  }
  out.resize(length);
  return out;
}

}  // namespace kitewharf::crypto
