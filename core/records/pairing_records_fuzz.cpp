// Fuzzes the pairing readers with arbitrary bytes; the first byte picks one: the pairing
// bundle, the session-code payload map, or a whole session code given as text. Checks:
//   - a reader either fails or returns a record, never crashes or over-reads;
//   - every bundle or payload it accepts re-encodes to bytes that read back the same, and
//     encoding is canonical;
//   - a session code that parses, encoded again, parses to the same values.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/records/p2p_session_code.h"
#include "core/records/pairing_bundle.h"
#include "core/records/testing/fuzz_round_trip.h"

using namespace kitewharf::records;
using testing::fuzz_check;
using testing::fuzz_round_trip;

namespace {

std::vector<std::uint8_t> encode_bundle(const PairingBundle& bundle) {
  std::vector<std::uint8_t> out;
  encode_pairing_bundle(bundle, out);
  return out;
}

CborResult<P2pSessionCodePayload> decode_payload(std::span<const std::uint8_t> bytes) {
  CborReader reader(bytes);
  return read_p2p_session_code_fields(reader);
}

std::vector<std::uint8_t> encode_payload(const P2pSessionCodePayload& payload) {
  std::vector<std::uint8_t> out;
  CborWriter writer(out);
  write_p2p_session_code_fields(writer, payload);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      fuzz_round_trip(input, decode_pairing_bundle, encode_bundle);
      break;
    case 1:
      fuzz_round_trip(input, decode_payload, encode_payload);
      break;
    default: {
      const std::string_view code(reinterpret_cast<const char*>(input.data()), input.size());
      const auto payload = parse_p2p_session_code_payload(code);
      if (!payload) break;
      const std::string again = encode_p2p_session_code(payload->session_id, payload->join_token,
                                                        payload->host_peer_id, payload->host_addr_hint);
      const auto reparsed = parse_p2p_session_code_payload(again);
      fuzz_check(reparsed.has_value() && *reparsed == *payload);
      break;
    }
  }
  return 0;
}
