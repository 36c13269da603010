// libFuzzer target: the identify message reader. A message that reads must write and read
// back to the same content.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/identify.h"

using namespace kitewharf::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto info = decode_identify(std::span<const std::uint8_t>(data, size));
  if (!info) return 0;
  auto again = decode_identify(encode_identify(*info));
  if (!again || again->protocols != info->protocols || again->listen_addrs != info->listen_addrs ||
      again->observed_addr != info->observed_addr || again->public_key != info->public_key ||
      again->agent_version != info->agent_version || again->protocol_version != info->protocol_version)
    std::abort();
  return 0;
}
