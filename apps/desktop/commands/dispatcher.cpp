#include "apps/desktop/commands/dispatcher.h"

#include <cstdlib>
#include <memory>

#include "core/crypto/secret.h"

namespace kitewharf::app {

void Dispatcher::add(CommandSpec command) {
  auto [it, inserted] = commands_.emplace(command.name, Entry{command.kind, std::move(command.body)});
  (void)it;
  if (!inserted) std::abort();  // two groups claim one name: a build-time mistake
}

// Once answered, the call's arguments and its result are wiped: a page call may carry a
// password in either, and the answer's text is the responder's to wipe.
void Dispatcher::run(const Entry& entry, CommandCall& call, std::uint64_t locks_at_arrival) {
  CommandArgs args(call.name, call.payload);
  std::vector<std::function<void()>> after_answer;
  CommandOutcome outcome = entry.body(CommandInput{call.name, args, state_, &after_answer, locks_at_arrival});
  call.respond(to_answer(outcome));
  for (const auto& work : after_answer) work();
  wipe_json_strings(outcome ? *outcome : outcome.error());
  if (auto* json = std::get_if<nlohmann::json>(&call.payload)) {
    wipe_json_strings(*json);
  } else if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload)) {
    crypto::secure_zero(bytes->data(), bytes->size());
  }
}

bool Dispatcher::invoke_handler(CommandCall call) {
  auto found = commands_.find(std::string_view(call.name));
  if (found == commands_.end()) return false;
  const Entry& entry = found->second;
  // Taken here, not in the task: a lock delivered after this call (the page's end, say) may
  // run before the task starts, and must still win over it.
  const std::uint64_t locks_at_arrival = state_.session.lock_count();
  if (entry.kind == CommandKind::Sync) {
    run(entry, call, locks_at_arrival);
    return true;
  }
  auto moved = std::make_shared<CommandCall>(std::move(call));
  spawn_([this, &entry, moved, locks_at_arrival] { run(entry, *moved, locks_at_arrival); });
  return true;
}

}  // namespace kitewharf::app
