#pragma once
// The peer-to-peer session code: the text a pairing host shows so that a joining device on
// the local network can reach it. It is the unpadded base64url text of one version byte, 2,
// followed by the CBOR map `P2pSessionCodePayload`.
//
// P2pSessionCodePayload (map of 4, keys in this order):
//   session_id      16-byte byte string  the pairing session on the host
//   join_token      text                 the token that lets the joiner into that session
//   host_peer_id    text                 the host's peer id, base58 text form
//   host_addr_hint  text                 one address of the host, multiaddress text form
// Reading (`read_p2p_session_code_fields`): the common record rules (cbor_record.h); all four
// keys required ("missing field `{}`" for the first absent one in the order above); none is
// optional, so null under a key fails like any wrong item ("invalid type: null, expected
// string"). Nothing else is checked here.
//
// Parsing a code (`parse_p2p_session_code`), in this order, the first failure answered:
//   1. white space trimmed at both ends; nothing left:
//        InvalidHeader "p2p session code cannot be empty"
//   2. strict unpadded base64url (core/crypto/base64url.h):
//        Serialization "p2p session code decode: {decoder's message}"
//   3. first byte not 2: InvalidHeader "unsupported p2p session code version: {byte}"
//   4. the bytes after it read as the payload (later bytes not examined):
//        Serialization "p2p session code cbor: {reader's error}"
//   5. a join token that is empty after trimming white space:
//        InvalidHeader "p2p session code join token empty" (the answer keeps it untrimmed)
//   6. host_peer_id through the caller's peer-id parser:
//        Serialization "p2p session code peer id: {parser's message}"
//   7. host_addr_hint through the caller's multiaddress parser:
//        Serialization "p2p session code multiaddr: {parser's message}"
// The peer-id and multiaddress types belong to the networking stack, which the vault core does
// not depend on; the pairing code that joins both passes their parsers in.
//
// The join token is a short-lived bearer token shown on the host's screen; it is never put
// into an error text. Pure functions; thread-safe.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/records/cbor_reader.h"
#include "core/records/cbor_record.h"
#include "core/records/cbor_writer.h"

namespace kitewharf::records {

inline constexpr std::uint8_t kP2pSessionCodeVersion = 2;

struct P2pSessionCodePayload {
  Uuid session_id{};
  std::string join_token;
  std::string host_peer_id;
  std::string host_addr_hint;
  friend bool operator==(const P2pSessionCodePayload&, const P2pSessionCodePayload&) = default;
};

inline constexpr auto kP2pSessionCodePayloadRecord = cbor_record(
    "P2pSessionCodePayload", cbor_field<&P2pSessionCodePayload::session_id, cbor_kind::Id>("session_id"),
    cbor_field<&P2pSessionCodePayload::join_token, cbor_kind::Text>("join_token"),
    cbor_field<&P2pSessionCodePayload::host_peer_id, cbor_kind::Text>("host_peer_id"),
    cbor_field<&P2pSessionCodePayload::host_addr_hint, cbor_kind::Text>("host_addr_hint"));

// Appends the payload's map. Cannot fail.
void write_p2p_session_code_fields(CborWriter& writer, const P2pSessionCodePayload& payload);
// Reads one payload map at the reader's position; the reader's error.
[[nodiscard]] CborResult<P2pSessionCodePayload> read_p2p_session_code_fields(CborReader& reader);

// The code text: base64url of the version byte and the payload map. The caller gives the peer
// id and the address in their text forms. Cannot fail.
[[nodiscard]] std::string encode_p2p_session_code(const Uuid& session_id, std::string_view join_token,
                                                  std::string_view host_peer_id,
                                                  std::string_view host_addr_hint);

// Steps 1 to 5 of parsing (top of file): the payload with its texts not yet parsed.
[[nodiscard]] Result<P2pSessionCodePayload> parse_p2p_session_code_payload(std::string_view code);

// The parsed code on the joining device.
template <class PeerId, class Multiaddr>
struct P2pSessionCode {
  Uuid session_id{};
  std::string join_token;  // exactly as decoded
  PeerId host_peer_id;
  Multiaddr host_addr;
};

// The whole parse (steps 1 to 7). `parse_peer_id` and `parse_multiaddr` take the text and
// return tl::expected<T, std::string>: the value, or the parser's message.
template <class ParsePeerId, class ParseMultiaddr>
[[nodiscard]] auto parse_p2p_session_code(std::string_view code, ParsePeerId&& parse_peer_id,
                                          ParseMultiaddr&& parse_multiaddr) {
  using PeerId = typename std::invoke_result_t<ParsePeerId&, std::string_view>::value_type;
  using Multiaddr = typename std::invoke_result_t<ParseMultiaddr&, std::string_view>::value_type;
  using Code = P2pSessionCode<PeerId, Multiaddr>;
  return parse_p2p_session_code_payload(code).and_then([&](P2pSessionCodePayload payload) -> Result<Code> {
    auto peer = parse_peer_id(std::string_view(payload.host_peer_id));
    if (!peer) return tl::unexpected(VaultError::serialization("p2p session code peer id: " + peer.error()));
    auto addr = parse_multiaddr(std::string_view(payload.host_addr_hint));
    if (!addr)
      return tl::unexpected(VaultError::serialization("p2p session code multiaddr: " + addr.error()));
    return Code{payload.session_id, std::move(payload.join_token), std::move(*peer), std::move(*addr)};
  });
}

}  // namespace kitewharf::records
