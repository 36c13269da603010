/*
 * Converts pairing frames and their responses between C++ variants and CBOR, and renders responses
 * as text. Two tables, one for each variant, tie a tag to the record of each alternative. Writing,
 * reading and naming all go through these tables, so a message is described once for the three
 * uses. Rendering stands apart: it visits the response variant with one handler for each
 * alternative and puts a fixed marker in place of the host and join tokens.
 */
#include "core/records/pair_frames.h"

#include "core/records/cbor_record.h"

namespace kitewharf::records {

namespace {

namespace kind = cbor_tree_kind;
using pair_frame::ConsumeBundle;
using pair_frame::CreateSession;
using pair_frame::GetJoinInfo;
using pair_frame::PollClientAuth;
using pair_frame::SubmitClientAuth;
using pair_frame::SubmitConfirmation;
using pair_frame::UploadBundle;
using pair_response::Ack;
using pair_response::BundleStatus;
using pair_response::ClientAuthPoll;
using pair_response::ConfirmationRecorded;
using pair_response::Error;
using pair_response::JoinInfo;
using pair_response::SessionCreated;
using Payload = kind::Nested<kPairClientAuthPayloadRecord>;

// ---- The frames' tables ----------------------------------------------------------------

constexpr auto kFrameUnion = cbor_union<decltype(PairFrame::op)>(
    "PairFrame", "op",
    cbor_alternative(
        "create_session",
        cbor_record("PairFrame::CreateSession", cbor_field<&CreateSession::vault_id, kind::Id>("vault_id"),
                    cbor_field<&CreateSession::host_device_id, kind::Id>("host_device_id"),
                    cbor_field<&CreateSession::host_spake_msg_b64, kind::Text>("host_spake_msg_b64"),
                    cbor_field<&CreateSession::challenge_b64, kind::Text>("challenge_b64"),
                    cbor_field<&CreateSession::ttl_ms, kind::U64>("ttl_ms"))),
    cbor_alternative(
        "get_join_info",
        cbor_record("PairFrame::GetJoinInfo", cbor_field<&GetJoinInfo::session_id, kind::Id>("session_id"),
                    cbor_field<&GetJoinInfo::join_token, kind::Text>("join_token"))),
    cbor_alternative("submit_client_auth",
                     cbor_record("PairFrame::SubmitClientAuth",
                                 cbor_field<&SubmitClientAuth::session_id, kind::Id>("session_id"),
                                 cbor_field<&SubmitClientAuth::join_token, kind::Text>("join_token"),
                                 cbor_field<&SubmitClientAuth::payload, Payload>("payload"))),
    cbor_alternative("poll_client_auth",
                     cbor_record("PairFrame::PollClientAuth",
                                 cbor_field<&PollClientAuth::session_id, kind::Id>("session_id"),
                                 cbor_field<&PollClientAuth::host_token, kind::Text>("host_token"))),
    cbor_alternative("submit_confirmation",
                     cbor_record("PairFrame::SubmitConfirmation",
                                 cbor_field<&SubmitConfirmation::session_id, kind::Id>("session_id"),
                                 cbor_field<&SubmitConfirmation::token, kind::Text>("token"),
                                 cbor_field<&SubmitConfirmation::accepted, kind::Bool>("accepted"))),
    cbor_alternative(
        "upload_bundle",
        cbor_record("PairFrame::UploadBundle", cbor_field<&UploadBundle::session_id, kind::Id>("session_id"),
                    cbor_field<&UploadBundle::host_token, kind::Text>("host_token"),
                    cbor_field<&UploadBundle::bundle_b64, kind::Text>("bundle_b64"))),
    cbor_alternative("consume_bundle",
                     cbor_record("PairFrame::ConsumeBundle",
                                 cbor_field<&ConsumeBundle::session_id, kind::Id>("session_id"),
                                 cbor_field<&ConsumeBundle::join_token, kind::Text>("join_token"))));

// The tag of a response stands under "result", where a frame has "op", so the two kinds are told
// apart by key as well as by tag. An absent client_auth or bundle_b64 is written as null, which
// keeps the key in the map. Ack has no fields from which its type could be deduced, so the type is
// named explicitly.
constexpr auto kResponseUnion = cbor_union<decltype(PairFrameResponse::result)>(
    "PairFrameResponse", "result",
    cbor_alternative("session_created",
                     cbor_record("PairFrameResponse::SessionCreated",
                                 cbor_field<&SessionCreated::session_id, kind::Id>("session_id"),
                                 cbor_field<&SessionCreated::host_token, kind::Text>("host_token"),
                                 cbor_field<&SessionCreated::join_token, kind::Text>("join_token"),
                                 cbor_field<&SessionCreated::expires_at_ms, kind::U64>("expires_at_ms"))),
    cbor_alternative(
        "join_info",
        cbor_record("PairFrameResponse::JoinInfo", cbor_field<&JoinInfo::vault_id, kind::Id>("vault_id"),
                    cbor_field<&JoinInfo::host_device_id, kind::Id>("host_device_id"),
                    cbor_field<&JoinInfo::host_spake_msg_b64, kind::Text>("host_spake_msg_b64"),
                    cbor_field<&JoinInfo::challenge_b64, kind::Text>("challenge_b64"),
                    cbor_field<&JoinInfo::expires_at_ms, kind::U64>("expires_at_ms"))),
    cbor_alternative("ack", cbor_record<Ack>("PairFrameResponse::Ack")),
    cbor_alternative("client_auth_poll",
                     cbor_record("PairFrameResponse::ClientAuthPoll",
                                 cbor_optional<&ClientAuthPoll::client_auth, Payload>(
                                     "client_auth", CborWrite::NullWhenAbsent),
                                 cbor_field<&ClientAuthPoll::host_confirmed, kind::Bool>("host_confirmed"),
                                 cbor_field<&ClientAuthPoll::join_confirmed, kind::Bool>("join_confirmed"),
                                 cbor_field<&ClientAuthPoll::rejected, kind::Bool>("rejected"))),
    cbor_alternative("confirmation_recorded",
                     cbor_record("PairFrameResponse::ConfirmationRecorded",
                                 cbor_field<&ConfirmationRecorded::side, kind::Text>("side"),
                                 cbor_field<&ConfirmationRecorded::accepted, kind::Bool>("accepted"))),
    cbor_alternative("bundle_status", cbor_record("PairFrameResponse::BundleStatus",
                                                  cbor_field<&BundleStatus::status, kind::Text>("status"),
                                                  cbor_optional<&BundleStatus::bundle_b64, kind::Text>(
                                                      "bundle_b64", CborWrite::NullWhenAbsent))),
    cbor_alternative("error",
                     cbor_record("PairFrameResponse::Error", cbor_field<&Error::code, kind::Text>("code"),
                                 cbor_field<&Error::message, kind::Text>("message"))));

// ---- Rendering -----------------------------------------------------------------------

std::string quoted(std::string_view text) {
  // Puts a backslash before each quote and backslash, so that the end of the value stays visible:
  // a"b is rendered as "a\"b". Other characters are copied unchanged, and an empty text gives a
  // pair of quotes.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Keeps an absent text apart from an empty one: the first gives None, the second Some("").
std::string optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + quoted(*text) + ")" : std::string("None");
}

// Spelled out because std::to_string would turn a bool into 1 or 0.
std::string flag(bool value) { return value ? "true" : "false"; }

// Lists the fields in the order of the payload's record table. The texts are shown in full, as the
// payload carries public keys and a signature, and stay in base64url without being decoded.
std::string describe_payload(const PairClientAuthPayload& p) {
  return "PairClientAuthPayload { client_spake_msg_b64: " + quoted(p.client_spake_msg_b64) +
         ", device_id: " + p.device_id.to_string() + ", exchange_key_b64: " + quoted(p.exchange_key_b64) +
         ", signing_key_b64: " + quoted(p.signing_key_b64) +
         ", proof_signature_b64: " + quoted(p.proof_signature_b64) + " }";
}

// Inherits from each lambda given to it and brings their call operators into one overload set, so
// that std::visit can pick the handler by the type of the alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base classes from the lambdas in the braces, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Looks up the tag of the alternative that the frame holds now. Using the encoder's table avoids a
// second list of names that could fall out of step with it.
std::string_view pair_frame_op_name(const PairFrame& frame) { return cbor_union_tag(kFrameUnion, frame.op); }

// The same lookup for a response, in the table of the "result" union.
std::string_view pair_response_tag_name(const PairFrameResponse& response) {
  return cbor_union_tag(kResponseUnion, response.result);
}

// Passes on the bare variant, since the table is declared for the type of `op` and not for the
// PairFrame around it.
std::vector<std::uint8_t> write_pair_frame(const PairFrame& frame) {
  return encode_cbor_union(kFrameUnion, frame.op);
}

// Must use the response table: the frame table is built for another variant type.
std::vector<std::uint8_t> write_pair_frame_response(const PairFrameResponse& response) {
  return encode_cbor_union(kResponseUnion, response.result);
}

// Takes the whole body at once. The union reader picks the alternative by its tag, and the variant
// it gives is then wrapped in a PairFrame.
CborResult<PairFrame> read_pair_frame(std::span<const std::uint8_t> body) {
  auto op = decode_cbor_union(body, kFrameUnion);
  // The decoded value is a variant while this function returns a PairFrame, so the two result
  // types differ and the error has to be moved into a new failed result.
  if (!op) return cbor_fail(std::move(op).error());
  return PairFrame{std::move(*op)};
}

// The counterpart for responses; it too hands on the reader's error unchanged and wraps only a
// successful variant.
CborResult<PairFrameResponse> read_pair_frame_response(std::span<const std::uint8_t> body) {
  auto result = decode_cbor_union(body, kResponseUnion);
  if (!result) return cbor_fail(std::move(result).error());
  return PairFrameResponse{std::move(*result)};
}

// There is no catch-all handler, so an alternative added to the variant stops this from compiling
// until it gets a rendering of its own. The handlers must also agree on their return type, which
// is why the one for Ack builds a std::string and does not return a literal.
std::string describe_pair_frame_response(const PairFrameResponse& response) {
  return std::visit(
      Overloaded{
          [](const PairFrameResponse::SessionCreated& v) {
            // The marker is fixed text, so neither the content nor the length of a token shows,
            // nor whether it is empty. The session id and expiry time remain, enough to tell
            // sessions apart.
            return "SessionCreated { session_id: " + v.session_id.to_string() +
                   ", host_token: <redacted>, join_token: <redacted>, expires_at_ms: " +
                   std::to_string(v.expires_at_ms) + " }";
          },
          [](const PairFrameResponse::JoinInfo& v) {
            // This response has no token field, so each of its fields is rendered; the SPAKE
            // message and the challenge appear in their base64 text form.
            return "JoinInfo { vault_id: " + v.vault_id.to_string() +
                   ", host_device_id: " + v.host_device_id.to_string() +
                   ", host_spake_msg_b64: " + quoted(v.host_spake_msg_b64) +
                   ", challenge_b64: " + quoted(v.challenge_b64) +
                   ", expires_at_ms: " + std::to_string(v.expires_at_ms) + " }";
          },
          [](const PairFrameResponse::Ack&) { return std::string("Ack"); },
          [](const PairFrameResponse::ClientAuthPoll& v) {
            // The parentheses are needed: + binds tighter than ?:, so without them the text built
            // so far would become part of the condition. Both branches have to be std::string for
            // the joining to go on, and the payload is dereferenced only when present.
            return "ClientAuthPoll { client_auth: " +
                   (v.client_auth ? "Some(" + describe_payload(*v.client_auth) + ")" : std::string("None")) +
                   ", host_confirmed: " + flag(v.host_confirmed) +
                   ", join_confirmed: " + flag(v.join_confirmed) + ", rejected: " + flag(v.rejected) + " }";
          },
          [](const PairFrameResponse::ConfirmationRecorded& v) {
            // The side is plain text in the table, not an enumeration, so it is quoted and shown
            // as it was received.
            return "ConfirmationRecorded { side: " + quoted(v.side) + ", accepted: " + flag(v.accepted) +
                   " }";
          },
          [](const PairFrameResponse::BundleStatus& v) {
            // With status s and no bundle this gives BundleStatus { status: "s", bundle_b64: None
            // }, while an empty bundle text would show as Some("").
            return "BundleStatus { status: " + quoted(v.status) +
                   ", bundle_b64: " + optional_text(v.bundle_b64) + " }";
          },
          [](const PairFrameResponse::Error& v) {
            // Both texts are quoted, so a comma or brace inside the message cannot be taken for
            // the end of the field.
            return "Error { code: " + quoted(v.code) + ", message: " + quoted(v.message) + " }";
          },
      },
      response.result);
}

}  // namespace kitewharf::records
