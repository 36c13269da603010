#pragma once
// Test support only (never linked into vault-core): small values the record codecs' tests
// share: fixed ids, the bytes a CBOR writer puts out, the bytes of a secret buffer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/common/uuid.h"
#include "core/crypto/secret.h"
#include "core/records/cbor_writer.h"

namespace kitewharf::records::testing {

// The id whose 16 bytes are all `fill`.
inline Uuid id(std::uint8_t fill) {
  Uuid u;
  u.bytes.fill(fill);
  return u;
}

// The pairing session id of the pairing codecs' tests: the bytes a0, a1, ..., af.
inline Uuid session() {
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  return u;
}

// What `write` puts out through a CBOR writer.
inline std::vector<std::uint8_t> build(const std::function<void(CborWriter&)>& write) {
  std::vector<std::uint8_t> out;
  CborWriter writer(out);
  write(writer);
  return out;
}

inline std::vector<std::uint8_t> bytes_of(const crypto::SecretBytes& b) {
  return std::vector<std::uint8_t>(b.span().begin(), b.span().end());
}

}  // namespace kitewharf::records::testing
