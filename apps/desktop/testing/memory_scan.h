#pragma once
// Test support: counting the copies of a secret text left in this process's memory.
//
// A `MaskedNeedle` keeps the text it looks for only in masked form (each byte XOR a fixed
// mask), so that the scan never finds the test's own needle. `count_in_own_memory` reads every
// resident page of every private writable mapping (heap, stacks, anonymous and data
// mappings; through /proc/self/mem, so a page that goes away meanwhile is skipped rather than
// faulting) and counts where each needle's plain bytes occur. A copy is recognised by the
// needle's last 16 bytes, so that a freed copy whose first bytes the allocator has reused for
// its own bookkeeping still counts. Mappings larger than 64 GiB
// (the sanitizers' shadow reservations) are skipped; the scan's own buffer is left out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kitewharf::app::testing {

class MaskedNeedle {
 public:
  static constexpr std::uint8_t kMask = 0xa5;
  MaskedNeedle() = default;
  // Takes `plain` and wipes it.
  static MaskedNeedle take(std::string& plain);
  // The plain text in a new string; the caller wipes it when done.
  [[nodiscard]] std::string unmask() const;
  [[nodiscard]] const std::vector<std::uint8_t>& masked() const { return masked_; }

 private:
  std::vector<std::uint8_t> masked_;
};

// For each needle, how many times its plain text occurs in the scanned memory.
[[nodiscard]] std::vector<std::size_t> count_in_own_memory(const std::vector<const MaskedNeedle*>& needles);

}  // namespace kitewharf::app::testing
