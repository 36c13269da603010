// Fuzzes the vault-header reader with arbitrary bytes (a header also arrives from a peer in a
// pairing bundle and inside backup files). Checks that every header it accepts re-encodes to
// the 13-entry map that reads back as the same header, and that encoding is canonical.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/records/header.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kitewharf::records;
  const auto header = decode_vault_header(std::span<const std::uint8_t>(data, size));
  if (!header) return 0;
  const auto encoded = encode_vault_header(*header);
  check(!encoded.empty() && encoded[0] == 0xad);  // a map of exactly 13 entries
  const auto again = decode_vault_header(encoded);
  check(again.has_value() && *again == *header && encode_vault_header(*again) == encoded);
  return 0;
}
