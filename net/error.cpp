/*
 * Maps each error code to its enumerator's spelling; the views point at string literals, so they
 * stay valid for the whole program and nothing is allocated.
 */
#include "net/error.h"

namespace kitewharf::net {

std::string_view net_errc_name(NetErrc code) {
  switch (code) {
    case NetErrc::InvalidData:
      return "InvalidData";
    case NetErrc::UnexpectedEof:
      return "UnexpectedEof";
    case NetErrc::WriteZero:
      return "WriteZero";
    case NetErrc::FrameTooLarge:
      return "FrameTooLarge";
    case NetErrc::Io:
      return "Io";
    case NetErrc::Timeout:
      return "Timeout";
    case NetErrc::ConnectionClosed:
      return "ConnectionClosed";
    case NetErrc::StreamReset:
      return "StreamReset";
    case NetErrc::UnsupportedProtocol:
      return "UnsupportedProtocol";
    case NetErrc::PeerIdMismatch:
      return "PeerIdMismatch";
    case NetErrc::HandshakeFailed:
      return "HandshakeFailed";
    case NetErrc::UnsupportedTransport:
      return "UnsupportedTransport";
    case NetErrc::LimitReached:
      return "LimitReached";
    case NetErrc::NoAddresses:
      return "NoAddresses";
    case NetErrc::ProtocolViolation:
      return "ProtocolViolation";
    case NetErrc::Shutdown:
      return "Shutdown";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. The switch has no
  // default label, so a compiler that checks enum switches can warn when a new code lacks its
  // case.
  return "Unknown";
}

}  // namespace kitewharf::net
