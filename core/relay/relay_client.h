#pragma once
// The HTTP client of the relay service, which stores and forwards a vault's ciphertext
// records between its devices and is not trusted.
//
// A `RelayClient` is made for one run (a sync run or a health probe) and dropped after it.
// Its HTTP settings: connection time-out 10 s, overall time-out 30 s per request (connecting
// to the end of the reply body), no proxy, TLS verification on, redirects never followed,
// every reply body capped at 64 MiB (core/common/http_client.h). The URL is kept as
// `normalize_relay_url` returns it; a path in it prefixes every endpoint.
//
// Endpoints (vault id as hyphenated lower-case text):
//   GET  {base}/health                          no relay headers
//   POST {base}/vault/{vault_id}/register       empty body          -> RegisterResponse
//   POST {base}/vault/{vault_id}/ops            PushOpsRequest      -> PushOpsResponse
//   GET  {base}/vault/{vault_id}/ops?since=..&checkpoint_since=..&checkpoints_only=..
//                                                                   -> PullOpsResponse
// Register, push and pull carry `X-Kitewharf-Protocol: 3`, then `Authorization: Bearer
// {token}`; the push body goes with `Content-Type: application/json`.
//
// Every failure is VaultError::Serialization. A failed call gives `relay_http_error`'s text:
// "{context}: {transport error}", "{context}: {untrusted-relay message}" for 401 (body not
// shown), "{context}: http {status}: {body}" for every other status outside 200..299 (a
// redirect included: it is never followed, so the token never reaches another address), and
// "{context}: reply body exceeds 67108864 bytes" for an oversized reply. Contexts: "relay
// register", "push ops", "pull ops".
//
// Secrets: the bearer token is derived from the vault key; it lives only inside the client
// (wiped when the client is dropped) and in the Authorization header, and never appears in
// an error text. Blocking; a client is used by one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/http_client.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crdt/vv.h"
#include "core/records/operation_record.h"
#include "core/records/relay_sync_records.h"
#include "core/sync/signed_op.h"

namespace kitewharf::relay {

inline constexpr std::string_view kRelayProtocolHeaderValue = "3";
inline constexpr std::string_view kRelayProtocolId = "kitewharf-relay-3";
inline constexpr std::size_t kMaxRelayReplyBytes = std::size_t{64} * 1024 * 1024;
inline constexpr std::string_view kUntrustedRelayMessage =
    "该relay节点不可信：vault token 冲突或鉴权状态异常（relay node is untrusted）";

// A pull reply is read through PullReplyFilter (pull_reply_filter.h): as sent it may be up to
// this long; of its approval envelopes, of its audit envelopes, and of its operations filed
// under devices the vault does not know, at most these many, of these many bytes in all, are
// kept; the text kept must fit the reply cap. An honest audit envelope takes about 7 KB of
// a reply, so a pull keeps about 2,400 of those the device does not hold yet.
inline constexpr std::size_t kMaxRelayPullStreamBytes = std::size_t{1} << 30;
inline constexpr std::size_t kMaxPulledApprovals = 1024;
inline constexpr std::size_t kMaxPulledApprovalBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxPulledAudits = 5000;
inline constexpr std::size_t kMaxPulledAuditBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxPulledUnknownOpBytes = std::size_t{16} << 20;

// The time-outs and the reply caps; tests shorten them.
struct RelayHttpSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
  std::size_t max_reply_bytes = kMaxRelayReplyBytes;
  std::size_t max_pull_stream_bytes = kMaxRelayPullStreamBytes;
  std::size_t max_pulled_approvals = kMaxPulledApprovals;
  std::size_t max_pulled_approval_bytes = kMaxPulledApprovalBytes;
  std::size_t max_pulled_audits = kMaxPulledAudits;
  std::size_t max_pulled_audit_bytes = kMaxPulledAuditBytes;
  std::size_t max_pulled_unknown_op_bytes = kMaxPulledUnknownOpBytes;
};

class RelayClient {
 public:
  RelayClient(RelayClient&&) noexcept;
  RelayClient& operator=(RelayClient&&) noexcept;
  ~RelayClient();

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const Uuid& vault_id() const { return vault_id_; }
  [[nodiscard]] bool has_token() const { return token_.has_value(); }

  // One request to `path` (appended to the base URL) with the relay headers unless
  // `relay_headers` is false. Used by the calls below and by the relay pairing calls.
  [[nodiscard]] tl::expected<HttpReply, HttpFailure> send(std::string_view method, std::string_view path,
                                                          std::optional<std::string> body,
                                                          bool relay_headers);
  // One request with the relay headers and `token` as the bearer token in place of the
  // client's own: the relay pairing calls, whose token changes from call to call (the
  // vault's, the host's or the joiner's). The header copy is wiped after the request.
  [[nodiscard]] tl::expected<HttpReply, HttpFailure> send_with_token(std::string_view method,
                                                                     std::string_view path,
                                                                     std::optional<std::string> body,
                                                                     std::string_view token);
  // A GET with the relay headers whose 2xx reply body goes to `on_body` as it arrives (at
  // most the settings' max_pull_stream_bytes); an error reply's body is read as by `send`.
  [[nodiscard]] tl::expected<HttpReply, HttpFailure> get_streamed(
      std::string_view path, const std::function<bool(std::string_view)>& on_body);
  [[nodiscard]] const RelayHttpSettings& settings() const { return settings_; }

 private:
  friend Result<RelayClient> make_relay_client(std::string_view, const Uuid&, std::optional<std::string>,
                                               const RelayHttpSettings&);
  RelayClient(std::string base_url, Uuid vault_id, std::optional<std::string> token, HttpClient http,
              const RelayHttpSettings& settings);
  tl::expected<HttpReply, HttpFailure> perform(
      std::string_view method, std::string_view path, std::optional<std::string> body, bool relay_headers,
      std::optional<std::string_view> token, const std::function<bool(std::string_view)>* on_body = nullptr);

  RelayHttpSettings settings_;
  std::string base_url_;
  Uuid vault_id_{};
  std::optional<std::string> token_;
  HttpClient http_;
};

// A client without token (the health probe uses the all-zero vault id). Errors: the URL
// policy's InvalidHeader, or Serialization when no HTTP client can be made.
[[nodiscard]] Result<RelayClient> new_relay_client(std::string_view url, const Uuid& vault_id,
                                                   const RelayHttpSettings& settings = {});
// A client with the vault's bearer token. `vault_key` is the unmasked vault key: read only.
[[nodiscard]] Result<RelayClient> new_authed_relay_client(std::string_view url, const Uuid& vault_id,
                                                          std::span<const std::uint8_t, 32> vault_key,
                                                          const RelayHttpSettings& settings = {});

// The bearer token: hex_lower of BLAKE3 derive-key (relay-auth context) over the 16 bytes of
// the vault id followed by the 32 bytes of the vault key. A secret: never log it.
[[nodiscard]] std::string derive_relay_auth_token(std::span<const std::uint8_t, 32> vault_key,
                                                  const Uuid& vault_id);

// ---- Health ---------------------------------------------------------------------------------
enum class RelayHealthCode { Unreachable, InvalidResponse, BadStatus, ProtocolMismatch };
[[nodiscard]] std::string_view relay_health_code_name(RelayHealthCode code);  // "RELAY_HEALTH_..."

// GET /health; healthy when the reply is a JSON object with "status" "ok" and "protocol"
// "kitewharf-relay-3". Errors: Serialization "[{code}] {message}":
//   UNREACHABLE        "relay /health transport error: {}", "relay /health http {status}: {body}"
//                      (any status outside 200..299)
//   INVALID_RESPONSE   "relay /health read failed: {}", "relay /health must return JSON: {}",
//                      "relay /health missing string field 'status'" / "... 'protocol'"
//   BAD_STATUS         "relay /health returned status '{}', expected 'ok'"
//   PROTOCOL_MISMATCH  "relay /health returned protocol '{}', expected 'kitewharf-relay-3'"
[[nodiscard]] Result<void> check_relay_health(RelayClient& client);

// The error of a failed relay call made under `context`.
[[nodiscard]] VaultError relay_http_error(std::string_view context, const HttpFailure& failure);

// ---- Sync calls -------------------------------------------------------------------------------
// POST /register; the reply's `registered`. Errors: relay_http_error("relay register"),
// "register response: {}".
[[nodiscard]] Result<bool> register_relay_vault(RelayClient& client);

// `checkpoints`: own checkpoints in chain order, each sent as one RelayCheckpoint (the relay
// keys them by device and timestamp, so one it holds already is not stored twice).
// Builds every item first (the first failure sends nothing: "checkpoint decode: {}",
// "snapshot decode: {}", "approval envelope decode: {}", "approval payload decode: {}",
// "audit envelope decode: {}", "audit payload decode: {}"), then POSTs the push body.
// Returns the relay's `accepted`. Errors also relay_http_error("push ops"), "push ops
// response: {}". Signatures are not checked here.
[[nodiscard]] Result<std::uint64_t> push_relay_ops(RelayClient& client,
                                                   std::span<const records::Operation> ops,
                                                   std::span<const records::Bytes> checkpoints,
                                                   const std::optional<records::Bytes>& snapshot,
                                                   std::span<const std::string> approval_envelopes,
                                                   std::span<const std::string> audit_envelopes);
// The push body those arguments give (what push_relay_ops sends), or the build error.
[[nodiscard]] Result<records::PushOpsRequest> build_push_ops_request(
    std::span<const records::Operation> ops, std::span<const records::Bytes> checkpoints,
    const std::optional<records::Bytes>& snapshot, std::span<const std::string> approval_envelopes,
    std::span<const std::string> audit_envelopes);

// What a pull gives: the payloads only, in reply order; metadata is dropped unread.
struct CheckpointPlace {
  std::string device_id;
  std::uint64_t timestamp = 0;
};

// What one run's pull and backfill left on the relay at their bounds, to be taken by later runs.
struct PullCuts {
  std::uint64_t approvals = 0;    // approval elements past the reply filter's bounds
  std::uint64_t audits = 0;       // audit elements past them
  std::uint64_t ops = 0;          // operations of devices the vault does not know, past them
  std::uint64_t checkpoints = 0;  // checkpoints past the run's checkpoint byte bound
  // The backfill ended while the relay still said it holds more: at the page or byte bound,
  // or on a page that moved the cursor nowhere.
  bool checkpoints_left = false;
};

struct RelayPullBatch {
  std::vector<records::Operation> ops;
  std::vector<records::Bytes> checkpoints;  // CBOR Checkpoint each
  // Where the relay says each of `checkpoints` stands (its device id text and timestamp, same
  // index): a claim, used only to ask a checkpoint backfill for what lies past it.
  std::vector<CheckpointPlace> checkpoint_places;
  std::vector<records::Bytes> snapshots;  // CBOR Snapshot each
  std::vector<records::Bytes> approvals;  // SignedApprovalEnvelope JSON each
  std::vector<records::Bytes> audits;     // SignedAuditEnvelope JSON each
  crdt::VersionVector version_vector;
  bool checkpoints_has_more = false;
  // Operation payloads of the reply that do not decode as an Operation: left out of `ops`.
  std::uint64_t undecodable_ops = 0;
  // Operation payloads that decode as an operation of another device or seq than the item is
  // filed under: left out of `ops` the same way.
  std::uint64_t misfiled_ops = 0;
  PullCuts cut;
  // Audit elements of the reply left out because this device holds their id already.
  std::uint64_t held_audits = 0;
  // The bytes of the reply as sent (the first pull's; a backfill adds its pages').
  std::uint64_t reply_bytes = 0;
  // The `since` this reply answers, set by pull_relay_ops: per device the relay was asked for
  // every operation above it. None for a batch made otherwise.
  std::optional<crdt::VersionVector> since;
};

// Turns a read pull reply into the batch. An operation payload that does not decode is left
// out and counted in `undecodable_ops`, and one that decodes as an operation of another
// device or seq than its item's `device_id` (read as a UUID in any of its forms) and `seq` is
// left out and counted in `misfiled_ops`: whoever holds the relay token can store either, and
// the relay keeps it, so it must not end every later pull. The relay's vector is what the
// relay says it holds; an operation it served shows it holds that one, so the batch's vector
// counts every operation kept at least to its seq. Errors: "invalid relay VV device_id: {}",
// "relay response missing version_vector for non-empty op batch" (counting the operations of
// the reply, decoded or not); a failure returns no partial batch.
[[nodiscard]] Result<RelayPullBatch> relay_pull_batch(records::PullOpsResponse response);

// How a pull chooses the approvals, audits and operations it keeps when the reply holds more
// than fit.
struct PulledItemChoice {
  // An approval or audit element whose envelope verifies under the key its signer names here
  // has a share of its own (the signer's); every other element is of one common share (a
  // device whose authorization comes in the same pull too, until the next pull). Operations
  // filed under one of these devices are not counted against the bound; the others are kept
  // within it, the earliest first (a device that an operation of this pull introduces is
  // known from the next pull on).
  sync::SignerMap signers;
  // An `updated_at` or audit `timestamp` above this counts as this (now + the clock drift
  // bound).
  std::uint64_t latest_ms = std::numeric_limits<std::uint64_t>::max();
  // The ids of the audit rows this device holds, in ascending order: audit elements filed
  // under them are left out before they take any room, so that each pull takes the newest of
  // those not held yet.
  std::vector<Uuid> held_audits;
};

// GET /ops with `since`, `checkpoint_since` and `checkpoints_only`. The reply is read through
// PullReplyFilter: a reply whose approval list, audit list, or operations of devices the vault
// does not know are larger than the settings allow keeps only the elements that fit, chosen by
// `choice` (a share per verified signer, then the newest within each share; audits held here
// left out first; operations in reply order: pull_reply_filter.h); the others are dropped and
// counted in the batch's `cut`, and the next runs get them (audits as these are held, approvals
// as older ones leave the relay's list or expire here, operations once their device is known),
// instead of the reply being refused whole. Errors:
// relay_http_error("pull ops") (the oversized text when what is kept passes max_reply_bytes or
// the reply passes max_pull_stream_bytes), "pull ops response: {}", and relay_pull_batch's.
[[nodiscard]] Result<RelayPullBatch> pull_relay_ops(RelayClient& client, const crdt::VersionVector& since,
                                                    const records::RelayCounterMap& checkpoint_since,
                                                    bool checkpoints_only,
                                                    const PulledItemChoice& choice = {});

// application/x-www-form-urlencoded value encoding: ASCII letters, digits and *-._ stay, a
// space becomes "+", every other byte "%XX" (upper-case hex).
[[nodiscard]] std::string form_urlencode(std::string_view text);

}  // namespace kitewharf::relay
