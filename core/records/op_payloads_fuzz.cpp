// Fuzzes the readers of the DeviceAuth, RekeyComplete and DeleteReview payloads (texts that
// arrive from other devices). Beyond "no crash, no sanitizer report": a payload that reads
// is written back by its writer, and that text reads to the same payload.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/records/op_payloads.h"

using namespace kitewharf::records;

namespace {

template <class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto payload = read(text);
  if (!payload) return;
  auto again = read(write(*payload));
  if (!again || !(*again == *payload)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(text, read_device_auth_payload, write_device_auth_payload);
  round_trip(text, read_rekey_complete_payload, write_rekey_complete_payload);
  round_trip(text, read_delete_review_payload, write_delete_review_payload);
  (void)legacy_rekey_epoch(text);
  return 0;
}
