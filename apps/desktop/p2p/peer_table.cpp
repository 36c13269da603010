/*
 * Keeps peer records in a hash map under the peer id's text, and beside it a set of known devices
 * that outlives them. Records enter through record_of, which evicts one when the table is full;
 * eviction, sweep and follow all remove through forget, which updates the process-wide count and
 * tells the owner. A pointer from find or record_of holds until that record is erased, as growth
 * of the map does not move records.
 */
#include "apps/desktop/p2p/peer_table.h"

#include <algorithm>
#include <atomic>
#include <random>


namespace kitewharf::p2p {
namespace {
std::atomic<std::size_t> g_table_peers{0};
}  // namespace

std::size_t table_peer_count() { return g_table_peers.load(); }

std::size_t SeededHash::operator()(const std::string& key) const {
  static const std::size_t seed = std::random_device{}();
  return std::hash<std::string>{}(key) ^ (seed + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

PeerTable::~PeerTable() { g_table_peers = 0; }

PeerSyncState* PeerTable::find(const std::string& key) {
  const auto it = peers_.find(key);
  return it == peers_.end() ? nullptr : &it->second;
}

PeerSyncState* PeerTable::record_of(const net::PeerId& peer,
                                    const std::function<bool(const net::PeerId&)>& discovery_holds) {
  const std::string key = peer.to_base58();
  if (auto it = peers_.find(key); it != peers_.end()) return &it->second;
  if (peers_.size() >= kMaxTablePeers) {
    auto victim = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      const PeerSyncState& p = it->second;
      if (p.dialing || p.in_flight || is_known_device(p) || discovery_holds(p.peer)) continue;
      // Order numbers only count up, so the smallest one left is the oldest record.
      if (victim == peers_.end() || p.order < victim->second.order) victim = it;
    }
    if (victim == peers_.end()) return nullptr;
    forget(victim->first);
  }
  auto [it, inserted] = peers_.try_emplace(key);
  it->second.peer = peer;
  it->second.key = key;
  it->second.order = ++next_order_;
  g_table_peers = peers_.size();
  return &it->second;
}

namespace {
bool record_stays(const PeerSyncState& peer, const std::function<bool(const net::PeerId&)>& held,
                  const std::function<bool(const net::PeerId&)>& connected) {
  return peer.in_flight || peer.dialing || held(peer.peer) || connected(peer.peer);
}
}  // namespace

void PeerTable::sweep(const std::function<bool(const net::PeerId&)>& held,
                      const std::function<bool(const net::PeerId&)>& connected) {
  // Keys are gathered first, since forget erases from the map being walked.
  std::vector<std::string> gone;
  for (auto& [key, peer] : peers_) {
    if (!record_stays(peer, held, connected)) gone.push_back(key);
  }
  for (const auto& key : gone) forget(key);
}

void PeerTable::follow(const std::string& key, const std::function<bool(const net::PeerId&)>& held,
                       const std::function<bool(const net::PeerId&)>& connected) {
  const auto it = peers_.find(key);
  if (it != peers_.end() && !record_stays(it->second, held, connected)) forget(key);
}

void PeerTable::forget(const std::string& key) {
  // The key may be the record's own: keep a copy for the callback.
  const std::string gone = key;
  peers_.erase(gone);
  g_table_peers = peers_.size();
  // Called after the erase, so find no longer gives the record; it is also called when the key had
  // none.
  forgotten_(gone);
}

// Unlike forget, this does not call forgotten_; the known devices stay too.
void PeerTable::clear() {
  peers_.clear();
  g_table_peers = 0;
}

void PeerTable::note_known_device(const std::string& key) {
  // Noting a device again does not renew its place: age counts from when it was first noted.
  if (known_devices_.contains(key)) return;
  if (known_order_.size() >= kMaxKnownDevices) {
    // The set and the queue must hold the same keys. The front is read here before pop_front
    // destroys it.
    known_devices_.erase(known_order_.front());
    known_order_.pop_front();
  }
  known_devices_.insert(key);
  known_order_.push_back(key);
}

void PeerTable::forget_known_device(const std::string& key) {
  // The queue is searched from end to end, so only when the set held the key.
  if (known_devices_.erase(key) > 0) std::erase(known_order_, key);
}

void PeerTable::forget_learned() {
  for (auto& [key, peer] : peers_) {
    // Only what was learned and the request time are reset; verified, in_flight and dialing keep
    // their values, so running work is still counted.
    peer.learned = {};
    peer.last_request_at.reset();  // asked again at the next tick
  }
}

}  // namespace kitewharf::p2p
