/*
 * Answers a request for credentials by consuming a ticket file. The consuming method checks the
 * session, looks for the file, reads the caller's tab, then reads, decodes and tests the ticket
 * before it fetches the entry from the vault. Early exits differ in whether they delete the file,
 * so the order of the checks decides what survives a failed call. The helpers parse parameters,
 * compare targets and turn blank fields into null.
 */
#include "apps/desktop/bridge/fill_ticket.h"

#include <sys/stat.h>

#include "apps/desktop/bridge/ipc_marker.h"
#include "apps/desktop/bridge/private_files.h"
#include "apps/desktop/bridge/url_match.h"
#include "apps/desktop/bridge/uuid_text.h"
#include "core/common/text.h"
#include "core/crdt/entry_merge.h"
#include "core/records/json_record_reader.h"
#include "core/vault/entries.h"

namespace kitewharf::bridge {
namespace {

namespace fs = std::filesystem;
namespace jk = records::json_kind;
using Json = nlohmann::json;

// The order of the fields is also their order in the array form, so moving one changes which value
// lands where. The two optional ones may be left out of an object.
inline constexpr auto kTicketRecord = records::json_record(
    "BrowserFillTicket", records::json_field<&BrowserFillTicket::entry_id, jk::Text>("entry_id"),
    records::json_field<&BrowserFillTicket::created_at_ms, jk::U64>("created_at_ms"),
    records::json_field<&BrowserFillTicket::expires_at_ms, jk::U64>("expires_at_ms"),
    records::json_optional<&BrowserFillTicket::source, jk::Text>("source"),
    records::json_field<&BrowserFillTicket::target_origin, jk::Text>("target_origin"),
    records::json_optional<&BrowserFillTicket::target_tab_id, jk::I64>("target_tab_id"),
    records::json_field<&BrowserFillTicket::nonce, jk::Text>("nonce"));

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// The entry field when it holds something other than white space; else JSON null.
Json kept_field(const records::EntryContent& content, std::string_view name) {
  const auto value = crdt::entry_field_str(content, name);
  if (!value || is_blank(*value)) return nullptr;
  return std::string(*value);
}

// A missing origin is accepted here but cannot match any ticket later.
struct TabParams {
  std::optional<std::int64_t> tab_id;
  std::optional<std::string> origin;
};

tl::expected<TabParams, std::string> read_tab_params(const Params& params) {
  TabParams out;
  if (const Json* tab_id = param_member(params, "tab_id")) {
    // The library counts unsigned values as integers too, so they need their own upper bound:
    // 9223372036854775808 (2^63) would otherwise wrap to a negative id. A float such as 7.0 is
    // refused even though it is whole.
    const bool fits = tab_id->is_number_integer() &&
                      (!tab_id->is_number_unsigned() ||
                       tab_id->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
    if (!fits) return tl::unexpected(std::string("tab_id must be an integer when provided"));
    out.tab_id = tab_id->get<std::int64_t>();
  }
  if (const Json* tab_url = param_member(params, "tab_url")) {
    if (!tab_url->is_string()) return tl::unexpected(std::string("tab_url must be a string when provided"));
    out.origin = normalize_origin(tab_url->get_ref<const std::string&>());
  }
  return out;
}

void delete_ticket(const fs::path& path) {
  // Taking an error code keeps a failed removal from throwing, and the failure is ignored. A
  // symbolic link is removed itself, not its target; a directory goes only when empty.
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::uint64_t wall_ms(const Clock& clock) {
  const std::int64_t now = clock.now_ms();
  // A negative clock counts as 0; a plain cast would give a huge value and make tickets look
  // expired.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace

fs::path browser_fill_ticket_path() {
  return private_runtime_dir() / ("kitewharf-" + sanitized_user_name(current_user_name())) /
         "browser-fill-ticket.json";
}

tl::expected<BrowserFillTicket, std::string> read_browser_fill_ticket(std::string_view text) {
  auto ticket = records::read_json_record_text(text, kTicketRecord);
  if (!ticket) return tl::unexpected(ticket.error().description());
  return std::move(*ticket);
}

bool ticket_matches_target(const BrowserFillTicket& ticket, std::optional<std::int64_t> tab_id,
                           const std::optional<std::string>& origin) {
  // A ticket for tab 12 refuses a call that gives no tab; a ticket without a tab id accepts any
  // tab of its origin.
  if (ticket.target_tab_id && (!tab_id || *tab_id != *ticket.target_tab_id)) return false;
  if (!origin) return false;
  if (is_blank(ticket.target_origin)) return false;
  return ticket.target_origin == *origin;
}

JsonRpcResponse consume_browser_fill_ticket_method(std::uint64_t id, const Params& params,
                                                   BridgeContext& context) {
  const auto error = [id](std::int32_t code, std::string text) {
    return rpc_error_response(id, code, std::move(text));
  };
  const auto none = [id] { return rpc_result_response(id, nullptr); };

  // Held until return, so a second caller waits and then looks for a file the first has already
  // dealt with.
  auto guard = context.slot.lock();
  if (guard.poisoned()) return error(kServerError, poisoned_lock_text());
  if (!guard.contents()) return none();
  auto session = session::check_session(guard.contents());
  if (!session) return none();

  const fs::path path =
      context.fill_ticket_path.empty() ? browser_fill_ticket_path() : context.fill_ticket_path;
  struct stat followed {};
  // This follows links, so a dangling one counts as no ticket and stays in place. Parameters are
  // read only after it, which is why bad ones still get null when there is no file.
  if (::stat(path.c_str(), &followed) != 0) return none();

  auto tab = read_tab_params(params);
  if (!tab) return error(kInvalidParams, tab.error());

  // The ticket holds no secret: an ordinary 0644 (or 0664 in the user's own group) file of this
  // user is fine; one that someone else can change is not.
  auto bytes = read_private_file(path, kFillTicketMaxBytes, FileAccess::OwnerWritable);
  if (!bytes) {
    const PrivateFileError& failure = bytes.error();
    switch (failure.kind) {
      case PrivateFileError::Kind::Io:
        // The one read failure that leaves the file, so a later call can try again.
        return error(kServerError, "ticket read failed: " + failure.describe());
      case PrivateFileError::Kind::Missing:
        delete_ticket(path);
        return error(kServerError,
                     "ticket stat failed: " + std::error_code(ENOENT, std::generic_category()).message());
      case PrivateFileError::Kind::TooLarge:
        delete_ticket(path);
        return error(kServerError,
                     "ticket file too large: " + std::to_string(failure.size) + " bytes (max 16384)");
      case PrivateFileError::Kind::NotPrivate:
        delete_ticket(path);
        return error(kServerError, "ticket file is writable by another user");
      case PrivateFileError::Kind::Link:
      case PrivateFileError::Kind::NotRegular:
        delete_ticket(path);
        return error(kServerError, "ticket path is not a regular file");
    }
  }

  auto ticket = read_browser_fill_ticket(*bytes);
  if (!ticket) {
    delete_ticket(path);
    return error(kServerError, "ticket decode failed: " + ticket.error());
  }
  // A ticket whose expiry equals the current millisecond is already expired. This comes before the
  // target test, so a stale ticket is removed whichever tab asks.
  if (ticket->expires_at_ms <= wall_ms(*context.clock)) {
    delete_ticket(path);
    return none();
  }
  if (is_blank(ticket->nonce)) {
    delete_ticket(path);
    return error(kServerError, "ticket nonce is missing");
  }
  // The file stays, so the tab it is meant for can still claim it.
  if (!ticket_matches_target(*ticket, tab->tab_id, tab->origin)) return none();
  auto entry_id = parse_entry_id(ticket->entry_id);
  if (!entry_id) {
    delete_ticket(path);
    return error(kServerError, "ticket entry_id invalid: " + entry_id.error());
  }
  auto content = vault::get_entry_content((*session)->vault(), *entry_id);
  // Deleted before the read result is looked at, so a failed read, a missing entry and blank
  // credentials all use the ticket up.
  delete_ticket(path);
  if (!content)
    return error(kServerError, "ticket entry read failed: " + format_vault_error(content.error()));
  if (!*content) return none();
  Json username = kept_field(**content, "username");
  Json password = kept_field(**content, "password");
  // One of the two is enough; the blank one goes out as null.
  if (username.is_null() && password.is_null()) return none();

  // Handing out the credentials is the user's fill request: it counts as activity.
  (*session)->refresh_activity();
  return rpc_result_response(
      id, Json{{"created_at_ms", ticket->created_at_ms},
               {"entry_id", ticket->entry_id},
               {"expires_at_ms", ticket->expires_at_ms},
               {"nonce", ticket->nonce},
               {"password", std::move(password)},
               {"source", ticket->source ? Json(*ticket->source) : Json(nullptr)},
               {"target_origin", ticket->target_origin},
               {"target_tab_id", ticket->target_tab_id ? Json(*ticket->target_tab_id) : Json(nullptr)},
               {"username", std::move(username)}});
}

}  // namespace kitewharf::bridge
