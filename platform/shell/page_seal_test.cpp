/*
 * Plays both ends of the sealed channel in one process, with a PageSeal as the shell and a PageEnd
 * as the page. Each end derives the key from its own secret and the other's public key, so a text
 * opens only if both arrive at the same one. One test passes texts in both directions; the other
 * gives the shell calls it must refuse, and checks that the refusals leave the current load's key
 * in place.
 */
#include "platform/shell/page_seal.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "core/common/random.h"

namespace kitewharf::platform {
namespace {

// The page's end of the channel, as the shell's script in the page plays it.
struct PageEnd {
  crypto::SecretBytes secret = crypto::SecretBytes::zeroed(32);
  std::array<std::uint8_t, 32> public_key{};
  crypto::SecretBytes key;

  explicit PageEnd(const std::string& shell_public_base64) {
    os_random().fill(secret.mutable_span());
    crypto_scalarmult_base(public_key.data(), secret.data());
    std::array<std::uint8_t, 32> shell{};
    std::size_t length = 0;
    // An ASSERT macro returns from its function and cannot be used in a constructor, so a failure
    // here is recorded and the code goes on.
    EXPECT_EQ(
        sodium_base642bin(shell.data(), shell.size(), shell_public_base64.data(), shell_public_base64.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    // The shell's key is passed twice: as the other side's key and in its fixed place in the
    // derivation.
    key = std::move(*derive_page_key(secret, shell, shell, public_key));
  }
  std::string call(std::string_view text) const {
    return base64(public_key) + "." + seal_box(key, kCallData, text);
  }
};

TEST(PageSeal, CallsAndAnswersGoBothWaysUnderTheLoadsKey) {
  PageSeal shell;
  PageEnd page(shell.public_key_base64());
  // The empty text checks the smallest box, which is the 16-byte tag alone.
  for (std::string_view text :
       {std::string_view(R"({"cmd":"unlock","args":{"password":"pässwörd"}})"), std::string_view("")}) {
    const std::string sealed = page.call(text);
    EXPECT_EQ(sealed.find("password"), std::string::npos);
    auto opened = shell.open_call(sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->text, text);
    const std::string answer = seal_answer(*opened->key, R"({"ok":true,"value":"secret"})");
    // Searching backwards from position 0 matches only at the start. It is an ASSERT because the
    // lines below cut off the prefix by its length.
    ASSERT_EQ(answer.rfind(kSealedAnswerPrefix, 0), 0U);
    EXPECT_EQ(answer.find("secret"), std::string::npos);
    EXPECT_EQ(*open_box(page.key, kAnswerData, answer.substr(kSealedAnswerPrefix.size())),
              R"({"ok":true,"value":"secret"})");
    EXPECT_FALSE(open_box(page.key, kCallData, answer.substr(kSealedAnswerPrefix.size())));  // no reflection
  }
}

TEST(PageSeal, WhatTheShellCannotOpenIsRefused) {
  PageSeal shell;
  PageEnd page(shell.public_key_base64());
  const std::string good = page.call(R"({"cmd":"lock"})");
  // A call of the load under way: its answer holds the load's key only weakly (as the shell's
  // replies do), and is sealed once the refusals below have come in meanwhile.
  std::weak_ptr<const crypto::SecretBytes> in_flight = shell.open_call(good)->key;
  // The last dot stands before the box, the first one before the nonce.
  const std::size_t box = good.rfind('.');
  std::string flipped = good;
  // Puts in a different letter that is still valid base64, so decoding succeeds and it is the tag
  // check that must refuse the call.
  flipped[box + 3] = flipped[box + 3] == 'A' ? 'B' : 'A';
  std::string nonce_flipped = good;
  nonce_flipped[good.find('.') + 2] = nonce_flipped[good.find('.') + 2] == 'A' ? 'B' : 'A';
  const std::array<std::uint8_t, 32> zero{};
  PageSeal next_generation;
  PageEnd of_next(next_generation.public_key_base64());
  struct Case {
    const char* name;
    std::string text;
  };
  // The cases fail at different steps: cutting four characters leaves a 29-byte page key, which
  // the size check refuses, while the call for the next generation decodes well and fails only on
  // its tag.
  const Case cases[] = {
      {"plain call", R"({"cmd":"lock"})"},
      {"empty", ""},
      {"ciphertext altered", flipped},
      {"nonce altered", nonce_flipped},
      {"no box", good.substr(0, box)},
      {"not base64", good.substr(0, box + 1) + "!!!!"},
      {"short page key", good.substr(4)},
      {"low-order page key", base64(zero) + good.substr(good.find('.'))},
      {"sealed as an answer", base64(page.public_key) + "." + seal_box(page.key, kAnswerData, "{}")},
      {"sealed for the next generation", of_next.call(R"({"cmd":"lock"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = shell.open_call(c.text);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kNotSealedText);
  }
  // Only `last_key_` still owns the key by now, so it would have expired if a refused call had
  // replaced it.
  EXPECT_FALSE(in_flight.expired()) << "the refusals dropped the load's key from under its answers";
  EXPECT_TRUE(shell.open_call(good));
}

}  // namespace
}  // namespace kitewharf::platform
