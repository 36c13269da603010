#pragma once
// Registering the program as the browsers' native-messaging host "com.kitewharf.desktop",
// for the current user only.
//
// Places (Linux; `NativeHostPlaces::from_environment`):
//   host folder        <local data folder>/Kitewharf/native-host  (known_folders.h)
//   helper             <host folder>/bin/kitewharf-native-host: a copy of the running program,
//                      which takes the host role by its file name
//   helper copy        <host folder>/bin/kitewharf-native-host.tmp (copy in progress)
//   own manifests      <host folder>/manifests/chromium/com.kitewharf.desktop.json
//                      <host folder>/manifests/firefox/com.kitewharf.desktop.json
//   browser folders    the per-user folders in which each browser looks for hosts, each
//                      given a copy of its manifest under the same file name:
//                        Chrome    <config folder>/google-chrome/NativeMessagingHosts
//                        Chromium  <config folder>/chromium/NativeMessagingHosts
//                        Edge      <config folder>/microsoft-edge/NativeMessagingHosts
//                        Firefox   $HOME/.mozilla/native-messaging-hosts
// Manifests: JSON objects with sorted keys, pretty-printed with a two-blank indent, no line
// end after the closing brace. Chromium form: allowed_origins (three chrome-extension://{id}/
// origins), description, name, path (the helper), type "stdio"; Firefox form:
// allowed_extensions (the companion add-on's id) in place of allowed_origins.
//
// Opt-outs (`native_host_install_disabled`): KITEWHARF_DISABLE_NATIVE_HOST_INSTALL trimmed
// and lower-cased equal to 1, on, yes or true; else APP_SANDBOX_CONTAINER_ID set and not
// blank. When disabled, install and uninstall succeed without touching anything.
//
// Installation is idempotent: an unchanged helper (same size, not older than the program)
// stays, and a manifest whose bytes are equal is not rewritten. Removal deletes the
// manifests, the browsers' copies and the helper, then the empty host folder and its empty
// "Kitewharf" parent; the bin and manifests folders stay, empty. Steps already done stay done
// when a later one fails. Error texts are listed with each step in the .cpp file.
//
// Thread-safety: runs on the main thread at start-up. Two processes installing at once may
// race on the helper copy; copying through the temporary name and renaming keeps a half
// written helper from being started.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace kitewharf::app {

inline constexpr std::string_view kNativeHostName = "com.kitewharf.desktop";
inline constexpr std::string_view kNativeHostDescription =
    "Kitewharf Desktop - Password Manager Native Messaging Host";
inline constexpr std::string_view kHelperFileName = "kitewharf-native-host";
inline constexpr std::string_view kHelperCopyFileName = "kitewharf-native-host.tmp";
inline constexpr std::string_view kDataLocalDirUnavailable = "data_local_dir unavailable";

using TextStatus = tl::expected<void, std::string>;

struct BrowserHostFolder {
  std::string_view browser;  // "chrome", "chromium", "edge", "firefox"
  bool firefox_form;         // takes the Firefox manifest
  std::optional<std::filesystem::path> folder;
};

struct NativeHostPlaces {
  std::optional<std::filesystem::path> host_dir;  // nullopt: no local data folder
  BrowserHostFolder browsers[4];

  [[nodiscard]] static NativeHostPlaces from_environment();
};

[[nodiscard]] bool native_host_install_disabled();

// The manifest objects for a helper at `helper_path`.
[[nodiscard]] nlohmann::json chromium_manifest(std::string_view helper_path);
[[nodiscard]] nlohmann::json firefox_manifest(std::string_view helper_path);
// A manifest's file form.
[[nodiscard]] std::string manifest_text(const nlohmann::json& manifest);

// Writes the manifest unless the file already holds exactly its bytes.
[[nodiscard]] TextStatus write_manifest_if_changed(const std::filesystem::path& path,
                                                   const nlohmann::json& manifest);

// Installs or refreshes the registration for the program at `current_exe`.
[[nodiscard]] TextStatus install_native_host(
    const NativeHostPlaces& places, const tl::expected<std::filesystem::path, std::string>& current_exe);
[[nodiscard]] TextStatus uninstall_native_host(const NativeHostPlaces& places);

// The same for the running program, with the places of the environment; both do nothing
// when `native_host_install_disabled`.
[[nodiscard]] TextStatus install_native_host();
[[nodiscard]] TextStatus uninstall_native_host();

// The running program's own file (also when the dynamic loader started it), or the
// system's error text.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> current_exe_path();

}  // namespace kitewharf::app
