#pragma once
// Multicast-DNS peer discovery (IPv4 only): one UDP socket on port 5353 in the group
// 224.0.0.251 on one interface. Every `query_interval` (and at start) it asks
// "_p2p._udp.local PTR"; it answers such queries (its own included, which lets others
// listen passively) with this peer's addresses, each with a record lifetime of `ttl`, paced by
// MdnsAnswerPacer (net/mdns_table.h): at most once per `answer_interval`, a query within the
// interval answered once when it ends, except that a querier not answered for a minute (a peer
// that has just started) is answered at once, at most `new_querier_answers` such extra answers
// per interval in all. Every answer is multicast, so every asker within the interval hears it.
// Addresses heard from others (never this peer's own) are kept in an MdnsTable and reported as
// discovered when new, and as expired when their lifetime passes without being heard again or
// when the table's bounds push them out, in the order the table changed (a lifetime heard is
// taken as at most `max_ttl`; at most
// `max_peers` peers, `max_peers_per_source` of them announced by one sender address, and
// `max_addresses_per_peer` addresses each, `max_addresses_per_source` of them from one sender).
//
//   auto mdns = MdnsDiscovery::start(ex, host->local_peer_id(), [&] { return host->listen_addresses(); },
//                                    {.interface_ip = "10.200.1.1"}, on_event);
//
// Addresses listening on 0.0.0.0 are advertised with the interface's address instead. The
// peer name is 32 random lower-case letters and digits, drawn at start.
// Thread-safety: the executor's thread only (events are delivered there).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "net/asio.h"
#include "net/mdns_packet.h"
#include "net/mdns_table.h"

namespace kitewharf::net {

struct MdnsConfig {
  std::chrono::seconds ttl{15};
  std::chrono::milliseconds query_interval{5'000};
  std::string interface_ip;  // the IPv4 address of the interface to use
  // The addresses of this host's other interfaces that its discoveries advertise on: a record
  // of this peer's id at any of them, heard back, is its own (another copy of its vault folder
  // shares the id elsewhere).
  std::vector<std::string> other_interface_ips;
  std::chrono::seconds max_ttl{60};
  std::size_t max_peers = 64;
  std::size_t max_addresses_per_peer = 32;
  std::size_t max_addresses_per_source = 8;
  std::size_t max_peers_per_source = 8;
  std::chrono::milliseconds answer_interval{1'000};
  std::size_t new_querier_answers = 4;
};

class MdnsDiscovery : public std::enable_shared_from_this<MdnsDiscovery> {
 public:
  // Errors: Io (socket, bind or group join failed), InvalidData (interface_ip).
  [[nodiscard]] static NetResult<std::shared_ptr<MdnsDiscovery>> start(
      const executor_type& ex, PeerId local, std::function<std::vector<Multiaddr>()> addresses,
      MdnsConfig config, std::function<void(const MdnsEvent&)> on_event);
  void stop();
  // Peers whose records are kept now.
  [[nodiscard]] std::size_t peers_kept() const { return table_.peers(); }
  // The table's view (mdns_table.h): whether `peer` is kept, its kept addresses (confirmed
  // first, then each sender's in turn), keeping a verified peer from being pushed out by others, and
  // keeping an address a connection proved.
  [[nodiscard]] bool holds(const PeerId& peer) const { return table_.holds(peer); }
  [[nodiscard]] std::vector<Multiaddr> addresses_of(const PeerId& peer) const {
    return table_.addresses_of(peer);
  }
  void protect(const PeerId& peer) { table_.protect(peer); }
  void confirm(const PeerId& peer, const Multiaddr& address) { table_.confirm(peer, address); }

 private:
  MdnsDiscovery(const executor_type& ex, PeerId local, std::function<std::vector<Multiaddr>()> addresses,
                MdnsConfig config, std::function<void(const MdnsEvent&)> on_event);
  awaitable<void> receive_loop();
  awaitable<void> tick_loop();
  void send(std::vector<std::uint8_t> packet);
  // Multicasts this peer's records now.
  void answer();
  // Answers a query from `source` heard at `now`, as the pacer decides.
  void answer_query(const std::string& source, std::chrono::steady_clock::time_point now);
  std::vector<Multiaddr> advertised() const;
  // Every address this host's discoveries advertise, on every interface, without /p2p.
  std::vector<Multiaddr> own_addresses() const;

  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer answer_timer_;  // the answer held for the end of the interval
  PeerId local_;
  std::function<std::vector<Multiaddr>()> addresses_;
  MdnsConfig config_;
  std::function<void(const MdnsEvent&)> on_event_;
  std::string peer_name_;
  asio::ip::udp::endpoint group_;
  MdnsTable table_;
  MdnsAnswerPacer pacer_;
  bool stopped_ = false;
};

}  // namespace kitewharf::net
