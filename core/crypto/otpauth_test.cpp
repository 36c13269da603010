/*
 * Pins the behaviour of the otpauth reader with two tables, one for whole URIs and one for the
 * percent decoder alone. A URI row either lists the fields expected in the parsed config or the
 * exact error text, and one loop parses each URI and takes the branch that fits. Error texts are
 * compared in full, so a change of wording, of a reported position or of the order of checks in
 * the parser fails a row here. The decoder's table covers escapes that are cut short, malformed or
 * not UTF-8.
 */
#include "core/crypto/otpauth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kitewharf::crypto {
namespace {

// The ten key bytes that most accepted rows expect: 80 bits, which fill 16 base32 characters of 5
// bits exactly, so no padding is needed. The last four bytes are not ASCII, which shows that the
// key is handled as raw bytes.
constexpr std::string_view kKeyBytes = "Hello!\xde\xad\xbe\xef";  // JBSWY3DPEHPK3PXP

// Expected fields of an accepted URI. The defaults are what the parser must yield when a parameter
// is absent, so a row names only what differs. Rows fill the members by position, with period
// before digits: {std::nullopt, "x", 30, 8} means 8 digits. Swapping those two members would still
// compile and would quietly change the meaning of the rows.
struct Want {
  // An absent issuer and an empty one are different results, hence the optional.
  std::optional<std::string> issuer;
  std::string account;
  std::uint64_t period = 30;
  std::uint32_t digits = 6;
  TotpAlgorithm algorithm = TotpAlgorithm::Sha1;
  std::string_view secret = kKeyBytes;
};

// One URI and its outcome. An empty want marks a refusal; when want is set, the error text is not
// looked at.
struct Case {
  std::string_view name;
  std::string_view uri;
  std::optional<Want> want;  // accepted with these fields
  std::string_view error;    // otherwise refused with this text (after "invalid header: ")
};

TEST(OtpauthTest, AcceptsOrRefusesWithTheExactText) {
  // The secret rows show that the value is not percent-decoded. With %20 inside, the secret counts
  // 19 characters, two blocks of 8 and 3 over, so the length fails at 16. The %3D row counts 28,
  // three blocks and 4 over, hence 24. The literal blank keeps the length at 16 and is reported as
  // a symbol at index 8. Ten characters carry 50 bits for the 48 of "Hello!", and the spare two
  // must be zero: a final E (00100) passes, a final F (00101) fails at index 9.
  const Case cases[] = {
      // Labels.
      {"issuer and account", "otpauth://totp/Bank:alice?secret=JBFHX9CSUMMI2IFV", Want{"Bank", "alice"}, ""},
      {"issuer parameter wins", "otpauth://totp/Bank:alice?secret=JBFHX9CSUMMI2IFV&issuer=Big%20Bank",
       Want{"Big Bank", "alice"}, ""},
      {"issuer parameter without label issuer", "otpauth://totp/alice?issuer=Bank&secret=JBFHX9CSUMMI2IFV",
       Want{"Bank", "alice"}, ""},
      {"no colon: no issuer", "otpauth://totp/alice@example.com?secret=JBFHX9CSUMMI2IFV",
       Want{std::nullopt, "alice@example.com"}, ""},
      {"encoded colon splits", "otpauth://totp/Bank%3Aalice%20smith?secret=JBFHX9CSUMMI2IFV",
       Want{"Bank", "alice smith"}, ""},
      {"blank after colon kept", "otpauth://totp/Bank: alice?secret=JBFHX9CSUMMI2IFV", Want{"Bank", " alice"},
       ""},
      {"only first colon splits", "otpauth://totp/a:b:c?secret=JBFHX9CSUMMI2IFV", Want{"a", "b:c"}, ""},
      {"plain non-ASCII", "otpauth://totp/B\xC3\xA4nk:j\xC3\xB6rg?secret=JBFHX9CSUMMI2IFV",
       Want{"B\xC3\xA4nk", "j\xC3\xB6rg"}, ""},
      {"encoded non-ASCII", "otpauth://totp/B%C3%A4nk:j%c3%b6rg?secret=JBFHX9CSUMMI2IFV",
       Want{"B\xC3\xA4nk", "j\xC3\xB6rg"}, ""},
      {"empty label", "otpauth://totp/?secret=JBFHX9CSUMMI2IFV", Want{std::nullopt, ""}, ""},
      {"plus stays plus", "otpauth://totp/a+b?secret=JBFHX9CSUMMI2IFV", Want{std::nullopt, "a+b"}, ""},
      {"lone %FF becomes U+FFFD", "otpauth://totp/x%FFy?secret=JBFHX9CSUMMI2IFV",
       Want{std::nullopt, "x\xEF\xBF\xBDy"}, ""},
      // Secrets.
      {"lower-case secret", "otpauth://totp/x?secret=jbakq3syrdoz7pza", Want{std::nullopt, "x"}, ""},
      {"padded secret", "otpauth://totp/x?secret=JBSWY3DPEE======",
       Want{std::nullopt, "x", 30, 6, TotpAlgorithm::Sha1, "Hello!"}, ""},
      {"blank in secret", "otpauth://totp/x?secret=JBSWY3DP%20EHPK3PXP", std::nullopt,
       "invalid base32 secret: invalid length at 16"},
      {"literal blank in secret", "otpauth://totp/x?secret=JBSWY3DP EHPK3PX", std::nullopt,
       "invalid base32 secret: invalid symbol at 8"},
      {"%3D for padding", "otpauth://totp/x?secret=JBSWY3DPEE%3D%3D%3D%3D%3D%3D", std::nullopt,
       "invalid base32 secret: invalid length at 24"},
      {"trailing bits", "otpauth://totp/x?secret=JBSWY3DPEF======", std::nullopt,
       "invalid base32 secret: non-zero trailing bits at 9"},
      {"empty secret", "otpauth://totp/x?secret=", std::nullopt, "missing secret parameter"},
      {"secret without =", "otpauth://totp/x?secret", std::nullopt, "missing secret parameter"},
      {"no query", "otpauth://totp/x", std::nullopt, "missing secret parameter"},
      {"no secret", "otpauth://totp/x?digits=8&issuer=a", std::nullopt, "missing secret parameter"},
      {"later secret replaces", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&secret=", std::nullopt,
       "missing secret parameter"},
      {"first failing parameter ends the parse", "otpauth://totp/x?secret=!!&secret=JBFHX9CSUMMI2IFV",
       std::nullopt, "invalid base32 secret: invalid length at 0"},
      // Digits.
      {"digits 8", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=8", Want{std::nullopt, "x", 30, 8}, ""},
      {"digits +7", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=+7", Want{std::nullopt, "x", 30, 7}, ""},
      {"digits 9", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=9", std::nullopt,
       "digits must be between 6 and 8"},
      {"digits 5", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=5", std::nullopt,
       "digits must be between 6 and 8"},
      {"digits u32 max", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=4294967295", std::nullopt,
       "digits must be between 6 and 8"},
      {"digits past u32", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=4294967296", std::nullopt,
       "invalid digits"},
      {"digits six", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=six", std::nullopt, "invalid digits"},
      {"digits -6", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=-6", std::nullopt, "invalid digits"},
      {"digits empty", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=", std::nullopt, "invalid digits"},
      {"digits lone +", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=+", std::nullopt, "invalid digits"},
      {"digits with blank", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits= 6", std::nullopt,
       "invalid digits"},
      {"bad digits before missing secret", "otpauth://totp/x?digits=9", std::nullopt,
       "digits must be between 6 and 8"},
      // Period.
      {"period 60", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=60", Want{std::nullopt, "x", 60}, ""},
      {"period +1", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=+1", Want{std::nullopt, "x", 1}, ""},
      {"period u64 max", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=18446744073709551615",
       Want{std::nullopt, "x", 18446744073709551615ull}, ""},
      {"period past u64", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=18446744073709551616",
       std::nullopt, "invalid period"},
      {"period 0", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=0", std::nullopt, "invalid period"},
      {"period empty", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=", std::nullopt, "invalid period"},
      {"period 30s", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=30s", std::nullopt, "invalid period"},
      // Algorithm.
      {"algorithm sha256", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=sha256",
       Want{std::nullopt, "x", 30, 6, TotpAlgorithm::Sha256}, ""},
      {"algorithm SHA512", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=SHA512",
       Want{std::nullopt, "x", 30, 6, TotpAlgorithm::Sha512}, ""},
      {"algorithm Sha1", "otpauth://totp/x?algorithm=Sha1&secret=JBFHX9CSUMMI2IFV", Want{std::nullopt, "x"},
       ""},
      {"algorithm SHA-256", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=SHA-256", std::nullopt,
       "unsupported algorithm: SHA-256"},
      {"algorithm value kept as given", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=md5",
       std::nullopt, "unsupported algorithm: md5"},
      {"algorithm empty", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm", std::nullopt,
       "unsupported algorithm: "},
      // Query structure.
      {"names any case", "otpauth://totp/x?SECRET=JBFHX9CSUMMI2IFV&DIGITS=8&Period=45&ALGORITHM=sha512",
       Want{std::nullopt, "x", 45, 8, TotpAlgorithm::Sha512}, ""},
      {"empty parameters and unknown names",
       "otpauth://totp/x?&&counter=abc&secret=JBFHX9CSUMMI2IFV&image=a=b&", Want{std::nullopt, "x"}, ""},
      {"later value replaces", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=8&digits=7",
       Want{std::nullopt, "x", 30, 7}, ""},
      {"value cut at first =", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&issuer=a=b", Want{"a=b", "x"}, ""},
      // Prefix.
      {"counter-based", "otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV&counter=1", std::nullopt,
       "not a valid otpauth://totp/ URI"},
      {"upper-case prefix", "OTPAUTH://TOTP/x?secret=JBFHX9CSUMMI2IFV", std::nullopt,
       "not a valid otpauth://totp/ URI"},
      {"no slash", "otpauth://totp?secret=JBFHX9CSUMMI2IFV", std::nullopt, "not a valid otpauth://totp/ URI"},
      {"bare secret", "JBFHX9CSUMMI2IFV", std::nullopt, "not a valid otpauth://totp/ URI"},
  };
  // An ASSERT that fails leaves the whole test, so the rows after it do not run, while a failed
  // EXPECT lets the loop go on. The trace names the row in either case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_otpauth_uri(c.uri);
    // The refusal branch has to end with continue, because the checks below it read through want,
    // which is empty for these rows.
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), VaultError::Kind::InvalidHeader);
      // The formatter puts "invalid header: " in front of the parser's own text, so the rows leave
      // that part out.
      EXPECT_EQ(format_vault_error(got.error()), "invalid header: " + std::string(c.error));
      continue;
    }
    // Must come before the field checks, which read the parsed config and are meaningful only if
    // parsing succeeded; on failure the message shows why the URI was refused.
    ASSERT_TRUE(got.has_value()) << format_vault_error(got.error());
    EXPECT_EQ(got->issuer, c.want->issuer);
    EXPECT_EQ(got->account, c.want->account);
    EXPECT_EQ(got->period, c.want->period);
    EXPECT_EQ(got->digits, c.want->digits);
    EXPECT_EQ(got->algorithm, c.want->algorithm);
    // Copies the key bytes into a string to compare them with the expected view. Length and
    // content both count, so a zero byte or a cut key would not pass.
    EXPECT_EQ(std::string(got->secret.span().begin(), got->secret.span().end()), c.want->secret);
  }
}

// Calls the decoder directly, so the result is seen before any splitting at a colon. The local
// Case hides the one declared above for URI rows.
TEST(OtpauthTest, PercentDecodingRules) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // A lone "%" reads as "%00" and gives one zero byte, so its expected value needs an explicit
  // length; a plain literal would end at the zero and be empty. In "a%G" the missing second
  // character counts as "0", but G is no hex digit, so the escape vanishes and "a" is left. In
  // "%-1x" the "-" spoils the escape, "-" and "1" go with the "%", and the x stays. "%C3" does
  // decode, to a UTF-8 lead byte with nothing after it, and only the later UTF-8 step replaces it.
  const Case cases[] = {
      {"a%20b", "a b"},
      {"%41%62", "Ab"},
      {"%e2%82%ac", "\xE2\x82\xAC"},  // either case of hexadecimal digits
      {"%+9", "\x09"},                // "+" and one digit read as a number
      {"%", std::string_view("\0", 1)},
      {"ab%4", "ab\x40"},  // a missing character counts as "0"
      {"%zz!", "!"},       // no number: "%" and both characters dropped
      {"a%G", "a"},
      {"%-1x", "x"},
      {"%%41", "1"},  // "%%4" is no number; "1" stays
      {"a+b", "a+b"},
      {"%C3", "\xEF\xBF\xBD"},  // a cut UTF-8 sequence becomes U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(percent_decode_uri_text(c.input), c.want);
  }
}

}  // namespace
}  // namespace kitewharf::crypto
