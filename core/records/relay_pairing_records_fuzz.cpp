// Fuzzes the readers of the relay pairing replies (texts that come from the relay, which is
// not trusted). Beyond "no crash, no sanitizer report": a PairClientAuthWire that reads, alone
// or inside a poll reply, is written back by its writer and that text reads to the same value.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/records/relay_pairing_records.h"

using namespace kitewharf::records;

namespace {

void check_wire(const PairClientAuthWire& wire) {
  auto again = read_pair_client_auth_wire(write_pair_client_auth_wire(wire));
  if (!again || !(*again == wire)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_pair_session_create_response(text);
  (void)read_pair_session_join_info_response(text);
  (void)read_pair_bundle_poll_response(text);
  if (auto wire = read_pair_client_auth_wire(text)) check_wire(*wire);
  if (auto poll = read_pair_client_auth_poll_response(text); poll && poll->client_auth)
    check_wire(*poll->client_auth);
  return 0;
}
