#pragma once
// Multicast-DNS peer discovery (IPv4 only): one UDP socket on port 5353 in the group
// 224.0.0.251 on one interface. Every `query_interval` (and at start) it asks
// "_p2p._udp.local PTR"; it answers every such query (its own included, which lets others
// listen passively) with this peer's addresses, each with a record lifetime of `ttl`.
// Addresses heard from others (never this peer's own) are reported as discovered when new
// and as expired when their lifetime passes without being heard again.
//
//   auto mdns = MdnsDiscovery::start(ex, host->local_peer_id(), [&] { return host->listen_addresses(); },
//                                    {.interface_ip = "10.200.1.1"}, on_event);
//
// Addresses listening on 0.0.0.0 are advertised with the interface's address instead. The
// peer name is 32 random lower-case letters and digits, drawn at start.
// Thread-safety: the executor's thread only (events are delivered there).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "net/asio.h"
#include "net/mdns_packet.h"

namespace kitewharf::net {

struct MdnsConfig {
  std::chrono::seconds ttl{15};
  std::chrono::milliseconds query_interval{5'000};
  std::string interface_ip;  // the IPv4 address of the interface to use
};

struct MdnsEvent {
  enum class Kind { Discovered, Expired };
  Kind kind = Kind::Discovered;
  std::vector<std::pair<PeerId, Multiaddr>> peers;
};

class MdnsDiscovery : public std::enable_shared_from_this<MdnsDiscovery> {
 public:
  // Errors: Io (socket, bind or group join failed), InvalidData (interface_ip).
  [[nodiscard]] static NetResult<std::shared_ptr<MdnsDiscovery>> start(
      const executor_type& ex, PeerId local, std::function<std::vector<Multiaddr>()> addresses,
      MdnsConfig config, std::function<void(const MdnsEvent&)> on_event);
  void stop();

 private:
  MdnsDiscovery(const executor_type& ex, PeerId local, std::function<std::vector<Multiaddr>()> addresses,
                MdnsConfig config, std::function<void(const MdnsEvent&)> on_event);
  awaitable<void> receive_loop();
  awaitable<void> tick_loop();
  void send(std::vector<std::uint8_t> packet);
  std::vector<Multiaddr> advertised() const;

  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  PeerId local_;
  std::function<std::vector<Multiaddr>()> addresses_;
  MdnsConfig config_;
  std::function<void(const MdnsEvent&)> on_event_;
  std::string peer_name_;
  asio::ip::udp::endpoint group_;
  std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point>
      known_;  // (peer, addr)
  bool stopped_ = false;
};

}  // namespace kitewharf::net
