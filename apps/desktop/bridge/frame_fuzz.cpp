// libFuzzer target for the server's frame reader: any byte stream, fed in any split, gives the
// same outcome as fed at once, and the buffer never outgrows what arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "apps/desktop/bridge/frame.h"

using kitewharf::bridge::FrameAssembler;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit =
      (data[0] & 1) != 0 ? kitewharf::bridge::kMaxAuthFrameBytes : kitewharf::bridge::kMaxFrameBytes;
  const std::size_t step = 1 + data[1] % 7;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  FrameAssembler whole(limit);
  const std::size_t used_whole = whole.feed(stream);

  FrameAssembler split(limit);
  std::size_t used_split = 0;
  while (used_split < stream.size() && split.state() == FrameAssembler::State::NeedMore) {
    const std::size_t n = std::min(step, stream.size() - used_split);
    used_split += split.feed(stream.subspan(used_split, n));
    if (split.payload().capacity() > used_split + 64 * 1024 + 64) std::abort();
  }
  if (whole.state() != split.state() || used_whole != used_split) std::abort();
  if (whole.state() == FrameAssembler::State::Complete) {
    if (whole.payload() != split.payload() || whole.payload().size() != whole.declared_length()) std::abort();
    if (whole.payload().size() > limit) std::abort();
  }
  if (whole.state() == FrameAssembler::State::TooLarge && whole.declared_length() <= limit) std::abort();
  return 0;
}
