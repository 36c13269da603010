#pragma once
// Which peers the daemon reads requests from, asked by request-response when a request stream
// arrives and before any byte of it is read (net/request_response.h, PeerStanding):
//   Member    a peer id whose request showed it to be an active device of the vault (its
//             device id and a checkpoint tip signed by that device, and a contact statement
//             naming this connection's two peer ids); read in full. The book keeps which device
//             it showed itself to be: only that device's answers are applied, and the member
//             goes (a stranger again) as soon as that device is no longer active (drop_members).
//   Refused   a peer id whose request was refused as another vault's or as a device the vault
//             does not accept, for
//             `refusal_memory` after that, or until forget_refusals(); its streams are reset
//             unread, and the daemon sends it no request meanwhile.
//   Stranger  every other peer id; its request is read only up to request-response's small
//             cap (a first contact's request carries ids, version vector and checkpoint tip,
//             well under it), so that an identity costs a sender more than nothing; the
//             answer to the daemon's own request to it, the same way.
// The vault keeps no peer ids of its devices (each device draws its peer identity itself), so
// membership is learned from that first request, and forgotten when one is refused or when the
// vault's devices change so that its device is no longer active.
//
// Bounds: at most `max_members` members and `max_refused` refusals, the oldest dropped first.
// Thread-safety: one thread (the daemon's). Secrets: none; peer ids are public.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/common/uuid.h"
#include "net/peer_id.h"
#include "net/request_response.h"

namespace kitewharf::p2p {

struct StandingLimits {
  std::size_t max_members = 256;
  std::size_t max_refused = 1024;
  std::chrono::milliseconds refusal_memory{60'000};
};

class PeerStandingBook {
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = StandingLimits;

  PeerStandingBook() : PeerStandingBook(Limits{}) {}
  explicit PeerStandingBook(Limits limits, std::function<Clock::time_point()> now = Clock::now)
      : limits_(limits), now_(std::move(now)) {}

  [[nodiscard]] net::PeerStanding standing(const net::PeerId& peer);
  // A request of `peer` passed the device check as device `device`.
  void admit(const net::PeerId& peer, const Uuid& device);
  [[nodiscard]] bool has_members() const { return !members_.empty(); }
  // The device a member showed itself to be; none for anyone else.
  [[nodiscard]] std::optional<Uuid> member_device(const net::PeerId& peer) const;
  // Drops (as `drop`) every member whose device `still_active` no longer accepts, and
  // gives those peers, so that the caller can close their connections.
  [[nodiscard]] std::vector<net::PeerId> drop_members(const std::function<bool(const Uuid&)>& still_active);
  // `peer` is no member any more (its device is no longer active): a stranger again, whose
  // request is read within the small cap.
  void drop(const net::PeerId& peer) { members_.erase(peer); }
  // A request of `peer` named another vault or came from a device the vault does not accept.
  void refuse(const net::PeerId& peer);
  // The vault's devices may have changed (an exchange applied operations, the daemon saw its
  // active devices change): refusals end.
  void forget_refusals() { refused_.clear(); }

 private:
  struct Membership {
    Uuid device{};
    Clock::time_point at;  // when last admitted
  };
  static Clock::time_point time_of(const Membership& m) { return m.at; }
  static Clock::time_point time_of(Clock::time_point t) { return t; }
  // Drops the entry with the oldest time when `book` is full.
  template <class Value>
  static void make_room(std::map<net::PeerId, Value>& book, std::size_t limit);

  Limits limits_;
  std::function<Clock::time_point()> now_;
  std::map<net::PeerId, Membership> members_;
  std::map<net::PeerId, Clock::time_point> refused_;  // when refused
};

}  // namespace kitewharf::p2p
