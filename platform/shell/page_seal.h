#pragma once
// The sealed channel between the shell's script in the page and the shell.
//
// Page calls and their answers pass through the web engine's own buffers in this process
// (the message's script value, the answer text, the messages between the processes), which
// the program cannot wipe. Sealed, those buffers hold only ciphertext, and what opens it lives
// here only in wiped holders, replaced whenever the page starts afresh (a lock): after that,
// nothing left in this process opens what the old page sent or received.
//
// Key agreement: X25519. The shell makes a key pair per page generation (`PageSeal`); the
// shell's script in the page asks for its public key with the call text `kSealKeyRequest`
// (answered with the key's base64, plain) and makes a key pair of its own per load (a private
// key no script can read out). Both sides take
//   key = HKDF-SHA256(X25519(own secret, other public), salt: none,
//                     info: "kitewharf page calls" || shell public || page public), 32 bytes
// and seal with AES-256-GCM under a fresh random 12-byte nonce:
//   call:   base64(page public) "." base64(nonce) "." base64(ciphertext || tag),
//           additional data "kitewharf page call"
//   answer: "sealed:" base64(nonce) "." base64(ciphertext || tag),
//           additional data "kitewharf page answer"
// (base64: the standard alphabet, padded). The plaintexts are the page-call texts and reply
// envelopes of page_call.h, unchanged.
//
// Secrets: the shell's secret key and the derived keys are registered secret buffers, wiped
// when dropped; opened texts are the caller's to wipe (`wipe_string`).
// Thread-safety: none; the shell uses one `PageSeal` on its main thread.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/crypto/secret.h"

namespace kitewharf::platform {

inline constexpr std::string_view kSealedAnswerPrefix = "sealed:";
inline constexpr std::string_view kNotSealedText = "page message is not sealed";
inline constexpr std::string_view kSealKeyRequest = "kitewharf-seal-key";

// The key of one page load, shared by the calls of that load.
using PageKey = std::shared_ptr<const crypto::SecretBytes>;

struct OpenedCall {
  std::string text;  // the page-call text (secret: wipe it)
  PageKey key;       // seals the call's answer
};

class PageSeal {
 public:
  // A fresh key pair from the operating system's random source.
  PageSeal();

  // The shell's public key, base64 (public).
  [[nodiscard]] const std::string& public_key_base64() const { return public_base64_; }

  // Opens a sealed call; anything malformed, sealed for another key or altered fails with
  // `kNotSealedText`. The key of the last page public key whose call opened is kept for the
  // next call (the answers of that load's calls hold it only weakly); a refused call leaves it.
  [[nodiscard]] tl::expected<OpenedCall, std::string> open_call(std::string_view sealed);

 private:
  crypto::SecretBytes secret_;
  std::array<std::uint8_t, 32> public_{};
  std::string public_base64_;
  std::array<std::uint8_t, 32> last_page_public_{};
  PageKey last_key_;
};

// Seals an answer under a call's key (the text stays the caller's).
[[nodiscard]] std::string seal_answer(const crypto::SecretBytes& key, std::string_view text);

// The parts both ends share (the page's end is the shell's script; tests play it with these).
inline constexpr std::string_view kCallData = "kitewharf page call";
inline constexpr std::string_view kAnswerData = "kitewharf page answer";
// The channel key from one side's secret and the other's public key; fails for a public key
// that gives no shared secret.
[[nodiscard]] tl::expected<crypto::SecretBytes, std::string> derive_page_key(
    const crypto::SecretBytes& own_secret, std::span<const std::uint8_t, 32> other_public,
    std::span<const std::uint8_t, 32> shell_public, std::span<const std::uint8_t, 32> page_public);
// base64(nonce) "." base64(ciphertext || tag), and the way back (`kNotSealedText` on failure).
[[nodiscard]] std::string seal_box(const crypto::SecretBytes& key, std::string_view data,
                                   std::string_view text);
[[nodiscard]] tl::expected<std::string, std::string> open_box(const crypto::SecretBytes& key,
                                                              std::string_view data, std::string_view box);
[[nodiscard]] std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace kitewharf::platform
