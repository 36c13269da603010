/*
 * Checks the GL decision against temporary folders in place of /dev, so the machine's own devices
 * do not affect the result. The first test varies only the folder's entries. The second also
 * changes the process environment, under a guard that clears both variables at the start and
 * restores them at the end; its steps run in order, and each removes the variable it set before
 * the next.
 */
#include "platform/shell/software_gl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/testing/temp_dir.h"

namespace kitewharf::platform {
namespace {

// A device folder holding the given entries (paths below it, made as empty files).
void make_devices(const std::filesystem::path& root, std::initializer_list<std::string_view> entries) {
  for (std::string_view entry : entries) {
    const std::filesystem::path path = root / entry;
    // The stream creates no folders, so "dri" has to exist before "dri/card0" can be written.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path).put('\0');
  }
}

TEST(SoftwareGl, OnlyARenderNodeOrAnNvidiaDeviceMeansHardwareGl) {
  struct Case {
    std::string_view name;
    std::initializer_list<std::string_view> entries;
    bool software_only;
  };
  // A card node alone still counts as software only, because the check looks for the renderD
  // prefix.
  const Case cases[] = {
      {"no devices at all", {}, true},
      {"a display device without rendering", {"dri/card0", "fb0"}, true},
      {"a render node", {"dri/card0", "dri/renderD128"}, false},
      {"the NVIDIA driver", {"nvidiactl", "nvidia0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kitewharf::testing::TempDir dir;
    make_devices(dir.path(), c.entries);
    EXPECT_EQ(gl_is_software_only(dir.path()), c.software_only);
  }
}

// Puts the process's GDK_GL and GDK_DEBUG back as they were.
class SavedToolkitEnvironment {
 public:
  // The members read the old values before the body clears them.
  SavedToolkitEnvironment() : gl_(read("GDK_GL")), debug_(read("GDK_DEBUG")) {
    ::unsetenv("GDK_GL");
    ::unsetenv("GDK_DEBUG");
  }
  ~SavedToolkitEnvironment() {
    restore("GDK_GL", gl_);
    restore("GDK_DEBUG", debug_);
  }

 private:
  // Copies the value, since changing the variable may invalidate getenv's pointer. An empty result
  // means unset, which differs from set but empty.
  static std::optional<std::string> read(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> gl_;
  std::optional<std::string> debug_;
};

TEST(SoftwareGl, TurnsToolkitGlOffOnlyForSoftwareGlAndNeverOverTheUsersChoice) {
  SavedToolkitEnvironment saved;
  kitewharf::testing::TempDir software;
  kitewharf::testing::TempDir hardware;
  make_devices(hardware.path(), {"dri/renderD128"});

  EXPECT_FALSE(turn_off_software_gl(hardware.path()));
  EXPECT_EQ(std::getenv("GDK_GL"), nullptr);

  ::setenv("GDK_DEBUG", "", 1);  // set, even empty: the user chose
  EXPECT_FALSE(turn_off_software_gl(software.path()));
  EXPECT_EQ(std::getenv("GDK_GL"), nullptr);
  ::unsetenv("GDK_DEBUG");

  ::setenv("GDK_GL", "always", 1);
  EXPECT_FALSE(turn_off_software_gl(software.path()));
  EXPECT_STREQ(std::getenv("GDK_GL"), "always");
  ::unsetenv("GDK_GL");

  // The folder is empty and both variables are unset, so nothing holds the function back.
  EXPECT_TRUE(turn_off_software_gl(software.path()));
  EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
}

}  // namespace
}  // namespace kitewharf::platform
