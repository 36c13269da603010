/*
 * Each request here sends one frame over the caller's client and turns the single answer into a
 * typed result. The request functions build the frame and hand it to request_expecting, which
 * alone talks to the client and sorts the answer by variant. Byte fields in an answer then go
 * through decode_pair_b64_field, whose field name ends up in the error text. No function keeps
 * state, so an order between the requests is not enforced here.
 */
#include "sync_transport/pair_join_requests.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/crypto/base64url.h"

namespace kitewharf::sync_transport {

namespace {

using records::PairFrame;
using records::PairFrameResponse;

// The expected variant of the host's answer to `frame`, or the error of any other outcome.
template <class Expected>
Result<Expected> request_expecting(PairJoinClient& client, PairFrame frame) {
  KW_TRY_ASSIGN(PairFrameResponse response, pair_join_request(client, std::move(frame)));
  // The template argument picks the one variant that counts as success. The answer is a local, so
  // its content can be moved out instead of copied.
  if (auto* expected = std::get_if<Expected>(&response.result)) return std::move(*expected);
  if (const auto* refused = std::get_if<PairFrameResponse::Error>(&response.result)) {
    return fail(VaultError::serialization("pair p2p " + refused->code + ": " + refused->message));
  }
  return fail(VaultError::serialization("pair p2p unexpected response: " +
                                        records::describe_pair_frame_response(response)));
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_pair_b64_field(std::string_view field, std::string_view value) {
  auto bytes = crypto::base64url_decode(value);
  if (!bytes) {
    return fail(VaultError::serialization("pair p2p decode " + std::string(field) + ": " + bytes.error()));
  }
  return std::move(*bytes);
}

Result<pair::PairJoinDetails> p2p_get_join_info(PairJoinClient& client, const Uuid& session_id,
                                                std::string_view join_token) {
  KW_TRY_ASSIGN(auto info,
                request_expecting<PairFrameResponse::JoinInfo>(
                    client, PairFrame{PairFrame::GetJoinInfo{session_id, std::string(join_token)}}));
  KW_TRY_ASSIGN(auto host_spake_msg, decode_pair_b64_field("host_spake_msg", info.host_spake_msg_b64));
  KW_TRY_ASSIGN(auto challenge, decode_pair_b64_field("challenge", info.challenge_b64));
  // This check must stay ahead of the copy below: std::copy writes as many bytes as the host sent
  // and does not look at the size of details.challenge.
  if (challenge.size() != 32) return fail(VaultError::invalid_key_length(32, challenge.size()));
  // std::all_of is also true for an empty range, but the length check has already turned that
  // away, so this error means 32 real zero bytes.
  if (std::all_of(challenge.begin(), challenge.end(), [](std::uint8_t b) { return b == 0; })) {
    return fail(VaultError::invalid_header("challenge must not be zero"));
  }
  pair::PairJoinDetails details;
  details.vault_id = info.vault_id;
  details.host_device_id = info.host_device_id;
  details.host_spake_msg = std::move(host_spake_msg);
  std::copy(challenge.begin(), challenge.end(), details.challenge.begin());
  details.expires_at_ms = info.expires_at_ms;
  return details;
}

Status p2p_submit_client_auth(PairJoinClient& client, const Uuid& session_id, std::string_view join_token,
                              const pair::PairClientAuth& auth) {
  // The payload is filled by position, so the order must follow the struct's fields. The vectors {
  // 0xFB, 0xFF } would travel as "-_8".
  records::PairClientAuthPayload payload{crypto::base64url_encode(auth.client_spake_msg), auth.device_id,
                                         crypto::base64url_encode(auth.exchange_key),
                                         crypto::base64url_encode(auth.signing_key),
                                         crypto::base64url_encode(auth.proof_signature)};
  KW_TRY(request_expecting<PairFrameResponse::Ack>(
      client,
      PairFrame{PairFrame::SubmitClientAuth{session_id, std::string(join_token), std::move(payload)}}));
  return {};
}

Status p2p_submit_confirmation(PairJoinClient& client, const Uuid& session_id, std::string_view token,
                               bool accepted) {
  KW_TRY(request_expecting<PairFrameResponse::ConfirmationRecorded>(
      client, PairFrame{PairFrame::SubmitConfirmation{session_id, std::string(token), accepted}}));
  return {};
}

Result<PairBundleBytesOutcome> p2p_consume_bundle(PairJoinClient& client, const Uuid& session_id,
                                                  std::string_view join_token) {
  KW_TRY_ASSIGN(auto status,
                request_expecting<PairFrameResponse::BundleStatus>(
                    client, PairFrame{PairFrame::ConsumeBundle{session_id, std::string(join_token)}}));
  using pair::PairBundleStatus;
  // The four statuses without bytes are matched first and return before bundle_b64 is touched, so
  // a malformed bundle sent along with "waiting" cannot turn the answer into an error.
  for (const PairBundleStatus plain : {PairBundleStatus::Waiting, PairBundleStatus::Expired,
                                       PairBundleStatus::Consumed, PairBundleStatus::Rejected}) {
    if (status.status == pair::pair_bundle_status_text(plain)) return PairBundleBytesOutcome{plain, {}};
  }
  if (status.status != pair::pair_bundle_status_text(PairBundleStatus::Ready)) {
    return fail(VaultError::serialization("pair p2p unknown bundle status: " + status.status));
  }
  // Ready is the one status that needs the optional, which is dereferenced on the next line and so
  // has to be tested first.
  if (!status.bundle_b64) return fail(VaultError::serialization("pair p2p ready without bundle"));
  KW_TRY_ASSIGN(auto bundle, decode_pair_b64_field("bundle", *status.bundle_b64));
  return PairBundleBytesOutcome{PairBundleStatus::Ready, std::move(bundle)};
}

}  // namespace kitewharf::sync_transport
