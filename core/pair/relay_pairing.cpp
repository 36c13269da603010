/*
 * Translates between byte values and the text the relay exchanges: session codes, JSON request
 * bodies and JSON replies. Outgoing values are base64url encoded and handed to the record writers.
 * Incoming bodies go through a record reader, whose error gets a context prefix, and then have
 * their byte fields decoded and the rules that JSON cannot express checked. The first failure ends
 * a reader, so the order of its steps decides which error the caller sees. Nothing is kept between
 * calls.
 */
#include "core/pair/relay_pairing.h"

#include <algorithm>

#include "core/common/text.h"
#include "core/crypto/base64url.h"

namespace kitewharf::pair {
namespace {

using crypto::base64url_encode;

// Turns a record reader's result into the module's error type. The value is moved out, and an
// error becomes, for example, "pair join info decode: " followed by the reader's own description.
template <class T>
Result<T> with_context(records::JsonResult<T> read, std::string_view context) {
  if (!read) return fail(VaultError::serialization(std::string(context) + ": " + read.error().description()));
  return std::move(*read);
}

std::optional<Uuid> parse_session_uuid(std::string_view text) {
  // Removes one matching pair of braces. The size test comes first because front() and back() are
  // undefined on empty text, which a code such as ":token" produces.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  return Uuid::parse(text);
}

}  // namespace

// UUID text holds no colon, so the parser's split at the first one recovers the id even if the
// token has colons. The token is not checked here; an empty one gives a code that the parser
// refuses.
std::string format_relay_session_code(const Uuid& session_id, std::string_view join_token) {
  return session_id.to_string() + ":" + std::string(join_token);
}

Result<RelaySessionCode> parse_relay_session_code(std::string_view code) {
  const std::string_view trimmed = trim_unicode_whitespace(code);
  const std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return fail(VaultError::invalid_header("invalid session code format"));
  const auto session_id = parse_session_uuid(trimmed.substr(0, colon));
  if (!session_id) return fail(VaultError::serialization("invalid session id: invalid UUID text"));
  // Trimmed again because the first trim reached only the outer ends: "ID: a:b " leaves " a:b"
  // after the split and yields the token "a:b".
  const std::string_view token = trim_unicode_whitespace(trimmed.substr(colon + 1));
  if (token.empty()) return fail(VaultError::invalid_header("join token cannot be empty"));
  // The token is copied since the views above point into the caller's text.
  return RelaySessionCode{*session_id, std::string(token)};
}

Result<std::vector<std::uint8_t>> decode_b64_field(std::string_view field, std::string_view text) {
  auto bytes = crypto::base64url_decode(text);
  if (!bytes) return fail(VaultError::serialization(std::string(field) + " decode: " + bytes.error()));
  return std::move(*bytes);
}

std::string pair_session_create_body(const Uuid& vault_id, const Uuid& host_device_id,
                                     std::span<const std::uint8_t> host_spake_msg,
                                     std::span<const std::uint8_t, 32> challenge, std::uint64_t ttl_ms) {
  // The record is filled by position. The two ids share a type, as do the two encoded strings, so
  // a swap would compile and send wrong values.
  return records::write_pair_session_create_request(
      {vault_id, host_device_id, base64url_encode(host_spake_msg), base64url_encode(challenge), ttl_ms});
}

std::string pair_client_auth_submit_body(const PairClientAuth& auth) {
  return records::write_pair_client_auth_submit_request(
      {{base64url_encode(auth.client_spake_msg), auth.device_id, base64url_encode(auth.exchange_key),
        base64url_encode(auth.signing_key), base64url_encode(auth.proof_signature)}});
}

std::string pair_confirm_body(bool accepted) { return records::write_pair_confirm_request({accepted}); }

std::string pair_bundle_upload_body(std::span<const std::uint8_t> bundle) {
  return records::write_pair_bundle_upload_request({base64url_encode(bundle)});
}

Result<records::PairSessionCreateResponse> read_pair_session_created(std::string_view body) {
  return with_context(records::read_pair_session_create_response(body), "pair create response decode");
}

Result<PairJoinDetails> read_pair_join_details(std::string_view body) {
  KW_TRY_ASSIGN(auto reply,
                with_context(records::read_pair_session_join_info_response(body), "pair join info decode"));
  KW_TRY_ASSIGN(auto host_spake_msg, decode_b64_field("host_spake_msg", reply.host_spake_msg_b64));
  KW_TRY_ASSIGN(auto challenge, decode_b64_field("challenge", reply.challenge_b64));
  // Must come before the zero test, because all_of is true for an empty range and would report a
  // missing challenge as a zero one. It also keeps the copy below within the 32-byte array.
  if (challenge.size() != 32) return fail(VaultError::invalid_key_length(32, challenge.size()));
  if (std::all_of(challenge.begin(), challenge.end(), [](std::uint8_t b) { return b == 0; })) {
    return fail(VaultError::invalid_header("challenge must not be zero"));
  }
  // The empty braces hold the challenge's place until the copy fills it.
  PairJoinDetails details{
      reply.vault_id, reply.host_device_id, std::move(host_spake_msg), {}, reply.expires_at_ms};
  std::copy(challenge.begin(), challenge.end(), details.challenge.begin());
  return details;
}

Result<PairClientAuthStatus> read_pair_client_auth_status(std::string_view body) {
  KW_TRY_ASSIGN(auto reply,
                with_context(records::read_pair_client_auth_poll_response(body), "pair client auth decode"));
  // The flags are taken over before `ready` is looked at, so a rejection or confirmation reaches
  // the caller even when there is no authentication yet.
  PairClientAuthStatus status{std::nullopt, reply.host_confirmed, reply.join_confirmed, reply.rejected};
  if (!reply.ready) return status;
  if (!reply.client_auth) {
    return fail(VaultError::serialization("pair client auth marked ready but payload missing"));
  }
  const records::PairClientAuthWire& wire = *reply.client_auth;
  PairClientAuth auth;
  auth.device_id = wire.device_id;
  KW_TRY_ASSIGN(auth.client_spake_msg, decode_b64_field("client_spake_msg", wire.client_spake_msg_b64));
  KW_TRY_ASSIGN(auth.exchange_key, decode_b64_field("exchange_key", wire.exchange_key_b64));
  KW_TRY_ASSIGN(auth.signing_key, decode_b64_field("signing_key", wire.signing_key_b64));
  KW_TRY_ASSIGN(auth.proof_signature, decode_b64_field("proof_signature", wire.proof_signature_b64));
  // Set only after every field has decoded, so a caller never receives a half-filled
  // authentication.
  status.client_auth = std::move(auth);
  return status;
}

Result<PairBundleOutcome<std::vector<std::uint8_t>>> read_pair_bundle_outcome(std::string_view body) {
  using Outcome = PairBundleOutcome<std::vector<std::uint8_t>>;
  KW_TRY_ASSIGN(auto reply,
                with_context(records::read_pair_bundle_poll_response(body), "pair consume bundle decode"));
  // Ready is left out of this list because it alone needs a payload. Comparing with
  // pair_bundle_status_text keeps the spelling of each status in one place.
  for (const PairBundleStatus plain : {PairBundleStatus::Waiting, PairBundleStatus::Consumed,
                                       PairBundleStatus::Rejected, PairBundleStatus::Expired}) {
    if (reply.status == pair_bundle_status_text(plain)) return Outcome{plain, {}};
  }
  if (reply.status != pair_bundle_status_text(PairBundleStatus::Ready)) {
    return fail(VaultError::serialization("pair consume bundle unknown status: " + reply.status));
  }
  // Tests for a missing field only; a field that is present goes on to the decoder whatever its
  // text.
  if (!reply.bundle_b64) {
    return fail(VaultError::serialization("pair consume bundle marked ready but payload missing"));
  }
  KW_TRY_ASSIGN(auto bundle, decode_b64_field("bundle", *reply.bundle_b64));
  return Outcome{PairBundleStatus::Ready, std::move(bundle)};
}

}  // namespace kitewharf::pair
