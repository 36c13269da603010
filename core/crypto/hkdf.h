#pragma once
// HKDF-SHA256 (RFC 5869, extract then expand) through OpenSSL's EVP_KDF.
//
// An empty salt is the RFC's default: HMAC keyed with 32 zero bytes (an empty HMAC key and
// 32 zero bytes give the same extract step). `out` may be 1 to 8160 (255 * 32) bytes; another
// length, or a failure inside OpenSSL, is a broken contract that stops the process with
// "HKDF-SHA256 failed" on stderr.
//
// Secrets: the output is as secret as the input keying material; the caller owns both
// buffers and wipes them. Nothing is kept. Thread-safe.

#include <cstdint>
#include <span>

namespace kitewharf::crypto {

void hkdf_sha256(std::span<const std::uint8_t> input_key_material, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace kitewharf::crypto
