#pragma once
// multistream-select 1.0: protocol negotiation on a fresh connection or stream. Every message
// is a varint length, the text and a newline (the length counts the newline). Both sides send
// "/multistream/1.0.0" first; the dialer then proposes protocols one at a time, the listener
// echoes the one it accepts or answers "na".
//
// Bounds: a message is at most kMaxMultistreamMessage bytes (the length is checked before any
// byte of the message is read); a listener answers at most kMaxMultistreamProposals
// proposals before it gives up. "ls" is answered with "na" (listing is optional).
// Not thread-safe: use from the thread that runs the io_context.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/asio.h"
#include "net/byte_stream.h"
#include "net/error.h"

namespace kitewharf::net {

inline constexpr std::string_view kMultistreamProtocol = "/multistream/1.0.0";
inline constexpr std::size_t kMaxMultistreamMessage = 1024;
inline constexpr int kMaxMultistreamProposals = 32;

// The wire form of one message: varint(len + 1), text, '\n'. Appends to `out`.
void append_multistream_message(std::vector<std::uint8_t>& out, std::string_view text);

// Reads one message and returns its text without the newline.
// Errors: FrameTooLarge (declared length over the bound), ProtocolViolation (empty message,
// no trailing newline, malformed length), UnexpectedEof, or the stream's error.
[[nodiscard]] awaitable<NetResult<std::string>> read_multistream_message(ByteStream& stream);

// Dialer side: proposes `protocols` in order and returns the one the listener accepted.
// The header and the first proposal go out in one write.
// Errors: UnsupportedProtocol when every proposal got "na" (the text names them),
// ProtocolViolation for a wrong header or an answer that is neither echo nor "na", stream
// errors.
[[nodiscard]] awaitable<NetResult<std::string>> multistream_select(ByteStream& stream,
                                                                   std::vector<std::string> protocols);

// Listener side: reads the dialer's header, then answers proposals until `supported` accepts
// one, which it echoes and returns. Its own header goes out with the first answer.
// Errors: ProtocolViolation (wrong header), LimitReached (too many proposals), stream errors.
[[nodiscard]] awaitable<NetResult<std::string>> multistream_listen(
    ByteStream& stream, std::function<bool(std::string_view)> supported);
// The same, except that the accepting answer (with our header when it is the first) is not
// written but appended to `answer`, for the caller to send with its own first bytes.
[[nodiscard]] awaitable<NetResult<std::string>> multistream_listen_held(
    ByteStream& stream, std::function<bool(std::string_view)> supported, std::vector<std::uint8_t>& answer);

}  // namespace kitewharf::net
