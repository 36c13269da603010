#pragma once
// The browser fill ticket: a one-shot JSON file, written by a program outside this one, that
// asks the desktop application to hand one entry's credentials to one browser tab.
//
// Place: <private runtime folder>/kitewharf-{sanitised user}/browser-fill-ticket.json. The
// program never creates it or its folder; it reads, checks and deletes it.
// File: a regular file of this user that no one else may change (no other-write bit; group
// write only in the user's private group, so 0644 and 0664 pass), at most 16,384 bytes, holding one
// `BrowserFillTicket` (object or 7-value array form, strict reader):
//   entry_id text (a UUID), created_at_ms u64, expires_at_ms u64, source text|null,
//   target_origin text (normalize_origin's exact form), target_tab_id i64|null, nonce text.
//
// `consume_browser_fill_ticket_method` {tab_id?, tab_url?}, in this order (the session lock is
// held throughout, so two racing calls are served one after the other and only the first finds
// the ticket):
//   condition                                   reply                                           ticket
//   poisoned lock                               -32000 "lock: ..."                              untouched
//   no session, or the session idle for 300 s
//     (it is then locked)                       null                                            untouched
//   no file at the path (stat following links)  null                                            untouched
//   tab_id present, not a signed 64-bit integer -32602 "tab_id must be an integer when provided" untouched
//   tab_url present, not a string               -32602 "tab_url must be a string when provided"  untouched
//   a link, directory, FIFO or device           -32000 "ticket path is not a regular file"      deleted
//   another owner, or writable by group or
//     others                                    -32000 "ticket file is writable by another user" deleted
//   larger than 16,384 bytes                    -32000 "ticket file too large: {n} bytes (max 16384)"
//                                                                                               deleted
//   vanished between the two looks              -32000 "ticket stat failed: {e}"                deleted
//   reading fails                               -32000 "ticket read failed: {e}"                kept
//   not a ticket record                         -32000 "ticket decode failed: {e}"              deleted
//   expires_at_ms <= now                        null                                            deleted
//   blank nonce                                 -32000 "ticket nonce is missing"                deleted
//   other tab or origin                         null                                            kept
//   entry_id not a UUID                         -32000 "ticket entry_id invalid: {e}"           deleted
//   entry read fails                            -32000 "ticket entry read failed: {e}"          deleted
//   entry absent or deleted, or neither user
//     name nor password                         null                                            deleted
//   success                                     the nine-member reply                           deleted
// A poll is not user activity; only a call that hands out credentials refreshes the session.
//
// Secrets: the reply carries the entry's user name and password; the server wipes it after
// writing. The ticket itself carries no credentials (members it has beyond the seven are
// skipped).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "apps/desktop/bridge/bridge_context.h"
#include "apps/desktop/bridge/vault_methods.h"

namespace kitewharf::bridge {

inline constexpr std::uint64_t kFillTicketMaxBytes = 16'384;

struct BrowserFillTicket {
  std::string entry_id;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::optional<std::string> source;
  std::string target_origin;
  std::optional<std::int64_t> target_tab_id;
  std::string nonce;
};

// <private runtime folder>/kitewharf-{sanitised user}/browser-fill-ticket.json
[[nodiscard]] std::filesystem::path browser_fill_ticket_path();

// Decodes ticket text; the error is the reader's description.
[[nodiscard]] tl::expected<BrowserFillTicket, std::string> read_browser_fill_ticket(std::string_view text);

// Whether the ticket is for this tab: a ticket tab id must equal the given one; the origin must
// be present and equal the ticket's (not blank) target_origin byte for byte.
[[nodiscard]] bool ticket_matches_target(const BrowserFillTicket& ticket, std::optional<std::int64_t> tab_id,
                                         const std::optional<std::string>& origin);

[[nodiscard]] JsonRpcResponse consume_browser_fill_ticket_method(std::uint64_t id, const Params& params,
                                                                 BridgeContext& context);

}  // namespace kitewharf::bridge
