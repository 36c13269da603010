/*
 * Checks Argon2id costs, then hashes a password and salt into a master key held in a wiping
 * buffer. A process-wide counter records each hash that is started, and failures come back as
 * errors with a text naming the stage.
 */
#include "core/crypto/kdf.h"

#include <argon2.h>

#include <atomic>
#include <string>

namespace kitewharf::crypto {
namespace {

// Relaxed ordering is enough because the number guards no other data.
std::atomic<std::uint64_t> g_derivations{0};

VaultError params_error(const char* text) {
  return VaultError::encryption_failed(std::string("argon2 params: ") + text);
}

}  // namespace

Status check_kdf_params(const KdfParams& params) {
  // 64-bit product: 8 * p_cost does not fit 32 bits for the largest lane counts.
  if (params.m_cost < 8 || params.m_cost < std::uint64_t{8} * params.p_cost) {
    return fail(params_error("memory cost is too small"));
  }
  if (params.t_cost == 0) return fail(params_error("time cost is too small"));
  // Zero lanes get this far because the memory check above then only asks for 8 KiB.
  if (params.p_cost == 0) return fail(params_error("not enough threads"));
  // Comes before the memory cap, so it decides the message: 16777216 lanes with 134217728 KiB
  // break both limits and report the threads.
  if (params.p_cost > 16'777'215) return fail(params_error("too many threads"));
  if (params.m_cost > kMaxKdfMemoryKib) return fail(params_error("memory cost is too large"));
  if (params.t_cost > kMaxKdfPasses) return fail(params_error("time cost is too large"));
  // Nine lanes with 72 KiB and one pass clear the checks above and stop here.
  if (params.p_cost > kMaxKdfLanes) return fail(params_error("too many threads"));
  return {};
}

Result<crypto::SecretBytes> derive_master_key(std::span<const std::uint8_t> password,
                                              std::span<const std::uint8_t, kSaltSize> salt,
                                              const KdfParams& params) {
  KW_TRY(check_kdf_params(params));
  auto key = crypto::SecretBytes::zeroed(kMasterKeySize);
  // Counted after the cost checks but before hashing, so a hash that fails is included.
  g_derivations.fetch_add(1, std::memory_order_relaxed);
  // Lanes and threads are the same number here: every lane gets its own thread.
  const int rc =
      argon2id_hash_raw(params.t_cost, params.m_cost, params.p_cost, password.data(), password.size(),
                        salt.data(), salt.size(), key.mutable_span().data(), key.size());
  if (rc != ARGON2_OK) {
    // Clears whatever a failed hash may have left in the buffer before the error is returned.
    key.wipe();
    return fail(VaultError::encryption_failed(std::string("argon2 hash: ") + argon2_error_message(rc)));
  }
  return key;
}

std::uint64_t master_key_derivation_count() { return g_derivations.load(std::memory_order_relaxed); }

}  // namespace kitewharf::crypto
