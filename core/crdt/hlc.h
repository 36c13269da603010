#pragma once
// Hybrid logical clock stamps.
//
// An `Hlc` orders changes to individual fields across devices: wall-clock milliseconds,
// then a logical counter for changes within one millisecond, then the stamping device's id
// (16 bytes compared as unsigned bytes) as the final tie-break. The member order below is
// the comparison order and the order of the record's CBOR form (core/records/hlc_vv_codec.h).
//
// Rules:
//   - a local stamp never goes backwards: `hlc_tick` keeps the previous wall time when the
//     system clock is behind it and counts `logical` up instead;
//   - receiving a remote stamp pulls the local clock forward (`hlc_receive`), unless the
//     remote wall time is more than 300,000 ms ahead of the local clock (exactly 300,000 is
//     accepted); such a stamp is refused and the local clock is left as it was;
//   - the result of tick and receive always carries the given (local) device id.
//
// The current time is read from the `Clock` passed in (milliseconds since the Unix epoch).
// A clock reading before 1970 counts as 0 ms: stamps then keep the previous wall time and
// count `logical` up, so the process never stops over a bad system clock.
//
// When `logical` is already 4294967295 and must be counted up, the stamp moves to the next
// millisecond with `logical` 0 instead of wrapping to 0 in the same millisecond (which would
// make the new stamp compare below the old one).
//
// Plain values; every function is pure apart from reading the clock. Thread-safe.

#include <compare>
#include <cstdint>
#include <optional>

#include "core/common/clock.h"
#include "core/common/uuid.h"

namespace kitewharf::crdt {

struct Hlc {
  std::uint64_t wall_time = 0;  // milliseconds since 1970-01-01 UTC
  std::uint32_t logical = 0;    // orders stamps with equal wall time
  Uuid device_id{};             // the device that made the stamp

  friend auto operator<=>(const Hlc&, const Hlc&) = default;
  friend bool operator==(const Hlc&, const Hlc&) = default;
};

// How far ahead of the local clock a remote stamp may be and still be received.
inline constexpr std::uint64_t kMaxClockDriftMs = 300'000;

// The clock's reading in milliseconds since the Unix epoch; 0 for a reading before 1970.
[[nodiscard]] std::uint64_t hlc_current_ms(const Clock& clock);

// {now, 0, device}.
[[nodiscard]] Hlc hlc_now(const Clock& clock, const Uuid& device);

// The next local stamp after `previous`: {now, 0, device} when now is later than
// previous.wall_time, else {previous.wall_time, previous.logical + 1, device}.
[[nodiscard]] Hlc hlc_tick(const Clock& clock, const Hlc& previous, const Uuid& device);

// The local clock after seeing `remote`, or nullopt when remote.wall_time is more than
// kMaxClockDriftMs ahead of now (the caller sets the operation aside as clock drift).
[[nodiscard]] std::optional<Hlc> hlc_receive(const Clock& clock, const Hlc& local, const Hlc& remote,
                                             const Uuid& device);

// The largest stamp among `initial` and the `hlc` of every field of an entry's field map
// (any map whose mapped values have an `hlc` member, walked in map order; a field's stamp
// replaces the running maximum when it compares greater or equal).
template <class FieldMap>
[[nodiscard]] Hlc max_field_hlc(const FieldMap& fields, Hlc initial) {
  Hlc best = initial;
  for (const auto& [name, field] : fields) {
    if (field.hlc >= best) best = field.hlc;
  }
  return best;
}

}  // namespace kitewharf::crdt
