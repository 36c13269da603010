#pragma once
// The pairing host's side of the peer-to-peer pairing protocol: every request frame that a
// peer on the local network sends becomes at most one operation on the host's session table
// (pair_session_store.h) and exactly one reply frame (core/records/pair_frames.h).
//
// Dispatch (`handle_pair_frame`), frame -> store operation -> reply on success:
//   get_join_info        get_pair_join_info        join_info {vault_id, host_device_id,
//                                                  host_spake_msg_b64, challenge_b64, expires_at_ms}
//   submit_client_auth   submit_pair_client_auth   ack
//   submit_confirmation  record_pair_confirmation  confirmation_recorded {side "host"/"join",
//                                                  accepted as sent}
//   consume_bundle       consume_pair_bundle       bundle_status {status, bundle_b64 with "ready"
//                                                  only, the text exactly as uploaded}
// and every store refusal becomes `pair_error_response` of that error.
//
// Frames that only the host itself may send are refused without touching the table, with
// the error frame of Unauthorized (code "unauthorized", message "unauthorized"):
//   create_session       carries no token, so a peer could fill the table; the host-side
//                        commands create their session in the store directly.
//   poll_client_auth,    the host's own operations under the host token, which never leaves
//   upload_bundle        this program; the host-side commands call the store directly.
// A remote peer may therefore send get_join_info, submit_client_auth, submit_confirmation and
// consume_bundle, each checked by the store against the session's join token (the
// confirmation: either token).
//
// Never fails: every outcome is a reply. Runs on the pairing host thread, one frame at a
// time; the store guards itself and the handler holds no lock of its own. The session tokens
// of a frame are passed to the store and never put into a reply or an error text.

#include "core/pair/pair_session_error.h"
#include "core/pair/pair_session_store.h"
#include "core/records/pair_frames.h"

namespace kitewharf::pair {

// The error frame of `error`: code = error.code(), message = format_pair_session_error(error)
// (for TooMany its own text, unchanged).
[[nodiscard]] records::PairFrameResponse pair_error_response(const PairSessionError& error);

// The reply to one frame from a peer (table above).
[[nodiscard]] records::PairFrameResponse handle_pair_frame(PairSessionStore& store, records::PairFrame frame);

}  // namespace kitewharf::pair
