#pragma once
// Bridge methods that look into the unlocked vault or lock it.
//
//   ping                  {desktopVersion "1.1.9", entryCount (live entries, null when locked
//                         or the listing fails), mode "native", vaultUnlocked}; not activity:
//                         the count is read without moving the vault's own idle time either
//   lock                  drops the session (wiping it); true, also when already locked
//   search {query}        [{id, title, url, username}] in ranking order; not activity
//   get_totp {entry_id}   {code, period, remaining_seconds}; activity
//   get_entry {entry_id}  {id (as sent), notes, password, tags, title, totp_uri, url, username};
//                         activity
//   get_entries_for_url {url}
//                         the search hits for the page host whose URL host matches it
//                         (url_match.h); [] at once, without the session, for a page with no
//                         http(s) host; not activity
//
// Errors (JSON-RPC code, message):
//   entry_id absent or not a string      -32602 "missing entry_id"     (before the session)
//   entry_id not a UUID                  -32602 "invalid UUID: {why}"  (before the session)
//   locked / idle                        guard-failure rule (bridge_context.h)
//   reading the entry fails              -32000 "read: {vault error}"
//   entry absent or deleted              -32000 "Entry not found"
//   no one-time secret                   -32000 "No TOTP secret"
//   otpauth URI refused                  -32000 "totp parse: {error}"
//   bare secret not base32               -32000 "base32: {error}"
// Each method returns the complete response with the request id.
// Secrets: get_entry's and get_totp's results carry secrets in clear; the server wipes them.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "apps/desktop/bridge/bridge_context.h"
#include "apps/desktop/bridge/json_rpc.h"
#include "core/search/search_index.h"

namespace kitewharf::bridge {

using Params = std::optional<nlohmann::json>;

[[nodiscard]] JsonRpcResponse ping_method(std::uint64_t id, BridgeContext& context);
[[nodiscard]] JsonRpcResponse lock_method(std::uint64_t id, BridgeContext& context);
[[nodiscard]] JsonRpcResponse search_method(std::uint64_t id, const Params& params, BridgeContext& context);
[[nodiscard]] JsonRpcResponse get_totp_method(std::uint64_t id, const Params& params, BridgeContext& context);
[[nodiscard]] JsonRpcResponse get_entry_method(std::uint64_t id, const Params& params,
                                               BridgeContext& context);
[[nodiscard]] JsonRpcResponse get_entries_for_url_method(std::uint64_t id, const Params& params,
                                                         BridgeContext& context);

// One {id, title, url, username} object per hit, same order.
[[nodiscard]] nlohmann::json collect_search_summaries(const std::vector<search::SearchHit>& hits);
// The same for the hits whose URL host matches `page_host`.
[[nodiscard]] nlohmann::json collect_url_matches(const std::vector<search::SearchHit>& hits,
                                                 std::string_view page_host);

}  // namespace kitewharf::bridge
