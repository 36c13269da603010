/*
 * Seals and opens the texts that pass between the shell and its script in the page. A PageSeal
 * holds one X25519 key pair; open_call splits off the page's public key, derives the channel key
 * or reuses the last one, and has open_box authenticate and decrypt the rest. The key is returned
 * with the opened text, so that seal_answer can seal the reply under it. Whichever step refuses a
 * call, the caller gets the same error text.
 */
#include "platform/shell/page_seal.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <vector>

#include "core/common/random.h"
#include "core/common/unicode_case.h"
#include "core/crypto/hkdf.h"

namespace kitewharf::platform {

namespace {

constexpr std::size_t kKeySize = 32;
// Twelve bytes is OpenSSL's default nonce length for GCM, so aes_gcm sets no length; another size
// here would need that extra step.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kKeyInfo = "kitewharf page calls";

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes of a padded standard base64 text; nothing for anything else.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Four characters give three bytes, and the extra three cover a remainder lost in the division:
  // 16 characters get room for 15 bytes and decode to 12.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it cannot read and still reports
  // success, so only the comparison with the end of the text catches trailing characters.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// AES-256-GCM over `in` into `out` (in.size() bytes); opening checks `tag`, sealing writes it.
bool aes_gcm(bool sealing, const crypto::SecretBytes& key, std::span<const std::uint8_t> nonce,
             std::string_view data, std::span<const std::uint8_t> in, std::uint8_t* out,
             std::span<std::uint8_t, kTagSize> tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int n = 0;
  // The update with a null output feeds the additional data, which is authenticated but not
  // encrypted, and it has to come before the text. An empty text skips its update, and the tag
  // then covers the additional data alone.
  bool ok =
      EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(), sealing ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx, nullptr, &n, text_bytes(data).data(), static_cast<int>(data.size())) == 1 &&
      (in.empty() || EVP_CipherUpdate(ctx, out, &n, in.data(), static_cast<int>(in.size())) == 1);
  // When opening, the expected tag must be set before the final call, because that call does the
  // comparison.
  if (ok && !sealing) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  // GCM writes no more bytes here. When opening, `out` already holds decrypted bytes that are not
  // yet authenticated, so the caller must discard them if this fails.
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + in.size(), &n) == 1;
  // The tag can be read only after the final call has completed it.
  if (ok && sealing) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) == 1;
  EVP_CIPHER_CTX_free(ctx);  // wipes the expanded key
  return ok;
}

tl::unexpected<std::string> not_sealed() { return tl::unexpected(std::string(kNotSealedText)); }

}  // namespace

std::string base64(std::span<const std::uint8_t> bytes) {
  // The length counts the closing zero: 12 bytes need 17 characters here and leave 16 in the
  // result.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating zero
  return out;
}

// The public keys are passed by role as well as by side, since both ends must build `info` in the
// same order to reach the same key. `other_public` repeats one of the two: the page's key when the
// shell calls, the shell's when the page does.
tl::expected<crypto::SecretBytes, std::string> derive_page_key(
    const crypto::SecretBytes& own_secret, std::span<const std::uint8_t, 32> other_public,
    std::span<const std::uint8_t, 32> shell_public, std::span<const std::uint8_t, 32> page_public) {
  crypto::SecretBytes shared = crypto::SecretBytes::zeroed(crypto_scalarmult_BYTES);
  // The size is checked first because the multiplication reads a fixed number of bytes from the
  // secret.
  if (own_secret.size() != crypto_scalarmult_SCALARBYTES ||
      crypto_scalarmult(shared.mutable_span().data(), own_secret.data(), other_public.data()) != 0) {
    return not_sealed();  // a low-order public key: no shared secret
  }
  // Holds 84 bytes: the label in bytes 0 to 19, the shell's public key from 20 and the page's from
  // 52.
  std::array<std::uint8_t, kKeyInfo.size() + 64> info{};
  std::copy(kKeyInfo.begin(), kKeyInfo.end(), info.begin());
  std::copy(shell_public.begin(), shell_public.end(), info.begin() + kKeyInfo.size());
  std::copy(page_public.begin(), page_public.end(), info.begin() + kKeyInfo.size() + 32);
  crypto::SecretBytes key = crypto::SecretBytes::zeroed(kKeySize);
  crypto::hkdf_sha256(shared.span(), {}, info, key.mutable_span());
  return key;
}

std::string seal_box(const crypto::SecretBytes& key, std::string_view data, std::string_view text) {
  // One key seals many boxes, and repeating a nonce under the same key would break GCM's secrecy
  // and authentication, so each box draws a new one.
  std::array<std::uint8_t, kNonceSize> nonce{};
  os_random().fill(nonce);
  // The ciphertext is as long as the text and the tag follows it: 14 bytes of text make a box of
  // 30, with the tag at offset 14.
  std::vector<std::uint8_t> box(text.size() + kTagSize);
  std::span<std::uint8_t, kTagSize> tag(box.data() + text.size(), kTagSize);
  if (!aes_gcm(true, key, nonce, data, text_bytes(text), box.data(), tag)) {
    std::abort();  // OpenSSL refusing AES-GCM with valid sizes is a broken installation
  }
  return base64(nonce) + "." + base64(box);
}

tl::expected<std::string, std::string> open_box(const crypto::SecretBytes& key, std::string_view data,
                                                std::string_view box) {
  // The base64 alphabet has no dot, so the first one ends the nonce, and a second one makes the
  // box fail to decode.
  const std::size_t dot = box.find('.');
  if (dot == std::string_view::npos || key.size() != kKeySize) return not_sealed();
  auto nonce = from_base64(box.substr(0, dot));
  auto sealed = from_base64(box.substr(dot + 1));
  // A box of exactly 16 bytes is a valid empty text; anything shorter would make the subtraction
  // below wrap around.
  if (!nonce || nonce->size() != kNonceSize || !sealed || sealed->size() < kTagSize) return not_sealed();
  const std::size_t length = sealed->size() - kTagSize;
  std::string text(length, '\0');
  std::span<std::uint8_t, kTagSize> tag(sealed->data() + length, kTagSize);
  if (!aes_gcm(false, key, *nonce, data, {sealed->data(), length},
               reinterpret_cast<std::uint8_t*>(text.data()), tag)) {
    wipe_string(text);  // nothing unauthenticated leaves
    return not_sealed();
  }
  return text;
}

PageSeal::PageSeal() : secret_(crypto::SecretBytes::zeroed(crypto_scalarmult_SCALARBYTES)) {
  os_random().fill(secret_.mutable_span());
  crypto_scalarmult_base(public_.data(), secret_.data());
  public_base64_ = base64(public_);
}

tl::expected<OpenedCall, std::string> PageSeal::open_call(std::string_view sealed) {
  // A call holds two dots; cutting at the first leaves the nonce and box joined by the second, the
  // form open_box expects.
  const std::size_t dot = sealed.find('.');
  if (dot == std::string_view::npos) return not_sealed();
  auto page_public = from_base64(sealed.substr(0, dot));
  if (!page_public || page_public->size() != 32) return not_sealed();
  std::span<const std::uint8_t, 32> page(page_public->data(), 32);
  // `last_page_public_` means something only once `last_key_` is set, hence the order of the test.
  // A match skips the key agreement and shares the same key object with the new call.
  if (last_key_ && std::equal(page.begin(), page.end(), last_page_public_.begin())) {
    auto text = open_box(*last_key_, kCallData, sealed.substr(dot + 1));
    if (!text) return tl::unexpected(text.error());
    return OpenedCall{std::move(*text), last_key_};
  }
  // Another page key: a new load of the page, or a call no load of this generation sealed.
  // Its key replaces the kept one only once a call opens under it: a refused call changes
  // nothing, and the current load's calls, whose answers hold its key only weakly, keep it.
  auto key = derive_page_key(secret_, page, public_, page);
  if (!key) return tl::unexpected(key.error());
  auto text = open_box(*key, kCallData, sealed.substr(dot + 1));
  if (!text) return tl::unexpected(text.error());
  // The key and the public key it belongs to change together, or the comparison above would pick
  // the wrong key.
  last_key_ = std::make_shared<const crypto::SecretBytes>(std::move(*key));
  std::copy(page.begin(), page.end(), last_page_public_.begin());
  return OpenedCall{std::move(*text), last_key_};
}

// Answers use other additional data than calls, so a sealed answer sent back as a call does not
// open although the key is the same.
std::string seal_answer(const crypto::SecretBytes& key, std::string_view text) {
  return std::string(kSealedAnswerPrefix) + seal_box(key, kAnswerData, text);
}

}  // namespace kitewharf::platform
