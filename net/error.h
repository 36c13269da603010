#pragma once
// The error value of the networking stack. Every fallible operation in net/ returns
// `NetResult<T>` (tl::expected<T, NetError>): its value or one error with a code to branch on
// and a display text. Texts name what went wrong (lengths, protocol names, peer ids) and never
// carry key material. Plain values; thread-compatible.

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kitewharf::net {

enum class NetErrc : std::uint8_t {
  InvalidData,           // bytes or text that do not follow the format (peer input or caller text)
  UnexpectedEof,         // the stream ended inside a message
  WriteZero,             // a write accepted no bytes
  FrameTooLarge,         // a declared length above the limit; nothing was reserved for it
  Io,                    // an operating-system socket error
  Timeout,               // a time limit passed (upgrade, request, negotiation)
  ConnectionClosed,      // the connection or stream is closed
  StreamReset,           // the stream was reset by either side
  UnsupportedProtocol,   // multistream-select: the peer answered "na" to every proposal
  PeerIdMismatch,        // the authenticated peer is not the one the address named
  HandshakeFailed,       // Noise: decryption, key or signature check failed
  UnsupportedTransport,  // a multiaddress this stack cannot dial or listen on
  LimitReached,          // a stream or connection limit refused the operation
  NoAddresses,           // no known address to dial a peer
  ProtocolViolation,     // Yamux or multistream rules broken by the peer
  Shutdown,              // the host was shut down
};

class NetError {
 public:
  NetError(NetErrc code, std::string message) : code_(code), message_(std::move(message)) {}

  [[nodiscard]] NetErrc code() const { return code_; }
  // The display text: what happened, without a code prefix.
  [[nodiscard]] const std::string& text() const { return message_; }

  friend bool operator==(const NetError&, const NetError&) = default;

 private:
  NetErrc code_;
  std::string message_;
};

template <class T>
using NetResult = tl::expected<T, NetError>;
using NetStatus = NetResult<void>;

[[nodiscard]] inline tl::unexpected<NetError> net_fail(NetErrc code, std::string message) {
  return tl::unexpected<NetError>(NetError(code, std::move(message)));
}
[[nodiscard]] inline tl::unexpected<NetError> net_fail(NetError error) {
  return tl::unexpected<NetError>(std::move(error));
}

// The enumerator's name ("InvalidData", ...), for test labels and diagnostics.
[[nodiscard]] std::string_view net_errc_name(NetErrc code);

}  // namespace kitewharf::net

// Propagation helpers: NET_TRY(expr) returns the error of a failed NetResult from the enclosing
// function; NET_CO_TRY does the same from a coroutine.
#define KW_NET_CONCAT_INNER(a, b) a##b
#define KW_NET_CONCAT(a, b) KW_NET_CONCAT_INNER(a, b)
#define NET_TRY(expr)                                                           \
  do {                                                                          \
    auto&& kw_net_try_result = (expr);                                          \
    if (!kw_net_try_result) return ::tl::unexpected(kw_net_try_result.error()); \
  } while (0)
#define NET_CO_TRY(expr)                                                           \
  do {                                                                             \
    auto&& kw_net_try_result = (expr);                                             \
    if (!kw_net_try_result) co_return ::tl::unexpected(kw_net_try_result.error()); \
  } while (0)
