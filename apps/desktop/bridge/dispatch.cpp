/*
 * Turns the frames of one exchange into replies: first the token comparison, then the request,
 * which must parse, name version 2.0 and pass the rate limiter before its method runs. The request
 * functions do not know whether the token was checked, so the caller has to run that check first.
 * Parsed parameters and results are zero-filled here once the step that needs them is done.
 */
#include "apps/desktop/bridge/dispatch.h"

#include <span>

#include "apps/desktop/bridge/fill_ticket.h"
#include "apps/desktop/bridge/password_methods.h"
#include "apps/desktop/bridge/vault_methods.h"
#include "core/common/utf8.h"
#include "core/crypto/ct_equal.h"

namespace kitewharf::bridge {
namespace {

// A view, not a copy: it must not outlive the text it was made from.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

JsonRpcResponse dispatch(const JsonRpcRequest& request, BridgeContext& context) {
  const std::uint64_t id = request.id;
  const std::string& m = request.method;
  const auto& params = request.params;
  if (m == "ping") return ping_method(id, context);
  if (m == "lock") return lock_method(id, context);
  if (m == "search") return search_method(id, params, context);
  if (m == "get_totp") return get_totp_method(id, params, context);
  if (m == "get_entry") return get_entry_method(id, params, context);
  if (m == "get_entries_for_url") return get_entries_for_url_method(id, params, context);
  if (m == "assess_password") return assess_password_method(id, params);
  if (m == "generate_password") return generate_password_method(id, params, context);
  if (m == "save_credentials") return save_credentials_method(id, params, context);
  if (m == "consume_browser_fill_ticket") return consume_browser_fill_ticket_method(id, params, context);
  return rpc_error_response(id, kMethodNotFound, "Method not found: " + m);
}

}  // namespace

std::optional<JsonRpcResponse> check_auth_frame(std::string_view payload, std::string_view token) {
  // No request has been read yet, so there is no id to echo and both refusals carry 0.
  if (!is_valid_utf8(payload)) return rpc_error_response(0, kServerError, "IPC auth is not UTF-8");
  if (!crypto::ct_equal(bytes_of(payload), bytes_of(token))) {
    return rpc_error_response(0, kServerError, "IPC auth token mismatch");
  }
  return std::nullopt;
}

JsonRpcResponse handle_request_frame(std::string_view payload, RpcRateLimits& limits,
                                     BridgeContext& context) {
  auto request = read_json_rpc_request(payload);
  if (!request) return rpc_error_response(0, kParseError, "Parse error: " + request.error());
  if (request->jsonrpc != "2.0") {
    return rpc_error_response(request->id, kInvalidRequest, "Invalid Request: jsonrpc must be '2.0'");
  }
  // The limiter sees the name before dispatch does, so calls to unknown methods pass through it
  // too.
  if (auto refused = limits.check(request->method))
    return rpc_error_response(request->id, kServerError, *refused);
  JsonRpcResponse response = dispatch(*request, context);
  // Only after dispatch, because the methods read these strings.
  if (request->params) wipe_json_strings(*request->params);
  return response;
}

std::string reply_text_for_request(std::string_view payload, RpcRateLimits& limits, BridgeContext& context) {
  JsonRpcResponse response = handle_request_frame(payload, limits, context);
  std::string text = write_json_rpc_response(response);
  // The text must be written first, or it would carry the wiped values instead of the real ones.
  if (response.result) wipe_json_strings(*response.result);
  return text;
}

}  // namespace kitewharf::bridge
