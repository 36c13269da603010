/*
 * Sorts peers with two time-stamped maps, refusals looked up before members. Admitting a peer ends
 * its refusal and refusing it ends its membership, so no id stands in both. A full map gives up
 * its oldest entry before a new one goes in.
 */
#include "apps/desktop/p2p/peer_standing.h"

#include <algorithm>

namespace kitewharf::p2p {

net::PeerStanding PeerStandingBook::standing(const net::PeerId& peer) {
  if (auto it = refused_.find(peer); it != refused_.end()) {
    // With 60,000 ms, a refusal aged 59,999 ms still counts; at 60,000 ms it is erased here.
    if (now_() - it->second < limits_.refusal_memory) return net::PeerStanding::Refused;
    refused_.erase(it);
  }
  return members_.contains(peer) ? net::PeerStanding::Member : net::PeerStanding::Stranger;
}

void PeerStandingBook::admit(const net::PeerId& peer, const Uuid& device) {
  refused_.erase(peer);
  // Re-admission overwrites the peer's own entry, so no other member has to go.
  if (!members_.contains(peer)) make_room(members_, limits_.max_members);
  members_[peer] = Membership{device, now_()};
}

std::optional<Uuid> PeerStandingBook::member_device(const net::PeerId& peer) const {
  const auto it = members_.find(peer);
  if (it == members_.end()) return std::nullopt;
  return it->second.device;
}

void PeerStandingBook::refuse(const net::PeerId& peer) {
  members_.erase(peer);
  if (!refused_.contains(peer)) make_room(refused_, limits_.max_refused);
  refused_[peer] = now_();
}

std::vector<net::PeerId> PeerStandingBook::drop_members(
    const std::function<bool(const Uuid&)>& still_active) {
  // Collected first, because drop erases from the map this loop walks.
  std::vector<net::PeerId> dropped;
  for (const auto& [peer, membership] : members_) {
    if (!still_active(membership.device)) dropped.push_back(peer);
  }
  for (const auto& peer : dropped) drop(peer);
  return dropped;
}

template <class Value>
void PeerStandingBook::make_room(std::map<net::PeerId, Value>& book, std::size_t limit) {
  // Leaves room for one more: at 256 of 256, one goes. A limit of 0 counts as 1.
  while (!book.empty() && book.size() >= std::max<std::size_t>(limit, 1)) {
    auto oldest = std::min_element(book.begin(), book.end(), [](const auto& a, const auto& b) {
      return time_of(a.second) < time_of(b.second);
    });
    book.erase(oldest);
  }
}

}  // namespace kitewharf::p2p
