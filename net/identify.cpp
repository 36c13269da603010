/*
 * Encodes and decodes the identify message, answers requests for it and fetches it from a peer. On
 * the answering side a stream handler fills an IdentifyInfo from the host, encodes it and writes
 * it behind a varint length. On the asking side identify() opens a stream, read_identify() takes
 * the length and body off it, and decode_identify() parses the body. The public key is matched
 * against the expected peer only in identify(); the other two return it unchecked.
 */
#include "net/identify.h"

#include "net/protobuf.h"
#include "net/varint.h"

namespace kitewharf::net {
namespace {

// The lead byte gives the number of continuation bytes (n) and the top bits of the code point;
// each continuation byte adds six more. Empty input is valid.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // The bounds test comes first, so a sequence cut off by the end of the input fails without a
      // read past it.
      if (i + k >= s.size() || (s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Indexed by n: the smallest code point that needs that many continuation bytes. C0 AF decodes
    // to 0x2F, below 0x80, so this overlong form is rejected, as are surrogates.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

NetResult<std::string> text_field(const ProtoField& f, const char* name) {
  if (f.type != ProtoWireType::LengthDelimited)
    return net_fail(NetErrc::InvalidData, std::string("identify: ") + name + " is not length-delimited");
  if (!valid_utf8(f.bytes))
    return net_fail(NetErrc::InvalidData, std::string("identify: ") + name + " is not UTF-8");
  return std::string(f.bytes.begin(), f.bytes.end());
}

}  // namespace

// Field numbers must match the switch in decode_identify(). Listen addresses and protocols are
// repeated fields, one per entry, in order.
std::vector<std::uint8_t> encode_identify(const IdentifyInfo& info) {
  ProtoWriter w;
  if (!info.public_key.empty()) w.bytes_field(1, info.public_key);
  for (const auto& a : info.listen_addrs) w.bytes_field(2, a.to_bytes());
  for (const auto& p : info.protocols) w.string_field(3, p);
  if (info.observed_addr) w.bytes_field(4, info.observed_addr->to_bytes());
  w.string_field(5, info.protocol_version);
  w.string_field(6, info.agent_version);
  return w.take();
}

// Repeated fields accumulate, while for a single-valued field the last occurrence wins. Absent
// fields keep their defaults, so an empty body decodes successfully.
NetResult<IdentifyInfo> decode_identify(std::span<const std::uint8_t> body) {
  IdentifyInfo info;
  ProtoReader r(body);
  while (!r.at_end()) {
    auto f = r.next();
    if (!f) return net_fail(f.error());
    // Unknown field numbers are exempt, so they may carry any wire type and still be skipped
    // below.
    if (f->number >= 1 && f->number <= 6 && f->type != ProtoWireType::LengthDelimited)
      return net_fail(NetErrc::InvalidData,
                      "identify: field " + std::to_string(f->number) + " has the wrong wire type");
    switch (f->number) {
      case 1:
        info.public_key.assign(f->bytes.begin(), f->bytes.end());
        break;
      case 2:
        // A listen address that does not parse is skipped; a bad observed address fails the whole
        // message.
        if (auto a = Multiaddr::from_bytes(f->bytes)) info.listen_addrs.push_back(std::move(*a));
        break;
      case 3: {
        auto p = text_field(*f, "protocol");
        if (!p) return net_fail(p.error());
        info.protocols.push_back(std::move(*p));
        break;
      }
      case 4: {
        auto a = Multiaddr::from_bytes(f->bytes);
        if (!a) return net_fail(NetErrc::InvalidData, "identify: observed address: " + a.error().text());
        info.observed_addr = std::move(*a);
        break;
      }
      case 5: {
        auto v = text_field(*f, "protocolVersion");
        if (!v) return net_fail(v.error());
        info.protocol_version = std::move(*v);
        break;
      }
      case 6: {
        auto v = text_field(*f, "agentVersion");
        if (!v) return net_fail(v.error());
        info.agent_version = std::move(*v);
        break;
      }
      default:
        break;  // fields of later versions
    }
  }
  return info;
}

awaitable<NetResult<IdentifyInfo>> read_identify(ByteStream& stream) {
  // The length: at most 10 varint bytes, read one at a time so no byte after it is taken.
  std::vector<std::uint8_t> prefix;
  std::uint64_t length = 0;
  for (;;) {
    std::uint8_t b = 0;
    auto got = co_await read_exact(stream, std::span(&b, 1));
    if (!got) co_return net_fail(got.error());
    prefix.push_back(b);
    // A clear high bit marks the last byte: 300 arrives as AC 02, so the loop goes on after AC and
    // decodes at 02.
    if ((b & 0x80) == 0) {
      auto v = decode_uvarint(prefix);
      if (!v) co_return net_fail(v.error());
      length = v->value;
      break;
    }
    // Reached only when the byte just read announces another, so a tenth byte may still end the
    // varint.
    if (prefix.size() >= 10) co_return net_fail(NetErrc::InvalidData, "identify: length varint too long");
  }
  // Checked before the body is allocated, because the peer chooses this number.
  if (length > kMaxIdentifyMessage)
    co_return net_fail(NetErrc::FrameTooLarge, "identify message too large: " + std::to_string(length) +
                                                   " > " + std::to_string(kMaxIdentifyMessage));
  std::vector<std::uint8_t> body(length);
  if (!body.empty()) {
    auto got = co_await read_exact(stream, body);
    if (!got) co_return net_fail(got.error());
  }
  co_return decode_identify(body);
}

void IdentifyService::install(const std::shared_ptr<Host>& host) {
  // The handler holds the host weakly: a shared pointer stored in the host's own handler would
  // keep it alive forever.
  std::weak_ptr<Host> weak = host;
  host->set_stream_handler(kIdentifyProtocol, [weak](std::shared_ptr<Stream> stream) {
    auto h = weak.lock();
    if (!h) return;
    IdentifyInfo info;
    info.protocol_version = kIdentifyProtocolVersion;
    info.agent_version = kIdentifyAgentVersion;
    info.public_key = h->public_key().to_protobuf();
    info.listen_addrs = h->listen_addresses();
    info.observed_addr = stream->connection().remote_address;
    info.protocols = h->protocols();
    auto body = encode_identify(info);
    std::vector<std::uint8_t> message;
    append_uvarint(message, body.size());
    message.insert(message.end(), body.begin(), body.end());
    // The coroutine owns the stream and the message, since the handler returns before the write is
    // done.
    asio::co_spawn(
        h->executor(),
        [stream, message = std::move(message)]() -> awaitable<void> {
          auto sent = co_await stream->write_all(message);
          if (sent)
            (void)stream->close_write();
          else
            stream->close();
        },
        asio::detached);
  });
}

awaitable<NetResult<IdentifyInfo>> identify(Host& host, const PeerId& peer) {
  std::vector<std::string> protocols{kIdentifyProtocol};
  auto stream = co_await host.open_stream(peer, std::move(protocols));
  if (!stream) co_return net_fail(stream.error());
  // The stream is closed before the result is examined, so success and failure both release it.
  auto info = co_await read_identify(**stream);
  (*stream)->close();
  if (!info) co_return net_fail(info.error());
  auto key = Ed25519PublicKey::from_protobuf(info->public_key);
  // An unparsable key is reported as a mismatch too.
  if (!key || PeerId::from_public_key(*key) != peer)
    co_return net_fail(NetErrc::PeerIdMismatch,
                       "identify: the public key is not the key of " + peer.to_base58());
  co_return std::move(*info);
}

}  // namespace kitewharf::net
