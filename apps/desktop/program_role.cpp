/*
 * Decides the program's role by a chain of checks in which the first match wins: install switch,
 * uninstall switch, then the host test, which itself tries its switch before the file name.
 * Nothing is stored; the answer depends on the two parameters alone.
 */
#include "apps/desktop/program_role.h"

#include <algorithm>
#include <string>

#include "core/common/text.h"

namespace kitewharf::app {
namespace {

bool has_argument(std::span<const std::string_view> args, std::string_view wanted) {
  return std::find(args.begin(), args.end(), wanted) != args.end();
}

}  // namespace

bool executable_name_selects_host(const std::filesystem::path& executable) {
  const std::string stem = executable.stem().string();
  if (stem.empty()) return false;
  return ascii_lower(stem).find("native-host") != std::string::npos;
}

bool is_native_messaging_mode(std::span<const std::string_view> args,
                              const std::optional<std::filesystem::path>& executable) {
  if (has_argument(args, "--native-messaging")) return true;
  // An absent path short-circuits to false, so an empty optional is not dereferenced.
  return executable && executable_name_selects_host(*executable);
}

ProgramRole choose_program_role(std::span<const std::string_view> args,
                                const std::optional<std::filesystem::path>& executable) {
  if (has_argument(args, "--install-native-host")) return ProgramRole::InstallNativeHost;
  // Reached only without the install switch, so giving both installs.
  if (has_argument(args, "--uninstall-native-host")) return ProgramRole::UninstallNativeHost;
  if (is_native_messaging_mode(args, executable)) return ProgramRole::NativeMessagingHost;
  return ProgramRole::Desktop;
}

}  // namespace kitewharf::app
