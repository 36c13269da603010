#pragma once
// The two pieces of state of multicast-DNS discovery that anyone on the link can push at: the
// table of peers heard (`MdnsTable`) and the pacing of this peer's answers
// (`MdnsAnswerPacer`). Both take the current time as an argument, so their rules are tested
// without a clock or a socket.
//
// MdnsTable bounds (against what anyone on the link may send):
//  - a lifetime heard is taken as at most `max_ttl`;
//  - at most `max_peers` peers are kept in all, and at most `max_peers_per_source` of those
//    announced by one source address, so that a flood from one host cannot push out the peers
//    that other hosts announce;
//  - at most `max_addresses_per_peer` addresses per peer, at most `max_addresses_per_source` of
//    them announced by one sender, so that answers from one sender that name a peer they are not
//    (its id with addresses of their own choosing) cannot push out the addresses that the peer,
//    or any other sender, announced.
//  A peer counts in the share of the source that announced it only while no other source has
//  announced it too (a host with several addresses answers from each; a forger can repeat any id
//  it heard), so that one source's flood never pushes out a peer that others announce.
//  A newcomer over a bound replaces the least recently heard peer of its own source when that
//  source is at its share, else the least recently heard peer of all (or, for the address bound,
//  that peer's least recently heard address). Every record dropped so is reported, exactly as one
//  whose lifetime ran out, so that users of the table (the daemon's peer table) follow it.
//  A protected peer (`protect`: a device its user has verified) is never pushed out by a
//  newcomer and counts in no source's share; it still goes when its lifetime ends. When every
//  peer that could give way is protected, the newcomer is not kept.
//  Events (`hear_packet`): what one packet changed, in the order the table changed: a record
//  pushed out is reported before the newcomer that pushed it, and a newcomer that a later
//  address of the same packet pushes out is reported discovered first, then expired. Whoever
//  applies the events in order holds what the table holds; `holds` and `addresses_of` let it
//  check itself against the table as well.
//
// MdnsAnswerPacer: answers are multicast at most once per `interval`; a query within the
// interval is answered once when it ends. A querier that has not been answered for
// `querier_memory` (a peer that has just started) is answered at once instead, at most
// `new_querier_answers` such extra answers per interval in all, whatever the number of
// sources: at most 1 + new_querier_answers answers per interval.
//
// Thread-safety: none (the discovery's executor thread). Secrets: none.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/mdns_packet.h"

namespace kitewharf::net {

// What the table reports: peers discovered or expired, as (peer, address) pairs.
struct MdnsEvent {
  enum class Kind { Discovered, Expired };
  Kind kind = Kind::Discovered;
  std::vector<std::pair<PeerId, Multiaddr>> peers;
};

struct MdnsTableLimits {
  std::chrono::seconds max_ttl{60};
  std::size_t max_peers = 64;
  std::size_t max_peers_per_source = 8;
  std::size_t max_addresses_per_peer = 32;
  std::size_t max_addresses_per_source = 8;
};

class MdnsTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Pair = std::pair<PeerId, Multiaddr>;

  explicit MdnsTable(MdnsTableLimits limits) : limits_(limits) {}

  struct Heard {
    bool is_new = false;        // the address was not kept before
    std::vector<Pair> dropped;  // records pushed out to make room
  };
  // Takes one address heard from `source` (the packet's sender address) at `now`.
  [[nodiscard]] Heard remember(const MdnsAddress& heard, const std::string& source, Clock::time_point now);
  // Takes every address of one packet from `source` at `now` and gives the events of what
  // changed, in order (see the top). An address of `local`, this peer's own id, is skipped
  // where it is one of `own` (the addresses this peer advertises, heard back), or always when
  // `own` is none: another copy of this vault folder shares the id at an address of its own,
  // and is kept.
  [[nodiscard]] std::vector<MdnsEvent> hear_packet(const std::vector<MdnsAddress>& addresses,
                                                   const std::string& source, const PeerId& local,
                                                   Clock::time_point now,
                                                   const std::vector<Multiaddr>* own = nullptr);
  // Removes and gives every address whose lifetime ended at or before `now`.
  [[nodiscard]] std::vector<Pair> expire(Clock::time_point now);
  // Keeps `peer` from being pushed out from now on (see the top). At most `max_peers` peers
  // are protected; the one protected longest ago gives way.
  void protect(const PeerId& peer);

  [[nodiscard]] std::size_t peers() const { return peers_.size(); }
  [[nodiscard]] bool holds(const PeerId& peer) const { return peers_.contains(peer.to_base58()); }
  // The addresses kept for `peer`, none when it is not kept: confirmed ones first, then one of
  // each sender's in turn (each sender's in the order they were first heard), so that whatever
  // one sender claims, the others' (the peer's own among them) come within a turn.
  [[nodiscard]] std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
  // `address` of `peer` was proven by a connection to it (the peer's key, on a dial of that
  // address): it is never pushed out by a newcomer and comes first; it still expires.
  void confirm(const PeerId& peer, const Multiaddr& address);

 private:
  struct Address {
    Multiaddr address;
    Clock::time_point until;
    Clock::time_point heard;
    Clock::time_point first_heard;
    std::string source;      // the sender that announced it last
    bool confirmed = false;  // a connection to the peer at this address proved it
  };
  struct Peer {
    PeerId id;
    std::string source;                        // the sender that announced it last
    std::map<std::string, Address> addresses;  // by address text
    Clock::time_point heard;
    bool several_sources = false;  // announced by more than one sender while kept
  };
  void drop_peer(std::map<std::string, Peer>::iterator it, std::vector<Pair>& out);
  // Room for one more address of `peer` from `source` (see the top); false when none may go.
  [[nodiscard]] bool make_address_room(Peer& peer, const std::string& source, std::vector<Pair>& dropped);
  [[nodiscard]] bool is_protected(const std::string& key) const { return protected_.contains(key); }

  MdnsTableLimits limits_;
  std::map<std::string, Peer> peers_;  // by peer id text
  std::set<std::string> protected_;    // peer id texts
  std::deque<std::string> protected_order_;
};

struct MdnsPacerLimits {
  std::chrono::milliseconds interval{1'000};
  std::size_t new_querier_answers = 4;
  std::chrono::seconds querier_memory{60};
  std::size_t max_queriers = 256;  // sources remembered
};

class MdnsAnswerPacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MdnsAnswerPacer(MdnsPacerLimits limits) : limits_(limits) {}

  enum class Verdict { AnswerNow, HoldUntil, AlreadyHeld };
  struct Decision {
    Verdict verdict = Verdict::AnswerNow;
    Clock::time_point hold_until{};  // HoldUntil: when the held answer is due
  };
  // A query from `source` heard at `now`. AnswerNow: multicast the answer now. HoldUntil:
  // arm the held answer and call held_answer_sent() when it goes out. AlreadyHeld: the held
  // answer covers this query too.
  [[nodiscard]] Decision on_query(const std::string& source, Clock::time_point now);
  void held_answer_sent(Clock::time_point now);

 private:
  void note_querier(const std::string& source, Clock::time_point now);

  MdnsPacerLimits limits_;
  std::optional<Clock::time_point> last_answer_;
  bool held_ = false;
  Clock::time_point extra_window_{};  // start of the interval the extra answers count in
  std::size_t extra_in_window_ = 0;
  std::map<std::string, Clock::time_point> answered_queriers_;  // source -> when answered
};

}  // namespace kitewharf::net
