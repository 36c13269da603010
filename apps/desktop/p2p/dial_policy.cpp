/*
 * Decides whether a dial may start and whether a log line may be printed, using token buckets that
 * refill with the time the caller passes in. try_start checks the address, the shared budget for
 * unknown peers and the peer's own bucket, and then records the dial in all that apply. finish
 * undoes the in-flight counts and sets the backoff, so each granted dial needs one finish with the
 * same target. LogLimiter applies the same bucket idea to each kind of line.
 */
#include "apps/desktop/p2p/dial_policy.h"

#include <algorithm>

namespace kitewharf::p2p {

// A negative tokens_ marks the first use and fills the bucket. At a rate of 2, an empty bucket
// holds 1.2 tokens after 600 ms, enough for one dial. A configured burst of 0 counts as 1, as
// otherwise no whole token could ever gather.
void DialPolicy::refill(Clock::time_point now) {
  const double burst = static_cast<double>(std::max<std::size_t>(limits_.unknown_burst, 1));
  if (tokens_ < 0) {
    tokens_ = burst;
  } else if (now > refilled_) {
    tokens_ = std::min(
        burst, tokens_ + std::chrono::duration<double>(now - refilled_).count() * limits_.unknown_rate);
  }
  // Never moves back, so an earlier `now` can't make the same stretch of time count twice.
  refilled_ = std::max(refilled_, now);
}

bool DialPolicy::unknown_budget_left(Clock::time_point now) {
  refill(now);
  return tokens_ >= 1.0 && unknown_in_flight_ < limits_.max_unknown_in_flight;
}

void DialPolicy::make_room() {
  while (addresses_.size() >= std::max<std::size_t>(limits_.max_addresses, 1)) {
    auto oldest = addresses_.end();
    for (auto it = addresses_.begin(); it != addresses_.end(); ++it) {
      if (!it->second.in_flight && (oldest == addresses_.end() || it->second.used < oldest->second.used))
        oldest = it;
    }
    if (oldest == addresses_.end()) return;  // all under way: bounded by the in-flight caps
    addresses_.erase(oldest);
  }
}

DialPolicy::PeerBucket& DialPolicy::bucket_of(const std::string& peer, Clock::time_point now) {
  const double burst = static_cast<double>(std::max<std::size_t>(limits_.per_peer_burst, 1));
  auto found = peers_.find(peer);
  if (found == peers_.end()) {
    while (peers_.size() >= std::max<std::size_t>(limits_.max_peers, 1)) {
      auto oldest = peers_.end();
      for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        if (it->second.in_flight == 0 && (oldest == peers_.end() || it->second.used < oldest->second.used))
          oldest = it;
      }
      if (oldest == peers_.end()) break;  // all under way: bounded by the in-flight caps
      // An evicted peer that returns starts with a full bucket. Those with dials under way are
      // kept, because finish must find their count again.
      peers_.erase(oldest);
    }
    found = peers_.try_emplace(peer, PeerBucket{burst, now, now, 0}).first;
  }
  PeerBucket& b = found->second;
  if (now > b.refilled) {
    b.tokens = std::min(
        burst, b.tokens + std::chrono::duration<double>(now - b.refilled).count() * limits_.per_peer_rate);
    b.refilled = now;
  }
  return b;
}

bool DialPolicy::try_start(const Target& target, Clock::time_point now) {
  const std::string key = key_of(target);
  auto found = addresses_.find(key);
  if (found != addresses_.end()) {
    AddressState& a = found->second;
    while (!a.dials.empty() && now - a.dials.front() >= limits_.window) a.dials.pop_front();
    if (a.in_flight || now < a.retry_at || a.dials.size() >= limits_.per_address) return false;
  }
  // Refusals up to the token check below spend nothing, so a refused target costs no tokens. The
  // peer's bucket is looked up only after this, so addresses in backoff don't push other peers
  // out.
  if (!target.known_device && (!unknown_budget_left(now) || unknown_by_ip_.contains(target.ip))) return false;
  PeerBucket& peer = bucket_of(target.peer, now);
  if (peer.tokens < 1.0) return false;
  peer.tokens -= 1.0;
  peer.used = now;
  ++peer.in_flight;
  if (!target.known_device) {
    tokens_ -= 1.0;
    ++unknown_in_flight_;
    ++unknown_by_ip_[target.ip];
  }
  if (found == addresses_.end()) {
    make_room();
    found = addresses_.try_emplace(key).first;
  }
  AddressState& a = found->second;
  a.dials.push_back(now);
  a.used = now;
  a.in_flight = true;
  return true;
}

void DialPolicy::finish(const Target& target, bool connected, Clock::time_point now) {
  if (!target.known_device) {
    if (auto ip = unknown_by_ip_.find(target.ip); ip != unknown_by_ip_.end() && --ip->second == 0)
      unknown_by_ip_.erase(ip);
    if (unknown_in_flight_ > 0) --unknown_in_flight_;
  }
  if (auto peer = peers_.find(target.peer); peer != peers_.end() && peer->second.in_flight > 0)
    --peer->second.in_flight;
  auto found = addresses_.find(key_of(target));
  if (found == addresses_.end()) return;
  AddressState& a = found->second;
  a.in_flight = false;
  a.used = now;
  if (connected) {
    a.failures = 0;
    a.retry_at = now;
    return;
  }
  ++a.failures;
  auto wait = limits_.backoff;
  // From 5 s the third failure in a row waits 20 s; the fifth would wait 80 s and is cut to 60 s.
  // Stopping at the maximum also keeps a long row of failures from overflowing the duration.
  for (std::size_t i = 1; i < a.failures && wait < limits_.max_backoff; ++i) wait *= 2;
  a.retry_at = now + std::min(wait, limits_.max_backoff);
}

bool LogLimiter::admit(const std::string& kind, Clock::time_point now, std::size_t& left_out) {
  auto [it, fresh] = kinds_.try_emplace(kind);
  Kind& k = it->second;
  const double burst = static_cast<double>(std::max<std::size_t>(burst_, 1));
  if (fresh) {
    k.tokens = burst;
  } else if (now > k.refilled) {
    // The quotient is in tokens: 1 s at a refill of 2 s adds half a token.
    k.tokens = std::min(burst, k.tokens + std::chrono::duration<double>(now - k.refilled) /
                                              std::chrono::duration<double>(refill_));
  }
  k.refilled = std::max(k.refilled, now);
  if (k.tokens < 1.0) {
    ++k.left_out;
    return false;
  }
  k.tokens -= 1.0;
  left_out = k.left_out;
  k.left_out = 0;
  return true;
}

}  // namespace kitewharf::p2p
