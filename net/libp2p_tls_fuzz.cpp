// libFuzzer target: the reader of a peer's libp2p TLS certificate (the DER splitter, the
// SignedKey extension reader and the certificate checks). A SignedKey that reads must write
// back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/libp2p_tls_cert.h"

using namespace kitewharf::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto key = decode_signed_key(in)) {
    const auto again = encode_signed_key(*key);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  }
  (void)split_certificate(in);
  (void)verify_libp2p_certificate(in, 1'700'000'000);
  return 0;
}
