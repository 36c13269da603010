#pragma once
// Which of its three roles the program takes, chosen once at start from the command line and
// from the executable's own file name.
//
// Switches are compared with whole arguments, exactly and case-sensitively; every argument
// is examined (the program's own path included) and others are ignored:
//   --install-native-host    install or refresh the browser registration, then exit (wins
//                            over everything else)
//   --uninstall-native-host  remove it, then exit (only when no argument is the install switch)
//   --native-messaging       run as native-messaging host
// Name rule: the program is also the native-messaging host when the file name of its
// executable without its last extension, with A-Z lowered, contains "native-host" (so the
// registered helper "kitewharf-native-host", a copy of the program, takes the host role).
// Without a known executable path, or without a file stem, the rule does not apply. The rule
// looks at ASCII bytes only, so replacing invalid UTF-8 first would not change its answer.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace kitewharf::app {

enum class ProgramRole { InstallNativeHost, UninstallNativeHost, NativeMessagingHost, Desktop };

[[nodiscard]] bool executable_name_selects_host(const std::filesystem::path& executable);

[[nodiscard]] bool is_native_messaging_mode(std::span<const std::string_view> args,
                                            const std::optional<std::filesystem::path>& executable);

[[nodiscard]] ProgramRole choose_program_role(std::span<const std::string_view> args,
                                              const std::optional<std::filesystem::path>& executable);

}  // namespace kitewharf::app
