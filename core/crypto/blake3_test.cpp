/*
 * Checks the three hash modes, one-shot and incremental, against a JSON file of test vectors, and
 * the plain hash against the b3sum command. For each vector the input is rebuilt from its length,
 * and the expected hex is compared first by its 32-byte prefix and then in full. The vector file
 * is read from the source tree, and b3sum must be installed.
 */
#include "core/crypto/blake3.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "core/crypto/hex.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace kitewharf::crypto {
namespace {

// The vector file gives only input lengths; the bytes count from 0 to 250 and start again, so byte
// 250 is 250 and byte 251 is 0.
std::vector<std::uint8_t> vector_input(std::size_t length) {
  std::vector<std::uint8_t> input(length);
  for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Blake3Test, OfficialTestVectors) {
  std::ifstream file(KW_SOURCE_DIR "/core/crypto/testdata/blake3_test_vectors.json");
  ASSERT_TRUE(file) << "missing " KW_SOURCE_DIR "/core/crypto/testdata/blake3_test_vectors.json";
  const auto doc = nlohmann::json::parse(file);
  const std::string key_text = doc.at("key").get<std::string>();
  const std::string context = doc.at("context_string").get<std::string>();
  // The key is used as its raw characters, not as hex. The size must be checked before the copy
  // below, which would otherwise write past the 32-byte array.
  ASSERT_EQ(key_text.size(), 32u);
  std::array<std::uint8_t, 32> key{};
  std::copy(key_text.begin(), key_text.end(), key.begin());

  // An empty list would let the test pass without comparing anything.
  ASSERT_FALSE(doc.at("cases").empty());
  for (const auto& c : doc.at("cases")) {
    const auto length = c.at("input_len").get<std::size_t>();
    SCOPED_TRACE("input_len " + std::to_string(length));
    const auto input = vector_input(length);
    const std::string hash = c.at("hash").get<std::string>();
    const std::string keyed = c.at("keyed_hash").get<std::string>();
    const std::string derived = c.at("derive_key").get<std::string>();
    // Two hex digits per byte, so this is the full output length given by the file.
    const std::size_t extended = hash.size() / 2;

    // Default 32-byte outputs are the first 32 bytes of the extended output.
    EXPECT_EQ(hex_lower(blake3_hash(input)), hash.substr(0, 64));
    EXPECT_EQ(hex_lower(blake3_keyed_hash(key, input)), keyed.substr(0, 64));
    EXPECT_EQ(hex_lower(blake3_derive_key(context, input)), derived.substr(0, 64));

    std::vector<std::uint8_t> out(extended);
    blake3_hash_into(input, out);
    EXPECT_EQ(hex_lower(out), hash);
    blake3_keyed_hash_into(key, input, out);
    EXPECT_EQ(hex_lower(out), keyed);
    blake3_derive_key_into(context, input, out);
    EXPECT_EQ(hex_lower(out), derived);

    // Incremental: uneven pieces, then a seek into the extended output.
    Blake3Hasher hasher;
    std::size_t pos = 0;
    // Pieces grow 1, 4, 13, 40, 121, 364 and so on, the last one cut to what is left: 1024 bytes
    // end with a piece of 481. An empty input skips the loop and hashes nothing.
    for (std::size_t piece = 1; pos < input.size(); piece = piece * 3 + 1) {
      const std::size_t n = std::min(piece, input.size() - pos);
      hasher.update(std::span(input).subspan(pos, n));
      pos += n;
    }
    EXPECT_EQ(hex_lower(hasher.finalize()), hash.substr(0, 64));
    // The vectors must be longer than 100 bytes, or this unsigned subtraction wraps. Output byte
    // 100 starts at hex digit 200, hence the substr below.
    std::vector<std::uint8_t> tail(extended - 100);
    hasher.finalize_seek_into(100, tail);
    EXPECT_EQ(hex_lower(tail), hash.substr(200));
    EXPECT_EQ(hex_lower(Blake3Hasher::keyed(key).update(input).finalize()), keyed.substr(0, 64));
    EXPECT_EQ(hex_lower(Blake3Hasher::derive_key(context).update(input).finalize()), derived.substr(0, 64));
  }
}

TEST(Blake3Test, MatchesTheSystemB3sumCommand) {
  const std::string text = "kitewharf blake3 check\n";
  // In a folder of this test's own: another test process may run this test at the same time.
  const kitewharf::testing::TempDir dir("kw-blake3-");
  const std::string path = (dir.path() / "input.txt").string();
  {
    // The inner block closes the stream, so the whole text is on disk before b3sum reads it.
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  const std::string command = "b3sum --no-names '" + path + "'";
  const auto run = kitewharf::testing::run_command(command);
  ASSERT_FALSE(run.output.empty());
  ASSERT_EQ(run.exit_status, 0);
  // Keeps the first line only; without a line feed, find returns npos and the whole output is
  // kept.
  std::string digest = run.output.substr(0, run.output.find('\n'));
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
  EXPECT_EQ(hex_lower(blake3_hash(as_bytes(text))), digest);
  // Goes through the text overload of update, which must hash the same bytes as the span overload
  // above.
  EXPECT_EQ(hex_lower(Blake3Hasher().update(text).finalize()), digest);
}

}  // namespace
}  // namespace kitewharf::crypto
