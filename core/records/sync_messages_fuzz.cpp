// Fuzzes the sync message readers with arbitrary bytes; the first byte picks the reader
// (request, response, or the operations of a request). Checks:
//   - a reader either fails or returns a message, never crashes or over-reads;
//   - every message it accepts re-encodes to bytes that read back as the same message, and
//     encoding is canonical;
//   - decoding a request's operations either fails with an "op deserialize: " text or gives
//     one operation per element.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/records/sync_messages.h"
#include "core/records/testing/fuzz_round_trip.h"

using namespace kitewharf::records;
using testing::fuzz_check;
using testing::fuzz_round_trip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      fuzz_round_trip(input, decode_sync_request, write_sync_request);
      break;
    case 1:
      fuzz_round_trip(input, decode_sync_response, write_sync_response);
      break;
    default: {
      const auto request = decode_sync_request(input);
      if (!request) break;
      const auto ops = decode_sync_ops(request->ops);
      if (!ops) {
        fuzz_check(ops.error().starts_with("op deserialize: "));
        break;
      }
      fuzz_check(ops->size() == request->ops.size());
      fuzz_check(decode_sync_ops(encode_sync_ops(*ops)) == ops);
      break;
    }
  }
  return 0;
}
