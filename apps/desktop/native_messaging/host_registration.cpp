#include "apps/desktop/native_messaging/host_registration.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/common/atomic_file.h"
#include "core/common/text.h"
#include "core/common/utf8.h"
#include "platform/folders/known_folders.h"
#include "platform/process/program_image.h"

#ifndef KW_FIREFOX_EXTENSION_ID
#define KW_FIREFOX_EXTENSION_ID "browser-extension@kitewharf.desktop"
#endif

namespace kitewharf::app {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kAllowedChromeExtensionIds{"pmgkoabhcenjdlfipmgkoabhcenjdlfi",
                                                                     "lhnaepgcobkfimdjlhnaepgcobkfimdj",
                                                                     "dobifkmpaglenhcjdobifkmpaglenhcj"};

tl::unexpected<std::string> fail(std::string text) { return tl::unexpected(std::move(text)); }

std::string manifest_file_name() { return std::string(kNativeHostName) + ".json"; }

fs::path helper_dir(const fs::path& host_dir) { return host_dir / "bin"; }
fs::path helper_path(const fs::path& host_dir) { return helper_dir(host_dir) / kHelperFileName; }
fs::path chromium_manifest_path(const fs::path& host_dir) {
  return host_dir / "manifests" / "chromium" / manifest_file_name();
}
fs::path firefox_manifest_path(const fs::path& host_dir) {
  return host_dir / "manifests" / "firefox" / manifest_file_name();
}

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Whether the helper must be (re)copied from `exe`: it is missing, differs in size, or is
// older than the program.
tl::expected<bool, std::string> helper_needs_copy(const fs::path& exe, const fs::path& helper) {
  std::error_code ec;
  const auto helper_size = fs::file_size(helper, ec);
  if (ec) return true;
  const auto helper_time = fs::last_write_time(helper, ec);
  if (ec) return true;
  const auto exe_size = fs::file_size(exe, ec);
  if (ec) return fail("source metadata: " + ec.message());
  const auto exe_time = fs::last_write_time(exe, ec);
  if (ec) return fail("source metadata: " + ec.message());
  return !(helper_size == exe_size && helper_time >= exe_time);
}

// Copies the program through the temporary name (keeping its modification time) and puts the
// copy in the helper's place.
TextStatus copy_helper(const fs::path& exe, const fs::path& helper, const fs::path& copy) {
  std::error_code ec;
  fs::copy_file(exe, copy, fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    const auto time = fs::last_write_time(exe, ec);
    if (!ec) fs::last_write_time(copy, time, ec);
  }
  if (ec) return fail("copy helper: " + ec.message());
  if (fs::symlink_status(helper, ec).type() != fs::file_type::not_found) {
    if (!fs::remove(helper, ec) && ec) return fail("remove stale helper: " + ec.message());
  }
  fs::rename(copy, helper, ec);
  if (ec) return fail("activate helper: " + ec.message());
  return {};
}

// Removes `path` when it exists; a missing file is fine.
TextStatus remove_file_if_present(const fs::path& path, std::string_view what) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return fail(std::string(what) + " " + path.string() + ": " + ec.message());
  }
  return {};
}

// Removes empty folders upward from `dir` while the removed folder's parent is named
// "native-host" or "Kitewharf".
TextStatus remove_empty_folders_upward(fs::path dir) {
  while (true) {
    if (::rmdir(dir.c_str()) != 0) {
      const int error = errno;
      if (error == ENOENT || error == ENOTEMPTY || error == EEXIST) return {};
      return fail("remove dir " + dir.string() + ": " +
                  std::error_code(error, std::generic_category()).message());
    }
    fs::path parent = dir.parent_path();
    const std::string name = parent.filename().string();
    if (name != "native-host" && name != "Kitewharf") return {};
    dir = std::move(parent);
  }
}

}  // namespace

NativeHostPlaces NativeHostPlaces::from_environment() {
  NativeHostPlaces places;
  if (auto data = platform::user_data_local_dir()) places.host_dir = *data / "Kitewharf" / "native-host";
  const auto config = platform::user_config_dir();
  const auto home = platform::home_dir();
  auto under = [](const std::optional<fs::path>& base, std::string_view rest) -> std::optional<fs::path> {
    if (!base) return std::nullopt;
    return *base / rest;
  };
  places.browsers[0] = {"chrome", false, under(config, "google-chrome/NativeMessagingHosts")};
  places.browsers[1] = {"chromium", false, under(config, "chromium/NativeMessagingHosts")};
  places.browsers[2] = {"edge", false, under(config, "microsoft-edge/NativeMessagingHosts")};
  places.browsers[3] = {"firefox", true, under(home, ".mozilla/native-messaging-hosts")};
  return places;
}

bool native_host_install_disabled() {
  if (auto value = env_text("KITEWHARF_DISABLE_NATIVE_HOST_INSTALL")) {
    const std::string word = ascii_lower(trim_unicode_whitespace(*value));
    if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
  }
  if (auto value = env_text("APP_SANDBOX_CONTAINER_ID")) {
    if (!trim_unicode_whitespace(*value).empty()) return true;
  }
  return false;
}

nlohmann::json chromium_manifest(std::string_view helper) {
  nlohmann::json origins = nlohmann::json::array();
  for (auto id : kAllowedChromeExtensionIds) origins.push_back("chrome-extension://" + std::string(id) + "/");
  return {{"allowed_origins", origins},
          {"description", kNativeHostDescription},
          {"name", kNativeHostName},
          {"path", helper},
          {"type", "stdio"}};
}

nlohmann::json firefox_manifest(std::string_view helper) {
  return {{"allowed_extensions", nlohmann::json::array({KW_FIREFOX_EXTENSION_ID})},
          {"description", kNativeHostDescription},
          {"name", kNativeHostName},
          {"path", helper},
          {"type", "stdio"}};
}

std::string manifest_text(const nlohmann::json& manifest) { return manifest.dump(2); }

// Steps: serialise ("serialize manifest: {}"); when the file exists read it whole as UTF-8
// text ("read manifest {path}: {error}") and stop when its bytes are equal; create the folder
// ("create manifest dir {dir}: {error}"); write the file ("write manifest {path}: {error}").
TextStatus write_manifest_if_changed(const fs::path& path, const nlohmann::json& manifest) {
  std::string bytes;
  try {
    bytes = manifest_text(manifest);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("serialize manifest: ") + e.what());
  }
  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return fail("read manifest " + path.string() + ": read failed");
    if (!is_valid_utf8(old))
      return fail("read manifest " + path.string() + ": stream did not contain valid UTF-8");
    if (old == bytes) return {};
  }
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("create manifest dir " + path.parent_path().string() + ": " + ec.message());
  // Replaced in one step, so that a browser never reads a half written manifest; 0644 like
  // any file the browser reads (it holds no secret). A temporary file of this writer's own:
  // two programs may install at once.
  AtomicWriteOptions options;
  options.mode = 0644;
  options.unique_temp = true;
  if (!write_file_atomically(path, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                             options))
    return fail("write manifest " + path.string() + ": write failed");
  return {};
}

// Steps and texts: "current exe: {}"; the host folder ("data_local_dir unavailable");
// "create helper dir: {}"; the helper copy ("source metadata: {}", "copy helper: {}", "remove
// stale helper: {}", "activate helper: {}"); "helper path is not valid unicode"; the two own
// manifests; then each browser's copy ("{browser} manifest path is not valid unicode", a
// browser whose folder is unknown is skipped).
TextStatus install_native_host(const NativeHostPlaces& places,
                               const tl::expected<fs::path, std::string>& exe) {
  if (!exe) return fail("current exe: " + exe.error());
  if (!places.host_dir) return fail(std::string(kDataLocalDirUnavailable));
  const fs::path& host_dir = *places.host_dir;
  std::error_code ec;
  fs::create_directories(helper_dir(host_dir), ec);
  if (ec) return fail("create helper dir: " + ec.message());

  const fs::path helper = helper_path(host_dir);
  auto needs_copy = helper_needs_copy(*exe, helper);
  if (!needs_copy) return fail(needs_copy.error());
  if (*needs_copy) {
    if (auto copied = copy_helper(*exe, helper, helper_dir(host_dir) / kHelperCopyFileName); !copied)
      return copied;
  }

  const std::string helper_text = helper.string();
  if (!is_valid_utf8(helper_text)) return fail("helper path is not valid unicode");
  const nlohmann::json chromium = chromium_manifest(helper_text);
  const nlohmann::json firefox = firefox_manifest(helper_text);
  if (auto w = write_manifest_if_changed(chromium_manifest_path(host_dir), chromium); !w) return w;
  if (auto w = write_manifest_if_changed(firefox_manifest_path(host_dir), firefox); !w) return w;

  for (const auto& browser : places.browsers) {
    if (!browser.folder) continue;
    const fs::path path = *browser.folder / manifest_file_name();
    if (!is_valid_utf8(path.string())) {
      return fail(std::string(browser.browser) + " manifest path is not valid unicode");
    }
    if (auto w = write_manifest_if_changed(path, browser.firefox_form ? firefox : chromium); !w) return w;
  }
  return {};
}

// Steps and texts: the own manifests ("remove manifest {path}: {error}"; with no local data
// folder they are looked for under "."), each browser's copy (the same text), the host folder
// again ("data_local_dir unavailable"), the helper ("remove helper {path}: {error}"), then
// empty folders upward ("remove dir {dir}: {error}"). Missing files are not errors.
TextStatus uninstall_native_host(const NativeHostPlaces& places) {
  const fs::path base = places.host_dir.value_or(fs::path("."));
  if (auto r = remove_file_if_present(chromium_manifest_path(base), "remove manifest"); !r) return r;
  if (auto r = remove_file_if_present(firefox_manifest_path(base), "remove manifest"); !r) return r;
  for (const auto& browser : places.browsers) {
    if (!browser.folder) continue;
    if (auto r = remove_file_if_present(*browser.folder / manifest_file_name(), "remove manifest"); !r)
      return r;
  }
  if (!places.host_dir) return fail(std::string(kDataLocalDirUnavailable));
  if (auto r = remove_file_if_present(helper_path(*places.host_dir), "remove helper"); !r) return r;
  return remove_empty_folders_upward(*places.host_dir);
}

TextStatus install_native_host() {
  if (native_host_install_disabled()) return {};
  return install_native_host(NativeHostPlaces::from_environment(), current_exe_path());
}

TextStatus uninstall_native_host() {
  if (native_host_install_disabled()) return {};
  return uninstall_native_host(NativeHostPlaces::from_environment());
}

tl::expected<fs::path, std::string> current_exe_path() {
  // The program's own file, also when the dynamic loader started it (/proc/self/exe then
  // names the loader, whose path must not be registered nor choose the program's role).
  if (auto image = platform::current_program_image()) return fs::path(image->file);
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return path;
}

}  // namespace kitewharf::app
