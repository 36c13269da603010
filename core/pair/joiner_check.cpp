/*
 * Turns a joiner's submitted authentication into the identity and SAS words the host goes on with,
 * returning at the first check that fails.
 */
#include "core/pair/joiner_check.h"

#include <algorithm>

namespace kitewharf::pair {

Result<AcceptedJoiner> accept_joiner_client_auth(PairingHost& host,
                                                 std::span<const std::uint8_t, 32> challenge,
                                                 const PairClientAuth& auth) {
  for (const auto* key : {&auth.exchange_key, &auth.signing_key}) {
    // The copies below write into 32-byte arrays with no bounds check of their own, so both
    // lengths must be settled first. Returning here also leaves the host untouched.
    if (key->size() != 32) return fail(VaultError::invalid_key_length(32, key->size()));
  }
  AcceptedJoiner accepted;
  accepted.device_id = auth.device_id;
  std::copy(auth.exchange_key.begin(), auth.exchange_key.end(), accepted.exchange_key.begin());
  std::copy(auth.signing_key.begin(), auth.signing_key.end(), accepted.signing_key.begin());
  KW_TRY(finish_host_spake(host, auth.client_spake_msg));
  KW_TRY(verify_pairing_proof(host, accepted.device_id, accepted.exchange_key, accepted.signing_key,
                              challenge, auth.proof_signature));
  KW_TRY_ASSIGN(accepted.words, host_sas_words(host));
  return accepted;
}

}  // namespace kitewharf::pair
