#pragma once
// Test support: stand-ins on 127.0.0.1 for the far side of a join client, each on a thread of
// its own.
//
// ScriptedPairHost: a real pairing swarm (Noise, Yamux, the pairing protocol and codec) whose
// answers the test gives. The responder sees each frame in arrival order and answers it at
// once, or gives nothing to hold it; held requests are answered later by answer_held (in any
// order) or never (a silent host).
//
// GatedTcpRelay: a TCP listener that takes one connection and holds it unanswered until the
// test opens the gate, which relays both directions to a target port, or drops it, which
// closes the connection (and the listener). Lets a test put requests in a join client's queue
// before the connection to the host stands.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/records/pair_frames.h"
#include "net/host_thread.h"
#include "net/multiaddr.h"
#include "net/peer_id.h"
#include "sync_transport/pair_swarm.h"

namespace kitewharf::sync_transport::testing {

class ScriptedPairHost {
 public:
  using Responder = std::function<std::optional<records::PairFrameResponse>(const records::PairFrame&)>;

  explicit ScriptedPairHost(Responder responder);
  ~ScriptedPairHost();
  ScriptedPairHost(const ScriptedPairHost&) = delete;
  ScriptedPairHost& operator=(const ScriptedPairHost&) = delete;

  [[nodiscard]] const net::PeerId& peer_id() const { return peer_id_; }
  // /ip4/127.0.0.1/tcp/{port}, without /p2p.
  [[nodiscard]] const net::Multiaddr& address() const { return address_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Blocks until `count` requests have arrived (or 20 s passed: false).
  [[nodiscard]] bool wait_for_requests(std::size_t count);
  // Every frame received so far, in arrival order.
  [[nodiscard]] std::vector<records::PairFrame> received();
  // Answers the held request at `index` (0 = the first held) with `response`.
  void answer_held(std::size_t index, records::PairFrameResponse response);

 private:
  struct Held;
  net::HostThread thread_{"pair-test-host"};
  PairSwarm swarm_;
  Responder responder_;
  net::PeerId peer_id_;
  net::Multiaddr address_;
  std::uint16_t port_ = 0;
  std::vector<std::shared_ptr<Held>> held_;  // host thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<records::PairFrame> received_;
};

class GatedTcpRelay {
 public:
  GatedTcpRelay();
  ~GatedTcpRelay();
  GatedTcpRelay(const GatedTcpRelay&) = delete;
  GatedTcpRelay& operator=(const GatedTcpRelay&) = delete;

  [[nodiscard]] const net::Multiaddr& address() const { return address_; }
  // Relays the held connection (now or once it arrives) to 127.0.0.1:`port`.
  void open_to(std::uint16_t port);
  // Closes the held connection (now or once it arrives) and the listener.
  void drop();

 private:
  struct State;
  net::HostThread thread_{"pair-test-relay"};
  std::shared_ptr<State> state_;
  net::Multiaddr address_;
};

}  // namespace kitewharf::sync_transport::testing
