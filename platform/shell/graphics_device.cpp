/*
 * Judges by file names alone and opens no device.
 */
#include "platform/shell/graphics_device.h"

#include <string_view>
#include <system_error>

namespace kitewharf::platform {

bool has_gpu_device(const std::filesystem::path& devices) {
  std::error_code error;
  // A missing dri folder sets the error and skips the loop; a failed increment ends it, and the
  // NVIDIA checks still run.
  for (std::filesystem::directory_iterator it(devices / "dri", error), end; !error && it != end;
       it.increment(error)) {
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
  }
  return std::filesystem::exists(devices / "nvidiactl", error) ||
         std::filesystem::exists(devices / "nvidia0", error);
}

}  // namespace kitewharf::platform
