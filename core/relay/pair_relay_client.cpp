/*
 * Carries each step of pairing over the relay as one blocking HTTP call. A public function builds
 * the path and, where the step has one, the body, and hands them with a context string and a token
 * to the local `call`, which reaches the client's private relay through `PairRelayCalls`. A failed
 * call becomes an error in `pair_relay_http_error`, where the context also decides how a 401
 * reads; a reply goes to a reader in `pair` or is dropped. Nothing is remembered between calls, so
 * the caller supplies session id and token each time and keeps the steps in order.
 */
#include "core/relay/pair_relay_client.h"

#include <sodium.h>

#include <optional>
#include <utility>

#include "core/common/text.h"
#include "core/common/utf8.h"

namespace kitewharf::relay {

// The one way into a client's HTTP agent for the calls below.
class PairRelayCalls {
 public:
  // Reaches the private `relay_` as a friend of `PairRelayClient`. The class has to stay outside
  // the unnamed namespace below, or the friend declaration would name a different class.
  static tl::expected<HttpReply, HttpFailure> send(PairRelayClient& client, std::string_view method,
                                                   std::string_view path, std::optional<std::string> body,
                                                   std::string_view token) {
    return client.relay_.send_with_token(method, path, std::move(body), token);
  }
};

namespace {

// Both strings are error prefixes and also the keys `pair_relay_http_error` compares by content,
// so the calls must pass these constants and not a reworded literal.
constexpr std::string_view kRegisterContext = "pair register vault token";
constexpr std::string_view kCreateContext = "pair create session";

// The trimmed relay token, wiped when it goes.
class RelayToken {
 public:
  explicit RelayToken(std::string_view given) : text_(trim_unicode_whitespace(given)) {}
  // Declaring the copies deleted also leaves the class without a move, so the wiped buffer is the
  // only one this object ever owned.
  RelayToken(const RelayToken&) = delete;
  RelayToken& operator=(const RelayToken&) = delete;
  // Unlike a plain memset, sodium_memzero is not optimised away before the buffer is freed. As a
  // destructor it also covers the early returns of the KW_TRY macros.
  ~RelayToken() { sodium_memzero(text_.data(), text_.size()); }
  [[nodiscard]] bool empty() const { return text_.empty(); }
  // The view points into this object, so the token must outlive the call it is passed to.
  [[nodiscard]] std::string_view text() const { return text_; }

 private:
  std::string text_;
};

tl::unexpected<VaultError> empty_token() {
  return tl::unexpected(VaultError::invalid_header("relay auth token cannot be empty"));
}

std::string session_path(const Uuid& session_id, std::string_view tail) {
  return "/pair/sessions/" + session_id.to_string() + std::string(tail);
}

// One call: its reply body, or the call's error.
Result<std::string> call(PairRelayClient& client, std::string_view context, std::string_view method,
                         std::string_view path, std::optional<std::string> body, std::string_view token) {
  auto reply = PairRelayCalls::send(client, method, path, std::move(body), token);
  if (!reply) return tl::unexpected(pair_relay_http_error(context, reply.error()));
  return std::move(reply->body);
}

}  // namespace

Result<PairRelayClient> new_pair_relay_client(std::string_view relay_url, const RelayHttpSettings& settings) {
  KW_TRY_ASSIGN(auto relay, new_relay_client(relay_url, Uuid{}, settings));
  return PairRelayClient(std::move(relay));
}

VaultError pair_relay_http_error(std::string_view context, const HttpFailure& failure) {
  const bool vault_token_call = context == kRegisterContext || context == kCreateContext;
  // A 401 on "pair join info" takes this branch and quotes the reply; a 401 on "pair create
  // session" falls through to `relay_http_error`, as does a 503 on either.
  if (failure.kind == HttpFailureKind::Status && failure.status == 401 && !vault_token_call) {
    // A body that is not valid UTF-8 is left out whole, so the text then ends after "http 401: ".
    return VaultError::serialization(
        std::string(context) + ": http 401: " + (is_valid_utf8(failure.body) ? failure.body : std::string()));
  }
  return relay_http_error(context, failure);
}

Status register_pair_vault_token(PairRelayClient& client, const Uuid& vault_id,
                                 std::string_view relay_token) {
  const RelayToken token(relay_token);
  if (token.empty()) return empty_token();
  KW_TRY(call(client, kRegisterContext, "POST", "/vault/" + vault_id.to_string() + "/register", std::nullopt,
              token.text()));
  return {};
}

Result<records::PairSessionCreateResponse> create_relay_pair_session(
    PairRelayClient& client, const Uuid& vault_id, const Uuid& host_device_id,
    std::span<const std::uint8_t> host_spake_msg, std::span<const std::uint8_t, 32> challenge,
    std::uint64_t ttl_ms, std::string_view relay_token) {
  const RelayToken token(relay_token);
  if (token.empty()) return empty_token();
  KW_TRY_ASSIGN(auto body, call(client, kCreateContext, "POST", "/pair/sessions",
                                pair::pair_session_create_body(vault_id, host_device_id, host_spake_msg,
                                                               challenge, ttl_ms),
                                token.text()));
  // Reached only when the call succeeded; a decoding error comes from the reader and does not
  // carry `kCreateContext`.
  return pair::read_pair_session_created(body);
}

Result<pair::PairJoinDetails> fetch_pair_join_info(PairRelayClient& client, const Uuid& session_id,
                                                   std::string_view join_token) {
  // Session tokens are passed on as given: neither trimmed nor checked for being empty, unlike the
  // relay token.
  KW_TRY_ASSIGN(auto body, call(client, "pair join info", "GET", session_path(session_id, "/join"),
                                std::nullopt, join_token));
  return pair::read_pair_join_details(body);
}

Status submit_relay_client_auth(PairRelayClient& client, const Uuid& session_id, std::string_view join_token,
                                const pair::PairClientAuth& auth) {
  KW_TRY(call(client, "pair submit client auth", "POST", session_path(session_id, "/client-auth"),
              pair::pair_client_auth_submit_body(auth), join_token));
  return {};
}

Result<pair::PairClientAuthStatus> poll_relay_client_auth(PairRelayClient& client, const Uuid& session_id,
                                                          std::string_view host_token) {
  // Asks once and returns; repeating the poll is up to the caller. The path is that of the submit
  // call, told apart by GET.
  KW_TRY_ASSIGN(auto body, call(client, "pair get client auth", "GET",
                                session_path(session_id, "/client-auth"), std::nullopt, host_token));
  return pair::read_pair_client_auth_status(body);
}

Status submit_relay_pair_confirmation(PairRelayClient& client, const Uuid& session_id, std::string_view token,
                                      bool accepted) {
  // Host and joiner share this call. The body is made from `accepted` alone, so the token is what
  // tells the two sides apart.
  KW_TRY(call(client, "pair submit confirmation", "POST", session_path(session_id, "/confirm"),
              pair::pair_confirm_body(accepted), token));
  return {};
}

Status upload_relay_pair_bundle(PairRelayClient& client, const Uuid& session_id, std::string_view host_token,
                                std::span<const std::uint8_t> bundle) {
  KW_TRY(call(client, "pair upload bundle", "POST", session_path(session_id, "/bundle"),
              pair::pair_bundle_upload_body(bundle), host_token));
  return {};
}

Result<pair::PairBundleOutcome<std::vector<std::uint8_t>>> consume_relay_pair_bundle(
    PairRelayClient& client, const Uuid& session_id, std::string_view join_token) {
  KW_TRY_ASSIGN(auto body, call(client, "pair consume bundle", "GET", session_path(session_id, "/bundle"),
                                std::nullopt, join_token));
  return pair::read_pair_bundle_outcome(body);
}

}  // namespace kitewharf::relay
