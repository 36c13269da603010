#pragma once
// The frames of the peer-to-peer pairing protocol "/kitewharf/pair/2.0.0": one request
// (`PairFrame`, tagged by "op") and one reply (`PairFrameResponse`, tagged by "result") per
// stream. This file holds their CBOR bodies; the length prefix and the size limit are the
// codec's (core/pair/pair_frame_codec.h).
//
// Requests ("op" value -> fields in order):
//   create_session       vault_id, host_device_id, host_spake_msg_b64, challenge_b64, ttl_ms
//   get_join_info        session_id, join_token
//   submit_client_auth   session_id, join_token, payload (PairClientAuthPayload)
//   poll_client_auth     session_id, host_token
//   submit_confirmation  session_id, token, accepted
//   upload_bundle        session_id, host_token, bundle_b64
//   consume_bundle       session_id, join_token
// Replies ("result" value -> fields in order):
//   session_created        session_id, host_token, join_token, expires_at_ms
//   join_info              vault_id, host_device_id, host_spake_msg_b64, challenge_b64, expires_at_ms
//   ack                    (none)
//   client_auth_poll       client_auth (optional payload), host_confirmed, join_confirmed, rejected
//   confirmation_recorded  side, accepted
//   bundle_status          status, bundle_b64 (optional)
//   error                  code, message
//
// Written form (fixed byte for byte; cannot fail): a definite-length map of 1 + n entries,
// the tag entry first, then every field in the order above under its name as a text key;
// UUIDs as 16-byte byte strings, texts as text strings, integers unsigned, flags F4/F5, an
// absent optional as null; shortest heads, no tags, no indefinite lengths, no floats. The
// nested payload is the map of pair_client_auth.h.
//
// Reading (`read_pair_frame`, `read_pair_frame_response`; bytes after the first item are
// ignored; nesting limit 256; definite and indefinite lengths):
//   - The item must be a map or an array ("invalid type: {found}, expected enum PairFrame").
//   - Map form: the tag entry may stand anywhere; its key is the text or byte string "op"
//     ("result"); its value, after any tags in front of it, a definite text or byte string
//     of at most 4096 bytes ("expected string or bytes"), equal byte for byte to one of the
//     seven names ("unknown variant `{name}`, expected one of ..."). A second tag entry:
//     "duplicate field `op`"; none: "missing field `op`". Every other entry is decoded whole
//     and kept; a CBOR tag anywhere inside one fails the frame, even under a key that is
//     skipped later.
//   - Array form: the first element is the tag value (an empty array: "missing field
//     `op`"), the others are the fields by position; a count other than the variant's
//     fails with "invalid length {n}, expected struct variant PairFrame::GetJoinInfo with 2
//     elements".
//   - Field keys: a text or byte string equal to a field name selects it, an unsigned
//     integer k the field at position k; other names and positions past the last field are
//     skipped with their values; any other key kind fails ("expected field identifier"). A
//     field given twice fails ("duplicate field `{}`"), a missing one ("missing field `{}`",
//     the first in field order), except `client_auth` and `bundle_b64`, which are absent
//     when missing, null or undefined. `ack` takes no fields and ignores any entries; in
//     the array form no element may follow its name.
//   - Values: UUID from a 16-byte byte string or a UUID text (hyphenated, 32 digits, braced,
//     urn:uuid:), else "UUID parsing failed: ..."; text from a text string or a byte string
//     holding valid UTF-8; u64 from an unsigned integer only; bool from false/true only;
//     null and undefined fail for every field that is not optional. Texts are kept as they
//     are (the _b64 texts are not decoded).
//   - Memory: a declared count never reserves more than 16,384 entries or 32,768 elements;
//     the rest grows as items actually arrive.
// Errors are the CBOR reader's `CborError` (cbor_reader.h); their wording names the field,
// variant or type. No partial frame is returned.
//
// Plain value types; functions are pure and thread-safe. The frames hold session tokens
// (bearer secrets of one pairing) and public values, no key material; the diagnostic
// rendering leaves token values out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common/uuid.h"
#include "core/records/cbor_reader.h"
#include "core/records/pair_client_auth.h"

namespace kitewharf::records {

// The request variants (aliased inside PairFrame, e.g. PairFrame::GetJoinInfo).
namespace pair_frame {

struct CreateSession {
  Uuid vault_id{};
  Uuid host_device_id{};
  std::string host_spake_msg_b64;
  std::string challenge_b64;
  std::uint64_t ttl_ms = 0;
  friend bool operator==(const CreateSession&, const CreateSession&) = default;
};
struct GetJoinInfo {
  Uuid session_id{};
  std::string join_token;
  friend bool operator==(const GetJoinInfo&, const GetJoinInfo&) = default;
};
struct SubmitClientAuth {
  Uuid session_id{};
  std::string join_token;
  PairClientAuthPayload payload;
  friend bool operator==(const SubmitClientAuth&, const SubmitClientAuth&) = default;
};
struct PollClientAuth {
  Uuid session_id{};
  std::string host_token;
  friend bool operator==(const PollClientAuth&, const PollClientAuth&) = default;
};
struct SubmitConfirmation {
  Uuid session_id{};
  std::string token;  // the host's or the joiner's; which one matches decides the side
  bool accepted = false;
  friend bool operator==(const SubmitConfirmation&, const SubmitConfirmation&) = default;
};
struct UploadBundle {
  Uuid session_id{};
  std::string host_token;
  std::string bundle_b64;
  friend bool operator==(const UploadBundle&, const UploadBundle&) = default;
};
struct ConsumeBundle {
  Uuid session_id{};
  std::string join_token;
  friend bool operator==(const ConsumeBundle&, const ConsumeBundle&) = default;
};

}  // namespace pair_frame

struct PairFrame {
  using CreateSession = pair_frame::CreateSession;
  using GetJoinInfo = pair_frame::GetJoinInfo;
  using SubmitClientAuth = pair_frame::SubmitClientAuth;
  using PollClientAuth = pair_frame::PollClientAuth;
  using SubmitConfirmation = pair_frame::SubmitConfirmation;
  using UploadBundle = pair_frame::UploadBundle;
  using ConsumeBundle = pair_frame::ConsumeBundle;

  // Alternatives in variant order (index 0 to 6, the order of the table above).
  std::variant<CreateSession, GetJoinInfo, SubmitClientAuth, PollClientAuth, SubmitConfirmation, UploadBundle,
               ConsumeBundle>
      op;

  friend bool operator==(const PairFrame&, const PairFrame&) = default;
};

// The reply variants (aliased inside PairFrameResponse, e.g. PairFrameResponse::Ack).
namespace pair_response {

struct SessionCreated {
  Uuid session_id{};
  std::string host_token;
  std::string join_token;
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const SessionCreated&, const SessionCreated&) = default;
};
struct JoinInfo {
  Uuid vault_id{};
  Uuid host_device_id{};
  std::string host_spake_msg_b64;
  std::string challenge_b64;
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const JoinInfo&, const JoinInfo&) = default;
};
struct Ack {
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct ClientAuthPoll {
  std::optional<PairClientAuthPayload> client_auth;
  bool host_confirmed = false;
  bool join_confirmed = false;
  bool rejected = false;
  friend bool operator==(const ClientAuthPoll&, const ClientAuthPoll&) = default;
};
struct ConfirmationRecorded {
  std::string side;  // "host" or "join" as written; any text reads
  bool accepted = false;
  friend bool operator==(const ConfirmationRecorded&, const ConfirmationRecorded&) = default;
};
struct BundleStatus {
  std::string status;                     // "waiting", "ready", ... as written; any text reads
  std::optional<std::string> bundle_b64;  // with "ready" only, as written
  friend bool operator==(const BundleStatus&, const BundleStatus&) = default;
};
struct Error {
  std::string code;  // a pairing session error's code; any text reads
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace pair_response

struct PairFrameResponse {
  using SessionCreated = pair_response::SessionCreated;
  using JoinInfo = pair_response::JoinInfo;
  using Ack = pair_response::Ack;
  using ClientAuthPoll = pair_response::ClientAuthPoll;
  using ConfirmationRecorded = pair_response::ConfirmationRecorded;
  using BundleStatus = pair_response::BundleStatus;
  using Error = pair_response::Error;

  std::variant<SessionCreated, JoinInfo, Ack, ClientAuthPoll, ConfirmationRecorded, BundleStatus, Error>
      result;

  friend bool operator==(const PairFrameResponse&, const PairFrameResponse&) = default;
};

// The "op" / "result" values in variant order.
[[nodiscard]] std::string_view pair_frame_op_name(const PairFrame& frame);
[[nodiscard]] std::string_view pair_response_tag_name(const PairFrameResponse& response);

// The CBOR body. Cannot fail.
[[nodiscard]] std::vector<std::uint8_t> write_pair_frame(const PairFrame& frame);
[[nodiscard]] std::vector<std::uint8_t> write_pair_frame_response(const PairFrameResponse& response);

// One body read by the rules at the top; the reader's error.
[[nodiscard]] CborResult<PairFrame> read_pair_frame(std::span<const std::uint8_t> body);
[[nodiscard]] CborResult<PairFrameResponse> read_pair_frame_response(std::span<const std::uint8_t> body);

// Diagnostic rendering: the variant's name and its fields with their values, e.g.
// `BundleStatus { status: "waiting", bundle_b64: None }`; the two tokens of SessionCreated
// show as `<redacted>`. For error texts of a reply of the wrong variant.
[[nodiscard]] std::string describe_pair_frame_response(const PairFrameResponse& response);

}  // namespace kitewharf::records
