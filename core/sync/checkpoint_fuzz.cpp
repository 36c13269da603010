// Fuzzes the reader of received checkpoint records. Beyond "no crash, no sanitizer report":
// a record that reads encodes to a wire form that reads to the same record and encodes to the
// same bytes again, and its signing message and hash can be formed.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/sync/checkpoint.h"

using namespace kitewharf::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto checkpoint = decode_checkpoint(std::span<const std::uint8_t>(data, size));
  if (!checkpoint) return 0;
  const auto wire = encode_checkpoint(*checkpoint);
  auto again = decode_checkpoint(wire);
  if (!again || !(*again == *checkpoint) || encode_checkpoint(*again) != wire) std::abort();
  if (!checkpoint_signing_message(*checkpoint) || !checkpoint_hash_of(*checkpoint)) std::abort();
  return 0;
}
