#pragma once
// The JSON bodies of relay pairing: four request records the program writes, four reply
// records it reads, and `PairClientAuthWire`, which is both written (inside the submit
// request) and read (inside the poll reply). The calls they go with:
//   POST /pair/sessions                      PairSessionCreateRequest -> PairSessionCreateResponse
//   GET  /pair/sessions/{id}/join            -                        -> PairSessionJoinInfoResponse
//   POST /pair/sessions/{id}/client-auth     PairClientAuthSubmitRequest
//   GET  /pair/sessions/{id}/client-auth     -                        -> PairClientAuthPollResponse
//   POST /pair/sessions/{id}/confirm         PairConfirmRequest
//   POST /pair/sessions/{id}/bundle          PairBundleUploadRequest
//   GET  /pair/sessions/{id}/bundle          -                        -> PairBundlePollResponse
//
// Written form (fixed byte for byte): one compact JSON object, every key in the order of the
// struct below, none left out and none null; UUIDs as hyphenated lower-case text; integers
// unsigned decimal; flags true/false.
//
// Reading (the strict JSON record reader, json_record_reader.h, nesting limit 127): keys in
// any order, unknown keys skipped with their values, a repeated known key or a missing
// required one fails naming it; the record may also be an array of its values in the
// struct's order, trailing optional ones left out; only white space may follow. UUIDs in
// any text form (hyphenated, 32 digits, braced, urn:uuid:, either letter case); integers
// unsigned 64-bit without sign, fraction or exponent. Optional flags read false when
// missing, and fail when null; `client_auth` and `bundle_b64` read absent when missing or
// null. Errors are the reader's own texts (they end " at line L column C").
//
// The `_b64` fields are base64url texts carried unchanged: neither writer nor reader
// decodes or checks them (the relay pairing client does). The records hold public values and
// bearer tokens, no key material. Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/uuid.h"
#include "core/records/json_record_reader.h"
#include "core/records/pair_client_auth.h"

namespace kitewharf::records {

// The joiner's authentication as the relay carries it: the same five fields, names and
// meanings as the pairing frames' PairClientAuthPayload.
using PairClientAuthWire = PairClientAuthPayload;

struct PairSessionCreateRequest {
  Uuid vault_id{};
  Uuid host_device_id{};
  std::string host_spake_msg_b64;  // the host's 33-byte SPAKE2 message
  std::string challenge_b64;       // the 32-byte challenge
  std::uint64_t ttl_ms = 0;        // requested lifetime
};

struct PairSessionCreateResponse {
  Uuid session_id{};
  std::string host_token;  // bearer token of the host's later calls
  std::string join_token;  // bearer token of the joiner's calls
  std::uint64_t expires_at_ms = 0;

  friend bool operator==(const PairSessionCreateResponse&, const PairSessionCreateResponse&) = default;
};

struct PairSessionJoinInfoResponse {
  Uuid vault_id{};
  Uuid host_device_id{};
  std::string host_spake_msg_b64;
  std::string challenge_b64;
  std::uint64_t expires_at_ms = 0;

  friend bool operator==(const PairSessionJoinInfoResponse&, const PairSessionJoinInfoResponse&) = default;
};

struct PairClientAuthSubmitRequest {
  PairClientAuthWire client_auth;
};

struct PairClientAuthPollResponse {
  bool ready = false;                             // the joiner's authentication is on the relay
  std::optional<PairClientAuthWire> client_auth;  // absent when missing or null
  bool host_confirmed = false;
  bool join_confirmed = false;
  bool rejected = false;

  friend bool operator==(const PairClientAuthPollResponse&, const PairClientAuthPollResponse&) = default;
};

struct PairConfirmRequest {
  bool accepted = false;
};

struct PairBundleUploadRequest {
  std::string bundle_b64;  // the CBOR PairingBundle, base64url
};

struct PairBundlePollResponse {
  std::string status;                     // read as any text; the client compares it
  std::optional<std::string> bundle_b64;  // absent when missing or null

  friend bool operator==(const PairBundlePollResponse&, const PairBundlePollResponse&) = default;
};

// ---- Writers: the compact JSON text; cannot fail -------------------------------------------
[[nodiscard]] std::string write_pair_session_create_request(const PairSessionCreateRequest& request);
[[nodiscard]] std::string write_pair_client_auth_wire(const PairClientAuthWire& wire);
[[nodiscard]] std::string write_pair_client_auth_submit_request(const PairClientAuthSubmitRequest& request);
[[nodiscard]] std::string write_pair_confirm_request(const PairConfirmRequest& request);
[[nodiscard]] std::string write_pair_bundle_upload_request(const PairBundleUploadRequest& request);

// ---- Readers ---------------------------------------------------------------------------------
[[nodiscard]] JsonResult<PairSessionCreateResponse> read_pair_session_create_response(std::string_view text);
[[nodiscard]] JsonResult<PairSessionJoinInfoResponse> read_pair_session_join_info_response(
    std::string_view text);
[[nodiscard]] JsonResult<PairClientAuthWire> read_pair_client_auth_wire(std::string_view text);
[[nodiscard]] JsonResult<PairClientAuthPollResponse> read_pair_client_auth_poll_response(
    std::string_view text);
[[nodiscard]] JsonResult<PairBundlePollResponse> read_pair_bundle_poll_response(std::string_view text);

}  // namespace kitewharf::records
