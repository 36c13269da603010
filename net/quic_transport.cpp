/*
 * Carries multiplexed byte streams between peers over QUIC, with ngtcp2 as a protocol engine that
 * does no I/O itself and GnuTLS for the handshake. Datagrams from a dial's or a listener's read
 * loop enter through on_packet; ngtcp2 then calls back to fill stream buffers and wake waiting
 * coroutines, and flush turns queued writes, acknowledgements and window updates into datagrams.
 * The peer's identity comes from its certificate, before quic_dial or accept returns the
 * connection. Inbound streams wait until start() is called. Nothing here takes a lock, so calls
 * have to be serialised on the executor.
 */
#include "net/quic_transport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <boost/asio/ip/udp.hpp>

#include "net/async_signal.h"
#include "net/libp2p_tls_cert.h"

namespace kitewharf::net {
namespace {

using udp = asio::ip::udp;

// Ids issued by this side have this length. A short-header packet does not state the length of its
// destination id, so on_datagram passes this value to the decoder; if the two disagreed, packets
// of established connections would not be matched.
constexpr std::size_t kCidLength = 18;
constexpr std::size_t kMaxDatagram = 1500;
constexpr std::size_t kMaxPacketsPerFlush = 256;   // then yield to reading, and flush again
constexpr std::size_t kMaxDatagramsPerRead = 64;   // then let the scheduled flush run
constexpr std::size_t kMinWriteQueue = 64 * 1024;  // queued for a stream whatever its window
constexpr char kAlpn[] = "libp2p";
// TLS 1.3 only, the AEADs QUIC defines, no middlebox compatibility records.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

// The one clock given to ngtcp2: start time, packet reads and writes, expiry and Retry token ages
// all use it. It has to be steady_clock, because arm_timer turns ngtcp2's expiry back into a
// steady_clock time point.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Connection ids, stateless reset tokens and the Retry secret come from here, so the source has to
// be a cryptographic generator. ensure_sodium goes first because libsodium wants to be initialised
// before use.
void fill_random(std::uint8_t* dest, std::size_t len) {
  ensure_sodium();
  randombytes_buf(dest, len);
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }

// Loopback and LAN bursts outrun the default socket buffers of a few hundred KiB; every
// datagram dropped there is a loss QUIC's congestion control reacts to.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

// Best effort: a refused size only sets `ec`, and the socket goes on with the buffers the system
// gave it. Call it after open(), since an unopened socket has no options to set.
void size_buffers(udp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
}

// Differs from UINT64_MAX, which is ngtcp2's value for "no expiry", so that arm_timer can tell a
// timer that was never set, or has just fired, from one left idle on purpose.
constexpr ngtcp2_tstamp kNotArmed = UINT64_MAX - 1;

// Copies the raw address out of an ngtcp2 path, so the result does not depend on the path's
// storage. The length is capped at the endpoint's capacity because resize throws above it.
udp::endpoint endpoint_of(const ngtcp2_addr& addr) {
  udp::endpoint ep;
  const std::size_t len = std::min<std::size_t>(addr.addrlen, ep.capacity());
  std::memcpy(ep.data(), addr.addr, len);
  ep.resize(len);
  return ep;
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLength;
  fill_random(cid.data, cid.datalen);
  return cid;
}

// Map key for by_cid: the raw bytes with an explicit length, since an id may contain zero bytes
// and a client's first id may have another length than kCidLength.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

NetResult<udp::endpoint> quic_endpoint(const Multiaddr& address) {
  if (!is_quic_address(address))
    return net_fail(NetErrc::UnsupportedTransport, "not a QUIC address: " + address.to_string());
  const auto& c = address.components();
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(c[0].value_text(), ec);
  if (ec) return net_fail(NetErrc::InvalidData, "bad IP address in " + address.to_string());
  const auto port = std::stoul(c[1].value_text());
  return udp::endpoint(ip, static_cast<unsigned short>(port));
}

Multiaddr quic_multiaddr(const udp::endpoint& ep) {
  const std::string ip = ep.address().to_string();
  const std::string text = std::string(ep.address().is_v4() ? "/ip4/" : "/ip6/") + ip + "/udp/" +
                           std::to_string(ep.port()) + "/quic-v1";
  return *Multiaddr::parse(text);
}

struct Chunk {
  std::vector<std::uint8_t> data;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// TLS

struct QuicTls::State {
  // Lives as long as the QuicTls, which each connection holds by shared_ptr: a GnuTLS session
  // stores only a pointer to its credentials, so they must not be freed before the last session
  // is.
  Libp2pCertificate certificate;
  gnutls_certificate_credentials_t credentials = nullptr;
  explicit State(Libp2pCertificate cert) : certificate(std::move(cert)) {}
  ~State() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
};

QuicTls::QuicTls(std::unique_ptr<State> state) : state_(std::move(state)) {}
QuicTls::~QuicTls() = default;

namespace {
// Declared ahead because create() installs it, while its body needs QuicConnection::Impl, defined
// further down.
int verify_peer_certificate(gnutls_session_t session);
}

// Makes one certificate and one credentials object that many connections can share. The extension
// is signed with the identity key unless `extension_signer` is given; then the certificate names
// one key and is signed by another, and peers refuse it. Once the credentials are allocated,
// State's destructor frees them on an early return.
NetResult<std::shared_ptr<QuicTls>> QuicTls::create(const Ed25519Keypair& identity,
                                                    const Ed25519Keypair* extension_signer) {
  auto cert =
      Libp2pCertificate::create(identity.public_key(), extension_signer ? *extension_signer : identity);
  if (!cert) return net_fail(cert.error());
  auto state = std::make_unique<State>(std::move(*cert));
  if (gnutls_certificate_allocate_credentials(&state->credentials) < 0)
    return net_fail(NetErrc::Io, "TLS credentials: out of memory");
  NET_TRY(state->certificate.install(state->credentials));
  // This callback is the only place that fills a connection's `peer`. Without it
  // handshake_completed would find no peer and refuse each handshake.
  gnutls_certificate_set_verify_function(state->credentials, verify_peer_certificate);
  return std::shared_ptr<QuicTls>(new QuicTls(std::move(state)));
}

// ---------------------------------------------------------------------------------------
// Connection

struct StreamState {
  // Shared by the connection's stream map and the QuicStream handed out, and either may let go
  // first: stream_close drops the map's share while a reader still drains `buffer`, and a
  // destroyed QuicStream leaves the entry in the map until ngtcp2 closes the stream. Not copyable,
  // because the destructor settles the buffer with the account and may do so only once.
  StreamState(const executor_type& ex, std::int64_t stream_id, std::shared_ptr<const ReceiveAccount> acct)
      : id(stream_id), signal(ex), account(std::move(acct)) {}
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;
  ~StreamState() { free_receive_buffer(buffer, account.get()); }
  std::int64_t id;
  AsyncSignal signal;
  // send side
  std::deque<Chunk> chunks;    // written, not yet fully acknowledged
  // Chunks before this index are handed over and wait for acknowledgement; send_index ==
  // chunks.size() means no bytes are left to hand over. It counts from the front of the deque, so
  // acked_stream_data_offset lowers it when it pops a chunk.
  std::size_t send_index = 0;  // chunk holding the next byte to hand to ngtcp2
  std::size_t send_pos = 0;
  std::size_t front_acked = 0;  // acknowledged bytes of chunks.front()
  // Covers the unsent bytes as well as those in flight. With 100 bytes written, 60 taken by ngtcp2
  // and 20 of those acknowledged, `unacked` is 80 and `unsent` is 40.
  std::size_t unacked = 0;      // bytes in chunks not acknowledged
  std::size_t unsent = 0;       // bytes in chunks not yet handed to ngtcp2
  bool fin_queued = false;
  bool fin_sent = false;
  bool blocked = false;  // flow control: wait for the peer to extend
  bool write_reset = false;
  // receive side
  std::shared_ptr<const ReceiveAccount> account;  // counts `buffer`'s capacity (may be null)
  std::vector<std::uint8_t> buffer;
  std::size_t buffer_pos = 0;
  bool remote_fin = false;
  bool read_reset = false;
  bool over_budget = false;  // read_reset by this side: the host's budget refused the buffer
  bool closed = false;       // ngtcp2 has forgotten the stream
  // Set by ~QuicStream: nobody can read any more, so recv_stream_data drops what still arrives and
  // gives its window back.
  bool released = false;

  [[nodiscard]] bool has_data_to_send() const {
    if (write_reset || closed || blocked) return false;
    if (send_index < chunks.size()) return true;
    // A FIN needs a turn of its own when no bytes are left, or close_write on an empty queue would
    // not reach the peer.
    return fin_queued && !fin_sent;
  }
};

// Serves as ngtcp2's user_data, and GnuTLS's session pointer leads to its conn_ref, so its address
// must not change; the unique_ptr in QuicConnection keeps it in place. make_connection fills
// `conn` and `session` only after construction, which is why much of the code checks `conn` for
// null.
struct QuicConnection::Impl {
  Impl(executor_type ex, std::shared_ptr<udp::socket> sock, bool server_side,
       std::shared_ptr<QuicTls> tls_ctx, QuicConfig cfg)
      : executor(ex),
        socket(std::move(sock)),
        server(server_side),
        tls(std::move(tls_ctx)),
        config(cfg),
        timer(ex),
        established_signal(ex) {}
  ~Impl() {
    // ngtcp2 holds the TLS session as its native handle, so the connection is deleted before the
    // session it refers to.
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }

  executor_type executor;
  // A dial has a connected socket of its own; connections of a listener all share the listener's.
  // That is why fail() and the destructor close it on the client side only.
  std::shared_ptr<udp::socket> socket;
  bool server;
  std::shared_ptr<QuicTls> tls;
  QuicConfig config;
  // Weak, so that timers and posted work do not keep the connection alive: they lock it when they
  // run and do nothing if it is gone. make_connection sets it before ngtcp2 can call back.
  std::weak_ptr<QuicConnection> self;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  udp::endpoint local;
  udp::endpoint remote;
  sockaddr_storage local_sa{};
  sockaddr_storage remote_sa{};
  Multiaddr remote_address;
  // Must be set before the first packet is read, because verify_peer_certificate compares against
  // it. Empty means that whichever peer the certificate proves is taken.
  std::optional<PeerId> expected;
  std::optional<PeerId> peer;
  // Why a TLS or handshake callback refused the peer. A callback can only return a code to ngtcp2,
  // so the reason waits here until ngtcp2_conn_read_pkt fails and on_packet reports it in place of
  // ngtcp2's general text.
  std::optional<NetError> handshake_error;
  bool established = false;
  // Set by the first fail() and not cleared again. It marks a dead connection: reads, writes,
  // flushes and timers test it before they touch ngtcp2.
  std::optional<NetError> failure;
  asio::steady_timer timer;
  AsyncSignal established_signal;
  bool flush_scheduled = false;
  ngtcp2_tstamp armed_expiry = kNotArmed;  // what the timer waits for (UINT64_MAX: nothing)
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::size_t unacked_total = 0;  // the streams' `unacked` together
  std::int64_t last_served = -1;  // round-robin position of the flush
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::shared_ptr<const ReceiveAccount> receive_account;  // given to each new stream
  std::vector<std::int64_t> stop_reading;                 // streams the budget ended, to reset
  StreamMuxer::InboundHandler on_inbound;
  StreamMuxer::ClosedHandler on_closed;
  StreamMuxer::StateHandler on_state;
  bool started = false;
  std::vector<std::shared_ptr<StreamState>> early_inbound;  // before start()
  // listener bookkeeping: ids this connection answers to
  std::function<void(const std::string&)> on_new_cid;
  std::function<void(const std::string&)> on_retired_cid;

  // Bytes of a stream's writes acknowledged or dropped: below the connection's bound again,
  // every stream may take more (a writer waits on its own stream's signal).
  void release_unacked(std::size_t bytes) {
    // Wakes the streams only on the step from full to not full, so ordinary acknowledgements do
    // not wake all of them. With a bound of 1000 and 1000 held, releasing 50 leaves 950 and wakes
    // everyone; the next 50 leave 900 and wake nobody here.
    const bool was_full = unacked_total >= config.max_unacked_per_connection;
    unacked_total -= std::min(unacked_total, bytes);
    if (was_full && unacked_total < config.max_unacked_per_connection)
      for (auto& [id, st] : streams) st->signal.notify_all();
  }

  // Points into local_sa and remote_sa instead of copying them, so use the result at once and do
  // not keep it across a set_addresses.
  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa);
    p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa);
    p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
    return p;
  }

  // Keeps the forms of the address in step: endpoints for asio, raw sockaddrs for ngtcp2 and a
  // Multiaddr for callers. After a successful dial, quic_dial replaces the Multiaddr by the one
  // that was dialled.
  void set_addresses(const udp::endpoint& l, const udp::endpoint& r) {
    local = l;
    remote = r;
    std::memcpy(&local_sa, l.data(), l.size());
    std::memcpy(&remote_sa, r.data(), r.size());
    remote_address = quic_multiaddr(r);
  }

  // Folds any number of requests into one flush on a later turn of the executor. Callbacks need
  // this detour because ngtcp2 must not be asked to write packets from inside its own callback.
  // The flag is cleared before flush() runs, so that flush can itself ask for another round.
  void schedule_flush() {
    if (flush_scheduled || failure) return;
    flush_scheduled = true;
    asio::post(executor, [weak = self]() {
      if (auto s = weak.lock()) {
        s->impl().flush_scheduled = false;
        s->impl().flush();
      }
    });
  }

  // `to`: the path ngtcp2 chose for the packet (a new path being validated, say); the
  // connection's own remote address when absent.
  void send_packet(const std::uint8_t* data, std::size_t len, const ngtcp2_path* to = nullptr) {
    boost::system::error_code ec;
    // A listener's socket is unconnected, so each packet has to name its address, and the path
    // from ngtcp2 wins over `remote`: a path challenge must go to the address under test. A dial's
    // socket is connected and needs none.
    if (server)
      socket->send_to(asio::buffer(data, len),
                      to && to->remote.addrlen > 0 ? endpoint_of(to->remote) : remote, 0, ec);
    else
      socket->send(asio::buffer(data, len), 0, ec);
    // A datagram the system could not take is lost like any other; QUIC recovers it.
    last_activity = std::chrono::steady_clock::now();
  }

  // Round robin by stream id, starting just above the last stream served and wrapping at the end
  // of the map. With streams 0, 4 and 8 and last_served 4, the order tried is 8, 0, 4, so one busy
  // stream cannot starve the others. The last served id need not exist any more.
  StreamState* next_sender() {
    if (streams.empty()) return nullptr;
    auto it = streams.upper_bound(last_served);
    for (std::size_t n = 0; n < streams.size(); ++n, ++it) {
      if (it == streams.end()) it = streams.begin();
      if (it->second->has_data_to_send()) return it->second.get();
    }
    return nullptr;
  }

  void flush() {
    if (!conn || failure) return;
    // Carries out the resets that recv_stream_data asked for, now that no ngtcp2 callback is
    // running. The list is emptied as it is taken, so each request is made once.
    for (const std::int64_t id : std::exchange(stop_reading, {}))
      (void)ngtcp2_conn_shutdown_stream(conn, id, 0);
    std::array<std::uint8_t, kMaxDatagram> buf{};
    const std::size_t max_size =
        std::min<std::size_t>(buf.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
    // One timestamp serves the whole burst; ngtcp2_conn_update_pkt_tx_time gets the same value at
    // the end and paces the next burst from it.
    const ngtcp2_tstamp ts = now_ns();
    std::size_t packets = 0;
    bool filling = false;  // ngtcp2 holds a packet being filled: finish it before stopping
    for (;;) {
      if (packets >= kMaxPacketsPerFlush && !filling) break;
      StreamState* s = next_sender();
      std::int64_t sid = -1;
      ngtcp2_vec vec{};
      std::size_t vcnt = 0;
      // MORE lets ngtcp2 keep a packet open and return NGTCP2_ERR_WRITE_MORE, so several small
      // writes can share a datagram. When no stream has anything left, the call with stream id -1
      // completes the open packet, and it also sends acknowledgements and other control frames
      // when there is no stream data at all.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      bool with_fin = false;
      if (s) {
        sid = s->id;
        if (s->send_index < s->chunks.size()) {
          auto& chunk = s->chunks[s->send_index].data;
          vec.base = chunk.data() + s->send_pos;
          vec.len = chunk.size() - s->send_pos;
          vcnt = 1;
        }
        // The FIN goes along only when this call offers the last bytes. With three chunks and
        // send_index 2 the test is 2 + 1 >= 3 and the flag is set; at send_index 1 it is 2 >= 3
        // and the FIN waits. With nothing left to offer, 3 + 0 >= 3 sends a bare FIN.
        if (s->fin_queued && s->send_index + (vcnt ? 1 : 0) >= s->chunks.size()) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
          with_fin = true;
        }
      }
      ngtcp2_ssize accepted = -1;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), max_size, &accepted,
                                                       flags, sid, vcnt ? &vec : nullptr, vcnt, ts);
      // Has to come before `n` is judged: with NGTCP2_ERR_WRITE_MORE the result is negative
      // although ngtcp2 took `accepted` bytes, and not counting them would send them twice.
      // `accepted` stays -1 when nothing of the stream was taken; 0 is a valid answer for a bare
      // FIN.
      if (s && accepted >= 0) {
        last_served = s->id;
        advance(*s, static_cast<std::size_t>(accepted), vcnt ? vec.len : 0, with_fin);
      }
      if (n < 0) {
        if (n == NGTCP2_ERR_WRITE_MORE) {
          filling = true;
          continue;
        }
        // Marking the stream makes next_sender pass it over, so the loop turns to the others.
        // Without the mark it would pick the same stream again and again.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          if (s) s->blocked = true;
          continue;
        }
        // The stream's sending side is shut, or ngtcp2 no longer knows the stream. Only its
        // writing ends here; the connection and the other streams go on.
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (s) s->write_reset = true;
          continue;
        }
        fail(NetError(NetErrc::Io, std::string("QUIC: ") + ngtcp2_strerror(static_cast<int>(n))), true);
        return;
      }
      filling = false;
      // Zero means that nothing can be sent now: there is nothing to say, or congestion control or
      // pacing holds it back. The timer armed below or the next packet brings the flush back.
      if (n == 0) break;
      send_packet(buf.data(), static_cast<std::size_t>(n), &ps.path);
      ++packets;
    }
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    if (packets >= kMaxPacketsPerFlush) schedule_flush();
    arm_timer();
  }

  // Moves the send position by what ngtcp2 took, which may be less than it was offered. For a
  // chunk of 1000 bytes, 600 accepted leaves send_pos at 600; the next call offers 400, and when
  // they are taken send_index moves on and send_pos returns to 0. The FIN counts as sent only if
  // all offered bytes went with it; otherwise it is offered again with the rest.
  void advance(StreamState& s, std::size_t accepted, std::size_t offered, bool with_fin) {
    if (offered > 0) {
      s.send_pos += accepted;
      s.unsent -= std::min(s.unsent, accepted);
      if (s.send_pos == s.chunks[s.send_index].data.size()) {
        ++s.send_index;
        s.send_pos = 0;
      }
    }
    if (with_fin && accepted == offered) s.fin_sent = true;
  }

  // Re-arming costs a cancellation and a system call; most flushes leave the expiry as it was.
  void arm_timer() {
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    if (expiry == armed_expiry) return;
    armed_expiry = expiry;
    if (expiry == UINT64_MAX) {
      timer.cancel();
      return;
    }
    const auto at = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(expiry)));
    timer.expires_at(at);
    timer.async_wait([weak = self](const boost::system::error_code& ec) {
      if (ec) return;
      auto s = weak.lock();
      if (!s) return;
      auto& impl = s->impl();
      // The timer has fired and waits for nothing now. Forgetting the old value makes the flush
      // below arm it again even if ngtcp2 reports the same expiry.
      impl.armed_expiry = kNotArmed;
      if (impl.failure || !impl.conn) return;
      const int rc = ngtcp2_conn_handle_expiry(impl.conn, now_ns());
      if (rc != 0) {
        // Idle and handshake time-outs end the connection without a packet to the peer; other
        // errors are announced with a CONNECTION_CLOSE.
        if (rc == NGTCP2_ERR_IDLE_CLOSE)
          impl.fail(NetError(NetErrc::Timeout, "QUIC connection idle"), false);
        else if (rc == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
          impl.fail(NetError(NetErrc::Timeout, "QUIC handshake timed out"), false);
        else
          impl.fail(NetError(NetErrc::Io, std::string("QUIC: ") + ngtcp2_strerror(rc)), true);
        return;
      }
      impl.flush();
    });
  }

  // `sender`: where a listener's datagram came from. A known connection's packet from another
  // address (a NAT that remapped the peer's port, say) is read on that path: ngtcp2 then
  // validates the new path (PATH_CHALLENGE, PATH_RESPONSE) and moves the connection to it
  // only once the peer has proved it is there (path_validated below), so a forged source
  // address cannot steal the connection.
  void on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint* sender = nullptr) {
    if (!conn || failure) return;
    last_activity = std::chrono::steady_clock::now();
    ngtcp2_path p = path();
    sockaddr_storage sender_sa{};
    if (server && sender && *sender != remote && sender->size() <= sizeof sender_sa) {
      std::memcpy(&sender_sa, sender->data(), sender->size());
      p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&sender_sa);
      p.remote.addrlen = static_cast<ngtcp2_socklen>(sender->size());
    }
    ngtcp2_pkt_info pi{};
    // ngtcp2 runs the callbacks inside this call, so stream data, acknowledgements, the
    // certificate check and the end of the handshake have taken effect when it returns.
    // after_packet depends on that when it looks at `established`.
    const int rc = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, now_ns());
    if (rc != 0) {
      if (rc == NGTCP2_ERR_DRAINING || rc == NGTCP2_ERR_CLOSING) {
        fail(closing_cause(), false);
      } else if (rc == NGTCP2_ERR_DROP_CONN) {
        fail(NetError(NetErrc::ConnectionClosed, "QUIC connection dropped"), false);
      } else {
        // A reason left by a callback is more exact than ngtcp2's code and wins. Otherwise the
        // error counts as HandshakeFailed before the handshake is done and as ProtocolViolation
        // after it. `rc` goes to fail() so that the close can carry the matching error code.
        NetError cause = handshake_error.value_or(
            NetError(established ? NetErrc::ProtocolViolation : NetErrc::HandshakeFailed,
                     std::string("QUIC: ") + ngtcp2_strerror(rc)));
        fail(cause, true, rc);
      }
      return;
    }
    schedule_flush();
  }

  // A close that arrives before the handshake is done means that the peer refused us, so its error
  // code goes into the text; later it is an ordinary end of the connection.
  NetError closing_cause() {
    if (handshake_error) return *handshake_error;
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    if (!established)
      return NetError(NetErrc::HandshakeFailed, "QUIC: the peer refused the handshake (error " +
                                                    std::to_string(ccerr.error_code) + ")");
    return NetError(NetErrc::ConnectionClosed, "QUIC: the peer closed the connection");
  }

  // Ends the connection: optionally tells the peer (CONNECTION_CLOSE), wakes everyone, reports.
  void fail(NetError cause, bool notify_peer, int liberr = 0) {
    // The first cause wins. Later calls stop here, so waiters and the closed handler are given one
    // reason, and one close packet at most is written.
    if (failure) return;
    if (notify_peer && conn && !ngtcp2_conn_is_in_closing_period(conn) &&
        !ngtcp2_conn_is_in_draining_period(conn)) {
      ngtcp2_connection_close_error ccerr{};
      ngtcp2_connection_close_error_default(&ccerr);
      // Picks what the peer is told. An ngtcp2 error is sent as the TLS alert if there is one,
      // else as the transport error that belongs to `liberr`; a deliberate ConnectionClosed goes
      // out as application error 0; other causes keep the default set above.
      if (liberr != 0) {
        const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
        if (alert)
          ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
        else
          ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
      } else if (cause.code() == NetErrc::ConnectionClosed) {
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
      }
      std::array<std::uint8_t, kMaxDatagram> buf{};
      ngtcp2_path p = path();
      ngtcp2_pkt_info pi{};
      const ngtcp2_ssize n =
          ngtcp2_conn_write_connection_close(conn, &p, &pi, buf.data(), buf.size(), &ccerr, now_ns());
      if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n));
    }
    // Set before the signals, because woken coroutines decide by it, and after the close packet
    // was written. A dial's socket is closed only further down, since that packet still had to go
    // through it.
    failure = cause;
    timer.cancel();
    established_signal.notify_all();
    for (auto& [id, s] : streams) s->signal.notify_all();
    if (!server && socket) {
      boost::system::error_code ec;
      socket->close(ec);
    }
    // Before start() there is no handler to call; start() then finds `failure` and reports it. The
    // call is posted so that the handler does not run inside fail()'s caller, which may be in the
    // middle of on_packet, and the handler is dropped so that it hears of the end once.
    if (started && on_closed) {
      asio::post(executor, [handler = on_closed, cause]() { handler(cause); });
      on_closed = nullptr;
    }
  }

  void notify_state() {
    if (started && on_state) asio::post(executor, [handler = on_state]() { handler(); });
  }

  std::shared_ptr<StreamState> find(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  void deliver_inbound(const std::shared_ptr<StreamState>& state);

  // Consumed bytes go back to the peer as window.
  void consumed(StreamState& s, std::size_t n) {
    if (!conn || failure || n == 0) return;
    // A closed stream has no window of its own to extend, but its bytes were also charged to the
    // connection's window. That part goes back in either case, or the window shared by all streams
    // would shrink with each stream that closed before it was read.
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    schedule_flush();
  }
};

namespace {

QuicConnection::Impl* impl_of(void* user_data) { return static_cast<QuicConnection::Impl*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return impl_of(ref->user_data)->conn; }

// GnuTLS calls this during the handshake, on both sides. It asks for exactly one certificate, has
// verify_libp2p_certificate check it for the current time, and compares the proven id with
// `expected` when there is one. A non-zero return aborts the handshake, with the reason left in
// handshake_error. `peer` is written last, so it is set only after all the checks.
int verify_peer_certificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* impl = impl_of(ref->user_data);
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count != 1) {
    impl->handshake_error =
        NetError(NetErrc::HandshakeFailed, "peer certificate: exactly one certificate required");
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  auto peer = verify_libp2p_certificate(std::span<const std::uint8_t>(certs[0].data, certs[0].size),
                                        std::time(nullptr));
  if (!peer) {
    impl->handshake_error = NetError(NetErrc::HandshakeFailed, peer.error().text());
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (impl->expected && *impl->expected != *peer) {
    impl->handshake_error =
        NetError(NetErrc::PeerIdMismatch, "expected peer " + impl->expected->to_base58() +
                                              ", the certificate proves " + peer->to_base58());
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  impl->peer = *peer;
  return 0;
}

int handshake_completed(ngtcp2_conn*, void* user_data) {
  auto* impl = impl_of(user_data);
  gnutls_datum_t alpn{};
  // The client has to check this itself: setup_tls makes ALPN mandatory only on the server side,
  // so a server that selected no protocol would otherwise get through.
  if (gnutls_alpn_get_selected_protocol(impl->session, &alpn) != 0 || alpn.size != std::strlen(kAlpn) ||
      std::memcmp(alpn.data, kAlpn, alpn.size) != 0) {
    impl->handshake_error =
        NetError(NetErrc::HandshakeFailed, "QUIC: the peer did not select ALPN \"libp2p\"");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // remote_peer() dereferences `peer` without a check, so a connection must not count as
  // established while it is empty.
  if (!impl->peer) {
    impl->handshake_error = NetError(NetErrc::HandshakeFailed, "QUIC: the peer presented no certificate");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  impl->established = true;
  impl->established_signal.notify_all();
  return 0;
}

// Buffers the bytes without giving their window back; consumed() does that as the reader takes
// them, so what waits unread stays within the granted window. It returns 0 even when the budget
// refuses the bytes, because an error here would end the whole connection and not just this
// stream.
int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                     const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
  auto* impl = impl_of(user_data);
  auto s = impl->find(stream_id);
  if (!s) return 0;
  if (!s->released && !s->read_reset) {
    if (s->buffer_pos > 0 && s->buffer_pos == s->buffer.size()) {
      drained_receive_buffer(s->buffer, s->account.get());
      s->buffer_pos = 0;
    }
    const std::size_t needed = s->buffer.size() + datalen;
    // Bytes already read stay at the front of the buffer until it is drained. They count in
    // `needed`, and the third argument makes up for them by adding buffer_pos to the stream
    // window: with 300 bytes read and a window of 1000 it is 1300.
    if (!grow_receive_buffer(s->buffer, needed, s->buffer_pos + impl->config.max_stream_window,
                             s->account.get())) {
      // The host's budget refused what the buffer would hold: the stream ends in both
      // directions, its data dropped (the reset goes out after this callback).
      const std::size_t unread = s->buffer.size() - s->buffer_pos;
      // `unread` was taken before the buffer is given up here, because those bytes still have to
      // go back to the peer as window through consumed() below.
      free_receive_buffer(s->buffer, s->account.get());
      s->buffer_pos = 0;
      s->read_reset = true;
      s->write_reset = true;
      s->over_budget = true;
      impl->stop_reading.push_back(stream_id);
      impl->consumed(*s, unread);
      impl->schedule_flush();
    }
  }
  if (s->released || s->read_reset) {
    // Nobody will read it: hand the window straight back.
    ngtcp2_conn_extend_max_stream_offset(impl->conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(impl->conn, datalen);
  } else {
    s->buffer.insert(s->buffer.end(), data, data + datalen);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->remote_fin = true;
  s->signal.notify_all();
  return 0;
}

int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t datalen,
                             void* user_data, void*) {
  auto s = impl_of(user_data)->find(stream_id);
  if (!s) return 0;
  // ngtcp2 acknowledges stream data in order, from the lowest unacknowledged offset.
  std::size_t left = static_cast<std::size_t>(datalen);
  // One acknowledgement may cover several chunks or part of one. With chunks of 1000 and 500
  // bytes, 1200 acknowledged bytes remove the first chunk and leave front_acked at 200 in the
  // second; a send_index of 2 becomes 1, still one past the last chunk. A length of 0, as for a
  // bare FIN, skips the loop.
  while (left > 0 && !s->chunks.empty()) {
    const std::size_t in_front = s->chunks.front().data.size() - s->front_acked;
    const std::size_t take = std::min(left, in_front);
    s->front_acked += take;
    s->unacked -= take;
    impl_of(user_data)->release_unacked(take);
    left -= take;
    if (s->front_acked == s->chunks.front().data.size()) {
      s->chunks.pop_front();
      s->front_acked = 0;
      if (s->send_index > 0) --s->send_index;
    }
  }
  s->signal.notify_all();
  return 0;
}

// ngtcp2 calls this for streams that the peer opens; open_stream enters our own. The state goes
// into the map at once, because recv_stream_data ignores data for an id it cannot find.
int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  auto* impl = impl_of(user_data);
  auto state = std::make_shared<StreamState>(impl->executor, stream_id, impl->receive_account);
  impl->streams.emplace(stream_id, state);
  impl->deliver_inbound(state);
  impl->notify_state();
  return 0;
}

int stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                 void*) {
  auto* impl = impl_of(user_data);
  auto it = impl->streams.find(stream_id);
  if (it == impl->streams.end()) return 0;
  auto s = it->second;
  // ngtcp2 has let go of the stream, so its chunks can be freed, acknowledged or not, and leave
  // the connection's total. `buffer` is left alone: a QuicStream still holding the state can read
  // what had arrived.
  s->closed = true;
  s->chunks.clear();
  s->send_index = 0;
  s->send_pos = 0;
  impl->release_unacked(s->unacked);
  s->unacked = 0;
  s->unsent = 0;
  s->signal.notify_all();
  impl->streams.erase(it);
  // Bit 0 of a stream id is 0 for streams the client opened and 1 for the server's. On a server,
  // stream 4 gives false != true, so the peer opened it; on a client the same id gives false !=
  // false and is our own. Only the peer's streams use up the allowance we grant, and each one that
  // closes gives one place back.
  const bool remote_initiated = ((stream_id & 1) != 0) != impl->server;
  if (remote_initiated) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  impl->notify_state();
  return 0;
}

// The peer gave up its sending half; ours is untouched, so only reading is marked. Bytes buffered
// before the reset can still be read, since read_some looks at the buffer first.
int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* user_data, void*) {
  if (auto s = impl_of(user_data)->find(stream_id)) {
    s->read_reset = true;
    s->signal.notify_all();
  }
  return 0;
}

// The counterpart of stream_reset: the peer wants no more of our data. Writers fail with
// StreamReset and the flush passes the stream over, while reading goes on.
int stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
  if (auto s = impl_of(user_data)->find(stream_id)) {
    s->write_reset = true;
    s->signal.notify_all();
  }
  return 0;
}

// A new path of the peer's passed validation: packets go there from now on.
int path_validated(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result res,
                   void* user_data) {
  auto* impl = impl_of(user_data);
  // Only the server side moves. A dial's socket is connected to one address and could not send to
  // another.
  if (res != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS || !impl->server || path->remote.addrlen == 0) return 0;
  const udp::endpoint moved = endpoint_of(path->remote);
  if (moved != impl->remote) impl->set_addresses(impl->local, moved);
  return 0;
}

int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
  auto* impl = impl_of(user_data);
  if (auto s = impl->find(stream_id)) {
    s->blocked = false;
    s->signal.notify_all();
  }
  impl->schedule_flush();
  return 0;
}

// ngtcp2 asks for further ids that the peer may use for this connection. A listener must learn
// each one before a packet carries it, or on_datagram could not find the connection. A dial passes
// no callback, because its socket serves a single connection.
int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                          void* user_data) {
  auto* impl = impl_of(user_data);
  cid->datalen = cidlen;
  fill_random(cid->data, cidlen);
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (impl->on_new_cid) impl->on_new_cid(cid_key(cid->data, cid->datalen));
  return 0;
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* impl = impl_of(user_data);
  if (impl->on_retired_cid) impl->on_retired_cid(cid_key(cid->data, cid->datalen));
  return 0;
}

// The ngtcp2_crypto callbacks drive TLS and packet protection; the others link ngtcp2 to the
// streams and ids kept here. A Retry is sent by servers only, so just the client handles one, and
// each side has its own callback for the Initial packets that start a connection.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.handshake_completed = handshake_completed;
  cb.recv_stream_data = recv_stream_data;
  cb.acked_stream_data_offset = acked_stream_data_offset;
  cb.stream_open = stream_open;
  cb.stream_close = stream_close;
  cb.stream_reset = stream_reset;
  cb.stream_stop_sending = stream_stop_sending;
  cb.extend_max_stream_data = extend_max_stream_data;
  cb.path_validation = path_validated;
  return cb;
}

// What we allow the peer to send and how far ngtcp2 may widen the windows by itself. Time-outs are
// configured in milliseconds and ngtcp2 counts nanoseconds, so 10000 ms become 10000 * 1000000.
// With no unidirectional streams allowed, the stream callbacks have to deal with bidirectional
// ones only.
void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const QuicConfig& config) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.max_window = config.max_window;
  settings.max_stream_window = config.max_stream_window;
  settings.max_tx_udp_payload_size = 1452;  // Ethernet MTU less IPv6 and UDP headers
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(config.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config.initial_stream_window;
  params.initial_max_stream_data_bidi_remote = config.initial_stream_window;
  params.initial_max_data = config.initial_connection_window;
  params.initial_max_streams_bidi = config.max_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(config.idle_timeout.count()) * NGTCP2_MILLISECONDS;
}

// Runs after the ngtcp2 connection is created, since the session is handed to it at the end, and
// before any packet is read or written. The session points to conn_ref, and conn_ref to `impl`;
// that is how the crypto helpers and verify_peer_certificate find their connection. On an error
// the session stays in `impl`, whose destructor frees it.
NetStatus setup_tls(QuicConnection::Impl& impl) {
  const unsigned flags = (impl.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&impl.session, flags) < 0) return net_fail(NetErrc::Io, "TLS session: out of memory");
  if (gnutls_priority_set_direct(impl.session, kPriority, nullptr) < 0)
    return net_fail(NetErrc::Io, "TLS session: priority string refused");
  const int rc = impl.server ? ngtcp2_crypto_gnutls_configure_server_session(impl.session)
                             : ngtcp2_crypto_gnutls_configure_client_session(impl.session);
  if (rc != 0) return net_fail(NetErrc::Io, "TLS session: QUIC setup failed");
  impl.conn_ref.get_conn = get_conn;
  impl.conn_ref.user_data = &impl;
  gnutls_session_set_ptr(impl.session, &impl.conn_ref);
  if (gnutls_credentials_set(impl.session, GNUTLS_CRD_CERTIFICATE, impl.tls->state().credentials) < 0)
    return net_fail(NetErrc::Io, "TLS session: credentials refused");
  // TLS servers do not ask for a client certificate by themselves, yet the dialer's peer id comes
  // from nowhere else.
  if (impl.server) gnutls_certificate_server_set_request(impl.session, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)),
                      static_cast<unsigned int>(std::strlen(kAlpn))};
  if (gnutls_alpn_set_protocols(impl.session, &alpn, 1, impl.server ? GNUTLS_ALPN_MANDATORY : 0) < 0)
    return net_fail(NetErrc::Io, "TLS session: ALPN refused");
  ngtcp2_conn_set_tls_native_handle(impl.conn, impl.session);
  return {};
}

// The caller has no connection yet to read from a dial's own socket.
awaitable<void> client_read_loop(std::weak_ptr<QuicConnection> weak, std::shared_ptr<udp::socket> socket) {
  // Large enough for any UDP datagram, so none is cut short.
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket->async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Locked only after the wait, so that a loop waiting for data does not keep an unused
    // connection alive. The destructor closes the socket, which ends the wait, and the lock then
    // fails.
    auto self = weak.lock();
    if (!self) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || !socket->is_open()) co_return;
      continue;  // ICMP errors (port unreachable) and the like: the handshake time-out decides
    }
    self->impl().on_packet(buf.data(), n);
    // Take the datagrams that are already waiting before the flush the first one scheduled
    // runs: one flush then answers the whole burst with one acknowledgement.
    for (std::size_t more = 0; more < kMaxDatagramsPerRead && socket->available(ec) > 0 && !ec; ++more) {
      const std::size_t m = socket->receive(asio::buffer(buf), 0, ec);
      if (ec) break;
      // This may fail the connection and close the socket. available() then reports an error, the
      // inner loop ends, and the outer one leaves through its is_open() check.
      self->impl().on_packet(buf.data(), m);
    }
  }
}

}  // namespace

namespace {

// The caller's handle on one stream. It keeps the connection alive, so ~QuicConnection cannot run
// while a handle exists. The stream's data is in StreamState, where ngtcp2's callbacks reach it
// without going through this object.
class QuicStream final : public MuxedStream {
 public:
  QuicStream(std::shared_ptr<QuicConnection> connection, std::shared_ptr<StreamState> state)
      : connection_(std::move(connection)), state_(std::move(state)) {}

  ~QuicStream() override {
    auto& impl = connection_->impl();
    auto& s = *state_;
    // Set ahead of the early return. If the stream is closed or the connection dead, ngtcp2 is not
    // called for it any more, and the buffer is released together with the StreamState.
    s.released = true;
    if (s.closed || impl.failure || !impl.conn) return;
    // Data already buffered but never read goes back to the peer as window.
    const std::size_t unread = s.buffer.size() - s.buffer_pos;
    free_receive_buffer(s.buffer, s.account.get());
    s.buffer_pos = 0;
    // After this side ended its writing, the rest of the peer's data is discarded as it
    // arrives (recv_stream_data) rather than stopped: STOP_SENDING here would reach a peer
    // that is still reading our answer, and ends the stream before the answer is through.
    if (!s.fin_queued && !s.write_reset) {
      (void)ngtcp2_conn_shutdown_stream(impl.conn, s.id, 0);
    } else if (!s.fin_queued && !s.remote_fin && !s.read_reset) {
      (void)ngtcp2_conn_shutdown_stream_read(impl.conn, s.id, 0);
    }
    // Whichever half was shut down above, the unread bytes had been charged to the connection's
    // window as well, and other streams need it back.
    impl.consumed(s, unread);
    impl.schedule_flush();
  }

  // Returns as soon as it has at least one byte. Buffered data comes before the end of the stream,
  // and both come before a reset or a dead connection, so bytes that arrived in time are not lost.
  // `out` must not be empty, since 0 also means the end. over_budget is tested before read_reset
  // because both are set when the budget refused the data. `keep` holds the connection during the
  // wait, not this object.
  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    auto keep = connection_;
    auto& impl = connection_->impl();
    auto& s = *state_;
    for (;;) {
      if (s.buffer_pos < s.buffer.size()) {
        const std::size_t n = std::min(out.size(), s.buffer.size() - s.buffer_pos);
        std::memcpy(out.data(), s.buffer.data() + s.buffer_pos, n);
        s.buffer_pos += n;
        if (s.buffer_pos == s.buffer.size()) {
          drained_receive_buffer(s.buffer, s.account.get());
          s.buffer_pos = 0;
        }
        impl.consumed(s, n);
        co_return n;
      }
      if (s.remote_fin) co_return std::size_t{0};
      if (s.over_budget)
        co_return net_fail(NetErrc::LimitReached, "QUIC stream's receive buffer over the host's budget");
      if (s.read_reset) co_return net_fail(NetErrc::StreamReset, "QUIC stream reset by the peer");
      if (impl.failure || s.closed)
        co_return net_fail(NetErrc::ConnectionClosed,
                           impl.failure ? impl.failure->text() : std::string("QUIC stream closed"));
      co_await s.signal.wait();
    }
  }

  // True for the end, a reset and a failure too, because read_some then returns without waiting.
  // Keep the conditions the same as those on which read_some returns.
  bool read_ready() const override {
    const auto& impl = connection_->impl();
    const auto& s = *state_;
    return s.buffer_pos < s.buffer.size() || s.remote_fin || s.read_reset || impl.failure || s.closed;
  }

  // The window goes back to the peer as the reader consumes (consumed()), so only bytes waiting
  // unread hold the peer back.
  bool receive_held_back() const override {
    const auto& impl = connection_->impl();
    const auto& s = *state_;
    // After a reset or a failure the peer is not waiting for window, even if unread bytes are
    // still here.
    if (s.read_reset || impl.failure || s.closed) return false;
    return s.buffer_pos < s.buffer.size();
  }

  // Returns when the last byte is queued, not when it is sent or acknowledged. Large data goes in
  // pieces as write_room allows, with a wait on the stream's signal in between, so on an error
  // part of `data` may already be queued. The state is tested again after each wait, and even an
  // empty write reports a stream that can no longer be written.
  awaitable<NetStatus> write_all(std::span<const std::uint8_t> data) override {
    auto keep = connection_;
    auto& impl = connection_->impl();
    auto& s = *state_;
    for (;;) {
      if (s.fin_queued) co_return net_fail(NetErrc::InvalidData, "write after close_write");
      if (s.write_reset) co_return net_fail(NetErrc::StreamReset, "QUIC stream reset");
      if (impl.failure || s.closed)
        co_return net_fail(NetErrc::ConnectionClosed,
                           impl.failure ? impl.failure->text() : std::string("QUIC stream closed"));
      if (data.empty()) co_return NetStatus{};
      const std::size_t room = write_room();
      if (room == 0) {
        co_await s.signal.wait();
        continue;
      }
      const std::size_t take = std::min(room, data.size());
      // The bytes are copied because ngtcp2 reads stream data from where it lies and may need it
      // again for a retransmission. A chunk must therefore neither change nor go away until it is
      // fully acknowledged or the stream is closed.
      s.chunks.push_back(Chunk{{data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take)}});
      s.unacked += take;
      s.unsent += take;
      impl.unacked_total += take;
      data = data.subspan(take);
      impl.schedule_flush();
    }
  }

  // What one more write may queue: the stream holds at most `max_unacked_per_stream` bytes not
  // yet acknowledged, of which at most what the peer's flow-control window lets it send (at
  // least kMinWriteQueue) not yet handed to ngtcp2, and the connection at most
  // `max_unacked_per_connection` over all its streams. A peer that grants no window, or
  // never acknowledges, thus holds only that much here.
  [[nodiscard]] std::size_t write_room() const {
    // The smallest of three allowances. If the peer's credit is 10000 bytes, the window counts as
    // 65536; with 50000 bytes unsent that leaves 15536, unless one of the two bounds on
    // unacknowledged bytes leaves less. `left` returns 0 instead of wrapping around when a limit
    // is already passed.
    auto& impl = connection_->impl();
    auto& s = *state_;
    const auto left = [](std::size_t limit, std::size_t used) { return used >= limit ? 0 : limit - used; };
    std::size_t window = kMinWriteQueue;
    if (impl.conn) {
      const std::uint64_t credit = std::min(ngtcp2_conn_get_max_stream_data_left(impl.conn, s.id),
                                            ngtcp2_conn_get_max_data_left(impl.conn));
      window = static_cast<std::size_t>(std::max<std::uint64_t>(credit, kMinWriteQueue));
    }
    return std::min({left(impl.config.max_unacked_per_stream, s.unacked), left(window, s.unsent),
                     left(impl.config.max_unacked_per_connection, impl.unacked_total)});
  }

  // Only marks the end; the flush sends the FIN after the last queued byte. Calling it again is
  // harmless and succeeds, even after the stream has closed in the ordinary way, as long as the
  // connection stands.
  NetStatus close_write() override {
    auto& impl = connection_->impl();
    auto& s = *state_;
    if (s.write_reset) return net_fail(NetErrc::StreamReset, "QUIC stream reset");
    if (impl.failure) return net_fail(NetErrc::ConnectionClosed, impl.failure->text());
    if (s.closed && !s.fin_queued) return net_fail(NetErrc::ConnectionClosed, "QUIC stream closed");
    s.fin_queued = true;
    impl.schedule_flush();
    return {};
  }

  // Abandons both directions at once, including data queued but not sent. The flags are set here
  // so that readers and writers of this stream wake and stop without waiting for ngtcp2 to report
  // the close.
  void close() override {
    auto& impl = connection_->impl();
    auto& s = *state_;
    if (!s.closed && !impl.failure && impl.conn) (void)ngtcp2_conn_shutdown_stream(impl.conn, s.id, 0);
    s.write_reset = true;
    s.read_reset = true;
    s.signal.notify_all();
    impl.schedule_flush();
  }

  [[nodiscard]] bool writable() const override {
    const auto& s = *state_;
    return !s.write_reset && !s.fin_queued && !s.closed && !connection_->impl().failure;
  }

 private:
  std::shared_ptr<QuicConnection> connection_;
  std::shared_ptr<StreamState> state_;
};

}  // namespace

// Called from inside an ngtcp2 callback, so the handler is posted and not run on the spot. Streams
// that arrive before start() are kept, for there is no handler yet. The QuicStream is made only
// when the posted work runs, and not for a stream that has closed by then.
void QuicConnection::Impl::deliver_inbound(const std::shared_ptr<StreamState>& state) {
  if (!started) {
    early_inbound.push_back(state);
    return;
  }
  asio::post(executor, [weak = self, state]() {
    auto s = weak.lock();
    if (!s) return;
    auto& impl = s->impl();
    if (!impl.on_inbound || state->closed || impl.failure) return;
    impl.on_inbound(std::make_shared<QuicStream>(s, state));
  });
}

// ---------------------------------------------------------------------------------------

QuicConnection::QuicConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closing a dial's socket ends its read loop. Nothing is sent from here; close() is what tells the
// peer.
QuicConnection::~QuicConnection() {
  impl_->timer.cancel();
  if (!impl_->server && impl_->socket) {
    boost::system::error_code ec;
    impl_->socket->close(ec);
  }
}

// Valid only once the handshake is done, since `peer` is empty until then. quic_dial and accept
// hand out connections that are past that point.
const PeerId& QuicConnection::remote_peer() const { return *impl_->peer; }
const Multiaddr& QuicConnection::remote_address() const { return impl_->remote_address; }
const executor_type& QuicConnection::executor() const { return impl_->executor; }
std::chrono::steady_clock::time_point QuicConnection::last_activity() const { return impl_->last_activity; }
void QuicConnection::set_receive_account(std::shared_ptr<const ReceiveAccount> account) {
  impl_->receive_account = std::move(account);
}
bool QuicConnection::is_open() const { return !impl_->failure; }
std::size_t QuicConnection::stream_count() const { return impl_->streams.size(); }

void QuicConnection::start(InboundHandler on_inbound, ClosedHandler on_closed, StateHandler on_state) {
  auto& impl = *impl_;
  impl.on_inbound = std::move(on_inbound);
  impl.on_closed = std::move(on_closed);
  impl.on_state = std::move(on_state);
  impl.started = true;
  // The connection may have died between the handshake and this call, when fail() had no handler
  // to tell. It is reported from here instead, again posted and only once.
  if (impl.failure) {
    if (impl.on_closed)
      asio::post(impl.executor, [handler = impl.on_closed, cause = *impl.failure]() { handler(cause); });
    impl.on_closed = nullptr;
    return;
  }
  // `started` is already true, so deliver_inbound now posts these to the handler; before that it
  // would only put them back into the list.
  auto early = std::move(impl.early_inbound);
  for (auto& state : early) impl.deliver_inbound(state);
}

// Nothing goes to the peer yet: it learns of the stream from the first data or FIN. The number of
// streams we may open is the peer's to grant, so LimitReached is a passing state that ends as the
// peer allows more.
NetResult<std::shared_ptr<MuxedStream>> QuicConnection::open_stream() {
  auto& impl = *impl_;
  if (impl.failure) return net_fail(NetErrc::ConnectionClosed, impl.failure->text());
  std::int64_t id = -1;
  const int rc = ngtcp2_conn_open_bidi_stream(impl.conn, &id, nullptr);
  if (rc == NGTCP2_ERR_STREAM_ID_BLOCKED)
    return net_fail(NetErrc::LimitReached, "QUIC: the peer's stream limit is reached");
  if (rc != 0) return net_fail(NetErrc::ConnectionClosed, std::string("QUIC: ") + ngtcp2_strerror(rc));
  auto state = std::make_shared<StreamState>(impl.executor, id, impl.receive_account);
  impl.streams.emplace(id, state);
  impl.notify_state();
  return std::shared_ptr<MuxedStream>(std::make_shared<QuicStream>(shared_from_this(), state));
}

awaitable<NetResult<std::chrono::nanoseconds>> QuicConnection::ping() {
  co_return net_fail(NetErrc::UnsupportedProtocol,
                     "QUIC connections have no multiplexer ping; use the ping protocol");
}

void QuicConnection::close() { impl_->fail(NetError(NetErrc::ConnectionClosed, "connection closed"), true); }

namespace {

// `odcid`: on a server, the original destination id that a valid Retry token of `initial`
// carried (none: the Initial came without one).
NetResult<std::shared_ptr<QuicConnection>> make_connection(
    executor_type ex, std::shared_ptr<udp::socket> socket, bool server, std::shared_ptr<QuicTls> tls,
    const QuicConfig& config, const udp::endpoint& local, const udp::endpoint& remote,
    const ngtcp2_pkt_hd* initial, std::function<void(const std::string&)> on_new_cid,
    std::function<void(const std::string&)> on_retired_cid, const ngtcp2_cid* odcid = nullptr) {
  // The QuicConnection and `self` have to exist before ngtcp2 is given the Impl's address as user
  // data. On an error `conn` is the only owner, and its release takes down what was built so far.
  auto impl = std::make_unique<QuicConnection::Impl>(ex, std::move(socket), server, std::move(tls), config);
  impl->set_addresses(local, remote);
  impl->on_new_cid = std::move(on_new_cid);
  impl->on_retired_cid = std::move(on_retired_cid);
  auto conn = std::make_shared<QuicConnection>(std::move(impl));
  auto& im = conn->impl();
  im.self = conn;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, config);
  const ngtcp2_callbacks callbacks = make_callbacks(server);
  const ngtcp2_cid scid = random_cid();
  // ngtcp2 asks through get_new_connection_id only for later ids; the first one is chosen here, so
  // the listener has to be told of it by hand.
  if (im.on_new_cid) im.on_new_cid(cid_key(scid.data, scid.datalen));
  ngtcp2_path path = im.path();
  int rc = 0;
  if (server) {
    // The client checks these ids against the ones it used. Without a Retry, the original id is
    // the destination of this Initial. After a Retry, this Initial is addressed to the id the
    // Retry gave, which becomes retry_scid, and the first id comes out of the token.
    params.original_dcid = initial->dcid;
    if (odcid) {
      params.original_dcid = *odcid;
      params.retry_scid = initial->dcid;
      params.retry_scid_present = 1;
      settings.token = initial->token;
    }
    rc = ngtcp2_conn_server_new(&im.conn, &initial->scid, &scid, &path, initial->version, &callbacks,
                                &settings, &params, nullptr, &im);
  } else {
    const ngtcp2_cid dcid = random_cid();
    rc = ngtcp2_conn_client_new(&im.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                &params, nullptr, &im);
  }
  if (rc != 0) return net_fail(NetErrc::Io, std::string("QUIC: ") + ngtcp2_strerror(rc));
  NET_TRY(setup_tls(im));
  return conn;
}

// Waits for the handshake, at most until the handshake time-out.
awaitable<NetStatus> await_established(const std::shared_ptr<QuicConnection>& conn,
                                       std::chrono::milliseconds limit) {
  // Any of three events ends the wait: the handshake completes, the connection fails, or the
  // deadline passes. They all notify the same signal, so the flags are looked at again after each
  // wake.
  auto& impl = conn->impl();
  asio::steady_timer deadline(impl.executor);
  deadline.expires_after(limit);
  // The flag is shared with the timer's handler: a timer that fires just as the handshake ends
  // has its handler queued already, and cancelling cannot take it back, so the handler may run
  // after this frame is gone.
  auto expired = std::make_shared<bool>(false);
  deadline.async_wait(
      [expired, weak = std::weak_ptr<QuicConnection>(conn)](const boost::system::error_code& ec) {
        if (ec) return;
        *expired = true;
        if (auto c = weak.lock()) c->impl().established_signal.notify_all();
      });
  while (!impl.established && !impl.failure && !*expired) co_await impl.established_signal.wait();
  deadline.cancel();
  // Success is tested first, so a handshake that completes together with the deadline still
  // counts. A failure keeps its own cause, and only the remaining case is a time-out, for which
  // the connection is ended here.
  if (impl.established && !impl.failure) co_return NetStatus{};
  if (impl.failure) co_return net_fail(*impl.failure);
  impl.fail(NetError(NetErrc::Timeout, "QUIC handshake timed out"), true);
  co_return net_fail(NetErrc::Timeout,
                     "QUIC handshake timed out after " + std::to_string(limit.count()) + " ms");
}

}  // namespace

bool is_quic_address(const Multiaddr& address) {
  const auto& c = address.components();
  if (c.size() < 3) return false;
  if (c[0].name() != "ip4" && c[0].name() != "ip6") return false;
  if (c[1].name() != "udp" || c[2].name() != "quic-v1") return false;
  if (c.size() == 3) return true;
  return c.size() == 4 && c[3].name() == "p2p";
}

awaitable<NetResult<std::shared_ptr<QuicConnection>>> quic_dial(executor_type ex, const Multiaddr& address,
                                                                std::shared_ptr<QuicTls> tls,
                                                                std::optional<PeerId> expected,
                                                                QuicConfig config) {
  auto target = quic_endpoint(address);
  if (!target) co_return net_fail(target.error());
  auto socket = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  socket->open(target->protocol(), ec);
  if (!ec) size_buffers(*socket);
  // Connecting a UDP socket sends nothing. It fixes the destination, makes the system drop
  // datagrams from other addresses, and settles the local address that is read below.
  if (!ec) socket->connect(*target, ec);
  if (ec) co_return net_fail(NetErrc::Io, "QUIC dial " + address.to_string() + ": " + ec.message());
  const auto local = socket->local_endpoint(ec);
  if (ec) co_return net_fail(NetErrc::Io, "QUIC dial: " + ec.message());
  auto conn = make_connection(ex, socket, false, std::move(tls), config, local, *target, nullptr, {}, {});
  if (!conn) co_return net_fail(conn.error());
  auto& impl = (*conn)->impl();
  // An id given by the caller wins over the p2p part of the address. This has to stand before the
  // read loop and the first flush, since the certificate check uses it.
  impl.expected = expected ? expected : address.peer_id();
  asio::co_spawn(ex, client_read_loop(*conn, socket), asio::detached);
  // Sends the first Initial. Nothing else would start the exchange, because flushes are otherwise
  // scheduled by packets, timers or stream calls.
  impl.flush();
  NET_CO_TRY(co_await await_established(*conn, config.handshake_timeout));
  impl.remote_address = address;
  co_return *conn;
}

// ---------------------------------------------------------------------------------------
// Listener

struct QuicListener::Impl {
  Impl(executor_type ex, std::shared_ptr<QuicTls> t, QuicConfig c)
      : executor(ex),
        socket(std::make_shared<udp::socket>(ex)),
        tls(std::move(t)),
        config(c),
        accept_signal(ex) {}
  executor_type executor;
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<QuicTls> tls;
  QuicConfig config;
  udp::endpoint local;
  // Routes datagrams by destination id; one connection has several entries. Weak, so that the
  // table does not keep a connection alive after its users have let go.
  std::map<std::string, std::weak_ptr<QuicConnection>> by_cid;
  // Connections in their handshake, with the address they came from and their arrival.
  struct Handshake {
    std::shared_ptr<QuicConnection> connection;
    std::string source;
    std::uint64_t arrival = 0;
  };
  // Holds the connections during their handshake, when nobody else owns them yet. after_packet
  // passes the ownership on to `ready`, and from there it goes to the caller of accept().
  std::map<QuicConnection*, Handshake> handshaking;
  std::uint64_t arrivals = 0;

  [[nodiscard]] std::size_t handshakes_from(const std::string& source) const {
    std::size_t n = 0;
    for (const auto& [p, h] : handshaking)
      if (h.source == source) ++n;
    return n;
  }
  // Ends the oldest handshake from `source`.
  void evict_oldest_of(const std::string& source) {
    auto oldest = handshaking.end();
    for (auto it = handshaking.begin(); it != handshaking.end(); ++it)
      if (it->second.source == source &&
          (oldest == handshaking.end() || it->second.arrival < oldest->second.arrival))
        oldest = it;
    if (oldest == handshaking.end()) return;
    auto conn = oldest->second.connection;
    handshaking.erase(oldest);
    conn->impl().fail(NetError(NetErrc::LimitReached, "QUIC handshake evicted for a newcomer"), true);
  }
  // Makes room for a handshake from `source`; false: refuse it. A source holds at most
  // `max_handshaking_per_address`: its newcomer replaces its own oldest. When all
  // `max_handshaking` are taken, the oldest handshake of the sources holding more than the
  // newcomer's would after it (mine + 1) goes; when no source holds that many, the newcomer
  // is refused. So one address flooding Initials can only ever churn its own handshakes, and
  // a source with none takes the oldest slot of many sources holding one each.
  bool admit_handshake(const std::string& source) {
    if (config.max_handshaking == 0) return false;
    const std::size_t mine = handshakes_from(source);
    // A configured share of 0 counts as 1, so the eviction has something to evict whenever this
    // branch is taken. The newcomer takes the place of an older one, so the total does not grow
    // and need not be checked.
    if (mine >= std::max<std::size_t>(config.max_handshaking_per_address, 1)) {
      evict_oldest_of(source);
      return true;
    }
    if (handshaking.size() < config.max_handshaking) return true;
    std::map<std::string, std::size_t> per_source;
    for (const auto& [p, h] : handshaking) ++per_source[h.source];
    auto oldest = handshaking.end();
    // Example with 64 slots, all taken by 64 sources holding one each. A newcomer with none needs
    // sources holding at least 0 + 1, so the oldest of all goes. One of the 64 asking for a second
    // slot needs a source with 2, finds none and is refused.
    for (auto it = handshaking.begin(); it != handshaking.end(); ++it)
      if (per_source[it->second.source] >= mine + 1 &&
          (oldest == handshaking.end() || it->second.arrival < oldest->second.arrival))
        oldest = it;
    if (oldest == handshaking.end()) return false;
    auto conn = oldest->second.connection;
    handshaking.erase(oldest);
    conn->impl().fail(NetError(NetErrc::LimitReached, "QUIC handshake evicted for a newcomer"), true);
    return true;
  }
  // The key of this listener's Retry tokens, drawn when it starts.
  std::array<std::uint8_t, 32> retry_secret{};
  std::deque<std::shared_ptr<QuicConnection>> ready;
  AsyncSignal accept_signal;
  bool closed = false;

  // Drops connections that failed without passing through after_packet, such as those whose
  // handshake timer ran out, and ids whose connection is gone. It runs before a newcomer is
  // counted, so dead handshakes do not take up slots.
  void prune() {
    for (auto it = handshaking.begin(); it != handshaking.end();) {
      if (it->second.connection->impl().failure)
        it = handshaking.erase(it);
      else
        ++it;
    }
    for (auto it = by_cid.begin(); it != by_cid.end();) {
      auto c = it->second.lock();
      if (!c || c->impl().failure)
        it = by_cid.erase(it);
      else
        ++it;
    }
  }
};

QuicListener::~QuicListener() { close(); }

NetResult<std::shared_ptr<QuicListener>> QuicListener::listen(executor_type ex, const Multiaddr& address,
                                                              std::shared_ptr<QuicTls> tls,
                                                              QuicConfig config) {
  auto target = quic_endpoint(address);
  if (!target) return net_fail(target.error());
  std::shared_ptr<QuicListener> listener(new QuicListener());
  listener->impl_ = std::make_unique<Impl>(ex, std::move(tls), config);
  auto& impl = *listener->impl_;
  // Drawn afresh for each listener, so tokens made by another one do not verify. It must be in
  // place before the read loop starts.
  fill_random(impl.retry_secret.data(), impl.retry_secret.size());
  boost::system::error_code ec;
  impl.socket->open(target->protocol(), ec);
  if (!ec) size_buffers(*impl.socket);
  if (!ec) impl.socket->bind(*target, ec);
  if (ec) return net_fail(NetErrc::Io, "QUIC listen " + address.to_string() + ": " + ec.message());
  impl.local = impl.socket->local_endpoint(ec);
  if (ec) return net_fail(NetErrc::Io, "QUIC listen: " + ec.message());
  listener->local_address_ = quic_multiaddr(impl.local);
  // The loop holds the socket but the listener only weakly, so dropping the last reference to the
  // listener ends it: the destructor closes the socket and the pending receive is aborted.
  asio::co_spawn(
      ex,
      [weak = std::weak_ptr<QuicListener>(listener), socket = impl.socket]() -> awaitable<void> {
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
          udp::endpoint sender;
          boost::system::error_code rec;
          const std::size_t n = co_await socket->async_receive_from(
              asio::buffer(buf), sender, asio::redirect_error(asio::use_awaitable, rec));
          auto self = weak.lock();
          if (!self || self->impl_->closed) co_return;
          if (rec) {
            if (rec == asio::error::operation_aborted) co_return;
            continue;
          }
          self->on_datagram(buf.data(), n, sender);
          // As for a dial's socket: the rest of a burst before the flushes run.
          for (std::size_t more = 0; more < kMaxDatagramsPerRead && socket->available(rec) > 0 && !rec;
               ++more) {
            const std::size_t m = socket->receive_from(asio::buffer(buf), sender, 0, rec);
            if (rec) break;
            self->on_datagram(buf.data(), m, sender);
          }
        }
      },
      asio::detached);
  return listener;
}

void QuicListener::on_datagram(const std::uint8_t* data, std::size_t len,
                               const asio::ip::udp::endpoint& sender) {
  auto& impl = *impl_;
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLength) != 0) return;
  const auto key = cid_key(vc.dcid, vc.dcidlen);
  if (auto it = impl.by_cid.find(key); it != impl.by_cid.end()) {
    if (auto conn = it->second.lock()) {
      conn->impl().on_packet(data, len, &sender);
      after_packet(conn);
      return;
    }
    // The id is known but its connection is gone. The datagram goes on below, where it counts only
    // if it can open a new connection.
    impl.by_cid.erase(it);
  }
  ngtcp2_pkt_hd hd{};
  // Only a packet that can start a connection gets further. Stray and late packets of forgotten
  // connections end here, before any state is created for them.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  impl.prune();
  // A Retry token proves that the source receives at its address.
  std::optional<ngtcp2_cid> odcid;
  if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 &&
      hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid original{};
    const auto timeout =
        static_cast<ngtcp2_duration>(impl.config.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    if (ngtcp2_crypto_verify_retry_token(
            &original, hd.token.base, hd.token.len, impl.retry_secret.data(), impl.retry_secret.size(),
            hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(sender.data()),
            static_cast<ngtcp2_socklen>(sender.size()), &hd.dcid, timeout, now_ns()) != 0)
      return;  // forged, expired or from another address
    // A checked token lets the client past the limit on unvalidated handshakes, but not past
    // admit_handshake below.
    odcid = original;
  } else if (impl.handshaking.size() >= impl.config.max_unvalidated_handshakes) {
    // With max_unvalidated_handshakes at 16, the first 16 Initials without a token start a
    // handshake at once. While 16 are pending the next such client is sent a Retry instead, and
    // costs this side one packet and no memory.
    send_retry(hd, sender);
    return;
  }
  const std::string source = sender.address().to_string();
  if (!impl.admit_handshake(source)) return;  // the client retries later
  std::weak_ptr<QuicListener> weak = weak_from_this();
  // The callbacks have to name a connection that make_connection has yet to return, so they look
  // it up in this holder, which is filled right after. They hold the listener weakly because a
  // connection can outlive it.
  auto holder = std::make_shared<std::weak_ptr<QuicConnection>>();
  auto conn = make_connection(
      impl.executor, impl.socket, true, impl.tls, impl.config, impl.local, sender, &hd,
      [weak, holder](const std::string& cid) {
        if (auto l = weak.lock()) l->impl_->by_cid[cid] = *holder;
      },
      [weak](const std::string& cid) {
        if (auto l = weak.lock()) l->impl_->by_cid.erase(cid);
      },
      odcid ? &*odcid : nullptr);
  if (!conn) return;
  *holder = *conn;
  // The ids issued so far were registered before `holder` was set: register them again.
  {
    auto& ci = (*conn)->impl();
    std::vector<ngtcp2_cid> scids(ngtcp2_conn_get_num_scid(ci.conn));
    ngtcp2_conn_get_scid(ci.conn, scids.data());
    for (const auto& cid : scids) impl.by_cid[cid_key(cid.data, cid.datalen)] = *conn;
  }
  // Until it has seen an id of ours, the client keeps sending to the one it picked itself. Without
  // this entry a repeated or second Initial would open another connection.
  impl.by_cid[cid_key(hd.dcid.data, hd.dcid.datalen)] = *conn;
  // Entered before the first packet is processed, because after_packet looks for the connection
  // here, and because this is the reference that keeps it alive once the function returns.
  impl.handshaking.emplace(conn->get(), Impl::Handshake{*conn, source, ++impl.arrivals});
  (*conn)->impl().on_packet(data, len, &sender);
  after_packet(*conn);
}

// A stateless Retry: the client's next Initial carries the token, which names the address it
// was sent to and the client's original destination id; the listener keeps nothing.
void QuicListener::send_retry(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& sender) {
  auto& impl = *impl_;
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  // The client will use this id as the destination of its next Initial. The token is bound to it
  // as well as to the address, so on_datagram can verify the pair without having stored either.
  const ngtcp2_cid scid = random_cid();
  const auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), impl.retry_secret.data(), impl.retry_secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(sender.data()), static_cast<ngtcp2_socklen>(sender.size()),
      &scid, &hd.dcid, now_ns());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, kMaxDatagram> packet{};
  const auto n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &scid,
                                           &hd.dcid, token.data(), static_cast<std::size_t>(tokenlen));
  if (n < 0) return;
  boost::system::error_code ec;
  impl.socket->send_to(asio::buffer(packet.data(), static_cast<std::size_t>(n)), sender, 0, ec);
}

// Moves a connection out of the handshake stage after each packet: a failed one is dropped, an
// established one goes to accept(). Once it has left `handshaking` the lookup finds nothing, so it
// cannot be queued for accept() twice.
void QuicListener::after_packet(const std::shared_ptr<QuicConnection>& conn) {
  auto& impl = *impl_;
  auto it = impl.handshaking.find(conn.get());
  if (it == impl.handshaking.end()) return;
  auto& ci = conn->impl();
  if (ci.failure) {
    impl.handshaking.erase(it);
    return;
  }
  if (ci.established) {
    impl.handshaking.erase(it);
    impl.ready.push_back(conn);
    impl.accept_signal.notify_all();
  }
}

// Connections that died while they waited in the queue are skipped. Several callers may wait; a
// signal wakes them all, and those that find the queue empty wait again. `self` keeps the listener
// alive during the wait.
awaitable<NetResult<std::shared_ptr<QuicConnection>>> QuicListener::accept() {
  auto self = shared_from_this();
  auto& impl = *impl_;
  for (;;) {
    if (impl.closed) co_return net_fail(NetErrc::ConnectionClosed, "QUIC listener closed");
    while (!impl.ready.empty()) {
      auto conn = impl.ready.front();
      impl.ready.pop_front();
      if (!conn->impl().failure) co_return conn;
    }
    co_await impl.accept_signal.wait();
  }
}

// Also run by the destructor, so a second call does nothing, and neither does one on a listener
// that was never set up. `closed` is set first, since the read loop and accept() stop on it.
// Connections accepted earlier use this same socket, so their traffic ends with it as well.
void QuicListener::close() {
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  boost::system::error_code ec;
  impl_->socket->close(ec);
  for (auto& [p, h] : impl_->handshaking)
    h.connection->impl().fail(NetError(NetErrc::Shutdown, "listener closed"), true);
  impl_->handshaking.clear();
  impl_->ready.clear();
  impl_->accept_signal.notify_all();
}

}  // namespace kitewharf::net
