#pragma once
// Test support only: this process's resident memory, as the kernel counts it (Linux /proc).
// Under AddressSanitizer the figures include its shadow memory and quarantine, so a bound on
// them means something only in an unsanitized build (resident_memory_is_meaningful()).

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/heap_usage.h"

namespace kitewharf::testing {

[[nodiscard]] constexpr bool resident_memory_is_meaningful() {
#if defined(KW_HEAP_USAGE_ASAN)
  return false;
#else
  return true;
#endif
}

// Resident bytes now (/proc/self/statm); 0 when unreadable.
[[nodiscard]] inline std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
}

// The most resident at once since the process began or the last reset_peak_resident()
// (VmHWM of /proc/self/status); 0 when unreadable.
[[nodiscard]] inline std::int64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    std::istringstream in(line.substr(6));
    std::int64_t kib = 0;
    in >> kib;
    return kib * 1024;
  }
  return 0;
}

// Starts a new peak from what is resident now; false when the kernel refused.
inline bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace kitewharf::testing
