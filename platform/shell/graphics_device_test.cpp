/*
 * Builds a temporary device folder for each table row and checks the answer against it, so the
 * result does not depend on the devices of the machine running the test.
 */
#include "platform/shell/graphics_device.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kitewharf::platform {
namespace {

TEST(GraphicsDevice, FoundOnlyByARenderNodeOrNvidiasDevice) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // under the device folder
    bool expected;
  };
  const Case cases[] = {
      {"no dri folder", {}, false},
      {"display card without a render node", {"dri/card0"}, false},
      {"render node", {"dri/card0", "dri/renderD128"}, true},
      {"a name that only contains renderD", {"dri/by-path-renderD128"}, false},
      {"NVIDIA control device", {"nvidiactl"}, true},
      {"NVIDIA first device", {"nvidia0"}, true},
  };
  for (const Case& c : cases) {
    testing::TempDir devices("kw-devices-");
    for (const std::string& file : c.files) {
      // Names such as "dri/card0" need their parent folder first; an ordinary file can stand in
      // for a device because the check looks only at names.
      std::filesystem::create_directories((devices.path() / file).parent_path());
      std::ofstream(devices.path() / file).put('\0');
    }
    EXPECT_EQ(has_gpu_device(devices.path()), c.expected) << c.name;
  }
}

// The folder iterator must report the missing folder through its error code, not throw.
TEST(GraphicsDevice, AMissingDeviceFolderHasNone) { EXPECT_FALSE(has_gpu_device("/nonexistent-kw-devices")); }

}  // namespace
}  // namespace kitewharf::platform
