/*
 * Resolves per-user folders from environment variables, read afresh on each call; the config and
 * data lookups share one helper that falls back to the home folder.
 */
#include "platform/folders/known_folders.h"

#include <cstdlib>
#include <string_view>

namespace kitewharf::platform {
namespace {

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  // A relative value counts as unset: XDG_CONFIG_HOME=conf with HOME=/home/u yields
  // /home/u/.config, not a path that shifts with the working directory.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// $<xdg_var> when absolute, else $HOME/<fallback>.
std::optional<std::filesystem::path> xdg_dir(const char* xdg_var, std::string_view fallback) {
  if (auto dir = absolute_from_env(xdg_var)) return dir;
  // `fallback` must stay relative, since `/` with an absolute right side would drop the home
  // folder.
  if (auto home = home_dir()) return *home / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() { return absolute_from_env("HOME"); }

std::optional<std::filesystem::path> user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> user_data_local_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

}  // namespace kitewharf::platform
