#pragma once
// One bridge exchange without the socket: the auth frame check, then the request frame read,
// checked, rate-limited and dispatched to its method.
//
//   auth payload not UTF-8              -32000 "IPC auth is not UTF-8"     id 0
//   auth payload != token (exact bytes,
//     compared in constant time)        -32000 "IPC auth token mismatch"   id 0
//   request not a JsonRpcRequest        -32700 "Parse error: {description}" id 0
//   jsonrpc != "2.0"                    -32600 "Invalid Request: jsonrpc must be '2.0'"
//   rate limit refuses                  -32000 its text (rate_limits.h)
//   unknown method (case-sensitive)     -32601 "Method not found: {method}"
//
// Methods: ping, lock, search, get_totp, get_entry, get_entries_for_url (vault_methods.h),
// assess_password, generate_password, save_credentials (password_methods.h),
// consume_browser_fill_ticket (fill_ticket.h).
//
// Thread-safety: safe from any thread; methods serialise on the session lock.

#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/bridge/bridge_context.h"
#include "apps/desktop/bridge/json_rpc.h"
#include "apps/desktop/bridge/rate_limits.h"

namespace kitewharf::bridge {

// nullopt when `payload` is the token; else the refusal to send.
[[nodiscard]] std::optional<JsonRpcResponse> check_auth_frame(std::string_view payload,
                                                              std::string_view token);

// The reply for a request frame that followed a valid auth frame.
[[nodiscard]] JsonRpcResponse handle_request_frame(std::string_view payload, RpcRateLimits& limits,
                                                   BridgeContext& context);

// The reply text of a request frame, with every string of the result zero-filled after
// writing (the caller wipes the returned text once sent).
[[nodiscard]] std::string reply_text_for_request(std::string_view payload, RpcRateLimits& limits,
                                                 BridgeContext& context);

}  // namespace kitewharf::bridge
