#pragma once
// The per-user folders the program keeps its files in, resolved the XDG way (the Linux
// counterparts of the roaming and local application-data folders):
//   config folder      $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config
//   local data folder  $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share
//   home folder        $HOME
// A folder is unknown (nullopt) when the variables it needs are unset or empty (or, for
// HOME, not absolute). Nothing is created here.
//
// Thread-safety: reads the environment; safe as long as no thread changes it meanwhile.

#include <filesystem>
#include <optional>

namespace kitewharf::platform {

[[nodiscard]] std::optional<std::filesystem::path> home_dir();
[[nodiscard]] std::optional<std::filesystem::path> user_config_dir();
[[nodiscard]] std::optional<std::filesystem::path> user_data_local_dir();

}  // namespace kitewharf::platform
