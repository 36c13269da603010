/*
 * Answers pairing frames from a peer by passing them to the session store and wrapping the outcome
 * as a response. The four operations a peer may use are tried in turn; a store error or another
 * operation becomes an error response, so failures travel back as frames too.
 */
#include "core/pair/p2p_pair_host.h"

#include <utility>
#include <variant>

namespace kitewharf::pair {

namespace {

using records::PairFrame;
using records::PairFrameResponse;

// The type of `value` alone decides which kind of result the response holds, so callers name the
// response struct they mean.
template <class T>
PairFrameResponse respond(T value) {
  PairFrameResponse response;
  response.result = std::move(value);
  return response;
}

}  // namespace

PairFrameResponse pair_error_response(const PairSessionError& error) {
  return respond(PairFrameResponse::Error{std::string(error.code()), format_pair_session_error(error)});
}

PairFrameResponse handle_pair_frame(PairSessionStore& store, PairFrame frame) {
  if (auto* f = std::get_if<PairFrame::GetJoinInfo>(&frame.op)) {
    auto info = store.get_pair_join_info(f->session_id, f->join_token);
    if (!info) return pair_error_response(info.error());
    return respond(PairFrameResponse::JoinInfo{info->vault_id, info->host_device_id,
                                               std::move(info->host_spake_msg_b64),
                                               std::move(info->challenge_b64), info->expires_at_ms});
  }
  if (auto* f = std::get_if<PairFrame::SubmitClientAuth>(&frame.op)) {
    // The payload is moved out of the frame, which this function owns because it was passed by
    // value; it must not be read afterwards.
    auto submitted = store.submit_pair_client_auth(f->session_id, f->join_token, std::move(f->payload));
    if (!submitted) return pair_error_response(submitted.error());
    return respond(PairFrameResponse::Ack{});
  }
  if (auto* f = std::get_if<PairFrame::SubmitConfirmation>(&frame.op)) {
    auto side = store.record_pair_confirmation(f->session_id, f->token, f->accepted);
    if (!side) return pair_error_response(side.error());
    // The side reported is the one the store returned for the token, not one the peer names.
    return respond(
        PairFrameResponse::ConfirmationRecorded{*side == PairSide::Host ? "host" : "join", f->accepted});
  }
  if (auto* f = std::get_if<PairFrame::ConsumeBundle>(&frame.op)) {
    auto outcome = store.consume_pair_bundle(f->session_id, f->join_token);
    if (!outcome) return pair_error_response(outcome.error());
    PairFrameResponse::BundleStatus status{std::string(pair_bundle_status_text(outcome->status)),
                                           std::nullopt};
    // The bundle is attached only when the status is Ready; otherwise the field stays null and the
    // status text alone tells the peer where things stand.
    if (outcome->status == PairBundleStatus::Ready) status.bundle_b64 = std::move(outcome->bundle);
    return respond(std::move(status));
  }
  // CreateSession, PollClientAuth, UploadBundle: the host's own operations, never a peer's.
  return pair_error_response(PairSessionError(PairSessionError::Kind::Unauthorized));
}

}  // namespace kitewharf::pair
