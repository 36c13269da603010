/*
 * Searches the process's own writable memory for needles held in masked form. count_in_own_memory
 * lists the mappings first, asks mincore which pages are resident, copies runs of them through
 * /proc/self/mem into a buffer, and lets count_in compare that copy with each needle's masked
 * tail. Chunks overlap so that a copy lying across a chunk border is found, and counted once.
 */
#include "apps/desktop/testing/memory_scan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/common/unicode_case.h"

namespace kitewharf::app::testing {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kChunk = 1 << 20;
constexpr std::uint64_t kLargestMapping = std::uint64_t{64} << 30;
constexpr std::size_t kCountedTail = 16;

struct Range {
  std::uintptr_t begin, end;
};

// The private writable mappings, read before the scan allocates anything of its own.
std::vector<Range> writable_mappings() {
  std::vector<Range> out;
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long begin = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s", &begin, &end, perms) != 3) continue;
    // Position 3 is p for a private mapping and s for a shared one; the execute flag at position 2
    // does not matter.
    if (perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
    if (end - begin > kLargestMapping) continue;
    out.push_back({begin, end});
  }
  std::fclose(maps);
  return out;
}

// Counts the needle in `data` where it starts before `starts_before` (its masked bytes compared
// unmasked on the fly).
std::size_t count_in(const std::uint8_t* data, std::size_t size, std::size_t starts_before,
                     const std::vector<std::uint8_t>& masked) {
  const std::size_t n = masked.size();
  if (n == 0 || size < n) return 0;
  // Just this one byte is unmasked, for memchr; the rest is compared by masking the data instead,
  // so the plain needle is not put together in memory here.
  const auto first = static_cast<std::uint8_t>(masked[0] ^ MaskedNeedle::kMask);
  std::size_t count = 0;
  for (std::size_t i = 0; i + n <= size && i < starts_before;) {
    // The length covers the start positions left: with size 10, n 4 and i 2 it is 5, for starts 2
    // to 6.
    const void* hit = std::memchr(data + i, first, size - n + 1 - i);
    if (hit == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
    std::size_t j = 1;
    while (j < n && static_cast<std::uint8_t>(data[i + j] ^ MaskedNeedle::kMask) == masked[j]) ++j;
    if (j == n) ++count;
    ++i;
  }
  return count;
}

}  // namespace

MaskedNeedle MaskedNeedle::take(std::string& plain) {
  MaskedNeedle needle;
  needle.masked_.reserve(plain.size());
  for (char c : plain) needle.masked_.push_back(static_cast<std::uint8_t>(c) ^ kMask);
  wipe_string(plain);
  return needle;
}

std::string MaskedNeedle::unmask() const {
  std::string plain;
  // Reserving the full size keeps push_back from reallocating and leaving pieces of the plain text
  // in freed blocks.
  plain.reserve(masked_.size());
  for (std::uint8_t b : masked_) plain.push_back(static_cast<char>(b ^ kMask));
  return plain;
}

std::vector<std::size_t> count_in_own_memory(const std::vector<const MaskedNeedle*>& needles) {
  const std::vector<Range> ranges = writable_mappings();
  std::vector<std::size_t> counts(needles.size(), 0);
  std::vector<std::vector<std::uint8_t>> tails;
  std::size_t longest = 0;
  for (const MaskedNeedle* needle : needles) {
    const std::vector<std::uint8_t>& masked = needle->masked();
    const std::size_t tail = std::min(masked.size(), kCountedTail);
    // A needle shorter than 16 bytes is kept whole; an empty one gives an empty tail, for which
    // count_in returns 0.
    tails.emplace_back(masked.end() - static_cast<std::ptrdiff_t>(tail), masked.end());
    longest = std::max(longest, tail);
  }
  // The buffer is a mapping of its own, made after the list was read, so it is never scanned.
  const std::size_t buffer_size = kChunk + longest;
  void* mapped = ::mmap(nullptr, buffer_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return counts;
  auto* buffer = static_cast<std::uint8_t*>(mapped);
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  std::vector<unsigned char> resident(kChunk / kPage);
  for (const Range& range : ranges) {
    // Runs of resident pages, read in chunks that overlap by the longest needle.
    for (std::uintptr_t at = range.begin; at < range.end; at += kChunk) {
      const std::size_t span = std::min<std::uintptr_t>(kChunk, range.end - at);
      // Fills one status byte per page, 256 for a full chunk; it fails when part of the span is no
      // longer mapped, and the chunk is skipped.
      if (::mincore(reinterpret_cast<void*>(at), span, resident.data()) != 0) continue;
      for (std::size_t page = 0; page < span / kPage;) {
        if ((resident[page] & 1) == 0) {
          ++page;
          continue;
        }
        std::size_t last = page;
        while (last < span / kPage && (resident[last] & 1) != 0) ++last;
        const std::uintptr_t from = at + page * kPage;
        const std::size_t own = (last - page) * kPage;
        std::size_t want = own;
        // A run reaching the chunk's end reads further by the longest tail, but not past the
        // mapping. For a fully resident 1 MiB chunk and a 16-byte tail, own is 1048576 and want
        // 1048592.
        if (last == span / kPage) want = std::min<std::uintptr_t>(own + longest, range.end - from);
        const ssize_t got = ::pread(mem, buffer, want, static_cast<off_t>(from));
        if (got > 0) {
          for (std::size_t k = 0; k < needles.size(); ++k) {
            // Matches must start before own, so one that begins in the overlap is left for the
            // next chunk.
            counts[k] += count_in(buffer, static_cast<std::size_t>(got), own, tails[k]);
          }
        }
        page = last;
      }
    }
  }
  if (mem >= 0) ::close(mem);
  ::explicit_bzero(buffer, buffer_size);
  ::munmap(mapped, buffer_size);
  return counts;
}

}  // namespace kitewharf::app::testing
