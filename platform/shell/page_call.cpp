/*
 * Turns the page's message text into a command name and arguments, routes it by name, and builds
 * the JSON texts that go back. Names starting with "plugin:" must be on the allow-list before the
 * host handler sees them; all others go to the application's commands.
 */
#include "platform/shell/page_call.h"

#include <algorithm>

namespace kitewharf::platform {

tl::expected<PageMessage, std::string> parse_page_message(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // fails the next check.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return tl::unexpected(std::string("page message is not a JSON object"));
  auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string())
    return tl::unexpected(std::string("page message has no command name"));
  PageMessage message;
  message.name = cmd->get<std::string>();
  if (auto args = value.find("args"); args != value.end()) message.args = std::move(*args);
  return message;
}

std::string reply_envelope(bool ok, std::string_view json) {
  const std::string_view head = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  std::string envelope;
  envelope.reserve(head.size() + json.size() + 1);  // one buffer: a reply may carry a password
  envelope.append(head).append(json).push_back('}');
  return envelope;
}

std::string json_text(std::string_view text) {
  // Invalid UTF-8 is replaced, because the default dump would throw on it.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool host_operation_allowed(const HostOperationPolicy& policy, std::string_view name) {
  return std::find(policy.allowed.begin(), policy.allowed.end(), name) != policy.allowed.end();
}

bool url_in_opener_scope(const HostOperationPolicy& policy, std::string_view url) {
  return std::any_of(policy.opener_scope.begin(), policy.opener_scope.end(), [url](std::string_view pattern) {
    if (pattern.ends_with('*')) return url.starts_with(pattern.substr(0, pattern.size() - 1));
    return url == pattern;
  });
}

void route_page_call(PageMessage message, const HostOperationPolicy& policy, const HostOperationHandler& host,
                     const AppCommandHandler& commands, const PageReply& reply) {
  if (message.name.starts_with("plugin:")) {
    if (!host_operation_allowed(policy, message.name)) {
      reply(false, json_text(message.name + " not allowed"));
      return;
    }
    host(message.name, message.args, reply);
    return;
  }
  const std::string name = message.name;
  // False means the command is unknown and has not been answered; a handler that replied and still
  // returned false would cause a second reply.
  if (!commands(name, std::move(message.args), reply))
    reply(false, json_text("Command " + name + " not found"));
}

bool is_own_page_uri(std::string_view uri) { return uri.starts_with(kOwnPagePrefix); }

}  // namespace kitewharf::platform
