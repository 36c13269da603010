/*
 * Converts bytes to and from base58, base32 and base16 text. Base58 treats the whole input as one
 * big number, so its cost grows with the square of the length, and leading zeros are counted apart
 * because a number cannot carry them. Base32 and base16 work through the input in one pass, base32
 * with a small bit buffer. The decoders return InvalidData at the first bad character and hand out
 * no partial result.
 */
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
  // Folding the letter here means mixed case decodes too; letters_all() is the check that tells
  // the cases apart.
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto pos = kBase32Alphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

std::string base58btc_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // The number in limbs of base 58^5 (each below 2^30), least significant first, grown as the
  // bytes are taken in: a fifth of the divisions of a digit-at-a-time loop. Peer ids are
  // encoded for every multicast-DNS record heard, so this is on the path a flood drives.
  constexpr std::uint64_t kLimb = 58ULL * 58 * 58 * 58 * 58;
  // A byte needs at most 1.37 base58 digits and a limb holds five, hence 137/500 limbs a byte,
  // plus 2 for rounding. For 34 bytes that is 9 + 2 = 11 limbs, where 47 digits fill 10.
  std::vector<std::uint32_t> limbs((bytes.size() - zeros) * 137 / 500 + 2);  // log(256)/log(58) < 1.37
  std::size_t used = 0;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    std::uint64_t carry = bytes[i];
    for (std::size_t k = 0; k < used; ++k) {
      // Multiplies the number by 256 and adds the new byte. A limb is below 2^30, so the shifted
      // value stays below 2^38 and cannot overflow 64 bits.
      carry += static_cast<std::uint64_t>(limbs[k]) << 8;
      limbs[k] = static_cast<std::uint32_t>(carry % kLimb);
      carry /= kLimb;
    }
    // A limb is added only for a carry that is not zero, which keeps the top limb non-zero.
    for (; carry > 0; carry /= kLimb) {
      if (used == limbs.size()) limbs.push_back(0);
      limbs[used++] = static_cast<std::uint32_t>(carry % kLimb);
    }
  }
  std::string out(zeros, '1');
  out.reserve(zeros + used * 5);
  for (std::size_t k = used; k-- > 0;) {
    char digits[5];
    std::uint32_t value = limbs[k];
    for (int j = 4; j >= 0; --j, value /= 58) digits[j] = kBase58Alphabet[value % 58];
    // The most significant limb (never 0) without its leading zero digits.
    int from = 0;
    // Lower limbs keep their zero digits, as these hold places: 58^5 has the limbs 0 and 1 and
    // prints as "2" followed by "11111".
    if (k + 1 == used)
      while (from < 4 && digits[from] == kBase58Alphabet[0]) ++from;
    out.append(digits + from, digits + 5);
  }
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
    // Multiplies the number so far by 58 and adds the digit. For "21" the digits are 1 and 0,
    // giving 1 and then 58, the single byte 0x3a.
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
    // Old bits simply shift out at the top; at most 4 waiting bits plus 8 new ones matter. 0xff
    // gives 31 ('7') and leaves three one bits.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The waiting bits are filled up with zeros on the right: after 0xff, 111 becomes 11100 = 28
  // ('4'), so the text is "74".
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
    // At most 7 bits wait before a digit adds 5, so 12 bits are all that must be kept.
    buffer = ((buffer << 5) | static_cast<unsigned>(digit)) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Refusing set bits here keeps two texts from decoding to the same bytes by their last digit:
  // "74" is 0xff, while "75" leaves 01 over and fails.
  if ((buffer & ((1u << bits) - 1)) != 0)
    return net_fail(NetErrc::InvalidData, "non-zero base32 trailing bits");
  return out;
}

bool letters_all(std::string_view text, LetterCase letters) {
  // Digits and other characters pass for either case, so a text without letters, even an empty
  // one, gives true.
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
    // Only the requested case matches; a letter of the other case falls through to -1.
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
