// Fuzzes the reader of the breach service's range reply with arbitrary bodies: it may not
// crash, and the first matching line decides - a matching line appended after the body
// changes the result only when the body itself matched nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/audit/range_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kitewharf::audit;
  constexpr std::string_view kSuffix = "1E4C9B93F3F0682250B6CF8331B7EE68FD8";
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto first = parse_range_count(body, kSuffix);
  const auto extended = parse_range_count(std::string(body) + "\n" + std::string(kSuffix) + ":7\n", kSuffix);
  if (!first || *first > 0) {
    if (first.has_value() != extended.has_value()) __builtin_trap();
    if (first ? *first != *extended : first.error() != extended.error()) __builtin_trap();
  } else if (!extended || (*extended != 0 && *extended != 7)) {
    __builtin_trap();
  }
  return 0;
}
