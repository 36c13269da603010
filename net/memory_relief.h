#pragma once
// Giving freed heap memory back to the system. The allocator keeps what was freed for later
// use; after peers made the host hold a budget's worth of buffers (byte_budget.h) and let it
// go, that memory would stay resident for the rest of the process's life. The host asks for
// relief as its budgets give bytes back (Host's constructor), and
// MemoryRelief trims the heap (glibc's malloc_trim; nothing elsewhere), at most once per
// interval: a request inside the interval runs at its end, so the last one is never lost. Its
// first run also has blocks of 256 KiB or more mapped apart (map_large_blocks_apart): the buffers
// peers fill then go back when freed rather than stay in the heap between trims. Without
// pressure nothing changes (a bulk transfer's buffers are reused from the heap).
//
// Thread-safety: one thread (the executor's). Secrets: none.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "net/asio.h"

namespace kitewharf::net {

// Returns the free memory of every heap arena to the system, as far as the allocator can.
void release_free_memory();

// From now on, blocks of `bytes` or more are mapped apart from the heap and go back to the
// system as soon as they are freed, for the whole process (glibc's M_MMAP_THRESHOLD, which
// also ends its raising of the threshold to the largest block freed; nothing elsewhere).
void map_large_blocks_apart(std::size_t bytes);

// Bounds the allocator's arenas for the whole process (glibc's M_ARENA_MAX; nothing
// elsewhere). Each thread that allocates may otherwise get an arena of its own, whose freed
// memory no other thread reuses; call it once, early, before threads start.
void bound_allocator_arenas(int arenas);

class MemoryRelief : public std::enable_shared_from_this<MemoryRelief> {
 public:
  [[nodiscard]] static std::shared_ptr<MemoryRelief> create(executor_type ex,
                                                            std::chrono::milliseconds interval) {
    return std::shared_ptr<MemoryRelief>(new MemoryRelief(std::move(ex), interval));
  }
  // Asks for a trim: posted (never inside the caller's own call), or at the interval's end.
  void request();
  // True while a trim is asked for and not yet done.
  [[nodiscard]] bool pending() const { return pending_; }
  // Trims done so far.
  [[nodiscard]] std::uint64_t runs() const { return runs_; }

 private:
  MemoryRelief(executor_type ex, std::chrono::milliseconds interval)
      : timer_(std::move(ex)), interval_(interval) {}
  void run();

  static constexpr std::size_t kLargeBlock = std::size_t{256} << 10;

  asio::steady_timer timer_;
  std::chrono::milliseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;  // the last trim, if any
  bool pending_ = false;
  bool large_blocks_apart_ = false;
  std::uint64_t runs_ = 0;
};

}  // namespace kitewharf::net
