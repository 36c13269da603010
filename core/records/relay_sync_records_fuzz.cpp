// Fuzzes the readers of the relay's sync replies (texts from the relay, which is not
// trusted). Beyond "no crash, no sanitizer report": a pull reply that reads is written back
// by its writer and that text reads to the same value; a version vector that reads is parsed
// into device ids without failing the process; a pull reply passed through the pull reply
// filter with bounds that hold all of it, in chunks of any size, reads to the same value,
// and tight bounds never break the filter.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/relay_sync_records.h"
#include "core/relay/pull_reply_filter.h"

using namespace kitewharf::records;

namespace {

// `text` through the filter in chunks of `step` bytes; nullopt when a bound refused it.
std::optional<std::string> filtered(std::string_view text, const kitewharf::relay::PullReplyLimits& limits,
                                    std::size_t step) {
  kitewharf::relay::PullReplyFilter filter(limits);
  for (std::size_t at = 0; at < text.size(); at += step) {
    if (!filter.feed(text.substr(at, step))) return std::nullopt;
  }
  return filter.finish();
}

// The writer keeps one member per key (the last value, at the first key's place), as a JSON
// object can hold; the reader keeps repeats. Compare against what the writer can express.
RelayCounterMap one_per_key(const RelayCounterMap& map) {
  RelayCounterMap out;
  for (const auto& [key, value] : map) {
    bool found = false;
    for (auto& kept : out) {
      if (kept.first == key) {
        kept.second = value;
        found = true;
      }
    }
    if (!found) out.emplace_back(key, value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_register_response(text);
  (void)read_push_ops_response(text);
  if (auto push = read_push_ops_request(text)) {
    auto again = read_push_ops_request(write_push_ops_request(*push));
    if (!again || !(*again == *push)) std::abort();
  }
  const std::size_t step = size % 61 + 1;
  (void)filtered(text, {size / 2 + 1, size, size % 3, size % 97}, step);
  if (auto pull = read_pull_ops_response(text)) {
    const auto passed = filtered(text, {size, size, size, size}, step);
    if (!passed) std::abort();
    auto through = read_pull_ops_response(*passed);
    if (!through || !(*through == *pull)) std::abort();
    (void)relay_version_vector(pull->version_vector);
    PullOpsResponse expected = *pull;
    expected.version_vector = one_per_key(pull->version_vector);
    auto again = read_pull_ops_response(write_pull_ops_response(*pull));
    if (!again || !(*again == expected)) std::abort();
  }
  return 0;
}
