/*
 * Compares and merges per-device counters by walking one vector's map and looking up each device
 * in the other. Both comparisons read the other side through version_vector_counter, so an absent
 * device and an explicit 0 count alike.
 */
#include "core/crdt/vv.h"

#include <algorithm>

namespace kitewharf::crdt {

std::uint64_t version_vector_counter(const VersionVector& vv, const Uuid& device) {
  const auto it = vv.entries.find(device);
  return it == vv.entries.end() ? 0 : it->second;
}

bool version_vector_covers(const VersionVector& self, const VersionVector& other) {
  // Only devices of `other` matter: extra ones in self cannot break coverage.
  return std::all_of(other.entries.begin(), other.entries.end(), [&](const auto& entry) {
    return entry.second <= version_vector_counter(self, entry.first);
  });
}

std::vector<std::pair<Uuid, std::uint64_t>> version_vector_gaps(const VersionVector& self,
                                                                const VersionVector& other) {
  std::vector<std::pair<Uuid, std::uint64_t>> gaps;
  for (const auto& [device, counter] : self.entries) {
    const std::uint64_t theirs = version_vector_counter(other, device);
    // Equal counters leave no gap; self at 5 against 3 yields (device, 3).
    if (theirs < counter) gaps.emplace_back(device, theirs);
  }
  return gaps;
}

void merge_version_vector_floor(VersionVector& self, const VersionVector& floor) {
  for (const auto& [device, counter] : floor.entries) {
    std::uint64_t& mine = self.entries[device];  // inserts 0 when absent
    mine = std::max(mine, counter);
  }
}

}  // namespace kitewharf::crdt
