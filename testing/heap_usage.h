#pragma once
// Test support only: the bytes this process has allocated on the heap and not yet freed. Under
// AddressSanitizer that is its allocator's own count (freed blocks waiting in its quarantine
// are not counted); otherwise glibc's in-use figure.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KW_HEAP_USAGE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KW_HEAP_USAGE_ASAN 1
#endif
#endif

#if defined(KW_HEAP_USAGE_ASAN)
// From the sanitizer runtime's allocator interface (its header is not installed with GCC).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace kitewharf::testing {

inline std::size_t live_heap_bytes() {
#if defined(KW_HEAP_USAGE_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace kitewharf::testing
