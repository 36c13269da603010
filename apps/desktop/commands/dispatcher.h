#pragma once
// The command dispatcher: the one door from the page to the native side.
//
// The shell hands every application command the page calls (every name not beginning with
// "plugin:") to `invoke_handler`. Names are compared as exact bytes: case-sensitive, no
// trimming, no normalisation, no prefix matching; the lookup allocates nothing.
//   - unknown name: the call is released unanswered and `invoke_handler` returns false; the
//     shell then refuses it with "Command {name} not found";
//   - synchronous command: its body runs now, on the calling thread, and answers before
//     `invoke_handler` returns true;
//   - asynchronous command: the whole call moves into a new task given to the runtime's task
//     spawner, and `invoke_handler` returns true at once; the task runs the body and answers.
// Either way the session slot's lock count is read on the calling thread as the call arrives,
// before any task is spawned, and handed to the body (CommandInput::locks_at_arrival).
// A body reads its arguments in their declared order (command_args.h); the first argument
// that fails answers the argument error and the rest of the body does not run. Answers: the
// result's compact JSON text, or the failure value's.
//
// Commands are added by group at start-up (one file per group, `add_*_commands`), before the
// window loads its page; afterwards the table is only read.
//
// Thread-safety: `invoke_handler` may be called from any thread once the table is complete;
// the dispatcher takes no lock of its own. Bodies take the shared state's locks themselves.

#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/desktop/commands/command.h"
#include "apps/desktop/commands/command_args.h"
#include "apps/desktop/state/app_state.h"

namespace kitewharf::app {

enum class CommandKind { Sync, Async };

// What a body gets: the command's name, its arguments and the shared state; where to put
// work that must not delay the answer (clearing what a placed vault no longer needs): it runs
// on the same thread right after the answer is delivered; and the session slot's lock count
// when the call arrived (session.h, invariant 6): a command that opens a vault installs it
// only while no lock came since.
struct CommandInput {
  std::string_view name;
  const CommandArgs& args;
  AppState& state;
  std::vector<std::function<void()>>* after_answer = nullptr;
  std::uint64_t locks_at_arrival = 0;
};

using CommandBody = std::function<CommandOutcome(const CommandInput&)>;

struct CommandSpec {
  std::string_view name;  // a string literal: the table keeps the view
  CommandKind kind;
  CommandBody body;
};

class Dispatcher {
 public:
  // Runs a task of an asynchronous command on the runtime (detached).
  using TaskSpawner = std::function<void(std::function<void()>)>;

  Dispatcher(AppState& state, TaskSpawner spawn) : state_(state), spawn_(std::move(spawn)) {}

  // Adds one command; a name may be added only once (a second add of a name is a programming
  // error and aborts).
  void add(CommandSpec command);

  // Dispatches `call` as described at the top. Returns whether the name was a command.
  [[nodiscard]] bool invoke_handler(CommandCall call);

  [[nodiscard]] std::size_t command_count() const { return commands_.size(); }
  [[nodiscard]] bool knows(std::string_view name) const { return commands_.contains(name); }

 private:
  struct Entry {
    CommandKind kind;
    CommandBody body;
  };
  void run(const Entry& entry, CommandCall& call, std::uint64_t locks_at_arrival);

  AppState& state_;
  TaskSpawner spawn_;
  std::unordered_map<std::string_view, Entry> commands_;
};

}  // namespace kitewharf::app
