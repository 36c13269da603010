// Our sealed boxes and signatures checked by PyNaCl (Debian's python3-nacl), which reads the
// byte layout (nonce || ciphertext || tag, associated data not stored) on its own.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/crypto/hex.h"
#include "core/crypto/seal.h"
#include "core/crypto/sign.h"
#include "testing/run_command.h"

namespace kitewharf::crypto {
namespace {

// Takes six hex arguments and prints four lines: the opened plaintext, the public key, the
// signature PyNaCl makes itself, then the closing word. The first 24 bytes of the box go in as the
// nonce. A box that does not open, or a signature that does not verify, raises, so the lines after
// it are missing.
constexpr const char* kScript = R"PY(
import sys
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt as open_box
from nacl.signing import SigningKey, VerifyKey
key, box, ad, seed, message, signature = (bytes.fromhex(a) for a in sys.argv[1:7])
print(open_box(box[24:], ad, box[:24], key).hex())
signer = SigningKey(seed)
print(signer.verify_key.encode().hex())
print(signer.sign(message).signature.hex())
VerifyKey(signer.verify_key.encode()).verify(message, signature)
print("verified")
)PY";

// The script sits between single quotes in the shell command, so it must not contain one itself.
// Arguments are appended unquoted, which suits hex digits; an empty one becomes a pair of quotes
// so that those after it keep their positions.
std::vector<std::string> run_python(const std::vector<std::string>& args) {
  std::string command = "/usr/bin/python3 -c '";
  command += kScript;
  command += "'";
  for (const auto& a : args) command += " " + (a.empty() ? std::string("''") : a);
  const auto run = kitewharf::testing::run_command(command);
  EXPECT_EQ(run.exit_status, 0);
  std::vector<std::string> lines;
  std::istringstream stream(run.output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(CryptoInteropTest, PyNaClOpensOurBoxesAndAgreesOnSignatures) {
  const auto key = random_bytes_32();
  const std::string plain_text = "interop plaintext";
  const std::vector<std::uint8_t> plain(plain_text.begin(), plain_text.end());
  // The zero byte would cut this short if either side treated it as a C string.
  const std::vector<std::uint8_t> ad = {'a', 'd', 0, 1};
  const auto box = seal_xchacha(key, plain, ad).value();

  const auto seed = random_bytes_32();
  SigningKey signer = SigningKey::from_seed(seed);
  const std::vector<std::uint8_t> message = {'s', 'i', 'g', 'n', 'e', 'd'};
  const auto signature = ed25519_sign(signer, message);

  const auto lines = run_python({hex_lower(key), hex_lower(box), hex_lower(ad), hex_lower(seed),
                                 hex_lower(message), hex_lower(signature)});
  ASSERT_EQ(lines.size(), 4u) << "is python3-nacl installed?";
  EXPECT_EQ(lines[0], hex_lower(plain));
  EXPECT_EQ(lines[1], hex_lower(signer.public_key()));
  // Ed25519 signing is deterministic, so the same seed and message must give identical bytes from
  // both libraries.
  EXPECT_EQ(lines[2], hex_lower(signature));
  EXPECT_EQ(lines[3], "verified");
}

}  // namespace
}  // namespace kitewharf::crypto
