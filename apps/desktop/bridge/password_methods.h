#pragma once
// Bridge methods for passwords as such.
//
//   assess_password {password}      {entropy_bits, issues, strength}; an absent password is
//                                   the empty one; no session
//   generate_password {length, charset}
//                                   {entropy_bits, password}; length: a non-negative integer,
//                                   else 20; above 1024: -32602 "password length must be at
//                                   most 1024, got {n}"; charset "alnum"/"alphanumeric",
//                                   "words"/"passphrase", anything else the full set; no session
//   save_credentials {url, username, password}
//                                   a new entry {title, username?, password, url?}; title = the
//                                   URL's host by the WHATWG parser without any scheme added,
//                                   else "Saved from browser"; then the index is updated
//                                   without the password; {entry_id}; activity
// Errors: password absent, not a string or empty: -32602 "empty password" (before the
// session); locked / idle: the guard-failure rule; the store refusing: -32000 "create: {}".

#include <cstdint>

#include "apps/desktop/bridge/bridge_context.h"
#include "apps/desktop/bridge/vault_methods.h"

namespace kitewharf::bridge {

[[nodiscard]] JsonRpcResponse assess_password_method(std::uint64_t id, const Params& params);
[[nodiscard]] JsonRpcResponse generate_password_method(std::uint64_t id, const Params& params,
                                                       BridgeContext& context);
[[nodiscard]] JsonRpcResponse save_credentials_method(std::uint64_t id, const Params& params,
                                                      BridgeContext& context);

// The title a saved login gets from its URL text.
[[nodiscard]] std::string saved_entry_title(std::string_view url);

}  // namespace kitewharf::bridge
