// The desktop program's heap zero-fills every block it frees.
//
// Texts that carried a secret pass through many hands on their way from the page to the vault
// and back: the JSON reader's token buffers, strings that grow while a reply is written, the
// copies a command body makes of its arguments, the reply envelope. The holders this program
// owns are wiped where their use ends; the buffers inside the libraries (the JSON reader and
// writer, the standard containers as they grow) are only ever released through operator
// delete, so this replacement wipes them too: nothing freed keeps its bytes for a later scan
// of the process memory.
//
// The C heap is wiped the same way, for the libraries in C and those with allocators of their
// own: the web engine's buffers in this process (the text of a field being typed into, which
// the page's process sends over as it is typed; the messages between the processes) and the
// toolkit's are released through free and realloc. `free` zero-fills the
// block's usable size, and `realloc` moves a block only through a wiped free, before the C
// library's own free takes it. The engine keeps a heap of its own unless the environment
// the process started with holds `Malloc` (its library reads it while it loads, before main,
// and the C library sets the environment up again before that, so nothing the program does
// at its start reaches it): the desktop role starts itself again with it when it is missing
// (restart_with_engine_on_c_heap), and the shell takes it out again before the page's
// process starts (DesktopShell::create). Under AddressSanitizer, whose runtime owns malloc
// and free (and whose presence makes the engine use the C heap anyway), the sanitizer's
// allocator is told to fill every freed block with zeros instead.
//
// Linked as an object into the program and into the tests that check it (an archive member
// would lose to the sanitizer runtime's operators), and exported to the libraries the program
// loads (program_exports.map). Every form of new allocates with malloc or posix_memalign,
// every form of delete zero-fills the usable size and frees.
#include "apps/desktop/wiping_heap.h"

#include <malloc.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "platform/process/program_image.h"

#if defined(__SANITIZE_ADDRESS__)
#define KW_WIPING_HEAP_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KW_WIPING_HEAP_UNDER_ASAN 1
#endif
#endif

#if defined(KW_WIPING_HEAP_UNDER_ASAN)

// Read by the sanitizer runtime at start (the environment's ASAN_OPTIONS come after it and
// may change other flags): every freed block is filled with zeros, whatever its size.
extern "C" const char* __asan_default_options() { return "free_fill_byte=0:max_free_fill_size=2147483647"; }

namespace {
void wipe_and_free(void* block) noexcept {
  ::explicit_bzero(block, ::malloc_usable_size(block));
  std::free(block);
}
}  // namespace

#else

// The C library's own allocator, under the names it exports for replacements to call.
extern "C" {
void __libc_free(void* block);
void* __libc_malloc(std::size_t size);
}

namespace {
void wipe_and_free(void* block) noexcept {
  ::explicit_bzero(block, ::malloc_usable_size(block));
  __libc_free(block);
}
}  // namespace

extern "C" void free(void* block) noexcept {
  if (block != nullptr) wipe_and_free(block);
}

// Grows in place where the block's usable size allows (shrinking keeps the block: its tail is
// wiped with it when it is freed); otherwise copies into a new block and wipes the old one.
// realloc(p, 0) frees p and answers null, as the C library's does.
extern "C" void* realloc(void* block, std::size_t size) noexcept {
  if (block == nullptr) return __libc_malloc(size);
  if (size == 0) {
    wipe_and_free(block);
    return nullptr;
  }
  const std::size_t usable = ::malloc_usable_size(block);
  if (size <= usable) return block;
  void* moved = __libc_malloc(size);
  if (moved == nullptr) return nullptr;  // the old block stays as it was
  std::memcpy(moved, block, usable);
  wipe_and_free(block);
  return moved;
}

#endif

namespace {

void* allocate(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  while (true) {
    void* block = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
      block = std::malloc(size);
    } else if (::posix_memalign(&block, alignment, size) != 0) {
      block = nullptr;
    }
    if (block != nullptr) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void release(void* block) noexcept {
  if (block != nullptr) wipe_and_free(block);
}

constexpr std::size_t kPlain = alignof(std::max_align_t);
std::size_t aligned(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

}  // namespace

void* operator new(std::size_t size) { return allocate(size, kPlain); }
void* operator new[](std::size_t size) { return allocate(size, kPlain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, kPlain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, aligned(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, aligned(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, aligned(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, aligned(alignment));
}

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }

// In a sanitized build the engine allocates from the C heap already, but the program starts
// itself again all the same, so that the start a user's build takes is the one its tests take.
void kitewharf::app::restart_with_engine_on_c_heap(char** argv) {
  const std::optional<platform::ProgramImage> image = platform::current_program_image();
  if (image) platform::name_process_after(*image);
  if (std::getenv(kEngineOnCHeap) != nullptr || !image) return;
  if (::setenv(kEngineOnCHeap, "1", /*overwrite=*/1) != 0) return;
  std::vector<char*> arguments = platform::restart_arguments(*image, argv);
  ::execv("/proc/self/exe", arguments.data());
  ::unsetenv(kEngineOnCHeap);  // not restarted: the engine keeps its own heap
}
