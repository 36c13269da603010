#pragma once
// The host's check of a joiner's client authentication, the same over the relay and on the
// local network: the announced exchange and signing keys must be 32 bytes each
// (InvalidKeyLength, expected 32, the exchange key first); then SPAKE2 is finished with the
// joiner's message (finish_host_spake's errors); then the proof is verified against the
// shared key just made (verify_pairing_proof's errors); then the host's SAS words are made.
//
// The order of the finish and the verification is what makes the proof mean anything: the
// proof binds the joiner's device id and keys to the PIN-authenticated key (pin_pairing.h,
// invariant 4), so it can only be checked once this exchange's key exists. Checking it first
// would fail on a fresh host, and on a restarted host would check it against the key of an
// earlier exchange.
//
// A refused joiner leaves the host spent (the SPAKE2 state is used up by the finish, or
// untouched when a key length is wrong); the caller writes no device for it. Pure apart from
// the host object; thread-compatible.

#include <array>
#include <cstdint>
#include <span>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/pair/pin_pairing.h"
#include "core/pair/relay_pairing.h"

namespace kitewharf::pair {

// A joiner whose client authentication passed: what the host authorizes once both users
// confirm, and the words it shows now.
struct AcceptedJoiner {
  Uuid device_id{};
  std::array<std::uint8_t, 32> exchange_key{};
  std::array<std::uint8_t, 32> signing_key{};
  SasWords words;
};

[[nodiscard]] Result<AcceptedJoiner> accept_joiner_client_auth(PairingHost& host,
                                                               std::span<const std::uint8_t, 32> challenge,
                                                               const PairClientAuth& auth);

}  // namespace kitewharf::pair
