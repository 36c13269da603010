#pragma once
// The client of the relay's pairing endpoints: a host opens a pairing session on the relay,
// the joiner fetches the join information and submits its client authentication, both
// confirm, the host uploads the pairing bundle and the joiner collects it once. The client
// computes nothing of the pairing itself (core/pair/pin_pairing.h): it encodes byte values
// as base64url, sends them and decodes what comes back (core/pair/relay_pairing.h).
//
// Endpoints (session id as hyphenated lower-case text), each with `X-Kitewharf-Protocol: 3`
// and `Authorization: Bearer {token}`, a body as compact JSON:
//   register_pair_vault_token      POST /vault/{vault_id}/register            relay token
//   create_relay_pair_session      POST /pair/sessions                        relay token
//   fetch_pair_join_info           GET  /pair/sessions/{id}/join              join token
//   submit_relay_client_auth       POST /pair/sessions/{id}/client-auth       join token
//   poll_relay_client_auth         GET  /pair/sessions/{id}/client-auth       host token
//   submit_relay_pair_confirmation POST /pair/sessions/{id}/confirm           either token
//   upload_relay_pair_bundle       POST /pair/sessions/{id}/bundle            host token
//   consume_relay_pair_bundle      GET  /pair/sessions/{id}/bundle            join token
// The relay token (register and create) is trimmed of surrounding white space; an empty
// result fails with InvalidHeader "relay auth token cannot be empty" before any request.
// Reply bodies of register, submit, confirm and upload are not read.
//
// Failures of a call (`pair_relay_http_error`), all Serialization:
//   no reply                 "{context}: {transport error}"
//   401 on register/create   "{context}: {untrusted-relay message}" (the vault's token is
//                            refused: another device holds this vault id on the relay)
//   any other status >= 300  "{context}: http {status}: {body}" (a 401 of the session calls
//                            included: a wrong host or join token is not the relay's fault)
//   oversized reply          "{context}: reply body exceeds 67108864 bytes"
// Contexts: "pair register vault token", "pair create session", "pair join info", "pair
// submit client auth", "pair get client auth", "pair submit confirmation", "pair upload
// bundle", "pair consume bundle". Reply decoding failures are the readers' (relay_pairing.h).
//
// HTTP settings, URL policy and the reply cap are the relay client's (relay_client.h). The
// client keeps no token; each token given is a bearer secret that lives only in the request
// header copy, wiped after the request, and never appears in an error text. Blocking; one
// client per thread, made for one pairing step. Nothing is retried.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/http_client.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/pair/pair_bundle_outcome.h"
#include "core/pair/relay_pairing.h"
#include "core/records/relay_pairing_records.h"
#include "core/relay/relay_client.h"

namespace kitewharf::relay {

// The relay's base URL under the relay URL policy, with an HTTP agent of the relay client's
// settings.
class PairRelayClient {
 public:
  [[nodiscard]] const std::string& base_url() const { return relay_.base_url(); }

 private:
  friend Result<PairRelayClient> new_pair_relay_client(std::string_view, const RelayHttpSettings&);
  friend class PairRelayCalls;
  explicit PairRelayClient(RelayClient relay) : relay_(std::move(relay)) {}
  RelayClient relay_;
};

// Errors: the relay URL policy's, or Serialization when no HTTP agent can be made.
[[nodiscard]] Result<PairRelayClient> new_pair_relay_client(std::string_view relay_url,
                                                            const RelayHttpSettings& settings = {});

[[nodiscard]] Status register_pair_vault_token(PairRelayClient& client, const Uuid& vault_id,
                                               std::string_view relay_token);

[[nodiscard]] Result<records::PairSessionCreateResponse> create_relay_pair_session(
    PairRelayClient& client, const Uuid& vault_id, const Uuid& host_device_id,
    std::span<const std::uint8_t> host_spake_msg, std::span<const std::uint8_t, 32> challenge,
    std::uint64_t ttl_ms, std::string_view relay_token);

[[nodiscard]] Result<pair::PairJoinDetails> fetch_pair_join_info(PairRelayClient& client,
                                                                 const Uuid& session_id,
                                                                 std::string_view join_token);

[[nodiscard]] Status submit_relay_client_auth(PairRelayClient& client, const Uuid& session_id,
                                              std::string_view join_token, const pair::PairClientAuth& auth);

[[nodiscard]] Result<pair::PairClientAuthStatus> poll_relay_client_auth(PairRelayClient& client,
                                                                        const Uuid& session_id,
                                                                        std::string_view host_token);

[[nodiscard]] Status submit_relay_pair_confirmation(PairRelayClient& client, const Uuid& session_id,
                                                    std::string_view token, bool accepted);

[[nodiscard]] Status upload_relay_pair_bundle(PairRelayClient& client, const Uuid& session_id,
                                              std::string_view host_token,
                                              std::span<const std::uint8_t> bundle);

[[nodiscard]] Result<pair::PairBundleOutcome<std::vector<std::uint8_t>>> consume_relay_pair_bundle(
    PairRelayClient& client, const Uuid& session_id, std::string_view join_token);

// The error of a failed pairing call made under `context` (rules at the top).
[[nodiscard]] VaultError pair_relay_http_error(std::string_view context, const HttpFailure& failure);

}  // namespace kitewharf::relay
