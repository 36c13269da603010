/*
 * Replaces the global allocation operators so that heap bytes are charged to the meter attached to
 * the allocating thread. Each form of new ends in allocate, which puts a Header in front of the
 * block; each form of delete ends in release, which reads that Header to credit the same meter and
 * free the memory. A meter must therefore outlive the blocks charged to it, even after it is
 * detached.
 */
#include "testing/allocation_meter.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kitewharf::testing {
namespace {

thread_local AllocationMeter* current_meter = nullptr;

// Stored just before every block handed out: where the block really starts, who pays for it
// and how much it is.
struct alignas(16) Header {
  void* base;
  AllocationMeter* meter;
  std::size_t size;
};

void* allocate(std::size_t size, std::size_t alignment) {
  if (alignment < alignof(Header)) alignment = alignof(Header);
  // Enough for the header plus the worst shift, given that malloc returns 16-byte aligned memory.
  // With a 32-byte Header and alignment 64, room is 80: a base of 0x1030 gives 0x1050 after the
  // header, rounds up to 0x1080, and exactly size bytes remain.
  const std::size_t room = sizeof(Header) + alignment - alignof(Header);
  void* base = std::malloc(size + room);
  if (!base) return nullptr;
  auto at = reinterpret_cast<std::uintptr_t>(base) + sizeof(Header);
  at = (at + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  auto* header = reinterpret_cast<Header*>(at) - 1;
  header->base = base;
  header->meter = current_meter;
  header->size = size;
  // Only the requested size counts, not room. Charging touches atomics alone; allocating through
  // new in here would recurse.
  if (header->meter) header->meter->charge(static_cast<std::int64_t>(size));
  return reinterpret_cast<void*>(at);
}

void release(void* p) {
  if (!p) return;
  auto* header = static_cast<Header*>(p) - 1;
  if (header->meter) header->meter->charge(-static_cast<std::int64_t>(header->size));
  // The caller's pointer lies inside the malloc block, so the saved base is what must be freed.
  std::free(header->base);
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void AllocationMeter::attach_current_thread(AllocationMeter* meter) { current_meter = meter; }

void AllocationMeter::charge(std::int64_t bytes) {
  const std::int64_t now = live_.fetch_add(bytes) + bytes;
  std::int64_t peak = peak_.load();
  // A failed exchange reloads peak, so the loop ends once this thread stores now or another has
  // stored at least as much. With live 100, peak 120 and a charge of 50, peak becomes 150; a
  // release normally skips the loop.
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace kitewharf::testing

using kitewharf::testing::allocate;
using kitewharf::testing::allocate_or_throw;
using kitewharf::testing::release;

// Alignment 0 is raised to that of Header in allocate.
void* operator new(std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
