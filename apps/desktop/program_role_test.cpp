/*
 * Checks three separate things: the role chosen from arguments and executable name, the operation
 * allow list with the default icon's pixels, and the embedded page with the files it loads. The
 * role test runs one table of cases through choose_program_role, while the others walk the
 * program's built-in data. ASSERT guards values that later lines depend on, and EXPECT lets the
 * remaining checks go on after a mismatch.
 */
#include "apps/desktop/program_role.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "apps/desktop/assets/embedded_assets.h"
#include "apps/desktop/config/app_config.h"

namespace kitewharf::app {
namespace {

TEST(ProgramRole, SwitchesAndTheNameRule) {
  struct Case {
    // The views point at string literals, which outlive the table.
    std::vector<std::string_view> args;
    std::optional<std::filesystem::path> exe;
    ProgramRole want;
  };
  const std::filesystem::path desktop = "/opt/kitewharf/kitewharf";
  const Case cases[] = {
      {{"kitewharf"}, desktop, ProgramRole::Desktop},
      {{"kitewharf", "--uninstall-native-host", "--install-native-host"},
       desktop,
       ProgramRole::InstallNativeHost},
      {{"kitewharf", "--uninstall-native-host", "--native-messaging"},
       desktop,
       ProgramRole::UninstallNativeHost},
      {{"kitewharf", "--native-messaging"}, desktop, ProgramRole::NativeMessagingHost},
      {{"kitewharf", "--Native-Messaging", "--install-native-host=1", "-native-messaging"},
       desktop,
       ProgramRole::Desktop},
      {{"--install-native-host"},
       std::nullopt,
       ProgramRole::InstallNativeHost},  // the program's own path counts
      {{"x"}, "/bin/KITEWHARF-NATIVE-HOST", ProgramRole::NativeMessagingHost},
      {{"x"}, "/bin/kitewharf-native-host.exe", ProgramRole::NativeMessagingHost},
      {{"x"},
       "/bin/kitewharf.native-host.tmp",
       ProgramRole::NativeMessagingHost},                           // only the last extension goes
      {{"x"}, "/bin/kitewharf.native-host", ProgramRole::Desktop},  // ".native-host" is the extension
      {{"x"}, "/bin/nativehost", ProgramRole::Desktop},
      {{"x"}, "/bin/native_host", ProgramRole::Desktop},
      {{"x"}, "/native-host/kitewharf", ProgramRole::Desktop},  // the folder does not count
      {{"x"}, std::nullopt, ProgramRole::Desktop},
      {{"x", "--install-native-host"}, "/bin/kitewharf-native-host", ProgramRole::InstallNativeHost},
  };
  for (const auto& c : cases) {
    // Names the executable in a failure message, since all cases fail at the same statement.
    SCOPED_TRACE(c.exe ? c.exe->string() : "no executable path");
    EXPECT_EQ(choose_program_role(c.args, c.exe), c.want);
  }
}

TEST(AppConfig, HostOperationAllowListHas95DistinctNamedOperations) {
  auto list = host_operation_allow_list();
  ASSERT_EQ(list.size(), 95u);
  // A set drops repeats, so a name listed twice leaves fewer than 95 here even though the list
  // itself has 95 entries.
  std::set<std::string_view> distinct(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), 95u);
  for (auto name : list) {
    EXPECT_TRUE(name.starts_with("plugin:") && name.find('|') != std::string_view::npos) << name;
  }
  for (auto used :
       {"plugin:app|version", "plugin:dialog|open", "plugin:dialog|save", "plugin:opener|open_url"}) {
    EXPECT_TRUE(distinct.contains(used)) << used;
  }
  EXPECT_FALSE(distinct.contains("plugin:fs|read_file"));
  EXPECT_EQ(default_window_icon_rgba().size(), 1024u);
  // Four bytes per pixel make 1024 / 4 = 256 pixels; alpha sits at offsets 3, 7 and so on up to
  // 1023, and 0xff there means fully opaque.
  for (std::size_t alpha = 3; alpha < 1024; alpha += 4) EXPECT_EQ(default_window_icon_rgba()[alpha], 0xff);
}

TEST(EmbeddedAssets, EveryFileDecompressesToItsSizeAndThePageLoadsOneModuleAndOneStylesheet) {
  const auto& assets = embedded_ui_assets();
  ASSERT_FALSE(assets.table().empty());
  for (const auto& asset : assets.table()) {
    SCOPED_TRACE(std::string(asset.path));
    auto bytes = assets.get(asset.path);
    // The result is dereferenced next, so an empty one must end the test here.
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), asset.size);
    EXPECT_TRUE(asset.path.starts_with("/"));
  }
  auto page = assets.get("/index.html");
  ASSERT_TRUE(page);
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    // Restarting one byte past each hit keeps the same match from being found again.
    for (auto at = page->find(needle); at != std::string::npos; at = page->find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<script"), 1u);
  EXPECT_EQ(count("type=\"module\""), 1u);
  EXPECT_EQ(count("rel=\"stylesheet\""), 1u);
  EXPECT_EQ(count("<style"), 0u);
  EXPECT_NE(page->find("<div id=\"app\"></div>"), std::string::npos);
  EXPECT_NE(page->find("<title>Kitewharf</title>"), std::string::npos);
  // Everything the page references is in the table.
  for (auto at = page->find("/assets/"); at != std::string::npos; at = page->find("/assets/", at + 1)) {
    // The reference runs up to the closing quote: from src="/assets/a.js" the text looked up is
    // /assets/a.js.
    const auto end = page->find('"', at);
    EXPECT_NE(assets.find(page->substr(at, end - at)), nullptr) << page->substr(at, end - at);
  }
  EXPECT_EQ(assets.get("/missing.js"), std::nullopt);
  // Lookup needs the leading slash, so the same name without it finds nothing.
  EXPECT_EQ(assets.get("index.html"), std::nullopt);
  EXPECT_EQ(asset_content_type("/assets/a.js"), "text/javascript");
  EXPECT_EQ(asset_content_type("/index.html"), "text/html");
  EXPECT_EQ(asset_content_type("/assets/a.css"), "text/css");
}

}  // namespace
}  // namespace kitewharf::app
