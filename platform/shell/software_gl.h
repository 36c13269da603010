#pragma once
// GL on machines that have no graphics device: Mesa's software rasteriser is all there is,
// and it only costs start-up time. GTK probes GLX visuals when it opens the display and WebKit
// composites the page with GL, each loading Mesa and LLVM and building shader code on the CPU
// before the first frame; the page draws the same without it.

#include <filesystem>

namespace kitewharf::platform {

// True when the device folder (normally /dev) has no DRM render node (dri/renderD*) and no
// NVIDIA control device (nvidiactl): every GL the machine offers is then a software one.
[[nodiscard]] bool gl_is_software_only(const std::filesystem::path& devices);

// When GL is software only, turns GTK's GL off (GDK_GL=disable, which WebKit follows by drawing
// without GL compositing), unless the user already chose with GDK_GL or GDK_DEBUG. Returns
// whether GL was turned off. Sets an environment variable: call it before gtk_init and before
// the program starts other threads.
bool turn_off_software_gl(const std::filesystem::path& devices = "/dev");

}  // namespace kitewharf::platform
