/*
 * Checks master-key derivation from three sides: which cost parameters are refused and with which
 * text, what the default costs are, and whether derived keys equal those of a second Argon2
 * implementation. Each refused row goes through both check_kdf_params and derive_master_key, so
 * the two cannot drift apart unnoticed. The last test runs a Python script that imports argon2, so
 * it needs that module on the machine and compares the printed hashes with ours line by line.
 */
#include "core/crypto/kdf.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

#include "core/crypto/hex.h"
#include "core/vault/testing/cheap_kdf.h"
#include "testing/run_command.h"

namespace kitewharf::crypto {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Gives a fixed salt, so every run derives the same keys. The cast keeps the low eight bits: index
// 1 gives 42, and an index of 7 would give 264 - 256 = 8. As 37 is odd, no byte repeats within 256
// indices.
std::array<std::uint8_t, kSaltSize> sample_salt() {
  std::array<std::uint8_t, kSaltSize> salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i * 37 + 5);
  return salt;
}

TEST(KdfTest, ParameterChecksInOrder) {
  struct Case {
    std::string_view name;
    KdfParams params;
    std::string_view want;  // empty: accepted
  };
  // Rows that break several limits pin the order of the checks. With 3 lanes, 16 KiB is below 8 *
  // 3 = 24. With 0x20000000 lanes the need is 2^32 KiB, which would wrap to 0 in 32 bits and let
  // the row pass the memory check. With 16,777,216 lanes the need is only 2^27 KiB, so the lane
  // count is reported, and ahead of the upper memory bound that the same row exceeds.
  const Case cases[] = {
      {"smallest accepted", {8, 1, 1}, ""},
      {"memory below 8", {7, 1, 1}, "encryption failed: argon2 params: memory cost is too small"},
      {"memory below 8 per lane", {16, 1, 3}, "encryption failed: argon2 params: memory cost is too small"},
      {"memory checked before time", {7, 0, 0}, "encryption failed: argon2 params: memory cost is too small"},
      {"no passes", {8, 0, 1}, "encryption failed: argon2 params: time cost is too small"},
      {"no lanes", {8, 1, 0}, "encryption failed: argon2 params: not enough threads"},
      {"too many lanes", {0xffffffff, 1, 16'777'216}, "encryption failed: argon2 params: too many threads"},
      {"8 per lane without 32-bit overflow",
       {0xffffffff, 1, 0x20000000},
       "encryption failed: argon2 params: memory cost is too small"},
      {"largest accepted", {kMaxKdfMemoryKib, kMaxKdfPasses, kMaxKdfLanes}, ""},
      {"memory above the bound",
       {kMaxKdfMemoryKib + 1, 1, 1},
       "encryption failed: argon2 params: memory cost is too large"},
      {"1 GiB of memory", {1u << 20, 4, 2}, "encryption failed: argon2 params: memory cost is too large"},
      {"passes above the bound",
       {64, kMaxKdfPasses + 1, 1},
       "encryption failed: argon2 params: time cost is too large"},
      {"2^32 - 1 passes", {64, 0xffffffff, 1}, "encryption failed: argon2 params: time cost is too large"},
      {"lanes above the bound",
       {1024, 1, kMaxKdfLanes + 1},
       "encryption failed: argon2 params: too many threads"},
  };
  const auto salt = sample_salt();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_kdf_params(c.params);
    if (c.want.empty()) {
      EXPECT_TRUE(checked.has_value());
      if (c.params.m_cost > 1024) continue;  // admitted; deriving at such costs takes seconds
      const auto key = derive_master_key(bytes_of("password"), salt, c.params);
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(key->size(), kMasterKeySize);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind(), VaultError::Kind::EncryptionFailed);
      EXPECT_EQ(format_vault_error(checked.error()), c.want);
      // Derivation is called without heeding the failed check and must refuse by itself with an
      // equal error, so a caller that skips the check gets the same answer.
      const auto key = derive_master_key(bytes_of("password"), salt, c.params);
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), checked.error());
    }
  }
}

TEST(KdfTest, DefaultsAreTheVaultCosts) {
  EXPECT_EQ(KdfParams::defaults(), (KdfParams{262144, 4, 2}));
  EXPECT_TRUE(check_kdf_params(vault::testing::cheap_kdf_params()).has_value());
}

// Debian's python3-argon2 (argon2-cffi) computes the same Argon2id v19 raw hashes; the
// default-cost row takes about a second on each side.
TEST(KdfTest, MatchesPythonArgon2) {
  // The middle sets have unequal pass and lane counts, 3 and 2, then 2 and 4, so swapping the two
  // arguments would change the hash and show up here.
  const KdfParams sets[] = {{8, 1, 1}, {64, 3, 2}, {1024, 2, 4}, KdfParams::defaults()};
  const std::string password = "correct horse \xc3\xa9t\xc3\xa9";  // UTF-8 taken as is
  const auto salt = sample_salt();

  // The script reads password and salt as its first two arguments and the cost sets from the third
  // on. Hex keeps the non-ASCII password bytes intact on the command line.
  std::vector<std::string> args = {crypto::hex_lower(bytes_of(password)), crypto::hex_lower(salt)};
  for (const auto& p : sets) {
    args.push_back(std::to_string(p.m_cost) + "," + std::to_string(p.t_cost) + "," +
                   std::to_string(p.p_cost));
  }
  const auto run = kitewharf::testing::run_python3(R"(
import sys
from argon2.low_level import hash_secret_raw, Type
pw, salt = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
for spec in sys.argv[3:]:
    m, t, p = (int(x) for x in spec.split(","))
    print(hash_secret_raw(pw, salt, time_cost=t, memory_cost=m, parallelism=p, hash_len=32, type=Type.ID, version=19).hex())
)",
                                                   args);
  ASSERT_EQ(run.exit_status, 0) << run.output;
  std::istringstream lines(run.output);
  for (const auto& p : sets) {
    SCOPED_TRACE(std::to_string(p.m_cost) + "/" + std::to_string(p.t_cost) + "/" + std::to_string(p.p_cost));
    std::string want;
    // The script prints one hash per set in argument order, so the n-th line belongs to the n-th
    // set. A missing line ends the test here instead of comparing with an empty string.
    ASSERT_TRUE(std::getline(lines, want));
    const auto key = derive_master_key(bytes_of(password), salt, p);
    ASSERT_TRUE(key.has_value()) << format_vault_error(key.error());
    EXPECT_EQ(crypto::hex_lower(key->span()), want);
  }
}

}  // namespace
}  // namespace kitewharf::crypto
