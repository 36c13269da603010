#pragma once
// The command catalogue: the 75 command names the dispatcher knows, each with its kind
// (synchronous on the delivering thread, or an asynchronous task), the session rule its body
// applies, its group and its JSON arguments in declared order.
//
// Session rules (session_rules.h):
//   Guarded   require_session: locked -> "Vault is locked", idle -> auto-lock, else refreshed
//   Presence  "Vault is locked" when no session; no inactivity check
//   Own       `is_unlocked` and `lock`, each with its own rule
//   None      no open vault needed
//
// Groups are added to the dispatcher one file each (all_commands.cpp). Commands of a group
// that is not built yet are in the catalogue but not in the dispatcher, so the shell refuses
// them with "Command {name} not found".
//
// `add_catalogue_command` adds a command under its catalogue entry: the kind comes from the
// catalogue, and before the body runs every declared argument is read in declared order; the
// first that fails answers its argument error (command_args.h) and the body does not run.
// Thread-safety: the catalogue is constant data.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "apps/desktop/commands/command_args.h"
#include "apps/desktop/commands/dispatcher.h"

namespace kitewharf::app {

enum class SessionRule : std::uint8_t { Guarded, Presence, Own, None };

enum class CommandGroup : std::uint8_t {
  VaultLifecycle,
  DevicePairing,
  Entries,
  Trash,
  EntryTools,  // import, export, one-time codes, generator, copying
  RelaySync,
  P2pSync,
  SecurityChecks,
  AgentAudit,
  Settings,
};

// The JSON argument types of the catalogue (what absent and null mean: command_args.h).
enum class ArgType : std::uint8_t {
  Text,
  OptionalText,
  TextList,
  OptionalTextList,
  Boolean,
  OptionalBoolean,
  U16,
  U32,
  OptionalU64,
  NewEntryRecord,
  UpdateEntryRecord,
  PwgenOptionsRecord,
};

struct ArgDecl {
  std::string_view key;
  ArgType type;
};

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
  SessionRule rule;
  CommandGroup group;
  std::span<const ArgDecl> args;
};

// All 75 entries, grouped as above.
[[nodiscard]] std::span<const CommandInfo> command_catalogue();

// The entry of `name` (exact bytes), or nullptr.
[[nodiscard]] const CommandInfo* find_command_info(std::string_view name);

// Reads every declared argument of `info` from `args`, in order; the first argument error,
// or nullopt when all read.
[[nodiscard]] std::optional<std::string> check_declared_arguments(const CommandInfo& info,
                                                                  const CommandArgs& args);

// Adds `name` with `body` as described at the top. A name missing from the catalogue is a
// programming error and aborts.
void add_catalogue_command(Dispatcher& dispatcher, std::string_view name, CommandBody body);

// A command body that is a member function of a group's command object.
template <class Commands>
using MemberCommand = std::pair<std::string_view, CommandOutcome (Commands::*)(const CommandInput&) const>;

// Adds each (name, member) as above, its body calling the member on the shared `commands`.
template <class Commands>
void add_member_commands(Dispatcher& dispatcher, std::shared_ptr<const Commands> commands,
                         std::initializer_list<MemberCommand<std::type_identity_t<Commands>>> members) {
  for (const auto& member : members) {
    const auto method = member.second;  // a plain variable: clang 14 cannot capture a structured binding
    add_catalogue_command(dispatcher, member.first,
                          [commands, method](const CommandInput& in) { return ((*commands).*method)(in); });
  }
}

}  // namespace kitewharf::app
