#pragma once
// What the page sends the shell and how a call is routed. Pure logic, no toolkit.
//
// The page posts one text per call to the script-message handler "kitewharf":
//   {"cmd": "<name>", "args": <value>}     ("args" absent: an empty object)
// and receives a reply envelope, {"ok":true,"value":<result>} or {"ok":false,"error":<value>}.
// Routing:
//   - a name beginning with "plugin:" is a host operation of the shell: it runs only when the
//     allow-list holds the exact name, else it fails with "{name} not allowed";
//   - every other name is an application command for the application's handler, which
//     reports whether it knows the name; an unknown one fails with "Command {name} not found".
// Failure values are JSON texts of the failure (a JSON string as a rule).
// Callers: only the main frame of the application's own page. The shell registers the handler
// in a script world of its own, reachable only from a script it puts into the top frame of
// its own pages; that script hands the page its `webkit.messageHandlers.kitewharf` and passes
// calls on, sealed, and their answers back, opened (page_seal.h): the texts here are what is
// inside the seal. Frames inside the page have no handler, and a call while the main frame shows
// anything but the application's own page (`is_own_page_uri`) is refused with
// "page call refused: not the application's page".
//
// Thread-safety: pure functions; `PageReply` may be called from any thread (the shell hands
// the answer to its main loop).

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace kitewharf::platform {

struct PageMessage {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
};

// Reads the posted text; anything else than an object with a text "cmd" is refused.
[[nodiscard]] tl::expected<PageMessage, std::string> parse_page_message(std::string_view text);

// Delivers one answer: `ok`, and the JSON text of the result or of the failure value.
using PageReply = std::function<void(bool ok, std::string json)>;

// The envelope text the page receives for an answer.
[[nodiscard]] std::string reply_envelope(bool ok, std::string_view json);

// The application's commands: takes the call when it knows the name (and answers through
// `reply`, now or later) and returns true; returns false for an unknown name.
using AppCommandHandler =
    std::function<bool(const std::string& name, nlohmann::json args, const PageReply& reply)>;
// The shell's own host operations (already checked against the allow-list).
using HostOperationHandler =
    std::function<void(const std::string& name, const nlohmann::json& args, const PageReply& reply)>;

struct HostOperationPolicy {
  std::span<const std::string_view> allowed;       // exact "plugin:facility|command" names
  std::span<const std::string_view> opener_scope;  // "scheme:*" address patterns
};

[[nodiscard]] bool host_operation_allowed(const HostOperationPolicy& policy, std::string_view name);
// Whether `url` matches one pattern ("*" at the end matches any rest; elsewhere literal).
[[nodiscard]] bool url_in_opener_scope(const HostOperationPolicy& policy, std::string_view url);

inline constexpr std::string_view kOwnPagePrefix = "kitewharf://app/";
inline constexpr std::string_view kNotOwnPageText = "page call refused: not the application's page";

// Whether `uri` is an address of the application's own page: exactly "kitewharf://app/" then
// a path (no other host, port or user part).
[[nodiscard]] bool is_own_page_uri(std::string_view uri);

// The JSON string of a text.
[[nodiscard]] std::string json_text(std::string_view text);

void route_page_call(PageMessage message, const HostOperationPolicy& policy, const HostOperationHandler& host,
                     const AppCommandHandler& commands, const PageReply& reply);

}  // namespace kitewharf::platform
