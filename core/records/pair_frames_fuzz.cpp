// Fuzzes the pairing frame readers with arbitrary bytes; the first byte picks the request
// reader or the reply reader. Checks:
//   - a reader either fails or returns a frame, never crashes, over-reads or allocates
//     without bound;
//   - every frame it accepts is written again as bytes that read back as the same frame,
//     and writing is canonical (the frame read back writes the same bytes).
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/records/pair_frames.h"
#include "core/records/testing/fuzz_round_trip.h"

using namespace kitewharf::records;
using testing::fuzz_round_trip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    fuzz_round_trip(input, read_pair_frame, write_pair_frame);
  } else {
    fuzz_round_trip(input, read_pair_frame_response, write_pair_frame_response);
    if (auto response = read_pair_frame_response(input)) (void)describe_pair_frame_response(*response);
  }
  return 0;
}
