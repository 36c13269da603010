#include "net/multibase.h"

namespace kitewharf::net {
namespace {

constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";

int base58_digit(char c) {
  const auto pos = kBase58Alphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

int base32_digit(char c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto pos = kBase32Alphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

std::string base58btc_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<std::uint8_t> digits;
  digits.reserve(bytes.size() * 137 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58Alphabet[*it]);
  return out;
}

NetResult<std::vector<std::uint8_t>> base58btc_decode(std::string_view text) {
  if (text.empty()) return net_fail(NetErrc::InvalidData, "empty base58 text");
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> bytes;  // least significant first
  bytes.reserve(text.size());
  for (std::size_t i = ones; i < text.size(); ++i) {
    const int digit = base58_digit(text[i]);
    if (digit < 0) return net_fail(NetErrc::InvalidData, "invalid base58 character");
    unsigned carry = static_cast<unsigned>(digit);
    for (auto& b : bytes) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::vector<std::uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string base32_lower_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (const auto b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

NetResult<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  // Lengths modulo 8 of 1, 3 and 6 cannot come from whole bytes.
  const auto rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return net_fail(NetErrc::InvalidData, "invalid base32 length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int digit = base32_digit(c);
    if (digit < 0) return net_fail(NetErrc::InvalidData, "invalid base32 character");
    buffer = ((buffer << 5) | static_cast<unsigned>(digit)) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  if ((buffer & ((1u << bits) - 1)) != 0)
    return net_fail(NetErrc::InvalidData, "non-zero base32 trailing bits");
  return out;
}

bool letters_all(std::string_view text, LetterCase letters) {
  for (const char c : text) {
    if (letters == LetterCase::Lower && c >= 'A' && c <= 'Z') return false;
    if (letters == LetterCase::Upper && c >= 'a' && c <= 'z') return false;
  }
  return true;
}

NetResult<std::vector<std::uint8_t>> base16_decode(std::string_view text, LetterCase letters) {
  if (text.size() % 2 != 0) return net_fail(NetErrc::InvalidData, "invalid base16 length");
  const char first_letter = letters == LetterCase::Lower ? 'a' : 'A';
  auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= first_letter && c < first_letter + 6) return c - first_letter + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return net_fail(NetErrc::InvalidData, "invalid base16 character");
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

}  // namespace kitewharf::net
