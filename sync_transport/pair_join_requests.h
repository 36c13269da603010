#pragma once
// The joining device's four requests to a pairing host on the local network, each one frame
// over a running PairJoinClient (pair_driver.h), answering the same types as the relay pairing
// client (core/pair/relay_pairing.h):
//
//   p2p_get_join_info        get_join_info       -> join_info              PairJoinDetails
//   p2p_submit_client_auth   submit_client_auth  -> ack                    nothing
//   p2p_submit_confirmation  submit_confirmation -> confirmation_recorded  nothing (its side and
//                                                                          flag are not looked at)
//   p2p_consume_bundle       consume_bundle      -> bundle_status          PairBundleOutcome (bytes)
//
// Every answer, in this order: a transport error from pair_join_request unchanged; the expected
// variant as above; the Error variant: Serialization "pair p2p {code}: {message}"; any other
// variant: Serialization "pair p2p unexpected response: {rendering}" (the variant and its
// fields, tokens left out: records::describe_pair_frame_response).
//
// Join information: host_spake_msg, then challenge, decoded by decode_pair_b64_field; the
// challenge must be 32 bytes (InvalidKeyLength, expected 32, got its length) and must not be
// 32 zero bytes (InvalidHeader "challenge must not be zero"), as on the relay road: an
// all-zero challenge is no challenge, and the proof signed over it could be replayed to any
// host that used one.
// Client authentication: the four byte fields as unpadded base64url, the device id as it is.
// Bundle, by status compared exactly: "waiting", "expired", "consumed", "rejected" (any bundle
// ignored); "ready" without bundle_b64: Serialization "pair p2p ready without bundle", with it
// Ready with the bytes decoded as "bundle"; anything else: Serialization "pair p2p unknown
// bundle status: {status}".
// decode_pair_b64_field: strict unpadded base64url ("=" padding, characters outside the
// alphabet, white space, an impossible length, non-zero trailing bits refused): Serialization
// "pair p2p decode {field}: {decoder's message}".
//
// All four block until the host answers and must run where blocking is allowed; several may
// run at once through one client. Nothing is retried and nothing is kept between calls. The
// tokens passed in go into the frames only, never into an error text.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/pair/pair_bundle_outcome.h"
#include "core/pair/relay_pairing.h"
#include "sync_transport/pair_driver.h"

namespace kitewharf::sync_transport {

using PairBundleBytesOutcome = pair::PairBundleOutcome<std::vector<std::uint8_t>>;

[[nodiscard]] Result<pair::PairJoinDetails> p2p_get_join_info(PairJoinClient& client, const Uuid& session_id,
                                                              std::string_view join_token);
[[nodiscard]] Status p2p_submit_client_auth(PairJoinClient& client, const Uuid& session_id,
                                            std::string_view join_token, const pair::PairClientAuth& auth);
[[nodiscard]] Status p2p_submit_confirmation(PairJoinClient& client, const Uuid& session_id,
                                             std::string_view token, bool accepted);
[[nodiscard]] Result<PairBundleBytesOutcome> p2p_consume_bundle(PairJoinClient& client,
                                                                const Uuid& session_id,
                                                                std::string_view join_token);

[[nodiscard]] Result<std::vector<std::uint8_t>> decode_pair_b64_field(std::string_view field,
                                                                      std::string_view value);

}  // namespace kitewharf::sync_transport
