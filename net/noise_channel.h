#pragma once
// The Noise secure channel over a raw byte stream: the handshake messages and, after them,
// transport messages, each framed as a 2-byte big-endian length and at most 65535 bytes of
// Noise message (a transport message is ciphertext plus a 16-byte tag, so at most 65519
// bytes of plaintext each).
//
// `NoiseMessageReader` is the sans-I/O reader of transport messages (also what the fuzzer
// drives): raw bytes go into a buffer of kNoiseReaderBuffer bytes (one of the largest
// messages), allocated at the first read; each complete message is authenticated and
// decrypted in place before any of its plaintext is handed out. A message that fails
// authentication fails the channel for good. While reads keep filling all the space offered
// (two in a row: a bulk transfer, the socket holds more), the buffer grows to kNoiseReaderBulkMessages of
// the largest messages, so that one read takes several; once a short read has been consumed
// whole it shrinks back, so a quiet channel holds one message's buffer. Bytes of a partial
// message move to the front only when the space behind them could not take a whole message.
//
// `NoiseChannel` is a ByteStream: writes are split into messages, encrypted into a buffer of
// at most kNoiseWriteChunk messages and written to the raw stream (a write of up to that many
// messages is one write); reads return decrypted plaintext. The write buffer is released
// after a large write, so an idle channel holds only its reader's buffer. write_owned over a
// raw stream that gathers writes (TCP) seals the messages in place in the caller's buffer and
// sends them with their length prefixes and tags in one scatter write: no buffer of its own
// and no copy. stage() seals a gathered write straight from its pieces into the writer's
// buffer (their bytes are read once, by the cipher, and may be reused as soon as it returns),
// and write_staged() sends that buffer in one write. The bytes on the wire are the same every
// way: the concatenated plaintext cut into messages of kNoiseMaxPlaintext bytes, the held
// handshake message first. One read and one write may run
// at once (they use separate cipher states). Not thread-safe otherwise.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "net/asio.h"
#include "net/byte_stream.h"
#include "net/error.h"
#include "net/identity.h"
#include "net/noise_handshake.h"
#include "net/peer_id.h"

namespace kitewharf::net {

inline constexpr std::size_t kNoiseReaderBuffer = kNoiseMaxMessage + 2;
inline constexpr std::size_t kNoiseReaderBulkMessages = 4;
inline constexpr std::size_t kNoiseWriteChunk = 4;

class NoiseMessageReader {
 public:
  explicit NoiseMessageReader(NoiseCipherState receive);

  // Free space at the end of the buffer to read raw bytes into (never empty: the buffer is
  // compacted first). Call only when no plaintext returned by next() is still in use.
  [[nodiscard]] std::span<std::uint8_t> prepare();
  // Records that the first n bytes of the space prepare() gave were filled.
  void commit(std::size_t n);
  // The buffer's current size (grows with bulk reads, see above).
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

  // The plaintext of the next complete message (a view into the buffer, valid until the next
  // prepare()), or an empty optional when more bytes are needed. Errors: HandshakeFailed when
  // a message fails authentication (also every later call).
  [[nodiscard]] NetResult<std::optional<std::span<const std::uint8_t>>> next();

 private:
  void resize(std::size_t capacity);

  NoiseCipherState receive_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t offered_ = 0;     // size of the space the last prepare() gave
  std::size_t last_read_ = 0;   // bytes committed into it
  std::size_t full_reads_ = 0;  // reads in a row that filled all the space offered
  bool failed_ = false;
};

// Seals `plaintext` as consecutive framed transport messages appended to `out`.
[[nodiscard]] NetStatus noise_seal(NoiseCipherState& send, std::span<const std::uint8_t> plaintext,
                                   std::vector<std::uint8_t>& out);

class NoiseChannel final : public ByteStream {
  awaitable<NetStatus> fill();

 public:
  // `held_handshake`: the framed last handshake message, sent ahead of the first write.
  NoiseChannel(std::shared_ptr<ByteStream> raw, NoiseTransportCiphers ciphers,
               std::vector<std::uint8_t> held_handshake = {});

  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  awaitable<NetResult<std::span<const std::uint8_t>>> read_view(std::vector<std::uint8_t>& scratch) override;
  awaitable<NetStatus> write_all(std::span<const std::uint8_t> data) override;
  awaitable<NetStatus> write_owned(std::span<std::uint8_t> data) override;
  NetStatus stage(std::span<const std::span<const std::uint8_t>> pieces, WriteBuffer& out) override;
  awaitable<NetStatus> write_staged(std::span<const std::uint8_t> staged) override;
  NetStatus close_write() override { return raw_->close_write(); }
  void close() override { raw_->close(); }

 private:
  std::shared_ptr<ByteStream> raw_;
  NoiseCipherState send_;
  NoiseMessageReader reader_;
  std::span<const std::uint8_t> pending_;
  std::vector<std::uint8_t> held_handshake_;
  std::unique_ptr<std::uint8_t[]> write_buffer_;
  std::size_t write_capacity_ = 0;
  // write_owned's length prefixes and tags, one per message, and the pieces of its write.
  struct MessageFrame {
    std::uint8_t length[2];
    std::uint8_t tag[kNoiseTagSize];
  };
  std::vector<MessageFrame> frames_;
  std::vector<std::span<const std::uint8_t>> pieces_;
  std::vector<std::span<const std::uint8_t>> parts_;  // stage(): the plaintext of one message
};

struct SecuredChannel {
  std::shared_ptr<NoiseChannel> channel;
  PeerId remote_peer;
};

// Runs the handshake over `raw` (after "/noise" was negotiated on it) and gives the channel.
// The initiator's last handshake message is held back and goes out in the same write as the
// channel's first bytes (two small writes in a row would wait for a delayed ACK under
// Nagle's algorithm): an initiator must write before it waits to read.
// `expected_remote`: the peer id a dialed /p2p/ address named. Errors: HandshakeFailed,
// PeerIdMismatch, UnexpectedEof, stream errors; the raw stream is left for the caller to close.
[[nodiscard]] awaitable<NetResult<SecuredChannel>> noise_secure(std::shared_ptr<ByteStream> raw,
                                                                NoiseRole role,
                                                                const Ed25519Keypair& identity,
                                                                std::optional<PeerId> expected_remote = {},
                                                                NoisePayloadBuilder payload_builder = {});

}  // namespace kitewharf::net
