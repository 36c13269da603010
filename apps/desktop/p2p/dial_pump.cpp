/*
 * Starts dials for the peers in the table that are due, within the limits of the dial policy. pump
 * picks the peers and spawns one coroutine per address; each reports its result to the policy,
 * updates the peer's record and pumps again, since a finished dial may make room for another. A
 * peer that is connected already gets its request without a dial.
 */
#include "apps/desktop/p2p/dial_pump.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace kitewharf::p2p {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> g_dials{0};

// The transport address of a multicast-DNS address (its /p2p/ part cut) and its IP address.
std::pair<std::string, std::string> dial_key(const net::Multiaddr& address) {
  std::string text = address.to_string();
  if (const auto p2p = text.find("/p2p/"); p2p != std::string::npos) text.resize(p2p);
  std::string ip;
  if (text.starts_with("/ip4/") || text.starts_with("/ip6/")) {
    const auto end = text.find('/', 5);
    ip = text.substr(5, end == std::string::npos ? std::string::npos : end - 5);
  }
  return {text, ip};
}

}  // namespace

std::uint64_t dials_started() { return g_dials.load(); }

void DialPump::pump() {
  const auto now = Clock::now();
  std::vector<std::pair<bool, PeerSyncState*>> due;  // (known as a device, record)
  for (auto& [key, peer] : table_) {
    if (peer.due && peer.dialing < kDialsPerRound) due.emplace_back(table_.is_known_device(peer), &peer);
  }
  if (due.empty()) return;
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    // Known devices go first, then lower order values, which settles who gets the unknown budget
    // when it is short.
    return a.first != b.first ? a.first : a.second->order < b.second->order;
  });
  for (auto [known, peer] : due) {
    if (host_->is_connected(peer->peer)) {  // it came to us meanwhile
      peer->due = false;
      peer->in_flight = request_(*peer);
      peer->last_request_at = now;
      continue;
    }
    // The peer stays due, so a later pump tries it again.
    if (!known && !policy_.unknown_budget_left(now)) continue;
    const auto addresses = addresses_(peer->peer);
    if (addresses.empty()) {
      peer->due = false;
      peer->last_request_at = now;
      continue;
    }
    for (const auto& address : addresses) {
      if (peer->dialing >= kDialsPerRound) break;
      if (!known && !policy_.unknown_budget_left(now)) break;
      auto [text, ip] = dial_key(address);
      DialPolicy::Target target{std::move(text), std::move(ip), peer->key, known};
      if (!policy_.try_start(target, now)) continue;
      peer->due = false;
      ++peer->dialing;
      ++g_dials;
      asio::co_spawn(io_, dial(address, std::move(target)), asio::detached);
    }
  }
}

asio::awaitable<void> DialPump::dial(net::Multiaddr address, DialPolicy::Target target) {
  auto host = host_;
  auto connected = co_await host->connect(address);
  // This reads a member after the wait, so the pump must outlive any dial that resumes, even once
  // stopped.
  if (stopped_) co_return;
  const auto now = Clock::now();
  policy_.finish(target, connected.has_value(), now);
  // Looked up again by key, because the record may have left the table during the wait.
  if (PeerSyncState* record = table_.find(target.peer)) {
    --record->dialing;
    if (connected) {
      reached_(record->peer, address);
      if (!record->in_flight) {
        record->last_request_at = now;
        record->in_flight = request_(*record);
      }
    } else {
      log_.log("P2P: sync with {} failed: {}",
               "P2P: sync with " + target.peer + " failed: " + connected.error().text());
      // Its other addresses, as the dial policy lets them go.
      if (!record->in_flight && !host_->is_connected(record->peer)) record->due = true;
    }
  }
  pump();
}

void DialPump::schedule() {
  if (posted_) return;
  posted_ = true;
  asio::post(io_, [this] {
    // Cleared before pumping, so a schedule call made during the pump posts another round instead
    // of being lost.
    posted_ = false;
    if (!stopped_) pump();
  });
}

}  // namespace kitewharf::p2p
