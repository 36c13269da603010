#pragma once
// Version vectors: per device, the highest own sequence number of that device whose
// operation has been seen. They decide which operations a peer still lacks and whether one
// state covers another.
//
// `entries` is ordered by ascending device id (the 16 bytes compared as unsigned bytes);
// iteration and the CBOR form (core/records/hlc_vv_codec.h) use that order. A device that is
// absent counts as 0; an explicit entry with counter 0 may exist (see the floor merge) and is
// kept and encoded like any other.
//
// Plain values; pure functions. Thread-compatible.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "core/common/uuid.h"

namespace kitewharf::crdt {

struct VersionVector {
  std::map<Uuid, std::uint64_t> entries;

  friend bool operator==(const VersionVector&, const VersionVector&) = default;
};

// The counter of `device`, 0 when it is absent.
[[nodiscard]] std::uint64_t version_vector_counter(const VersionVector& vv, const Uuid& device);

// True when `self` has seen everything `other` has: every counter of `other` is at most
// self's counter for that device (a device self lacks only passes with counter 0). Any vector
// covers the empty vector.
[[nodiscard]] bool version_vector_covers(const VersionVector& self, const VersionVector& other);

// For every device of `self`, in device order, where other's counter g (0 if absent) is below
// self's counter: (device, g). The operations a peer described by `other` lacks are those
// with seq > g.
[[nodiscard]] std::vector<std::pair<Uuid, std::uint64_t>> version_vector_gaps(const VersionVector& self,
                                                                              const VersionVector& other);

// Raises `self` to the per-device maximum of itself and `floor`. A device of `floor` that self
// lacks is inserted (with counter 0 when the floor's counter is 0).
void merge_version_vector_floor(VersionVector& self, const VersionVector& floor);

}  // namespace kitewharf::crdt
