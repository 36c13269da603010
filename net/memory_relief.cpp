/*
 * Folds repeated trim requests into a single timer wait, whose handler trims the heap and stamps
 * the time from which the next wait is measured.
 */
#include "net/memory_relief.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kitewharf::net {

void release_free_memory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

void bound_allocator_arenas(int arenas) {
#if defined(__GLIBC__)
  (void)::mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

void MemoryRelief::request() {
  if (pending_) return;
  pending_ = true;
  const auto now = std::chrono::steady_clock::now();
  // With a 20 ms interval and a trim 5 ms ago, due lies 15 ms ahead.
  const auto due = last_ ? *last_ + interval_ : now;
  timer_.expires_at(due > now ? due : now);
  // Held weakly, so a waiting timer does not keep the object alive.
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->run();
  });
}

void map_large_blocks_apart(std::size_t bytes) {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

void MemoryRelief::run() {
  pending_ = false;
  last_ = std::chrono::steady_clock::now();
  if (!large_blocks_apart_) {
    map_large_blocks_apart(kLargeBlock);
    large_blocks_apart_ = true;
  }
  release_free_memory();
  ++runs_;
}

}  // namespace kitewharf::net
