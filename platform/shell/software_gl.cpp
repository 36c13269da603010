/*
 * Judges from the entries of a device folder whether GL would be software only, and in that case
 * sets GDK_GL to turn it off.
 */
#include "platform/shell/software_gl.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace kitewharf::platform {

bool gl_is_software_only(const std::filesystem::path& devices) {
  std::error_code error;
  if (std::filesystem::exists(devices / "nvidiactl", error)) return false;
  // A missing dri folder sets `error` and skips the loop, which counts as no render node.
  for (std::filesystem::directory_iterator it(devices / "dri", error), end; !error && it != end;
       it.increment(error)) {
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return false;
  }
  return true;
}

bool turn_off_software_gl(const std::filesystem::path& devices) {
  if (std::getenv("GDK_GL") != nullptr || std::getenv("GDK_DEBUG") != nullptr) return false;
  if (!gl_is_software_only(devices)) return false;
  return ::setenv("GDK_GL", "disable", 0) == 0;
}

}  // namespace kitewharf::platform
