// Fuzzes the readers of the relay pairing replies (texts that come from the relay, which is
// not trusted), as records and in their byte form, and the session code parser (typed by the
// user). Beyond "no crash, no sanitizer report": a PairClientAuthWire that reads, alone or
// inside a poll reply, is written back by its writer and that text reads to the same value;
// a session code that parses is formatted and parses to the same id and token.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/pair/relay_pairing.h"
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
  (void)kitewharf::pair::read_pair_join_details(text);
  (void)kitewharf::pair::read_pair_client_auth_status(text);
  (void)kitewharf::pair::read_pair_bundle_outcome(text);
  if (auto code = kitewharf::pair::parse_relay_session_code(text)) {
    auto again = kitewharf::pair::parse_relay_session_code(
        kitewharf::pair::format_relay_session_code(code->session_id, code->join_token));
    if (!again || again->session_id != code->session_id || again->join_token != code->join_token)
      std::abort();
  }
  return 0;
}
