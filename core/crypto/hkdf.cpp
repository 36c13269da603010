/*
 * Derives output of the requested length by handing OpenSSL a parameter list built on the stack. A
 * failing step ends the process instead of returning, so callers get no status to check.
 */
#include "core/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>

namespace kitewharf::crypto {
namespace {

[[noreturn]] void hkdf_failed() {
  std::fputs("HKDF-SHA256 failed\n", stderr);
  std::abort();
}

// OpenSSL's parameter arrays take non-const pointers even for inputs it only reads.
void* input(std::span<const std::uint8_t> bytes) {
  // An empty span may hold a null pointer, so a valid address goes in with the size 0.
  static std::uint8_t empty = 0;
  return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

void hkdf_sha256(std::span<const std::uint8_t> input_key_material, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  if (out.empty() || out.size() > 255 * 32) hkdf_failed();
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) hkdf_failed();
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can go before the null
  // check.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) hkdf_failed();

  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker; without a salt the marker lands at index
  // 3.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  // Length 0 makes OpenSSL measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, input(input_key_material),
                                                  input_key_material.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, input(salt), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, input(info), info.size());
  params[n] = OSSL_PARAM_construct_end();

  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // Freed before the result is examined, so both outcomes release it.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) hkdf_failed();
}

}  // namespace kitewharf::crypto
