#pragma once
// Relay pairing, the part that needs no network: the relay session code, the request bodies
// built from byte values, and the reading of the relay's replies into byte values. The HTTP
// calls themselves (method, path, bearer token, status handling) belong to the relay HTTP
// client; each call's successful reply body goes through the matching reader here.
//
// Relay session code: the session id as hyphenated lower-case UUID text, ":", the join token.
// Parsing: the code is trimmed of Unicode white space and split at the first ":" (none:
// InvalidHeader "invalid session code format"); the part before it, not trimmed again, must
// be a UUID (hyphenated or 32 hex digits, optionally in braces, either letter case; else
// Serialization "invalid session id: {reason}"); the part after it, trimmed, is the join
// token (empty: InvalidHeader "join token cannot be empty"); later colons stay in the token.
//
// Byte fields travel as unpadded base64url, decoded strictly; a failure is Serialization
// "{field} decode: {decoder's reason}" with the field's name without its _b64 suffix.
//
// Reply readers, each failing with Serialization "{context}: {reader's description}" when the
// body does not read as its record (relay_pairing_records.h):
//   read_pair_session_created    "pair create response decode"; the reply as read.
//   read_pair_join_details       "pair join info decode"; then host_spake_msg and challenge
//                                decoded (in that order); the challenge must be 32 bytes
//                                (InvalidKeyLength, expected 32) and not all zero
//                                (InvalidHeader "challenge must not be zero"). The SPAKE2
//                                message's length is left to the SPAKE2 finish.
//   read_pair_client_auth_status "pair client auth decode"; `ready` false: no client
//                                authentication (any given is ignored); `ready` true without
//                                one: Serialization "pair client auth marked ready but payload
//                                missing"; else client_spake_msg, exchange_key, signing_key
//                                and proof_signature decoded in that order (lengths are the
//                                host's check).
//   read_pair_bundle_outcome     "pair consume bundle decode"; the status compared exactly:
//                                "waiting", "consumed", "rejected", "expired" (any bundle
//                                ignored); "ready" needs bundle_b64 (else Serialization "pair
//                                consume bundle marked ready but payload missing"), decoded as
//                                "bundle"; any other status: Serialization "pair consume bundle
//                                unknown status: {status}".
//
// Pure functions; thread-safe. The values are public (messages, public keys, signatures,
// ciphertext) and bearer tokens; no key material.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/pair/pair_bundle_outcome.h"
#include "core/records/relay_pairing_records.h"

namespace kitewharf::pair {

// What the joiner needs from the relay's join information.
struct PairJoinDetails {
  Uuid vault_id{};
  Uuid host_device_id{};
  std::vector<std::uint8_t> host_spake_msg;
  std::array<std::uint8_t, 32> challenge{};
  std::uint64_t expires_at_ms = 0;

  friend bool operator==(const PairJoinDetails&, const PairJoinDetails&) = default;
};

// The joiner's authentication in byte form (lengths as received).
struct PairClientAuth {
  std::vector<std::uint8_t> client_spake_msg;
  Uuid device_id{};
  std::vector<std::uint8_t> exchange_key;
  std::vector<std::uint8_t> signing_key;
  std::vector<std::uint8_t> proof_signature;

  friend bool operator==(const PairClientAuth&, const PairClientAuth&) = default;
};

struct PairClientAuthStatus {
  std::optional<PairClientAuth> client_auth;
  bool host_confirmed = false;
  bool join_confirmed = false;
  bool rejected = false;

  friend bool operator==(const PairClientAuthStatus&, const PairClientAuthStatus&) = default;
};

struct RelaySessionCode {
  Uuid session_id{};
  std::string join_token;
};

[[nodiscard]] std::string format_relay_session_code(const Uuid& session_id, std::string_view join_token);
[[nodiscard]] Result<RelaySessionCode> parse_relay_session_code(std::string_view code);

[[nodiscard]] Result<std::vector<std::uint8_t>> decode_b64_field(std::string_view field,
                                                                 std::string_view text);

// ---- Request bodies (compact JSON; cannot fail) --------------------------------------------
[[nodiscard]] std::string pair_session_create_body(const Uuid& vault_id, const Uuid& host_device_id,
                                                   std::span<const std::uint8_t> host_spake_msg,
                                                   std::span<const std::uint8_t, 32> challenge,
                                                   std::uint64_t ttl_ms);
[[nodiscard]] std::string pair_client_auth_submit_body(const PairClientAuth& auth);
[[nodiscard]] std::string pair_confirm_body(bool accepted);
[[nodiscard]] std::string pair_bundle_upload_body(std::span<const std::uint8_t> bundle);

// ---- Reply readers (rules at the top) ------------------------------------------------------
[[nodiscard]] Result<records::PairSessionCreateResponse> read_pair_session_created(std::string_view body);
[[nodiscard]] Result<PairJoinDetails> read_pair_join_details(std::string_view body);
[[nodiscard]] Result<PairClientAuthStatus> read_pair_client_auth_status(std::string_view body);
[[nodiscard]] Result<PairBundleOutcome<std::vector<std::uint8_t>>> read_pair_bundle_outcome(
    std::string_view body);

}  // namespace kitewharf::pair
