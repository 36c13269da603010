#pragma once
// The application context: everything the shell is built from, assembled in one pass from the
// fixed configuration (config/app_config.h) and the embedded page: the window, the page's
// content-security policy, the assets, the window icon, the application's identity and the
// host-operation policy.
//
// `build_app_context` runs `generate_context` on a helper thread with an 8 MiB stack and waits
// for it; it fails only when that thread cannot be created ("unable to create thread with
// 8MiB stack").

#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "apps/desktop/assets/embedded_assets.h"
#include "apps/desktop/config/app_config.h"
#include "platform/shell/page_call.h"

namespace kitewharf::app {

struct AppContext {
  WindowConfig window;
  std::string_view content_security_policy;
  const EmbeddedAssets* assets = nullptr;
  std::span<const std::uint8_t> icon_rgba;
  int icon_size = 0;
  std::string_view name;
  std::string_view version;
  std::string_view identifier;
  platform::HostOperationPolicy policy;
};

[[nodiscard]] AppContext generate_context(const EmbeddedAssets& assets);

[[nodiscard]] tl::expected<AppContext, std::string> build_app_context(const EmbeddedAssets& assets);

}  // namespace kitewharf::app
