/*
 * Checks the recovery words in both directions, key to words and words to key, against fixed
 * vectors and against a Python implementation run as a child process. Further tests cover how the
 * reader splits text, its exact error texts and their order, and what swapped words lead to. The
 * last two check the embedded word list against copies on disk and the line splitter on small
 * texts. Keys are compared as lower-case hex through the two helpers below. The tests need the
 * source tree, python3 and its mnemonic package at run time, and several of them reuse entries of
 * the vector table by index.
 */
#include "core/crypto/bip39.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/run_command.h"

namespace kitewharf::crypto {
namespace {

// Reads two digits for each of the 32 bytes, so "7f" at digits 2*i and 2*i+1 becomes byte i = 127.
// The text must hold at least 64 digits: a shorter one makes substr or stoi throw, and digits past
// the 64th are ignored.
std::array<std::uint8_t, 32> from_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

// Writes the high four bits first, in lower case, which is what lets the result be compared as
// text with the lower-case entropy strings of the table: 0x7f gives 7, then f.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const auto b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// The 256-bit English vectors of the BIP39 reference repository (entropy -> words).
struct Vector {
  std::string_view entropy;
  std::string_view words;
};
// Later tests pick entries 5 ("disagree ...") and 6 ("meadow ...") by position, and some spell out
// words of entry 5, so add new vectors at the end. The first entry shows the layout: 23 words use
// up 253 key bits, so the last word holds the 3 remaining key bits and the 8 checksum bits. For
// the zero key the checksum byte is 0x66, so the last word is number 102 counted from 0, "art".
constexpr Vector kVectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon abandon "
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon art"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful "
     "legal winner "
     "thank year wave sausage worth title"},
    {"8080808080808080808080808080808080808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor "
     "acoustic avoid "
     "letter advice cage absurd amount doctor acoustic bless"},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote"},
    {"00ac97c48106f0aeb8ba061e0250a559b3251dc35854e694780ba51d53a50120",
     "absent gorilla van acoustic humor firm title dolphin bulk barely citizen recall crane moment aspect "
     "appear track "
     "phrase actual enforce steel spoon afraid benefit"},
    {"3edc83b60740d77af3afa2fcb82c2f1bc541ee4e2518ddef4996d32453f54a3c",
     "disagree tomato unique attend aspect runway solid violin witness scrap armed daring favorite warm "
     "decade perfect "
     "target kid grant play early wide cigar night"},
    {"89bb4bc5555992cdaf3444c5e7ca5a6e9f27efab894f1990bae41be8b2a26ea4",
     "meadow surge vanish primary odor grocery rubber mass shine dinner notable tag venue water purchase "
     "clarify book "
     "magic ribbon daughter menu eye ritual orchard"},
    {"911fec0fbd88029f6fa99164896c18d898c9232af18bdcca3e42d53b86493104",
     "much youth advance kitchen lens exile salt cram goose enter alert raise milk muscle profit cousin "
     "system faint "
     "mouse price reveal cause series long"},
};

TEST(Bip39Test, ReferenceVectorsBothWays) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.entropy);
    const auto key = from_hex(v.entropy);
    EXPECT_EQ(recovery_key_to_mnemonic(key), v.words);
    const auto back = mnemonic_to_recovery_key(v.words);
    // The next line dereferences the result, so a failure has to stop the test here; the remaining
    // vectors are then not run.
    ASSERT_TRUE(back.has_value()) << format_vault_error(back.error());
    EXPECT_EQ(to_hex(back->span()), v.entropy);
  }
}

// A non-zero exit status is recorded as a failure, but the output is still returned. It has to be
// EXPECT: the ASSERT macros return without a value and do not compile in a function that returns a
// string.
std::string run_command(const std::string& command) {
  const auto run = kitewharf::testing::run_command(command);
  EXPECT_EQ(run.exit_status, 0) << command;
  return run.output;
}

// Debian's python3-mnemonic, an independent implementation, gives the same 24 words for random
// keys, and our reader turns its words back into the key.
TEST(Bip39Test, AgreesWithPythonMnemonicOnRandomKeys) {
  // The fixed seed gives the same 40 keys on each run, so a failure can be repeated.
  std::mt19937_64 rng(0xB1939);
  std::vector<std::string> keys;
  std::string command =
      "/usr/bin/python3 -c 'import sys; from mnemonic import Mnemonic; m = Mnemonic(\"english\"); "
      "[print(m.to_mnemonic(bytes.fromhex(h))) for h in sys.argv[1:]]'";
  for (int i = 0; i < 40; ++i) {
    std::array<std::uint8_t, 32> key{};
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    keys.push_back(to_hex(key));
    // The keys are passed as plain arguments; hex digits need no shell quoting. Python prints one
    // line per key in argument order, which is what pairs line i with keys[i] below.
    command += " " + keys.back();
  }
  std::istringstream lines(run_command(command));
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    // Guards the indexing of keys when the command prints more lines than there were keys.
    ASSERT_LT(i, keys.size());
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(recovery_key_to_mnemonic(from_hex(keys[i])), line);
    const auto back = mnemonic_to_recovery_key(line);
    ASSERT_TRUE(back.has_value()) << format_vault_error(back.error());
    EXPECT_EQ(to_hex(back->span()), keys[i]);
  }
  // Catches too few lines. With no output at all the loop body never runs, and without this check
  // no words would have been compared.
  EXPECT_EQ(i, keys.size());
}

TEST(Bip39Test, ReadsWordsSplitAtAnyUnicodeWhiteSpace) {
  const std::string words(kVectors[5].words);
  // White space before the first word and after the last must not count as empty words, or the
  // reader would report more than 24.
  std::string messy = " \t\n";
  std::size_t next = 0;
  for (const char c : words) {
    if (c == ' ') {
      // Alternate blanks, tabs, line breaks, a no-break space and an ideographic space.
      static const char* const kSpaces[] = {"  ", "\t", "\r\n", "\xC2\xA0", "\xE3\x80\x80"};
      // The 23 gaps cycle through the five separators, so each occurs at least four times. The two
      // blanks and the CR LF pair also show that a run of white space is one gap.
      messy += kSpaces[next++ % 5];
    } else {
      messy += c;
    }
  }
  messy += "\n ";
  const auto key = mnemonic_to_recovery_key(messy);
  ASSERT_TRUE(key.has_value()) << format_vault_error(key.error());
  EXPECT_EQ(to_hex(key->span()), kVectors[5].entropy);
}

TEST(Bip39Test, RefusesWithTheExactText) {
  const std::string valid(kVectors[5].words);  // "disagree tomato ... night"
  // Everything after the first blank: 23 words starting at "tomato". The capital-letter case puts
  // "Disagree" in front again, so its count is right and only the case of one letter is wrong.
  const std::string first_dropped = valid.substr(valid.find(' ') + 1);
  struct Case {
    std::string_view name;
    // Owns its text because some cases are built by concatenation; a view of such a temporary
    // would dangle once the table is initialised.
    std::string text;
    std::string_view want;
  };
  // Apart from the two that test precedence, each case breaks one rule only. The sentence with
  // "tomatoe" and "nite" has two unknown words and must name the earlier one; "Foo bar" has both a
  // wrong count and an unknown word, and the count must win. In the checksum case 24 times
  // "abandon" decodes to the zero key with checksum byte 0, where 0x66 is needed.
  const Case cases[] = {
      {"23 words", first_dropped, "invalid header: mnemonic must be 24 words, got 23"},
      {"25 words", valid + " zoo", "invalid header: mnemonic must be 24 words, got 25"},
      {"empty", "", "invalid header: mnemonic must be 24 words, got 0"},
      {"white space only", " \t\n\xC2\xA0", "invalid header: mnemonic must be 24 words, got 0"},
      {"capital letter", "Disagree " + first_dropped, "invalid header: unknown mnemonic word: 'Disagree'"},
      {"first unknown word named",
       "disagree tomatoe unique attend aspect runway solid violin witness scrap armed "
       "daring favorite warm decade perfect target kid grant play early wide cigar nite",
       "invalid header: unknown mnemonic word: 'tomatoe'"},
      {"count checked before words", "Foo bar", "invalid header: mnemonic must be 24 words, got 2"},
      {"checksum",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       "invalid header: mnemonic checksum verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = mnemonic_to_recovery_key(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), VaultError::Kind::InvalidHeader);
    EXPECT_EQ(format_vault_error(got.error()), c.want);
  }
}

TEST(Bip39Test, SwappedWordsNeverGiveTheOriginalKey) {
  std::vector<std::string> words;
  std::istringstream in{std::string(kVectors[6].words)};
  for (std::string w; in >> w;) words.push_back(w);
  ASSERT_EQ(words.size(), 24u);
  int caught = 0;
  int swaps = 0;
  for (std::size_t i = 0; i < 24; ++i) {
    for (std::size_t j = i + 1; j < 24; ++j) {
      // Swapping equal words would give the original sentence back. The 24 words of this entry all
      // differ, so all 276 pairs are tried.
      if (words[i] == words[j]) continue;
      auto swapped = words;
      std::swap(swapped[i], swapped[j]);
      std::string text;
      for (const auto& w : swapped) text += (text.empty() ? "" : " ") + w;
      const auto got = mnemonic_to_recovery_key(text);
      ++swaps;
      if (!got) {
        // A swap keeps the count and uses only listed words, so the checksum is the only check
        // that can fail.
        EXPECT_EQ(format_vault_error(got.error()), "invalid header: mnemonic checksum verification failed");
        ++caught;
      } else {
        // The earlier of the two swapped positions is at most the 23rd word, which holds key bits
        // only, so a sentence that passes the checksum must still decode to a different key.
        EXPECT_NE(to_hex(got->span()), kVectors[6].entropy);
      }
    }
  }
  // With 276 swaps the bound is 248 in integer arithmetic, so up to 27 may slip through where
  // about one is expected.
  EXPECT_GT(caught, swaps * 9 / 10);  // one swap in 256 passes the 8-bit checksum on average
}

// Reads the bytes unchanged, so line ends are kept. A file that cannot be opened gives an empty
// string, which the caller's size check then reports.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Bip39Test, EmbeddedListIsTheStandardListWithCrLf) {
  const std::string_view text = bip39_english_wordlist_text();
  // 15164 is the 13116 bytes of the files with LF line ends plus one carriage return for each of
  // the 2048 lines.
  EXPECT_EQ(text.size(), 15164u);
  const std::string paths[] = {std::string(KW_SOURCE_DIR) + "/core/crypto/bip39_english.txt",
                               "/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const std::string lf = read_file(path);
    ASSERT_EQ(lf.size(), 13116u);
    std::string crlf;
    for (const char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(text, crlf);
  }

  const auto& words = bip39_english_words();
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
  for (const auto& w : words) {
    EXPECT_GE(w.size(), 3u);
    EXPECT_LE(w.size(), 8u);
    // Would also find a carriage return or blank left on a word by the trimming.
    EXPECT_EQ(w.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << w;
  }
}

TEST(Bip39Test, CollectWordlistLinesTrimsAndSkipsEmptyLines) {
  // The last line has no line feed and must still be returned. A word placed directly after a \x
  // escape must not start with a hex digit (a to f), or the compiler reads that letter as part of
  // the escape.
  const auto words = collect_wordlist_lines("  alpha \r\n\r\n\tbeta\n\n\xC2\xA0gamma\xE3\x80\x80\r\ndelta");
  EXPECT_EQ(words, (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));
  EXPECT_TRUE(collect_wordlist_lines("").empty());
  EXPECT_TRUE(collect_wordlist_lines("\r\n \n\t").empty());

  // The second call has to step over the blank line by itself; the third finds nothing after the
  // last line feed and leaves the view empty.
  std::string_view rest = "one\r\n\r\n two \n";
  EXPECT_EQ(next_trimmed_line(rest), "one");
  EXPECT_EQ(next_trimmed_line(rest), "two");
  EXPECT_EQ(next_trimmed_line(rest), std::nullopt);
  EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace kitewharf::crypto
