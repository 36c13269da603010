#include "net/noise_channel.h"

#include <algorithm>
#include <cstring>

namespace kitewharf::net {

NoiseMessageReader::NoiseMessageReader(NoiseCipherState receive) : receive_(std::move(receive)) {}

std::span<std::uint8_t> NoiseMessageReader::prepare() {
  if (buffer_.empty()) buffer_.resize(kNoiseReaderBuffer);
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return std::span(buffer_).subspan(end_);
}

void NoiseMessageReader::commit(std::size_t n) { end_ += std::min(n, buffer_.size() - end_); }

NetResult<std::optional<std::span<const std::uint8_t>>> NoiseMessageReader::next() {
  if (failed_) return net_fail(NetErrc::HandshakeFailed, "noise: channel failed earlier");
  const std::size_t avail = end_ - begin_;
  if (avail < 2) return std::optional<std::span<const std::uint8_t>>();
  const std::size_t len = (std::size_t{buffer_[begin_]} << 8) | buffer_[begin_ + 1];
  if (avail < 2 + len) return std::optional<std::span<const std::uint8_t>>();
  std::uint8_t* msg = buffer_.data() + begin_ + 2;
  auto plain = receive_.decrypt_with_ad({}, std::span<const std::uint8_t>(msg, len), msg);
  if (!plain) {
    failed_ = true;
    return net_fail(plain.error());
  }
  begin_ += 2 + len;
  return std::optional<std::span<const std::uint8_t>>(std::span<const std::uint8_t>(msg, *plain));
}

NetStatus noise_seal(NoiseCipherState& send, std::span<const std::uint8_t> plaintext,
                     std::vector<std::uint8_t>& out) {
  const std::size_t messages = (plaintext.size() + kNoiseMaxPlaintext - 1) / kNoiseMaxPlaintext;
  out.reserve(out.size() + plaintext.size() + messages * (2 + kNoiseTagSize));
  while (!plaintext.empty()) {
    const std::size_t n = std::min(plaintext.size(), kNoiseMaxPlaintext);
    const std::size_t len = n + kNoiseTagSize;
    const std::size_t at = out.size();
    out.resize(at + 2 + len);
    out[at] = static_cast<std::uint8_t>(len >> 8);
    out[at + 1] = static_cast<std::uint8_t>(len);
    NET_TRY(send.encrypt_with_ad({}, plaintext.first(n), out.data() + at + 2));
    plaintext = plaintext.subspan(n);
  }
  return {};
}

NoiseChannel::NoiseChannel(std::shared_ptr<ByteStream> raw, NoiseTransportCiphers ciphers,
                           std::vector<std::uint8_t> held_handshake)
    : raw_(std::move(raw)),
      send_(std::move(ciphers.send)),
      reader_(std::move(ciphers.receive)),
      held_handshake_(std::move(held_handshake)) {}

// Makes `pending_` non-empty, or leaves it empty at the end of the raw stream.
awaitable<NetStatus> NoiseChannel::fill() {
  while (pending_.empty()) {
    auto msg = reader_.next();
    if (!msg) co_return net_fail(msg.error());
    if (*msg) {
      pending_ = **msg;  // an empty message is legal and simply skipped
      continue;
    }
    auto space = reader_.prepare();
    auto n = co_await raw_->read_some(space);
    if (!n) co_return net_fail(n.error());
    if (*n == 0) co_return NetStatus{};
    reader_.commit(*n);
  }
  co_return NetStatus{};
}

awaitable<NetResult<std::size_t>> NoiseChannel::read_some(std::span<std::uint8_t> out) {
  NET_CO_TRY(co_await fill());
  const std::size_t n = std::min(out.size(), pending_.size());
  if (n > 0) std::memcpy(out.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  co_return n;
}

awaitable<NetResult<std::span<const std::uint8_t>>> NoiseChannel::read_view(std::vector<std::uint8_t>&) {
  NET_CO_TRY(co_await fill());
  auto view = pending_;
  pending_ = {};
  co_return view;
}

awaitable<NetStatus> NoiseChannel::write_all(std::span<const std::uint8_t> data) {
  constexpr std::size_t kChunkPlaintext = kNoiseWriteChunk * kNoiseMaxPlaintext;
  constexpr std::size_t kSmallBuffer = 16 * 1024;
  while (!data.empty()) {
    auto chunk = data.first(std::min(data.size(), kChunkPlaintext));
    data = data.subspan(chunk.size());
    const std::size_t messages = (chunk.size() + kNoiseMaxPlaintext - 1) / kNoiseMaxPlaintext;
    const std::size_t head = held_handshake_.size();
    const std::size_t total = head + chunk.size() + messages * (2 + kNoiseTagSize);
    if (write_capacity_ < total) {
      // Not zero-filled: every byte up to `total` is written below.
      write_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(total);
      write_capacity_ = total;
    }
    if (head > 0) std::memcpy(write_buffer_.get(), held_handshake_.data(), head);
    std::vector<std::uint8_t>().swap(held_handshake_);
    std::size_t at = head;
    while (!chunk.empty()) {
      const std::size_t n = std::min(chunk.size(), kNoiseMaxPlaintext);
      const std::size_t len = n + kNoiseTagSize;
      write_buffer_[at] = static_cast<std::uint8_t>(len >> 8);
      write_buffer_[at + 1] = static_cast<std::uint8_t>(len);
      NET_CO_TRY(send_.encrypt_with_ad({}, chunk.first(n), write_buffer_.get() + at + 2));
      at += 2 + len;
      chunk = chunk.subspan(n);
    }
    NET_CO_TRY(co_await raw_->write_all(std::span<const std::uint8_t>(write_buffer_.get(), total)));
  }
  if (write_capacity_ > kSmallBuffer) {
    write_buffer_.reset();
    write_capacity_ = 0;
  }
  co_return NetStatus{};
}

namespace {

std::vector<std::uint8_t> framed_handshake_message(const std::vector<std::uint8_t>& msg) {
  std::vector<std::uint8_t> framed;
  framed.reserve(msg.size() + 2);
  framed.push_back(static_cast<std::uint8_t>(msg.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(msg.size()));
  framed.insert(framed.end(), msg.begin(), msg.end());
  return framed;
}

awaitable<NetResult<std::vector<std::uint8_t>>> read_handshake_message(ByteStream& raw) {
  std::uint8_t len_bytes[2];
  NET_CO_TRY(co_await read_exact(raw, len_bytes));
  std::vector<std::uint8_t> msg((std::size_t{len_bytes[0]} << 8) | len_bytes[1]);
  NET_CO_TRY(co_await read_exact(raw, msg));
  co_return msg;
}

}  // namespace

awaitable<NetResult<SecuredChannel>> noise_secure(std::shared_ptr<ByteStream> raw, NoiseRole role,
                                                  const Ed25519Keypair& identity,
                                                  std::optional<PeerId> expected_remote,
                                                  NoisePayloadBuilder payload_builder) {
  NoiseHandshake hs(role, identity, std::move(expected_remote), std::move(payload_builder));
  std::vector<std::uint8_t> held;
  while (!hs.complete()) {
    if (hs.writes_next()) {
      auto msg = hs.write_message();
      if (!msg) co_return net_fail(msg.error());
      auto framed = framed_handshake_message(*msg);
      // The last message (ours when initiating) waits for the channel's first write.
      if (hs.complete()) {
        held = std::move(framed);
        break;
      }
      NET_CO_TRY(co_await raw->write_all(framed));
    } else {
      auto msg = co_await read_handshake_message(*raw);
      if (!msg) co_return net_fail(msg.error());
      NET_CO_TRY(hs.read_message(*msg));
    }
  }
  PeerId remote = *hs.remote_peer();
  auto channel = std::make_shared<NoiseChannel>(std::move(raw), hs.split(), std::move(held));
  co_return SecuredChannel{std::move(channel), std::move(remote)};
}

}  // namespace kitewharf::net
