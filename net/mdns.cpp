/*
 * Runs peer discovery as two coroutines over one multicast socket. tick_loop sends queries and
 * reports expired records; receive_loop parses what arrives and either answers a query, as the
 * pacer decides, or feeds the addresses to the table and passes its events to the callback. Both
 * loops hold a shared pointer to the object, so it lives until they end, which takes a call to
 * stop(). They share stopped_ and check it again after each wait, because stop() may have run
 * meanwhile.
 */
#include "net/mdns.h"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include <boost/asio/ip/multicast.hpp>

namespace kitewharf::net {

// Members are initialised in their declaration order, and table_ and pacer_ read config_ after it
// has been moved into place. config_ must therefore stay declared ahead of them.
MdnsDiscovery::MdnsDiscovery(const executor_type& ex, PeerId local,
                             std::function<std::vector<Multiaddr>()> addresses, MdnsConfig config,
                             std::function<void(const MdnsEvent&)> on_event)
    : socket_(ex),
      timer_(ex),
      answer_timer_(ex),
      local_(std::move(local)),
      addresses_(std::move(addresses)),
      config_(std::move(config)),
      on_event_(std::move(on_event)),
      group_(asio::ip::make_address_v4(std::string(kMdnsGroup)), kMdnsPort),
      table_({.max_ttl = config_.max_ttl,
              .max_peers = config_.max_peers,
              .max_peers_per_source = config_.max_peers_per_source,
              .max_addresses_per_peer = config_.max_addresses_per_peer,
              .max_addresses_per_source = config_.max_addresses_per_source}),
      pacer_({.interval = config_.answer_interval, .new_querier_answers = config_.new_querier_answers}) {
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // randombytes_uniform(36) draws an index from 0 to 35 without bias; the bound must equal the
  // length of the alphabet.
  for (int i = 0; i < 32; ++i) peer_name_ += alphabet[randombytes_uniform(36)];
}

NetResult<std::shared_ptr<MdnsDiscovery>> MdnsDiscovery::start(
    const executor_type& ex, PeerId local, std::function<std::vector<Multiaddr>()> addresses,
    MdnsConfig config, std::function<void(const MdnsEvent&)> on_event) {
  boost::system::error_code ec;
  // Parsed before config is moved into the object below; the result is needed again for the
  // multicast options.
  const auto iface = asio::ip::make_address_v4(config.interface_ip, ec);
  if (ec)
    return net_fail(NetErrc::InvalidData, "mdns: not an IPv4 interface address: " + config.interface_ip);
  // The constructor is private, so std::make_shared cannot reach it. The shared owner must exist
  // before the loops run, since they call shared_from_this().
  std::shared_ptr<MdnsDiscovery> self(
      new MdnsDiscovery(ex, std::move(local), std::move(addresses), std::move(config), std::move(on_event)));
  auto& s = self->socket_;
  s.open(asio::ip::udp::v4(), ec);
  // Has to come before bind, so that other multicast DNS programs on this host can share the port.
  // Each step runs only while ec is clear, which leaves the first failure to be reported below.
  if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec);
  if (!ec) s.set_option(asio::ip::multicast::join_group(self->group_.address().to_v4(), iface), ec);
  if (!ec) s.set_option(asio::ip::multicast::outbound_interface(iface), ec);
  if (!ec) s.set_option(asio::ip::multicast::hops(255), ec);
  if (!ec) s.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (ec) return net_fail(NetErrc::Io, "mdns: socket on " + self->config_.interface_ip + ": " + ec.message());
  asio::co_spawn(ex, self->receive_loop(), asio::detached);
  asio::co_spawn(ex, self->tick_loop(), asio::detached);
  return self;
}

void MdnsDiscovery::stop() {
  // Set before the socket is closed and the timers cancelled: the waits this ends resume the
  // loops, which then see the flag and return.
  stopped_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  timer_.cancel();
  answer_timer_.cancel();
}

std::vector<Multiaddr> MdnsDiscovery::advertised() const {
  std::vector<Multiaddr> out;
  for (auto a : addresses_()) {
    auto text = a.to_string();
    if (text.rfind("/ip4/0.0.0.0/", 0) == 0) {
      if (auto m = Multiaddr::parse("/ip4/" + config_.interface_ip + text.substr(12))) a = std::move(*m);
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<Multiaddr> MdnsDiscovery::own_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& a : addresses_()) {
    const auto text = a.without_trailing_p2p().to_string();
    if (text.rfind("/ip4/0.0.0.0/", 0) != 0) {
      out.push_back(a.without_trailing_p2p());
      continue;
    }
    // One wildcard address expands to one entry per interface address, so two other interfaces
    // give three entries. Unlike in advertised(), a result that does not parse is left out.
    std::vector<std::string> ips = config_.other_interface_ips;
    ips.push_back(config_.interface_ip);
    for (const std::string& ip : ips) {
      if (auto m = Multiaddr::parse("/ip4/" + ip + text.substr(12))) out.push_back(std::move(*m));
    }
  }
  return out;
}

void MdnsDiscovery::send(std::vector<std::uint8_t> packet) {
  // asio::buffer does not own the bytes, so the completion handler holds the shared vector until
  // the send is over. Send errors are dropped; a lost query is followed by another in the next
  // round.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::move(packet));
  socket_.async_send_to(asio::buffer(*buffer), group_,
                        [buffer](const boost::system::error_code&, std::size_t) {});
}

void MdnsDiscovery::answer() {
  send(
      build_mdns_response(peer_name_, local_, advertised(), static_cast<std::uint32_t>(config_.ttl.count())));
}

void MdnsDiscovery::answer_query(const std::string& source, std::chrono::steady_clock::time_point now) {
  const auto decision = pacer_.on_query(source, now);
  switch (decision.verdict) {
    case MdnsAnswerPacer::Verdict::AnswerNow:
      return answer();
    case MdnsAnswerPacer::Verdict::AlreadyHeld:
      return;
    case MdnsAnswerPacer::Verdict::HoldUntil:
      break;
  }
  // Setting the expiry cancels a wait already in progress, so the AlreadyHeld case must return
  // before this point.
  answer_timer_.expires_at(decision.hold_until);
  answer_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    // Cancellation arrives as an error, but a timer that had already fired when stop() ran reports
    // none, hence both tests.
    if (ec || self->stopped_) return;
    self->pacer_.held_answer_sent(std::chrono::steady_clock::now());
    self->answer();
  });
}

awaitable<void> MdnsDiscovery::receive_loop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buffer(9000);
  while (!stopped_) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = co_await socket_.async_receive_from(asio::buffer(buffer), from,
                                                              asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) co_return;
    if (ec) continue;
    auto packet = parse_mdns_packet(std::span<const std::uint8_t>(buffer.data(), n));
    if (!packet) continue;  // not ours to judge: other programs share the group
    const auto now = std::chrono::steady_clock::now();
    const std::string source = from.address().to_string();
    if (packet->asks_for_peers) {
      answer_query(source, now);
      // Nothing is lost by skipping the table: the parser collects addresses only from responses
      // and sets asks_for_peers only for queries.
      continue;
    }
    // This peer's own addresses, read only for a packet that names its id.
    std::optional<std::vector<Multiaddr>> own;
    if (std::any_of(packet->addresses.begin(), packet->addresses.end(),
                    [&](const MdnsAddress& a) { return a.peer == local_; })) {
      own = own_addresses();
    }
    for (const auto& event :
         table_.hear_packet(packet->addresses, source, local_, now, own ? &*own : nullptr)) {
      on_event_(event);
      // The callback may itself call stop(); the remaining events are then dropped.
      if (stopped_) co_return;
    }
  }
}

awaitable<void> MdnsDiscovery::tick_loop() {
  auto self = shared_from_this();
  while (!stopped_) {
    send(build_mdns_query());
    timer_.expires_after(config_.query_interval);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) co_return;
    // Expiry is looked for here once per query_interval, so with the default 5 s this report can
    // come about that long after a lifetime ends.
    MdnsEvent gone{MdnsEvent::Kind::Expired, table_.expire(std::chrono::steady_clock::now())};
    if (!gone.peers.empty()) on_event_(gone);
  }
}

}  // namespace kitewharf::net
