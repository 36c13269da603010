/*
 * Answers the browser's requests against the unlocked vault: status, locking, search, one-time
 * codes, a full entry, and the entries for a page. A method that touches the session holds the
 * guard of context.slot until it returns, because the session pointer it works with leads into the
 * guarded contents. Parameters that can settle the reply alone are checked before the lock; then
 * come the poisoned check, the session check and the read. Each of these steps turns its failure
 * into a JSON-RPC response, so nothing is left for the caller to translate.
 */
#include "apps/desktop/bridge/vault_methods.h"

#include "apps/desktop/bridge/url_match.h"
#include "apps/desktop/bridge/uuid_text.h"
#include "core/crdt/entry_merge.h"
#include "core/crypto/base32.h"
#include "core/crypto/otpauth.h"
#include "core/crypto/totp.h"
#include "core/vault/entries.h"
#include "core/vault/listings.h"

namespace kitewharf::bridge {

namespace {

using Json = nlohmann::json;

JsonRpcResponse poisoned(std::uint64_t id) {
  return rpc_error_response(id, kServerError, poisoned_lock_text());
}

// Built from the index hit alone, so lists carry no password, notes or TOTP secret;
// get_entry_method is what returns those.
Json summary_of(const search::SearchHit& hit) {
  return Json{{"id", hit.id.to_string()}, {"title", hit.title}, {"url", hit.url}, {"username", hit.username}};
}

// A field the entry lacks and a field stored empty give the same reply text.
std::string field_or_empty(const records::EntryContent& content, std::string_view name) {
  const auto value = crdt::entry_field_str(content, name);
  return value ? std::string(*value) : std::string();
}

// Steps shared by get_totp and get_entry: the id check (before the session), the guard and the
// read of the live entry. On failure `reply` holds the response to send.
struct EntryRead {
  // Exactly one of the two is set when read_requested_entry returns, so callers test reply first
  // and may then dereference content.
  std::optional<records::EntryContent> content;
  std::optional<JsonRpcResponse> reply;
};

EntryRead read_requested_entry(std::uint64_t id, session::SessionSlot::Guard& guard, const Uuid& entry_id) {
  EntryRead out;
  // Tested before contents() is used, so a poisoned slot is reported as such and not as a missing
  // session.
  if (guard.poisoned()) {
    out.reply = poisoned(id);
    return out;
  }
  auto session = session::require_session(guard.contents());
  if (!session) {
    out.reply = guard_failure_response(id, session.error());
    return out;
  }
  // The result has two levels: the outer one fails when the read itself fails, the inner one is
  // empty when there is no such live entry. The two get different messages.
  auto content = vault::get_entry_content((*session)->vault(), entry_id);
  if (!content) {
    out.reply = rpc_error_response(id, kServerError, "read: " + format_vault_error(content.error()));
  } else if (!*content) {
    out.reply = rpc_error_response(id, kServerError, "Entry not found");
  } else {
    out.content = std::move(**content);
  }
  return out;
}

// The entry_id parameter read as a UUID, or the -32602 reply.
tl::expected<Uuid, JsonRpcResponse> entry_id_param(std::uint64_t id, const Params& params) {
  const auto text = string_param(params, "entry_id");
  if (!text) return tl::unexpected(rpc_error_response(id, kInvalidParams, "missing entry_id"));
  auto parsed = parse_entry_id(*text);
  if (!parsed)
    return tl::unexpected(rpc_error_response(id, kInvalidParams, "invalid UUID: " + parsed.error()));
  return *parsed;
}

}  // namespace

Json collect_search_summaries(const std::vector<search::SearchHit>& hits) {
  Json out = Json::array();
  for (const auto& hit : hits) out.push_back(summary_of(hit));
  return out;
}

Json collect_url_matches(const std::vector<search::SearchHit>& hits, std::string_view page_host) {
  Json out = Json::array();
  for (const auto& hit : hits) {
    if (url_host_matches(hit.url, page_host)) out.push_back(summary_of(hit));
  }
  return out;
}

JsonRpcResponse ping_method(std::uint64_t id, BridgeContext& context) {
  auto guard = context.slot.lock();
  if (guard.poisoned()) return poisoned(id);
  // Stays null when there is no usable session or the listing fails, so the client can tell an
  // unknown count from an empty vault's 0.
  Json entry_count = nullptr;
  bool unlocked = false;
  if (guard.contents()) {
    // A failed session check is no error for ping: the reply then says vaultUnlocked false.
    if (auto session = session::check_session(guard.contents())) {
      unlocked = true;
      // Counting is housekeeping, not use: the vault's own idle time is kept as it was.
      vault::Vault& opened = (*session)->vault();
      const auto idle_since = opened.last_activity;
      if (auto ids = vault::list_live_entry_ids(opened)) entry_count = ids->size();
      // Placed after the if, not inside it, so the old time is also put back when the listing
      // fails.
      opened.last_activity = idle_since;
    }
  }
  return rpc_result_response(id, Json{{"desktopVersion", "1.1.9"},
                                      {"entryCount", entry_count},
                                      {"mode", "native"},
                                      {"vaultUnlocked", unlocked}});
}

JsonRpcResponse lock_method(std::uint64_t id, BridgeContext& context) {
  auto guard = context.slot.lock();
  if (guard.poisoned()) return poisoned(id);
  guard.end_session();  // also when empty: an unlock under way installs nothing
  return rpc_result_response(id, true);
}

JsonRpcResponse search_method(std::uint64_t id, const Params& params, BridgeContext& context) {
  // A missing query is searched as the empty text, not refused as an invalid parameter. The copy
  // is made before the lock is taken.
  const std::string query(string_param(params, "query").value_or(std::string_view()));
  auto guard = context.slot.lock();
  if (guard.poisoned()) return poisoned(id);
  auto session = session::check_session(guard.contents());
  if (!session) return guard_failure_response(id, session.error());
  return rpc_result_response(
      id, collect_search_summaries(search::search_text((*session)->search_index(), query)));
}

JsonRpcResponse get_totp_method(std::uint64_t id, const Params& params, BridgeContext& context) {
  auto entry_id = entry_id_param(id, params);
  if (!entry_id) return std::move(entry_id).error();
  auto guard = context.slot.lock();
  EntryRead read = read_requested_entry(id, guard, *entry_id);
  if (read.reply) return std::move(*read.reply);
  const auto secret = crdt::entry_field_str(*read.content, "totp_secret");
  // An absent secret and an empty one get the same reply, before either decoder sees the text.
  if (!secret || secret->empty()) return rpc_error_response(id, kServerError, "No TOTP secret");
  crypto::TotpConfig config;
  // The field may hold either a whole otpauth URI, which replaces the entire config, or a bare
  // base32 key, which fills in only the secret and leaves the other settings at TotpConfig's
  // defaults.
  if (secret->starts_with("otpauth://")) {
    auto parsed = crypto::parse_otpauth_uri(*secret);
    if (!parsed)
      return rpc_error_response(id, kServerError, "totp parse: " + format_vault_error(parsed.error()));
    config = std::move(*parsed);
  } else {
    auto key = crypto::decode_base32_secret(*secret);
    if (!key)
      return rpc_error_response(id, kServerError, "base32: " + crypto::format_base32_error(key.error()));
    config.secret = std::move(*key);
  }
  const std::string code = crypto::totp_now(config, *context.clock);
  // The countdown and the reply both use config.period, the same config the code was computed
  // from, so the three values describe one setup.
  const std::uint64_t remaining = crypto::totp_seconds_remaining(config.period, *context.clock);
  return rpc_result_response(
      id, Json{{"code", code}, {"period", config.period}, {"remaining_seconds", remaining}});
}

JsonRpcResponse get_entry_method(std::uint64_t id, const Params& params, BridgeContext& context) {
  auto entry_id = entry_id_param(id, params);
  if (!entry_id) return std::move(entry_id).error();
  auto guard = context.slot.lock();
  EntryRead read = read_requested_entry(id, guard, *entry_id);
  if (read.reply) return std::move(*read.reply);
  const records::EntryContent& content = *read.content;
  // The id goes back exactly as the browser sent it, braces and upper case included; the
  // dereference holds because entry_id_param has already found the parameter. totp_uri carries the
  // stored totp_secret unchanged, so it can be a bare base32 key.
  return rpc_result_response(id, Json{{"id", std::string(*string_param(params, "entry_id"))},
                                      {"notes", field_or_empty(content, "notes")},
                                      {"password", field_or_empty(content, "password")},
                                      {"tags", field_or_empty(content, "tags")},
                                      {"title", field_or_empty(content, "title")},
                                      {"totp_uri", field_or_empty(content, "totp_secret")},
                                      {"url", field_or_empty(content, "url")},
                                      {"username", field_or_empty(content, "username")}});
}

JsonRpcResponse get_entries_for_url_method(std::uint64_t id, const Params& params, BridgeContext& context) {
  const std::string host = url_host(string_param(params, "url").value_or(std::string_view())).value_or("");
  if (host.empty()) return rpc_result_response(id, Json::array());
  auto guard = context.slot.lock();
  if (guard.poisoned()) return poisoned(id);
  auto session = session::check_session(guard.contents());
  if (!session) return guard_failure_response(id, session.error());
  return rpc_result_response(
      id, collect_url_matches(search::search_text((*session)->search_index(), host), host));
}

}  // namespace kitewharf::bridge
