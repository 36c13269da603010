#pragma once
// Whether the machine has a graphics device, and the painting the web view chooses from it.

#include <filesystem>

namespace kitewharf::platform {

// Whether `devices` (the device folder, /dev) holds a graphics device a GL driver could drive:
// a DRM render node (dri/renderD*), or the device of NVIDIA's own driver. Without one, every
// GL context on the machine is software rasterisation on the CPU.
[[nodiscard]] bool has_gpu_device(const std::filesystem::path& devices = "/dev");

}  // namespace kitewharf::platform
