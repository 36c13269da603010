/*
 * Talks to a relay server over HTTP for one vault: health probe, registration, pushing records and
 * pulling them back. A client comes from one of two factories, which share one builder and differ
 * in whether a bearer token is derived from the vault key. Its requests end in one private routine
 * that adds headers and wipes them afterwards. A push builds and checks the whole body before
 * sending; a pull streams the reply through a bounded filter, whose choices rest on signer shares
 * worked out here, and then turns the kept text into a batch. What the relay says about its
 * records is compared with the decoded operations rather than taken as given.
 */
#include "core/relay/relay_client.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/agent/approval_record.h"
#include "core/agent/audit_record.h"
#include "core/common/text.h"
#include "core/common/utf8.h"
#include "core/crypto/blake3.h"
#include "core/crypto/hex.h"
#include "core/crypto/labels.h"
#include "core/crypto/secret.h"
#include "core/records/snapshot_records.h"
#include "core/relay/pull_reply_filter.h"
#include "core/relay/url_policy.h"
#include "core/sync/approval_envelope.h"
#include "core/sync/audit_envelope.h"
#include "core/sync/checkpoint.h"

namespace kitewharf::relay {
namespace {

// Indexed by the numeric value of RelayHealthCode, so the names must stay in the enumerators'
// order and a new code needs its entry at the same position.
constexpr std::array<std::string_view, 4> kHealthCodeNames = {
    "RELAY_HEALTH_UNREACHABLE", "RELAY_HEALTH_INVALID_RESPONSE", "RELAY_HEALTH_BAD_STATUS",
    "RELAY_HEALTH_PROTOCOL_MISMATCH"};

tl::unexpected<VaultError> fail(std::string text) {
  return tl::unexpected(VaultError::serialization(std::move(text)));
}

// The bracketed code leads the text because the error itself is a plain serialization error: the
// prefix is how a reader tells one health failure from another.
tl::unexpected<VaultError> health_fail(RelayHealthCode code, const std::string& message) {
  return fail("[" + std::string(relay_health_code_name(code)) + "] " + message);
}

// A reply body shown in an error: its text, or nothing when it is not UTF-8.
std::string body_text(const std::string& body) { return is_valid_utf8(body) ? body : std::string(); }

std::string oversized_text() {
  return "reply body exceeds " + std::to_string(kMaxRelayReplyBytes) + " bytes";
}

// `tail` starts with its own slash and may carry a query string. The result holds no base URL,
// since `perform` puts that in front.
std::string vault_path(const RelayClient& client, std::string_view tail) {
  return "/vault/" + client.vault_id().to_string() + std::string(tail);
}

// Whether an element's payload can be an envelope text (a JSON object or array, white space
// before it allowed): one that cannot is of the common share without being read.
bool may_hold_envelope(std::string_view element) {
  // An element with no payload byte to report gives false here, so it lands in the common share.
  const std::optional<int> first = element_facts(element, {}).payload_first;
  return first && (*first == '{' || *first == '[' || *first == ' ' || *first == '\t' || *first == '\n' ||
                   *first == '\r');
}

// The share of one envelope element of a pull reply's `list` ("approvals" or "audits"): the
// signer's id when the element's envelope, read by `read`, verifies under that signer's key in
// `signers` (`verify`), else empty. `items` picks the list out of the reply read.
template <class Items, class Read, class Verify>
std::string envelope_share(std::string_view element, const sync::SignerMap& signers, std::string_view list,
                           Items items, Read read, Verify verify) {
  // The cheap tests come first: with no known signers, or a payload that cannot be JSON, the
  // element gets the common share (empty text) without a parse or a signature check.
  if (signers.empty() || !may_hold_envelope(element)) return {};
  // Wraps the lone element in a minimal reply so that it is read by the same reader as the
  // finished pull. For the list "audits" and an element E the text is {"ops":[],"audits":[E]}.
  std::string reply = R"({"ops":[],")";
  reply.append(list);
  reply += R"(":[)";
  reply.append(element);
  reply += "]}";
  auto pulled = records::take_pull_ops_response(std::move(reply));
  // The element must come back as exactly one item of the chosen list; this also makes the
  // `front()` below valid.
  if (!pulled || items(*pulled).size() != 1) return {};
  const records::Bytes& payload = items(*pulled).front().payload;
  const std::string text(payload.begin(), payload.end());
  auto envelope = read(text);
  // The signer is looked up before verification, so an envelope naming an unknown device costs no
  // signature check. Until the check below passes, the name is just a claim.
  if (!envelope || !signers.contains(envelope->signer_device_id)) return {};
  // Copied out now because the envelope is moved into `slot` next and must not be read after that.
  const std::string signer = envelope->signer_device_id.to_string();
  sync::ReadEnvelopes slot;
  slot.emplace_back(std::move(*envelope));
  // One text goes with one already read envelope at the same position. A failed verification gives
  // the common share, not an error, so a bad element cannot stop the pull or use up the share of
  // the signer it names.
  if (!verify(std::span<const std::string>(&text, 1), signers, &slot)) return {};
  return signer;
}

// Binds `envelope_share` to the approval list, its reader and its verifier. `pull_relay_ops` calls
// it while the reply is still arriving.
std::string approval_share(std::string_view element, const sync::SignerMap& signers) {
  return envelope_share(
      element, signers, "approvals", [](const auto& reply) -> const auto& { return reply.approvals; },
      [](const std::string& text) { return sync::read_signed_approval_envelope_json(text); },
      [](auto texts, const sync::SignerMap& keys, sync::ReadEnvelopes* read) {
        return sync::verify_approval_envelopes(texts, keys, read);
      });
}

// The audit counterpart of `approval_share`; its envelopes are read by the agent reader but
// verified by the sync code.
std::string audit_share(std::string_view element, const sync::SignerMap& signers) {
  return envelope_share(
      element, signers, "audits", [](const auto& reply) -> const auto& { return reply.audits; },
      [](const std::string& text) { return agent::read_signed_audit_envelope_json(text); },
      [](auto texts, const sync::SignerMap& keys, sync::ReadEnvelopes* read) {
        return sync::verify_audit_envelopes(texts, keys, read);
      });
}

// The share of one operation element: none (not counted) when it is filed under a device of
// the vault, else the common share.
std::optional<std::string> op_share(std::string_view element, const sync::SignerMap& signers) {
  // Reads the device id from the element's own field, not from the operation in its payload;
  // whether the two agree is tested later, in `relay_pull_batch`.
  const std::optional<std::string> filed = element_facts(element, {}, "device_id").id;
  const auto device = filed ? Uuid::parse_any_form(*filed) : std::nullopt;
  // Two different empties: nullopt means the element does not count against the byte bound, while
  // an empty string puts it in the common share, where it does count. An id that is absent or does
  // not parse gets the second.
  if (device && signers.contains(*device)) return std::nullopt;
  return std::string();
}

// The binary search needs `held` in ascending order; an unsorted list could miss ids and let held
// rows take up room again. An id that does not parse counts as not held, so its element stays a
// candidate.
bool holds_audit(std::string_view id, const std::vector<Uuid>& held) {
  const auto parsed = Uuid::parse(id);
  return parsed && std::binary_search(held.begin(), held.end(), *parsed);
}

}  // namespace

// ---- Client -----------------------------------------------------------------------------------

RelayClient::RelayClient(std::string base_url, Uuid vault_id, std::optional<std::string> token,
                         HttpClient http, const RelayHttpSettings& settings)
    : settings_(settings),
      base_url_(std::move(base_url)),
      vault_id_(vault_id),
      token_(std::move(token)),
      http_(std::move(http)) {}
RelayClient::RelayClient(RelayClient&&) noexcept = default;
RelayClient& RelayClient::operator=(RelayClient&&) noexcept = default;
// Also runs on a client that was moved from: its optional still has a value, and using the
// string's current size keeps the wipe within bounds.
RelayClient::~RelayClient() {
  if (token_) sodium_memzero(token_->data(), token_->size());
}

// Owns `token` from the call on: each failure path wipes it here, and on success the client takes
// it over and wipes it in its destructor.
Result<RelayClient> make_relay_client(std::string_view url, const Uuid& vault_id,
                                      std::optional<std::string> token, const RelayHttpSettings& settings) {
  // Captures the parameter by reference, so it has to run before the token is moved into the
  // client.
  auto wipe = [&token] {
    if (token) sodium_memzero(token->data(), token->size());
  };
  auto base = normalize_relay_url(url);
  if (!base) {
    wipe();
    return tl::unexpected(std::move(base).error());
  }
  HttpSettings http_settings;
  http_settings.connect_timeout = settings.connect_timeout;
  http_settings.request_timeout = settings.request_timeout;
  http_settings.protocols = "http,https";  // http only where the URL policy allowed it
  // This cap is for buffered bodies. A streamed pull gets its own, larger limit for each request
  // in `perform`.
  http_settings.max_body_bytes = settings.max_reply_bytes;
  // Needed for the error texts: `relay_http_error` and the health check quote the body of a reply
  // with a failing status.
  http_settings.read_error_bodies = true;
  http_settings.no_proxy = true;
  auto http = HttpClient::create(http_settings);
  if (!http) {
    wipe();
    return fail(http.error());
  }
  return RelayClient(std::move(*base), vault_id, std::move(token), std::move(*http), settings);
}

// Without relay headers the token is left out as well as the protocol header, so the health probe
// does not send it even from a client that has one.
tl::expected<HttpReply, HttpFailure> RelayClient::send(std::string_view method, std::string_view path,
                                                       std::optional<std::string> body, bool relay_headers) {
  if (!relay_headers) return perform(method, path, std::move(body), false, std::nullopt);
  std::optional<std::string_view> token;
  if (token_) token = *token_;
  return perform(method, path, std::move(body), true, token);
}

tl::expected<HttpReply, HttpFailure> RelayClient::send_with_token(std::string_view method,
                                                                  std::string_view path,
                                                                  std::optional<std::string> body,
                                                                  std::string_view token) {
  return perform(method, path, std::move(body), true, token);
}

// An absent token is not an error here; the request then goes out with the protocol header alone.
tl::expected<HttpReply, HttpFailure> RelayClient::get_streamed(
    std::string_view path, const std::function<bool(std::string_view)>& on_body) {
  std::optional<std::string_view> token;
  if (token_) token = *token_;
  return perform("GET", path, std::nullopt, true, token, &on_body);
}

tl::expected<HttpReply, HttpFailure> RelayClient::perform(
    std::string_view method, std::string_view path, std::optional<std::string> body, bool relay_headers,
    std::optional<std::string_view> token, const std::function<bool(std::string_view)>* on_body) {
  HttpRequest request;
  // Without a callback the reply is buffered under the client's general cap; the stream limit is
  // set just for streamed requests.
  if (on_body != nullptr) {
    request.on_body = *on_body;
    request.max_streamed_bytes = settings_.max_pull_stream_bytes;
  }
  request.method = std::string(method);
  request.url = base_url_ + std::string(path);
  if (relay_headers) {
    request.headers.push_back("X-Kitewharf-Protocol: " + std::string(kRelayProtocolHeaderValue));
    if (token) request.headers.push_back("Authorization: Bearer " + std::string(*token));
  }
  // A POST without a body, such as register, gets neither of these two headers.
  if (body) {
    request.headers.emplace_back("Content-Type: application/json");
    request.headers.emplace_back("Expect:");  // send the body at once, no 100-continue round
  }
  request.body = std::move(body);
  auto reply = http_.perform(request);
  // The bearer token was copied into a header string, so the copies are wiped before `request`
  // releases them. This runs whether the request succeeded or failed, because the failure comes
  // back as a value.
  for (std::string& header : request.headers) sodium_memzero(header.data(), header.size());
  return reply;
}

Result<RelayClient> new_relay_client(std::string_view url, const Uuid& vault_id,
                                     const RelayHttpSettings& settings) {
  return make_relay_client(url, vault_id, std::nullopt, settings);
}

Result<RelayClient> new_authed_relay_client(std::string_view url, const Uuid& vault_id,
                                            std::span<const std::uint8_t, 32> vault_key,
                                            const RelayHttpSettings& settings) {
  return make_relay_client(url, vault_id, derive_relay_auth_token(vault_key, vault_id), settings);
}

// The output is 64 hex characters for 32 derived bytes. Devices with the same vault id and key get
// the same token without exchanging it, so changing the input order, the context or the letter
// case would lock a device out of a vault already registered.
std::string derive_relay_auth_token(std::span<const std::uint8_t, 32> vault_key, const Uuid& vault_id) {
  crypto::SecretArray<48> input;
  std::copy(vault_id.bytes.begin(), vault_id.bytes.end(), input.data());
  // The key follows the 16 id bytes and fills offsets 16 to 47, the rest of the 48-byte input.
  std::copy(vault_key.begin(), vault_key.end(), input.data() + 16);
  crypto::SecretArray<32> derived;
  crypto::blake3_derive_key_into(crypto::kRelayAuthTokenContext,
                                 std::span<const std::uint8_t>(input.data(), 48),
                                 std::span<std::uint8_t>(derived.data(), 32));
  return crypto::hex_lower(std::span<const std::uint8_t>(derived.data(), 32));
}

// ---- Health and errors ----------------------------------------------------------------------

std::string_view relay_health_code_name(RelayHealthCode code) {
  return kHealthCodeNames[static_cast<std::size_t>(code)];
}

// The first failed test decides the code, in the order transport, text, JSON, status, protocol. A
// reply of {"status":"down"} with no protocol is therefore a bad status, not an invalid response.
Result<void> check_relay_health(RelayClient& client) {
  auto reply = client.send("GET", "/health", std::nullopt, false);
  if (!reply) {
    const HttpFailure& failure = reply.error();
    // Each case returns, so the code after the block can use `reply` as a success. A failing HTTP
    // status counts as unreachable, whereas a body that could not be read in full counts as an
    // invalid response.
    switch (failure.kind) {
      case HttpFailureKind::Transport:
        return health_fail(RelayHealthCode::Unreachable,
                           "relay /health transport error: " + failure.description);
      case HttpFailureKind::Status:
        return health_fail(
            RelayHealthCode::Unreachable,
            "relay /health http " + std::to_string(failure.status) + ": " + body_text(failure.body));
      case HttpFailureKind::TooLarge:
        return health_fail(RelayHealthCode::InvalidResponse,
                           "relay /health read failed: " + oversized_text());
      case HttpFailureKind::Read:
        return health_fail(RelayHealthCode::InvalidResponse,
                           "relay /health read failed: " + failure.description);
    }
  }
  // Tested before parsing because the messages further down quote parts of the reply.
  if (!is_valid_utf8(reply->body)) {
    return health_fail(RelayHealthCode::InvalidResponse,
                       "relay /health read failed: the reply is not UTF-8 text");
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(trim_unicode_whitespace(reply->body));
  } catch (const nlohmann::json::exception& e) {
    return health_fail(RelayHealthCode::InvalidResponse,
                       std::string("relay /health must return JSON: ") + e.what());
  }
  // Gives null for a missing member, a member that is not a string, and a reply that is not an
  // object, so `[]` is reported as a missing 'status'. The pointer leads into `value`, which must
  // outlive it unchanged.
  const auto text_member = [&value](const char* name) -> const std::string* {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(name);
    return it != value.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* status = text_member("status");
  if (status == nullptr) {
    return health_fail(RelayHealthCode::InvalidResponse, "relay /health missing string field 'status'");
  }
  if (*status != "ok") {
    return health_fail(RelayHealthCode::BadStatus,
                       "relay /health returned status '" + *status + "', expected 'ok'");
  }
  const std::string* protocol = text_member("protocol");
  if (protocol == nullptr) {
    return health_fail(RelayHealthCode::InvalidResponse, "relay /health missing string field 'protocol'");
  }
  if (*protocol != kRelayProtocolId) {
    return health_fail(RelayHealthCode::ProtocolMismatch, "relay /health returned protocol '" + *protocol +
                                                              "', expected '" +
                                                              std::string(kRelayProtocolId) + "'");
  }
  return {};
}

VaultError relay_http_error(std::string_view context, const HttpFailure& failure) {
  const std::string prefix = std::string(context) + ": ";
  switch (failure.kind) {
    case HttpFailureKind::Status:
      if (failure.status == 401)
        return VaultError::serialization(prefix + std::string(kUntrustedRelayMessage));
      return VaultError::serialization(prefix + "http " + std::to_string(failure.status) + ": " +
                                       body_text(failure.body));
    case HttpFailureKind::TooLarge:
      return VaultError::serialization(prefix + oversized_text());
    // Both kinds share the plain description below. They are listed instead of using a default so
    // that a compiler can warn when a new failure kind is not handled.
    case HttpFailureKind::Transport:
    case HttpFailureKind::Read:
      break;
  }
  return VaultError::serialization(prefix + failure.description);
}

// ---- Sync calls -------------------------------------------------------------------------------

Result<bool> register_relay_vault(RelayClient& client) {
  auto reply = client.send("POST", vault_path(client, "/register"), std::nullopt, true);
  if (!reply) return tl::unexpected(relay_http_error("relay register", reply.error()));
  auto read = records::read_register_response(reply->body);
  if (!read) return fail("register response: " + read.error().description());
  return read->registered;
}

// Nothing is sent from here, and the first item that fails to decode ends the build, so a push is
// either complete or not made.
Result<records::PushOpsRequest> build_push_ops_request(std::span<const records::Operation> ops,
                                                       std::span<const records::Bytes> checkpoints,
                                                       const std::optional<records::Bytes>& snapshot,
                                                       std::span<const std::string> approval_envelopes,
                                                       std::span<const std::string> audit_envelopes) {
  records::PushOpsRequest request;
  for (const records::Operation& op : ops) {
    // The filing fields are taken from the operation that is encoded beside them, so the device
    // and seq comparison in `relay_pull_batch` holds for what is pushed here.
    request.ops.push_back({op.device_id.to_string(), op.seq, records::encode_operation(op)});
  }
  for (const records::Bytes& checkpoint : checkpoints) {
    // Decoded just to learn the filing fields; the bytes sent are the caller's own, not a new
    // encoding.
    auto decoded = sync::decode_checkpoint(checkpoint);
    if (!decoded) return fail("checkpoint decode: " + decoded.error().to_string());
    // The last field is the count that the checkpoint's vector gives its own device: a checkpoint
    // by A with the vector A:7, B:3 is filed with 7.
    request.checkpoints.push_back(
        {decoded->device_id.to_string(), decoded->timestamp, checkpoint,
         crdt::version_vector_counter(decoded->version_vector, decoded->device_id)});
  }
  if (snapshot) {
    auto decoded = records::decode_snapshot(*snapshot);
    if (!decoded) return fail("snapshot decode: " + decoded.error().to_string());
    request.snapshots.push_back({decoded->device_id.to_string(), decoded->created_at, *snapshot});
  }
  for (const std::string& text : approval_envelopes) {
    auto envelope = sync::read_signed_approval_envelope_json(text);
    if (!envelope) return fail("approval envelope decode: " + envelope.error().description());
    auto record = agent::read_approval_record_json(std::span<const std::uint8_t>(envelope->payload));
    if (!record) return fail("approval payload decode: " + record.error().description());
    // A decision moves the record forward in time: created at 1000 and decided at 1500, it is
    // filed with 1500, while an undecided one keeps 1000. Pulls prefer newer approvals, so this
    // value affects which ones are kept.
    const std::uint64_t updated_at =
        record->decision ? record->decision->decided_at_ms : record->request.created_at_ms;
    // Filed under the request's id, so an undecided record and its later decided form share one id
    // and differ in `updated_at`.
    request.approvals.push_back(
        {record->request.request_id.to_string(), updated_at, records::Bytes(text.begin(), text.end())});
  }
  for (const std::string& text : audit_envelopes) {
    // Two layers are read: the signed envelope, then the entry in its payload, which supplies the
    // id and timestamp. The envelope text itself is sent unchanged.
    auto envelope = agent::read_signed_audit_envelope_json(text);
    if (!envelope) return fail("audit envelope decode: " + envelope.error().description());
    auto entry = agent::read_audit_entry_json(std::span<const std::uint8_t>(envelope->payload));
    if (!entry) return fail("audit payload decode: " + entry.error().description());
    request.audits.push_back(
        {entry->id.to_string(), entry->timestamp, records::Bytes(text.begin(), text.end())});
  }
  return request;
}

Result<std::uint64_t> push_relay_ops(RelayClient& client, std::span<const records::Operation> ops,
                                     std::span<const records::Bytes> checkpoints,
                                     const std::optional<records::Bytes>& snapshot,
                                     std::span<const std::string> approval_envelopes,
                                     std::span<const std::string> audit_envelopes) {
  auto request = build_push_ops_request(ops, checkpoints, snapshot, approval_envelopes, audit_envelopes);
  if (!request) return tl::unexpected(std::move(request).error());
  auto reply =
      client.send("POST", vault_path(client, "/ops"), records::write_push_ops_request(*request), true);
  if (!reply) return tl::unexpected(relay_http_error("push ops", reply.error()));
  auto read = records::read_push_ops_response(reply->body);
  if (!read) return fail("push ops response: " + read.error().description());
  return read->accepted;
}

// Takes the reply by value so that payloads can be moved out of it instead of copied.
Result<RelayPullBatch> relay_pull_batch(records::PullOpsResponse response) {
  RelayPullBatch batch;
  batch.ops.reserve(response.ops.size());
  for (records::RelayOp& item : response.ops) {
    // Anyone holding the relay token can store a payload here that is no operation, or an
    // operation filed where it does not stand, and the relay keeps it: it is passed over and
    // counted, never the end of every later pull.
    auto op = records::decode_operation(item.payload);
    // Swapping with an empty vector releases the memory at once, which `clear()` need not do. A
    // large reply is thus not held in encoded and decoded form together. The item itself stays in
    // the list, so the emptiness test further down still sees it.
    records::Bytes().swap(item.payload);  // the decoded operation holds what is needed
    if (!op) {
      ++batch.undecodable_ops;
      continue;
    }
    const auto filed = Uuid::parse_any_form(item.device_id);
    // An item filed under seq 5 whose payload decodes with seq 6 is counted as misfiled, and so is
    // one whose device id does not parse.
    if (!filed || *filed != op->device_id || item.seq != op->seq) {
      ++batch.misfiled_ops;
      continue;
    }
    batch.ops.push_back(std::move(*op));
  }
  auto vv = records::relay_version_vector(response.version_vector);
  if (!vv) return fail("invalid relay VV device_id: " + vv.error());
  // Has to come before the loop below, which adds entries and would hide a missing vector. It
  // looks at the operations as received, so a reply holding a single undecodable one and an empty
  // vector still fails.
  if (!response.ops.empty() && vv->entries.empty()) {
    return fail("relay response missing version_vector for non-empty op batch");
  }
  // What the relay served, it holds: its vector is a claim, and an operation above it must not
  // be refused for it.
  for (const records::Operation& op : batch.ops) {
    // A device missing from the vector starts at 0 here. With a claimed 4 and kept operations 5
    // and 6 the counter ends at 6; a claimed 9 stays 9, since the value is only ever raised.
    std::uint64_t& counter = vv->entries[op.device_id];
    counter = std::max(counter, op.seq);
  }
  batch.version_vector = std::move(*vv);
  for (auto& item : response.checkpoints) {
    // Both lists grow in the same pass, which keeps a place and its checkpoint at the same index.
    batch.checkpoint_places.push_back({std::move(item.device_id), item.timestamp});
    batch.checkpoints.push_back(std::move(item.payload));
  }
  for (auto& item : response.snapshots) batch.snapshots.push_back(std::move(item.payload));
  for (auto& item : response.approvals) batch.approvals.push_back(std::move(item.payload));
  for (auto& item : response.audits) batch.audits.push_back(std::move(item.payload));
  batch.checkpoints_has_more = response.checkpoints_has_more;
  return batch;
}

Result<RelayPullBatch> pull_relay_ops(RelayClient& client, const crdt::VersionVector& since,
                                      const records::RelayCounterMap& checkpoint_since, bool checkpoints_only,
                                      const PulledItemChoice& choice) {
  // Both maps are form-encoded, so an & or = in their text cannot end the parameter early.
  const std::string query =
      "?since=" + form_urlencode(records::write_since_map(since)) +
      "&checkpoint_since=" + form_urlencode(records::write_counter_map(checkpoint_since)) +
      "&checkpoints_only=" + (checkpoints_only ? "true" : "false");
  const RelayHttpSettings& settings = client.settings();
  // The callbacks in these entries hold `choice` by reference. That works because the filter is a
  // local that does not outlive this call.
  std::vector<PullListCut> lists;
  // Operations have no count limit and no time field, just a byte limit, and that applies to
  // elements for which `op_share` returns a value.
  lists.push_back({"ops",
                   kPullOpsIndex,
                   std::numeric_limits<std::size_t>::max(),
                   settings.max_pulled_unknown_op_bytes,
                   {},
                   std::numeric_limits<std::uint64_t>::max(),
                   {},
                   [&choice](std::string_view element) { return op_share(element, choice.signers); },
                   {}});
  // The share is wrapped in an engaged optional, so every approval counts against the bounds,
  // including those of the common share. A time above `choice.latest_ms` is treated as that value,
  // so a far-future date gains no lead.
  lists.push_back(
      {"approvals",
       kPullApprovalsIndex,
       settings.max_pulled_approvals,
       settings.max_pulled_approval_bytes,
       "updated_at",
       choice.latest_ms,
       {},
       [&choice](std::string_view element) { return std::optional(approval_share(element, choice.signers)); },
       {}});
  // Unlike the other two lists this one has an id field and a held test: audits already on this
  // device are left out before they use any room.
  lists.push_back(
      {"audits", kPullAuditsIndex, settings.max_pulled_audits, settings.max_pulled_audit_bytes, "timestamp",
       choice.latest_ms, "audit_id",
       [&choice](std::string_view element) { return std::optional(audit_share(element, choice.signers)); },
       [&choice](std::string_view id) { return holds_audit(id, choice.held_audits); }});
  // The first limit is for the text that is kept, the second for the reply as it arrives. A reply
  // may therefore be far longer than the kept text, as long as enough of it is dropped.
  PullReplyFilter filter(settings.max_reply_bytes, settings.max_pull_stream_bytes, std::move(lists));
  auto reply = client.get_streamed(vault_path(client, "/ops" + query),
                                   [&filter](std::string_view chunk) { return filter.feed(chunk); });
  // A failed transfer returns before `finish()`, so a reply cut off midway is not parsed as if it
  // were whole.
  if (!reply) return tl::unexpected(relay_http_error("pull ops", reply.error()));
  auto read = records::take_pull_ops_response(filter.finish());
  if (!read) return fail("pull ops response: " + read.error().description());
  KW_TRY_ASSIGN(RelayPullBatch batch, relay_pull_batch(std::move(*read)));
  batch.since = since;
  // These counts tell the caller what was left behind for later runs. The two checkpoint fields of
  // `cut` keep their defaults here.
  batch.cut.approvals = filter.dropped_of("approvals");
  batch.cut.audits = filter.dropped_of("audits");
  batch.cut.ops = filter.dropped_of("ops");
  batch.held_audits = filter.held_of("audits");
  batch.reply_bytes = filter.input_bytes();
  return batch;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could be negative, and the
    // shift below would then index outside `kHex`.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      // A real plus sign takes the percent branch and becomes %2B, so it stays distinct from an
      // encoded space.
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first, then low: "{" is 0x7B, which gives 7 and B, so %7B. Text beyond ASCII is
      // encoded byte by byte, for example C3 A9 as %C3%A9.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace kitewharf::relay
