#pragma once
// The daemon's rules for whom it dials and what it prints, on an injected time, so that a
// flood of forged multicast-DNS answers can neither make it dial without end nor fill the log.
//
// DialPolicy, per dial of one address of one peer:
//  - An address is dialed at most `per_address` times in any `window` (3 a minute), whoever
//    the answers that named it claim lives there, and after a failed dial not again before its
//    backoff has passed (`backoff`, doubling with each failure in a row up to `max_backoff`;
//    a dial that connects clears it).
//  - Peers not known as devices of the vault ("unknown") share one budget: dials start at
//    most at `unknown_rate` per second (a bucket of `unknown_burst`), at most
//    `max_unknown_in_flight` of them at once and at most one at once per remote IP address, so
//    that addresses that never answer cannot hold the others back.
//  - A peer known as a device of the vault is counted on its own (peer, address) pair and
//    outside the unknown budget: forged answers that name its address under other ids cannot
//    use up its dials.
//  - Each peer's dials start at most at `per_peer_rate` per second (a bucket of
//    `per_peer_burst`), whatever its addresses: answers that name its id with ever new addresses
//    cannot make it dial without end, while a few dials at once find the address it answers at
//    among them. At most `max_peers` peers' buckets are remembered (the one used longest ago,
//    with no dial under way, gives way).
//  - At most `max_addresses` addresses are remembered; the one used longest ago gives way
//    (never one with a dial under way).
//
// LogLimiter: lines of one kind are printed at most `burst` at once and then one per
// `refill`; the lines left out are counted and told with the next line of that kind that is
// printed.
//
// Thread-safety: none (the daemon's thread). Secrets: none.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace kitewharf::p2p {

struct DialLimits {
  std::size_t per_address = 3;
  std::chrono::seconds window{60};
  std::chrono::milliseconds backoff{5'000};
  std::chrono::milliseconds max_backoff{60'000};
  double unknown_rate = 2.0;  // dials per second
  std::size_t unknown_burst = 4;
  std::size_t max_unknown_in_flight = 8;
  std::size_t max_addresses = 1024;
  double per_peer_rate = 1.0;  // dials per second
  std::size_t per_peer_burst = 8;
  std::size_t max_peers = 1024;
};

class DialPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DialPolicy(DialLimits limits = {}) : limits_(limits) {}

  struct Target {
    std::string address;  // the transport address, without its /p2p/ part
    std::string ip;       // its remote IP address
    std::string peer;     // the peer id text the dial expects
    bool known_device = false;
  };
  // Whether `target` may be dialed at `now`; a yes counts as a dial started (finish() must
  // follow once it ended).
  [[nodiscard]] bool try_start(const Target& target, Clock::time_point now);
  void finish(const Target& target, bool connected, Clock::time_point now);
  // Whether any dial of an unknown peer could start at `now` (the budget, not the address).
  [[nodiscard]] bool unknown_budget_left(Clock::time_point now);

  [[nodiscard]] std::size_t addresses_remembered() const { return addresses_.size(); }
  [[nodiscard]] std::size_t unknown_in_flight() const { return unknown_in_flight_; }

 private:
  struct AddressState {
    std::deque<Clock::time_point> dials;  // within the window, oldest first
    std::size_t failures = 0;             // in a row
    Clock::time_point retry_at{};
    Clock::time_point used{};
    bool in_flight = false;
  };
  struct PeerBucket {
    double tokens = 0;
    Clock::time_point refilled{};
    Clock::time_point used{};
    std::size_t in_flight = 0;
  };
  static std::string key_of(const Target& t) { return t.known_device ? t.peer + " " + t.address : t.address; }
  void refill(Clock::time_point now);
  void make_room();
  // The peer's bucket, refilled to `now` (made full when new).
  PeerBucket& bucket_of(const std::string& peer, Clock::time_point now);

  DialLimits limits_;
  std::map<std::string, AddressState> addresses_;
  std::map<std::string, std::size_t> unknown_by_ip_;  // dials of unknown peers under way
  std::map<std::string, PeerBucket> peers_;           // by peer id text
  std::size_t unknown_in_flight_ = 0;
  double tokens_ = -1;  // below 0: not filled yet
  Clock::time_point refilled_{};
};

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogLimiter(std::size_t burst = 10, std::chrono::milliseconds refill = std::chrono::seconds(2))
      : burst_(burst), refill_(refill) {}
  // Whether a line of `kind` is printed at `now`; when it is, `left_out` is how many lines of
  // that kind were held back before it.
  [[nodiscard]] bool admit(const std::string& kind, Clock::time_point now, std::size_t& left_out);

 private:
  struct Kind {
    double tokens = 0;
    Clock::time_point refilled{};
    std::size_t left_out = 0;
  };
  std::size_t burst_;
  std::chrono::milliseconds refill_;
  std::map<std::string, Kind> kinds_;  // one per line text, a handful
};

}  // namespace kitewharf::p2p
