#include "net/noise_channel.h"
#include "net/noise_handshake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include <sodium.h>

#include "net/testing/memory_pipe.h"

namespace kitewharf::net {
namespace {

struct Pair {
  Ed25519Keypair a = Ed25519Keypair::generate();
  Ed25519Keypair b = Ed25519Keypair::generate();
  PeerId a_id = PeerId::from_public_key(a.public_key());
  PeerId b_id = PeerId::from_public_key(b.public_key());
};

// Runs the three messages between `init` and `resp`; the first error of either side.
NetStatus exchange(NoiseHandshake& init, NoiseHandshake& resp) {
  auto m1 = init.write_message();
  if (!m1) return net_fail(m1.error());
  NET_TRY(resp.read_message(*m1));
  auto m2 = resp.write_message();
  if (!m2) return net_fail(m2.error());
  NET_TRY(init.read_message(*m2));
  auto m3 = init.write_message();
  if (!m3) return net_fail(m3.error());
  return resp.read_message(*m3);
}

// The initiator's and the responder's transport ciphers after a handshake between two fresh
// identities; none when the handshake fails.
std::optional<std::pair<NoiseTransportCiphers, NoiseTransportCiphers>> transport_ciphers() {
  Pair p;
  NoiseHandshake init(NoiseRole::Initiator, p.a);
  NoiseHandshake resp(NoiseRole::Responder, p.b);
  if (!exchange(init, resp)) {
    ADD_FAILURE() << "the handshake failed";
    return std::nullopt;
  }
  return std::pair{init.split(), resp.split()};
}

TEST(NoiseHandshake, AuthenticatesBothPeersAndAgreesOnKeys) {
  Pair p;
  NoiseHandshake init(NoiseRole::Initiator, p.a, p.b_id);
  NoiseHandshake resp(NoiseRole::Responder, p.b);
  ASSERT_TRUE(exchange(init, resp));
  ASSERT_TRUE(init.complete() && resp.complete());
  EXPECT_EQ(init.remote_peer(), p.b_id);
  EXPECT_EQ(resp.remote_peer(), p.a_id);

  auto ic = init.split();
  auto rc = resp.split();
  std::vector<std::uint8_t> sealed;
  const std::vector<std::uint8_t> msg = {'h', 'i'};
  ASSERT_TRUE(noise_seal(ic.send, msg, sealed));
  NoiseMessageReader reader(std::move(rc.receive));
  auto space = reader.prepare();
  std::copy(sealed.begin(), sealed.end(), space.begin());
  reader.commit(sealed.size());
  auto plain = reader.next();
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ(std::vector<std::uint8_t>((*plain)->begin(), (*plain)->end()), msg);
}

TEST(NoiseHandshake, RefusesAPayloadWhoseSignatureDoesNotMatchItsKey) {
  Pair p;
  const auto& liar = p.a;
  // Signs a different static key than the one the handshake carries.
  auto forged = [&liar](std::span<const std::uint8_t> static_key) {
    std::vector<std::uint8_t> other(static_key.begin(), static_key.end());
    other[0] ^= 1;
    std::vector<std::uint8_t> msg(kNoiseStaticKeyPrefix.begin(), kNoiseStaticKeyPrefix.end());
    msg.insert(msg.end(), other.begin(), other.end());
    const auto sig = liar.sign(msg);
    return encode_noise_payload({liar.public_key().to_protobuf(), {sig.begin(), sig.end()}});
  };
  {  // a dishonest initiator
    NoiseHandshake init(NoiseRole::Initiator, p.a, std::nullopt, forged);
    NoiseHandshake resp(NoiseRole::Responder, p.b);
    auto st = exchange(init, resp);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), NetErrc::HandshakeFailed);
    EXPECT_EQ(st.error().text(), "noise: remote identity signature does not match its key");
    EXPECT_FALSE(resp.remote_peer());
    EXPECT_FALSE(resp.write_message());  // a failed handshake stays failed
  }
  {  // a dishonest responder
    NoiseHandshake init(NoiseRole::Initiator, p.b);
    NoiseHandshake resp(NoiseRole::Responder, p.a, std::nullopt, forged);
    auto st = exchange(init, resp);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), NetErrc::HandshakeFailed);
    EXPECT_FALSE(init.remote_peer());
  }
}

TEST(NoiseHandshake, RefusesAPeerOtherThanTheDialedOne) {
  Pair p;
  const auto stranger = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  NoiseHandshake init(NoiseRole::Initiator, p.a, stranger);
  NoiseHandshake resp(NoiseRole::Responder, p.b);
  auto st = exchange(init, resp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), NetErrc::PeerIdMismatch);
  EXPECT_NE(st.error().text().find(p.b_id.to_base58()), std::string::npos);
}

TEST(NoiseHandshake, RefusesDamagedAndMisplacedMessages) {
  Pair p;
  {
    NoiseHandshake init(NoiseRole::Initiator, p.a);
    NoiseHandshake resp(NoiseRole::Responder, p.b);
    auto m1 = init.write_message();
    ASSERT_TRUE(resp.read_message(*m1));
    auto m2 = resp.write_message();
    (*m2)[40] ^= 0x80;  // inside the encrypted static key
    auto st = init.read_message(*m2);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), NetErrc::HandshakeFailed);
  }
  {
    NoiseHandshake resp(NoiseRole::Responder, p.b);
    EXPECT_FALSE(resp.write_message());  // the responder does not speak first
    EXPECT_FALSE(resp.read_message(std::vector<std::uint8_t>(31)));
  }
  {
    NoiseHandshake init(NoiseRole::Initiator, p.a);
    NoiseHandshake resp(NoiseRole::Responder, p.b);
    ASSERT_TRUE(resp.read_message(*init.write_message()));
    auto st = init.read_message(std::vector<std::uint8_t>(kNoiseMaxMessage + 1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), NetErrc::HandshakeFailed);
  }
}

TEST(NoisePayload, DecodesRequiredFieldsAndSkipsExtensions) {
  NoiseHandshakePayload in{{1, 2, 3}, {4, 5}};
  auto bytes = encode_noise_payload(in);
  bytes.insert(bytes.end(), {0x22, 0x02, 0x12, 0x00});  // extensions { stream_muxers: "" }
  auto out = decode_noise_payload(bytes);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->identity_key, in.identity_key);
  EXPECT_EQ(out->identity_sig, in.identity_sig);
  EXPECT_FALSE(decode_noise_payload(std::vector<std::uint8_t>{0x0a, 0x01, 0x01}));        // no signature
  EXPECT_FALSE(decode_noise_payload(std::vector<std::uint8_t>{0x0a, 0x05, 0x01}));        // truncated
  EXPECT_FALSE(decode_noise_payload(std::vector<std::uint8_t>{0x08, 0x01, 0x12, 0x00}));  // key as varint
}

// Feeds `sealed` to `reader` in reads of at most `read_size` bytes (never more than the space
// offered, as a socket would) and gives the plaintext; `peak` gets the largest buffer used.
std::vector<std::uint8_t> deliver(NoiseMessageReader& reader, std::span<const std::uint8_t> sealed,
                                  std::size_t read_size, std::size_t& peak) {
  std::vector<std::uint8_t> got;
  for (std::size_t at = 0; at < sealed.size();) {
    auto space = reader.prepare();
    EXPECT_FALSE(space.empty());
    peak = std::max(peak, reader.capacity());
    const std::size_t n = std::min({read_size, sealed.size() - at, space.size()});
    std::copy_n(sealed.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
    reader.commit(n);
    at += n;
    for (;;) {
      auto plain = reader.next();
      EXPECT_TRUE(plain);
      if (!plain || !*plain) break;
      got.insert(got.end(), (*plain)->begin(), (*plain)->end());
    }
  }
  return got;
}

TEST(NoiseTransport, SplitsLargeWritesAndRejectsTampering) {
  auto ciphers = transport_ciphers();
  ASSERT_TRUE(ciphers);
  auto& [ic, rc] = *ciphers;
  std::vector<std::uint8_t> big(3 * kNoiseMaxPlaintext + 10);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> sealed;
  ASSERT_TRUE(noise_seal(ic.send, big, sealed));
  EXPECT_EQ(sealed.size(), big.size() + 4 * (2 + kNoiseTagSize));
  EXPECT_EQ((std::size_t{sealed[0]} << 8) | sealed[1], kNoiseMaxMessage);

  NoiseMessageReader reader(std::move(rc.receive));
  // Delivered in uneven pieces, as a socket would (never more than the free space).
  std::size_t peak = 0;
  EXPECT_EQ(deliver(reader, sealed, 9973, peak), big);

  // A flipped bit fails authentication, and the reader stays failed.
  std::vector<std::uint8_t> one;
  ASSERT_TRUE(noise_seal(ic.send, std::vector<std::uint8_t>{1, 2, 3}, one));
  one[3] ^= 1;
  auto space = reader.prepare();
  std::copy(one.begin(), one.end(), space.begin());
  reader.commit(one.size());
  auto bad = reader.next();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), NetErrc::HandshakeFailed);
  EXPECT_FALSE(reader.next());
}

// Reads that fill all the space offered (a socket holding more) grow the reader's buffer so
// that one read takes several messages; messages of mixed sizes then straddle its end and are
// moved to the front. A short read consumed whole shrinks it back to one message.
TEST(NoiseTransport, TheReaderGrowsForBulkReadsAndShrinksWhenTrafficIsLight) {
  constexpr std::size_t kBulk = kNoiseReaderBulkMessages * kNoiseReaderBuffer;
  struct Case {
    std::string_view name;
    std::size_t read_size;
    std::size_t want_peak;
  };
  const Case cases[] = {
      {"every read fills the space", std::numeric_limits<std::size_t>::max(), kBulk},
      {"reads short of a message", 9973, kNoiseReaderBuffer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ciphers = transport_ciphers();
    ASSERT_TRUE(ciphers);
    auto& [ic, rc] = *ciphers;
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> sealed;
    const std::size_t sizes[] = {kNoiseMaxPlaintext,
                                 1000,
                                 kNoiseMaxPlaintext,
                                 30'000,
                                 kNoiseMaxPlaintext,
                                 kNoiseMaxPlaintext,
                                 5,
                                 kNoiseMaxPlaintext,
                                 kNoiseMaxPlaintext,
                                 40'000,
                                 kNoiseMaxPlaintext,
                                 kNoiseMaxPlaintext,
                                 kNoiseMaxPlaintext};
    for (const std::size_t size : sizes) {
      std::vector<std::uint8_t> piece(size);
      for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<std::uint8_t>(plain.size() + i * 13);
      ASSERT_TRUE(noise_seal(ic.send, piece, sealed));
      plain.insert(plain.end(), piece.begin(), piece.end());
    }
    NoiseMessageReader reader(std::move(rc.receive));
    std::size_t peak = 0;
    EXPECT_EQ(deliver(reader, sealed, c.read_size, peak), plain);
    EXPECT_EQ(peak, c.want_peak);

    std::vector<std::uint8_t> small;
    ASSERT_TRUE(noise_seal(ic.send, std::vector<std::uint8_t>{1, 2, 3}, small));
    EXPECT_EQ(deliver(reader, small, c.read_size, peak), (std::vector<std::uint8_t>{1, 2, 3}));
    (void)reader.prepare();
    EXPECT_EQ(reader.capacity(), kNoiseReaderBuffer);
  }
}

TEST(NoiseCipher, RefusesToReuseTheLastNonce) {
  NoiseCipherState c;
  c.initialize_key(NoiseKey{});
  c.set_nonce_for_testing(~std::uint64_t{0} - 1);
  std::uint8_t out[16 + 1];
  const std::uint8_t in[1] = {7};
  EXPECT_TRUE(c.encrypt_with_ad({}, in, out));
  EXPECT_FALSE(c.encrypt_with_ad({}, in, out));
}

// libsodium's ChaCha20-Poly1305 (IETF) of one message under the Noise nonce `n`: an
// implementation independent of the OpenSSL one the cipher state uses.
std::vector<std::uint8_t> sodium_seal(const NoiseKey& key, std::uint64_t n, std::span<const std::uint8_t> ad,
                                      std::span<const std::uint8_t> plain) {
  std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::vector<std::uint8_t> out(plain.size() + kNoiseTagSize);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), ad.data(),
                                            ad.size(), nullptr, nonce, key.data());
  return out;
}

// One cipher state seals message after message (its OpenSSL context is keyed once and only
// the nonce changes), through each of its three ways of encrypting, and switches direction
// and key as the handshake's state does. Every message must be what an independent
// implementation makes of it; a message that fails authentication must not disturb the next.
TEST(NoiseCipher, EveryMessageMatchesAnIndependentImplementationWhenTheContextIsReused) {
  NoiseKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  NoiseKey other = key;
  other[0] ^= 0xff;
  const std::vector<std::uint8_t> ad = {'h', 'a', 's', 'h'};
  enum class Way { WithAd, InPlace, Gather };
  struct Case {
    std::size_t size;
    Way way;
    bool with_ad;
  };
  const Case cases[] = {{0, Way::WithAd, true},
                        {1, Way::InPlace, false},
                        {63, Way::Gather, false},
                        {64, Way::WithAd, false},
                        {65, Way::Gather, true},
                        {kNoiseMaxPlaintext, Way::Gather, false},
                        {kNoiseMaxPlaintext, Way::InPlace, false},
                        {1000, Way::WithAd, true},
                        {12 + 65536 - 11, Way::Gather, false}};
  NoiseCipherState sender;
  NoiseCipherState receiver;
  sender.initialize_key(key);
  receiver.initialize_key(key);
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t c = 0; c < std::size(cases); ++c) {
      const Case& k = cases[c];
      SCOPED_TRACE(::testing::Message() << "round " << round << " case " << c);
      std::vector<std::uint8_t> plain(k.size);
      for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13 + c + round);
      const std::span<const std::uint8_t> use_ad =
          k.with_ad ? std::span<const std::uint8_t>(ad) : std::span<const std::uint8_t>();
      const auto want = sodium_seal(key, sender.nonce(), use_ad, plain);
      std::vector<std::uint8_t> got(plain.size() + kNoiseTagSize);
      switch (k.way) {
        case Way::WithAd:
          ASSERT_TRUE(sender.encrypt_with_ad(use_ad, plain, got.data()));
          break;
        case Way::InPlace: {
          std::copy(plain.begin(), plain.end(), got.begin());
          ASSERT_TRUE(
              sender.encrypt_in_place(use_ad, std::span(got).first(plain.size()), got.data() + plain.size()));
          break;
        }
        case Way::Gather: {
          // Cut at points that split ChaCha20 blocks and Poly1305 blocks, as a frame header
          // inside a message does.
          const std::span<const std::uint8_t> all(plain);
          const std::size_t a = std::min<std::size_t>(5, all.size());
          const std::size_t b = std::min<std::size_t>(a + 12, all.size());
          const std::span<const std::uint8_t> parts[] = {
              all.first(a), all.subspan(a, b - a), {}, all.subspan(b)};
          ASSERT_TRUE(sender.encrypt_gather(use_ad, parts, got.data()));
          break;
        }
      }
      EXPECT_EQ(got, want);

      // Now and then a damaged copy comes first: it fails, and the intact message still opens
      // at the same nonce.
      if (c % 3 == 1) {
        std::vector<std::uint8_t> damaged = got;
        damaged[damaged.size() / 2] ^= 0x40;
        std::vector<std::uint8_t> opened(got.size());
        auto bad = receiver.decrypt_with_ad(use_ad, damaged, opened.data());
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().code(), NetErrc::HandshakeFailed);
      }
      auto good = receiver.decrypt_with_ad(use_ad, got, got.data());
      ASSERT_TRUE(good);
      EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(*good)),
                plain);
    }
    // Between rounds the states change key (and the sender decrypts once, the receiver
    // encrypts once), as the handshake's symmetric state does.
    const std::vector<std::uint8_t> ping = {1, 2, 3};
    std::vector<std::uint8_t> sealed(ping.size() + kNoiseTagSize);
    ASSERT_TRUE(receiver.encrypt_with_ad({}, ping, sealed.data()));
    EXPECT_EQ(sealed, sodium_seal(key, receiver.nonce() - 1, {}, ping));
    ASSERT_TRUE(sender.decrypt_with_ad({}, sealed, sealed.data()));
    key = other;
    sender.initialize_key(key);
    receiver.initialize_key(key);
  }
}

TEST(NoiseChannel, CarriesBytesBothWaysOverAStream) {
  Pair p;
  asio::io_context io;
  auto [a, b] = testing::make_memory_pipe(io.get_executor());
  std::optional<NetResult<SecuredChannel>> sa, sb;
  asio::co_spawn(
      io,
      [&, a = a]() -> awaitable<void> { sa = co_await noise_secure(a, NoiseRole::Initiator, p.a, p.b_id); },
      asio::detached);
  asio::co_spawn(
      io, [&, b = b]() -> awaitable<void> { sb = co_await noise_secure(b, NoiseRole::Responder, p.b); },
      asio::detached);
  ASSERT_TRUE(testing::run_until(io, [&] { return sa.has_value(); }));
  ASSERT_TRUE(*sa);
  EXPECT_EQ((*sa)->remote_peer, p.b_id);
  // The initiator's last handshake message travels with its first write.
  testing::run_until(
      io, [] { return false; }, std::chrono::milliseconds(20));
  EXPECT_FALSE(sb.has_value());
  std::vector<std::uint8_t> data(200'000, 0x5a);
  std::optional<NetStatus> written;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { written = co_await (*sa)->channel->write_all(data); }, asio::detached);
  ASSERT_TRUE(testing::run_until(io, [&] { return sb.has_value(); }));
  ASSERT_TRUE(*sb);
  EXPECT_EQ((*sb)->remote_peer, p.a_id);
  auto got = testing::run_task(io, [&]() -> awaitable<NetResult<std::vector<std::uint8_t>>> {
    std::vector<std::uint8_t> buf(data.size());
    NET_CO_TRY(co_await read_exact(*(*sb)->channel, buf));
    co_return buf;
  }());
  ASSERT_TRUE(written && *written);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, data);
}

// Records what is written to it, as one write per call (a gathered write counts once).
class RecordingStream final : public ByteStream {
 public:
  explicit RecordingStream(bool gathers) : gathers_(gathers) {}
  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
  awaitable<NetStatus> write_all(std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    ++writes;
    co_return NetStatus{};
  }
  awaitable<NetStatus> write_gather(std::span<const std::span<const std::uint8_t>> pieces) override {
    for (const auto piece : pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
    ++writes;
    co_return NetStatus{};
  }
  bool gathers_writes() const override { return gathers_; }
  NetStatus close_write() override { return {}; }
  void close() override {}

  std::vector<std::uint8_t> bytes;
  int writes = 0;

 private:
  bool gathers_;
};

NoiseTransportCiphers ciphers_with(std::uint8_t key_byte) {
  NoiseKey key{};
  key.fill(key_byte);
  NoiseTransportCiphers c;
  c.send.initialize_key(key);
  c.receive.initialize_key(key);
  return c;
}

// Sealing in place and sending with one scatter write puts the same bytes on the wire as
// sealing into the channel's buffer, the held handshake message first; a raw stream that does
// not gather gets the buffered writes.
TEST(NoiseChannel, WriteOwnedSendsTheSameBytesAsWriteAllInOneScatterWrite) {
  const std::size_t sizes[] = {1, kNoiseMaxPlaintext, kNoiseMaxPlaintext + 1, 5 * kNoiseMaxPlaintext + 77};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    asio::io_context io;
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 1);
    const std::vector<std::uint8_t> held = {0, 3, 7, 8, 9};
    auto expect_raw = std::make_shared<RecordingStream>(false);
    auto gather_raw = std::make_shared<RecordingStream>(true);
    auto plain_raw = std::make_shared<RecordingStream>(false);
    NoiseChannel expect(expect_raw, ciphers_with(5), held);
    NoiseChannel gathered(gather_raw, ciphers_with(5), held);
    NoiseChannel plain(plain_raw, ciphers_with(5), held);
    auto a = testing::run_task(io, expect.write_all(data));
    std::vector<std::uint8_t> scratch = data;
    auto b = testing::run_task(io, gathered.write_owned(scratch));
    scratch = data;
    auto c = testing::run_task(io, plain.write_owned(scratch));
    ASSERT_TRUE(a && *a && b && *b && c && *c);
    EXPECT_EQ(gather_raw->bytes, expect_raw->bytes);
    EXPECT_EQ(plain_raw->bytes, expect_raw->bytes);
    EXPECT_EQ(gather_raw->writes, 1);

    // And the reader opens them.
    NoiseMessageReader reader(std::move(ciphers_with(5).receive));
    std::size_t peak = 0;
    std::vector<std::uint8_t> sealed(gather_raw->bytes.begin() + static_cast<std::ptrdiff_t>(held.size()),
                                     gather_raw->bytes.end());
    EXPECT_EQ(deliver(reader, sealed, 4096, peak), data);
  }
}

}  // namespace
}  // namespace kitewharf::net
