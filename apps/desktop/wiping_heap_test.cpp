// The program's C heap keeps nothing it freed: blocks freed with free, the old block of a
// realloc that moves, a realloc to size 0, and a copy the C library made (strdup) leave no
// copy of their text for a scan of the process memory. (The engine and toolkit libraries free
// through these; the C++ heap is checked with the page's calls in memory_after_lock_test.)
#include <malloc.h>
#include <string.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "apps/desktop/testing/memory_scan.h"
#include "core/common/random.h"

namespace kitewharf::app {
namespace {

using testing::MaskedNeedle;

constexpr std::size_t kSecretLength = 40;

MaskedNeedle freed_block_secret() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string plain(kSecretLength, ' ');
  std::uint8_t bytes[kSecretLength];
  os_random().fill(bytes);
  for (std::size_t i = 0; i < kSecretLength; i++) plain[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
  return MaskedNeedle::take(plain);
}

// A new C block holding the secret's text and a terminating zero, unmasked straight into it.
char* c_block_with(const MaskedNeedle& secret) {
  auto* block = static_cast<char*>(std::malloc(kSecretLength + 1));
  for (std::size_t i = 0; i < kSecretLength; i++)
    block[i] = static_cast<char>(secret.masked()[i] ^ MaskedNeedle::kMask);
  block[kSecretLength] = '\0';
  return block;
}

// Keeps the compiler from leaving out a block's writes or its free.
void keep(void* block) { asm volatile("" : : "r"(block) : "memory"); }

struct Road {
  std::string_view name;
  // Leaves the secret only in blocks it freed; answers a block to free after the scan (or null).
  void* (*run)(const MaskedNeedle& secret);
};

constexpr Road kRoads[] = {
    {"free",
     [](const MaskedNeedle& s) -> void* {
       char* block = c_block_with(s);
       keep(block);
       std::free(block);
       return nullptr;
     }},
    {"realloc that moves the block",
     [](const MaskedNeedle& s) -> void* {
       char* block = c_block_with(s);
       keep(block);
       void* moved = std::realloc(block, std::size_t{1} << 20);
       ::explicit_bzero(moved, kSecretLength);  // the new block's copy is the caller's to wipe
       return moved;
     }},
    {"realloc to size 0",
     [](const MaskedNeedle& s) -> void* {
       char* block = c_block_with(s);
       keep(block);
       return std::realloc(block, 0);
     }},
    {"strdup, freed by its caller",
     [](const MaskedNeedle& s) -> void* {
       char* block = c_block_with(s);
       char* copy = ::strdup(block);
       ::explicit_bzero(block, kSecretLength);
       std::free(block);
       keep(copy);
       std::free(copy);
       return nullptr;
     }},
};

TEST(WipingHeap, FreedCBlocksKeepNoText) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    const MaskedNeedle secret = freed_block_secret();
    void* later = road.run(secret);
    const MaskedNeedle control = freed_block_secret();
    char* live = c_block_with(control);
    const auto counts = testing::count_in_own_memory({&control, &secret});
    ::explicit_bzero(live, kSecretLength);
    std::free(live);
    std::free(later);
    EXPECT_GE(counts[0], 1U) << "the scan misses a live copy";
    EXPECT_EQ(counts[1], 0U) << "copies left in freed blocks";
  }
}

}  // namespace
}  // namespace kitewharf::app
