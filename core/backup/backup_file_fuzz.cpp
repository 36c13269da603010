// Fuzzes the backup file reader in its two layers, with fixed test keys standing in for the
// passphrase's (no key derivation runs). The first byte picks the layer:
//   even: the rest is a whole backup file: decode_backup_file and its checks, the cost
//         bounds, then the recovery-key opener and the bundle opener with the fixed keys
//         (seeds open; mutations must fail cleanly at authentication);
//   odd:  the rest is a bundle's plaintext, sealed here under the fixed data key into a
//         sound file, so the bundle decoder behind authentication is reached; a bundle that
//         opens must re-encode to one that opens to the same value.
// Never a crash, an over-read or an unbounded allocation.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/backup/backup_file.h"
#include "core/backup/backup_restore.h"
#include "core/common/random.h"
#include "core/crypto/labels.h"
#include "core/crypto/seal.h"
#include "core/records/backup_records.h"

using namespace kitewharf;

namespace {

constexpr std::array<std::uint8_t, 32> kDataKey = [] {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x42);
  return k;
}();
constexpr std::array<std::uint8_t, 32> kRecoveryKey = [] {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x24);
  return k;
}();
constexpr std::array<std::uint8_t, 32> kVaultKey = [] {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x11);
  return k;
}();

// Nonces from a counter, so that every run of one input is the same.
class CountingRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(next_++);
  }

 private:
  std::uint8_t next_ = 0;
};

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plain, std::string_view label,
                               RandomSource& random) {
  auto sealed = crypto::seal_xchacha(kDataKey, plain, crypto::label_bytes(label), random);
  if (!sealed) std::abort();
  return std::move(*sealed);
}

records::BackupFile file_around(std::span<const std::uint8_t> bundle_plain) {
  CountingRandom random;
  records::BackupFile file;
  file.magic = backup::kBackupMagic;
  file.format_version = backup::kBackupFormatVersion;
  file.kdf_params = crypto::KdfParams::defaults();
  auto wrapped = crypto::seal_xchacha(kRecoveryKey, kDataKey,
                                      crypto::label_bytes(crypto::kBackupRecoveryDekLabel), random);
  if (!wrapped) std::abort();
  file.recovery_wrapped_dek = std::move(*wrapped);
  file.passphrase_wrapped_dek = file.recovery_wrapped_dek;
  file.backup_wrapped_vault_key = seal(kVaultKey, crypto::kBackupVaultKeyLabel, random);
  file.encrypted_bundle = seal(bundle_plain, crypto::kBackupBundleLabel, random);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto file = backup::decode_backup_file(input);
    if (!file) return 0;
    (void)backup::check_backup_kdf_bounds(file->kdf_params);
    auto by_recovery = backup::open_backup_with_recovery_key(input, kRecoveryKey);
    auto by_data_key = backup::open_backup_bundle(*file, kDataKey);
    // The fixed recovery key only ever wraps the fixed data key, so what it opens the data
    // key opens too, to the same bundle.
    if (by_recovery && (!by_data_key || !(by_recovery->bundle == by_data_key->bundle))) std::abort();
    return 0;
  }
  const std::vector<std::uint8_t> bytes = records::encode_backup_file(file_around(input));
  auto opened = backup::open_backup_with_recovery_key(bytes, kRecoveryKey);
  if (!opened) return 0;
  if (opened->vault_key.size() != 32 ||
      !std::equal(kVaultKey.begin(), kVaultKey.end(), opened->vault_key.data())) {
    std::abort();
  }
  const std::vector<std::uint8_t> again = records::encode_backup_bundle(opened->bundle);
  auto reopened = backup::open_backup_bundle(file_around(again), kDataKey);
  if (!reopened || !(reopened->bundle == opened->bundle)) std::abort();
  return 0;
}
