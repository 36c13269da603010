/*
 * Negotiates a protocol over a byte stream, as dialer or as listener. Both roles build their
 * messages in a vector with append_multistream_message() and read the peer's through
 * read_multistream_message(), which bounds and checks each one before returning it. The dialer
 * sends a proposal and waits for its answer before sending the next. The listener's loop lives in
 * multistream_listen_held(), and multistream_listen() only adds the final write.
 */
#include "net/multistream.h"

#include "net/varint.h"

namespace kitewharf::net {
namespace {

constexpr std::string_view kNotAvailable = "na";

// The span borrows the vector's memory, so the vector must stay alive and unchanged until the
// write that uses it has finished.
std::span<const std::uint8_t> as_bytes(const std::vector<std::uint8_t>& v) { return v; }

}  // namespace

void append_multistream_message(std::vector<std::uint8_t>& out, std::string_view text) {
  // The length counts the newline: "/multistream/1.0.0" has 18 characters, so its length byte is
  // 19 (0x13).
  append_uvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

awaitable<NetResult<std::string>> read_multistream_message(ByteStream& stream) {
  // The length varint, one byte at a time: two bytes cover every allowed length.
  std::uint8_t len_bytes[2] = {};
  std::size_t len_size = 0;
  for (;;) {
    // Two bytes that both ask for more end the read before a third is fetched. Two bytes can still
    // express up to 16383, so the value is checked against the bound as well.
    if (len_size == sizeof len_bytes)
      co_return net_fail(NetErrc::FrameTooLarge, "multistream message longer than " +
                                                     std::to_string(kMaxMultistreamMessage) + " bytes");
    NET_CO_TRY(co_await read_exact(stream, std::span(len_bytes + len_size, 1)));
    if ((len_bytes[len_size++] & 0x80) == 0) break;
  }
  auto len = decode_uvarint(std::span<const std::uint8_t>(len_bytes, len_size));
  if (!len) co_return net_fail(NetErrc::ProtocolViolation, "multistream: " + len.error().text());
  if (len->value > kMaxMultistreamMessage)
    co_return net_fail(NetErrc::FrameTooLarge, "multistream message of " + std::to_string(len->value) +
                                                   " bytes exceeds the limit of " +
                                                   std::to_string(kMaxMultistreamMessage));
  // This must come before the newline check, because back() on an empty string is undefined. A
  // length of 1 is allowed and gives an empty text.
  if (len->value == 0) co_return net_fail(NetErrc::ProtocolViolation, "multistream: empty message");
  std::string text(static_cast<std::size_t>(len->value), '\0');
  NET_CO_TRY(
      co_await read_exact(stream, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size())));
  if (text.back() != '\n')
    co_return net_fail(NetErrc::ProtocolViolation, "multistream: message without newline");
  text.pop_back();
  co_return text;
}

awaitable<NetResult<std::string>> multistream_select(ByteStream& stream, std::vector<std::string> protocols) {
  // The first write below takes protocols.front(), which needs at least one entry.
  if (protocols.empty()) co_return net_fail(NetErrc::UnsupportedProtocol, "no protocol to propose");
  std::vector<std::uint8_t> out;
  append_multistream_message(out, kMultistreamProtocol);
  append_multistream_message(out, protocols.front());
  NET_CO_TRY(co_await stream.write_all(as_bytes(out)));
  auto header = co_await read_multistream_message(stream);
  if (!header) co_return net_fail(header.error());
  if (*header != kMultistreamProtocol)
    co_return net_fail(NetErrc::ProtocolViolation, "multistream: unexpected header from the peer");
  std::string tried;
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    // The first proposal already went out with the header, so only later ones are written here.
    if (i > 0) {
      out.clear();
      append_multistream_message(out, protocols[i]);
      NET_CO_TRY(co_await stream.write_all(as_bytes(out)));
    }
    auto answer = co_await read_multistream_message(stream);
    if (!answer) co_return net_fail(answer.error());
    if (*answer == protocols[i]) co_return protocols[i];
    if (*answer != kNotAvailable)
      co_return net_fail(NetErrc::ProtocolViolation, "multistream: unexpected answer to a proposal");
    if (!tried.empty()) tried += ", ";
    tried += protocols[i];
  }
  co_return net_fail(NetErrc::UnsupportedProtocol, "protocol not supported by the peer: " + tried);
}

awaitable<NetResult<std::string>> multistream_listen(ByteStream& stream,
                                                     std::function<bool(std::string_view)> supported) {
  std::vector<std::uint8_t> answer;
  // When this fails, nothing has been added to `answer`, and any refusals were already written
  // during the negotiation.
  auto chosen = co_await multistream_listen_held(stream, std::move(supported), answer);
  if (!chosen) co_return chosen;
  NET_CO_TRY(co_await stream.write_all(as_bytes(answer)));
  co_return chosen;
}

awaitable<NetResult<std::string>> multistream_listen_held(ByteStream& stream,
                                                          std::function<bool(std::string_view)> supported,
                                                          std::vector<std::uint8_t>& answer) {
  // Our header waits for the first answer and goes out in the same write, so a negotiation
  // costs the dialer one round trip and never leaves a small write behind a delayed ACK.
  std::vector<std::uint8_t> out;
  append_multistream_message(out, kMultistreamProtocol);
  auto header = co_await read_multistream_message(stream);
  if (!header) co_return net_fail(header.error());
  if (*header != kMultistreamProtocol)
    co_return net_fail(NetErrc::ProtocolViolation, "multistream: unexpected header from the peer");
  for (int round = 0; round < kMaxMultistreamProposals; ++round) {
    auto proposal = co_await read_multistream_message(stream);
    if (!proposal) co_return net_fail(proposal.error());
    // "ls" is turned down before `supported` is asked, so even a callback that accepts everything
    // cannot select it.
    if (*proposal != "ls" && supported(*proposal)) {
      append_multistream_message(out, *proposal);
      // Appends, so bytes the caller already placed in `answer` stay in front.
      answer.insert(answer.end(), out.begin(), out.end());
      co_return std::move(*proposal);
    }
    append_multistream_message(out, kNotAvailable);
    // In the first round `out` holds the header too, 20 + 4 = 24 bytes with "na". Clearing it
    // afterwards keeps the header from being sent twice.
    NET_CO_TRY(co_await stream.write_all(as_bytes(out)));
    out.clear();
  }
  // Reached after 32 refusals have been written; a further proposal is not read.
  co_return net_fail(NetErrc::LimitReached, "multistream: too many proposals");
}

}  // namespace kitewharf::net
