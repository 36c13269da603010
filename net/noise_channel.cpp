/*
 * Carries a byte stream inside length-prefixed, encrypted Noise messages. noise_secure() runs the
 * handshake on the raw stream and builds a NoiseChannel from the resulting ciphers. On the way in,
 * fill() takes decrypted messages from NoiseMessageReader and reads the raw stream only when no
 * complete message is buffered. On the way out, data is cut into messages of at most
 * kNoiseMaxPlaintext bytes, and a held last handshake message goes ahead of the first of them.
 * Each direction has one cipher state that advances with every message, so messages must reach the
 * stream in the order they were encrypted.
 */
#include "net/noise_channel.h"

#include <algorithm>
#include <cstring>

namespace kitewharf::net {

NoiseMessageReader::NoiseMessageReader(NoiseCipherState receive) : receive_(std::move(receive)) {}

// Moves the unread bytes to the front of a new buffer. `capacity` must be at least end_ - begin_,
// and spans into the old buffer become invalid.
void NoiseMessageReader::resize(std::size_t capacity) {
  // Not zero-filled: only bytes read into it are ever used.
  auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (end_ > begin_) std::memcpy(fresh.get(), buffer_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  buffer_ = std::move(fresh);
  capacity_ = capacity;
}

// Returns the free space for the next raw read, to be followed by commit() with the count
// received. It may move or replace the buffer, so plaintext spans from next() must be used up
// before this call.
std::span<std::uint8_t> NoiseMessageReader::prepare() {
  constexpr std::size_t kBulk = kNoiseReaderBulkMessages * kNoiseReaderBuffer;
  // True when the last read took all the space it was offered, a sign that more was waiting.
  const bool filled = offered_ > 0 && last_read_ == offered_;
  full_reads_ = filled ? full_reads_ + 1 : 0;
  if (!buffer_) {
    resize(kNoiseReaderBuffer);
  } else if (full_reads_ >= 2 && capacity_ < kBulk) {
    // Two reads in a row took all they were offered: the socket holds more. (One alone may
    // just have completed a message whose rest was all the space there was.)
    resize(kBulk);
  } else if (!filled && capacity_ > kNoiseReaderBuffer && begin_ == end_ &&
             last_read_ < kNoiseReaderBuffer / 2) {
    // Shrinking happens only with nothing unread, so no bytes have to fit into the smaller buffer.
    resize(kNoiseReaderBuffer);  // traffic is light again
  }
  if (begin_ == end_) {
    // With nothing unread, going back to the front regains the whole buffer without a copy.
    begin_ = end_ = 0;
  } else if (capacity_ - end_ < kNoiseReaderBuffer) {
    // The rest of the partial message may not fit behind it: move it to the front.
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Remembered so that the next prepare() can tell whether this offer was filled.
  offered_ = capacity_ - end_;
  last_read_ = 0;
  return {buffer_.get() + end_, offered_};
}

void NoiseMessageReader::commit(std::size_t n) {
  // The limit keeps end_ inside the buffer even if a larger count is passed.
  n = std::min(n, capacity_ - end_);
  end_ += n;
  last_read_ += n;
}

// Gives an error, an empty optional when more bytes are needed, or the plaintext of one message.
// The plaintext is decrypted in place and lies in the reader's own buffer.
NetResult<std::optional<std::span<const std::uint8_t>>> NoiseMessageReader::next() {
  if (failed_) return net_fail(NetErrc::HandshakeFailed, "noise: channel failed earlier");
  const std::size_t avail = end_ - begin_;
  if (avail < 2) return std::optional<std::span<const std::uint8_t>>();
  // The length is big-endian: 0x01 0x10 means 272 bytes of ciphertext, so 274 bytes must be
  // buffered before the message can be opened.
  const std::size_t len = (std::size_t{buffer_[begin_]} << 8) | buffer_[begin_ + 1];
  if (avail < 2 + len) return std::optional<std::span<const std::uint8_t>>();
  std::uint8_t* msg = buffer_.get() + begin_ + 2;
  auto plain = receive_.decrypt_with_ad({}, std::span<const std::uint8_t>(msg, len), msg);
  if (!plain) {
    // A failure is final: later calls return an error without trying the cipher again.
    failed_ = true;
    return net_fail(plain.error());
  }
  // Steps over the length and the whole ciphertext, which is longer than the plaintext because of
  // the tag.
  begin_ += 2 + len;
  return std::optional<std::span<const std::uint8_t>>(std::span<const std::uint8_t>(msg, *plain));
}

NetStatus noise_seal(NoiseCipherState& send, std::span<const std::uint8_t> plaintext,
                     std::vector<std::uint8_t>& out) {
  // Rounds up, so kNoiseMaxPlaintext + 1 bytes count as two messages. Empty plaintext counts as
  // none and leaves `out` unchanged.
  const std::size_t messages = (plaintext.size() + kNoiseMaxPlaintext - 1) / kNoiseMaxPlaintext;
  out.reserve(out.size() + plaintext.size() + messages * (2 + kNoiseTagSize));
  while (!plaintext.empty()) {
    const std::size_t n = std::min(plaintext.size(), kNoiseMaxPlaintext);
    const std::size_t len = n + kNoiseTagSize;
    // An index is kept instead of a pointer, since resize() may move the vector's memory.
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
    // Buffered messages come first: one raw read can bring several, and waiting for more bytes
    // while one is ready could stall the caller.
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
  // What does not fit in `out` stays in pending_ for the next call, and fill() leaves the reader
  // alone until that is used up.
  const std::size_t n = std::min(out.size(), pending_.size());
  if (n > 0) std::memcpy(out.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  co_return n;
}

awaitable<NetResult<std::span<const std::uint8_t>>> NoiseChannel::read_view(std::vector<std::uint8_t>&) {
  NET_CO_TRY(co_await fill());
  // Hands out the plaintext without a copy, leaving the caller's vector unused. The view points
  // into the reader's buffer, so it holds only until the next read on this channel; it is empty at
  // the end of the stream.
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
    // Handshake, plaintext, and a length and tag for each message: exactly the bytes filled in
    // below and written in one call.
    const std::size_t total = head + chunk.size() + messages * (2 + kNoiseTagSize);
    if (write_capacity_ < total) {
      // Not zero-filled: every byte up to `total` is written below.
      write_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(total);
      write_capacity_ = total;
    }
    if (head > 0) std::memcpy(write_buffer_.get(), held_handshake_.data(), head);
    // Swapping with an empty vector frees the memory, which clear() would not. Later chunks then
    // see a head of 0, so the handshake is sent once. With empty data the loop does not run and
    // the handshake stays held.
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
  // A large buffer is given back after the write, so an idle channel keeps 16 KiB at most; a small
  // one is reused.
  if (write_capacity_ > kSmallBuffer) {
    write_buffer_.reset();
    write_capacity_ = 0;
  }
  co_return NetStatus{};
}

// Encrypts the caller's bytes in place, so `data` no longer holds the plaintext afterwards.
// Without gathering support in the raw stream it falls back to write_all(), which copies.
awaitable<NetStatus> NoiseChannel::write_owned(std::span<std::uint8_t> data) {
  if (!raw_->gathers_writes() || data.empty()) co_return co_await write_all(data);
  const std::size_t messages = (data.size() + kNoiseMaxPlaintext - 1) / kNoiseMaxPlaintext;
  // Sized before the loop because pieces_ keeps pointers to the lengths and tags inside frames_;
  // growing it later could move them.
  frames_.resize(messages);
  pieces_.clear();
  // One piece for the handshake and three for each message (length, ciphertext, tag): two messages
  // need up to 7.
  pieces_.reserve(1 + 3 * messages);
  if (!held_handshake_.empty()) pieces_.emplace_back(held_handshake_);
  for (std::size_t i = 0; i < messages; ++i) {
    auto plaintext = data.subspan(i * kNoiseMaxPlaintext,
                                  std::min(kNoiseMaxPlaintext, data.size() - i * kNoiseMaxPlaintext));
    const std::size_t len = plaintext.size() + kNoiseTagSize;
    MessageFrame& frame = frames_[i];
    frame.length[0] = static_cast<std::uint8_t>(len >> 8);
    frame.length[1] = static_cast<std::uint8_t>(len);
    NET_CO_TRY(send_.encrypt_in_place({}, plaintext, frame.tag));
    pieces_.emplace_back(frame.length, 2);
    pieces_.emplace_back(plaintext);
    pieces_.emplace_back(frame.tag, kNoiseTagSize);
  }
  auto st = co_await raw_->write_gather(pieces_);
  // Released only after the write, as pieces_ refers to its bytes until then.
  std::vector<std::uint8_t>().swap(held_handshake_);
  co_return st;
}

// Encrypts into `out` without sending anything. The cipher state has already moved on, so staged
// bytes must go out through write_staged() in the order they were staged.
NetStatus NoiseChannel::stage(std::span<const std::span<const std::uint8_t>> pieces, WriteBuffer& out) {
  if (!held_handshake_.empty()) {
    std::memcpy(out.extend(held_handshake_.size()), held_handshake_.data(), held_handshake_.size());
    std::vector<std::uint8_t>().swap(held_handshake_);
  }
  std::size_t left = 0;
  for (const auto piece : pieces) left += piece.size();
  std::size_t piece = 0;
  std::size_t offset = 0;  // into pieces[piece]
  while (left > 0) {
    const std::size_t n = std::min(left, kNoiseMaxPlaintext);
    parts_.clear();
    // Collects the next n bytes from as many pieces as needed. Pieces of 3 and 5 bytes become two
    // parts of a single 8-byte message; a piece larger than a message is continued at `offset` in
    // the next round.
    for (std::size_t want = n; want > 0;) {
      const std::size_t take = std::min(want, pieces[piece].size() - offset);
      if (take > 0) parts_.push_back(pieces[piece].subspan(offset, take));
      want -= take;
      offset += take;
      // An empty piece gives a take of 0 and is passed over here, so the loop still moves forward.
      if (offset == pieces[piece].size()) {
        ++piece;
        offset = 0;
      }
    }
    const std::size_t len = n + kNoiseTagSize;
    std::uint8_t* at = out.extend(2 + len);
    at[0] = static_cast<std::uint8_t>(len >> 8);
    at[1] = static_cast<std::uint8_t>(len);
    NET_TRY(send_.encrypt_gather({}, parts_, at + 2));
    left -= n;
  }
  return {};
}

awaitable<NetStatus> NoiseChannel::write_staged(std::span<const std::uint8_t> staged) {
  co_return co_await raw_->write_all(staged);
}

namespace {

// The length prefix has 16 bits, so a message must not exceed 65535 bytes.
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
  // The peer's length has two bytes, which limits this allocation to 65535 bytes.
  std::vector<std::uint8_t> msg((std::size_t{len_bytes[0]} << 8) | len_bytes[1]);
  NET_CO_TRY(co_await read_exact(raw, msg));
  co_return msg;
}

}  // namespace

// Writes or reads handshake messages, as the handshake state directs, until it is complete. An
// initiator returns with its last message still held, so the responder can finish only once this
// side writes through the channel; reading does not send it.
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
  // Read only after the loop, when the handshake is complete and the remote identity is known.
  PeerId remote = *hs.remote_peer();
  auto channel = std::make_shared<NoiseChannel>(std::move(raw), hs.split(), std::move(held));
  co_return SecuredChannel{std::move(channel), std::move(remote)};
}

}  // namespace kitewharf::net
