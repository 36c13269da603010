#include "net/byte_budget.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kitewharf::net {

ByteBudget::Holding& ByteBudget::Holding::operator=(Holding&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

bool ByteBudget::Holding::charge(std::size_t bytes) { return budget_ && budget_->charge(id_, bytes, false); }

bool ByteBudget::Holding::press(std::size_t bytes) { return budget_ && budget_->charge(id_, bytes, true); }

void ByteBudget::Holding::refund() { refund(SIZE_MAX); }

void ByteBudget::Holding::refund(std::size_t bytes) {
  if (!budget_) return;
  if (auto it = budget_->entries_.find(id_); it != budget_->entries_.end())
    budget_->give_back(it->second, bytes);
}

void ByteBudget::Holding::release() {
  if (!budget_) return;
  if (auto it = budget_->entries_.find(id_); it != budget_->entries_.end()) {
    budget_->give_back(it->second, SIZE_MAX);
    budget_->entries_.erase(it);
  }
  budget_.reset();
  id_ = 0;
}

std::size_t ByteBudget::Holding::bytes() const {
  if (!budget_) return 0;
  auto it = budget_->entries_.find(id_);
  return it == budget_->entries_.end() ? 0 : it->second.bytes;
}

bool ByteBudget::Holding::evicted() const {
  if (!budget_) return false;
  auto it = budget_->entries_.find(id_);
  return it != budget_->entries_.end() && it->second.evicted;
}

void ByteBudget::Holding::set_waiting(bool waiting) {
  if (!budget_) return;
  if (auto it = budget_->entries_.find(id_); it != budget_->entries_.end()) it->second.waiting = waiting;
}

ByteBudget::Holding ByteBudget::open(const PeerId& peer, std::function<void()> evict, bool member) {
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{peer, 0, std::move(evict), false, member});
  return Holding(shared_from_this(), id);
}

std::size_t ByteBudget::held_by(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second;
}

void ByteBudget::take(Entry& entry, std::size_t bytes) {
  entry.bytes += bytes;
  entry.charged_at = ++tick_;
  peers_[entry.peer] += bytes;
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  if (relieve_ && held_ >= relief_high_) pressed_ = true;
}

void ByteBudget::give_back(Entry& entry, std::size_t bytes) {
  bytes = std::min(bytes, entry.bytes);
  if (bytes == 0) return;
  auto it = peers_.find(entry.peer);
  if (it != peers_.end()) {
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) peers_.erase(it);
  }
  held_ -= std::min(held_, bytes);
  entry.bytes -= bytes;
  wake_all();
  if (!relieve_ || !pressed_) return;
  freed_since_relief_ += bytes;
  if (freed_since_relief_ >= relief_high_ || held_ <= relief_low_) {
    freed_since_relief_ = 0;
    pressed_ = held_ >= relief_high_;
    relieve_();
  }
}

std::uint64_t ByteBudget::add_waker(std::function<void()> wake) {
  const std::uint64_t ticket = next_waker_++;
  wakers_.emplace(ticket, std::move(wake));
  return ticket;
}

void ByteBudget::wake_all() {
  if (wakers_.empty()) return;
  auto wakers = std::move(wakers_);
  wakers_.clear();
  for (auto& [ticket, wake] : wakers) wake();
}

bool ByteBudget::charge(std::uint64_t id, std::size_t bytes, bool press) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.evicted) return false;
  Entry& entry = it->second;
  if (bytes == 0) return true;
  if (held_ == 0 || (held_ <= total_ && bytes <= total_ - held_)) {
    take(entry, bytes);
    return true;
  }
  const std::size_t holders = peers_.size() + (peers_.contains(entry.peer) ? 0 : 1);
  const std::size_t share = total_ / holders;
  const std::size_t mine = held_by(entry.peer);
  const bool within_share = mine <= share && bytes <= share - mine;
  if (!within_share && !press) return false;
  // A member's request larger than its share: kept from now on (see the header comment).
  if (!within_share && entry.member && entry.large_since == 0) entry.large_since = ++tick_;
  auto actions = make_room(entry, share, bytes);
  const bool fits = held_ <= total_ && bytes <= total_ - held_;
  if (fits) take(entry, bytes);
  for (auto& action : actions) action();
  return fits;
}

std::vector<std::function<void()>> ByteBudget::make_room(const Entry& charging, std::size_t share,
                                                         std::size_t bytes) {
  std::vector<std::function<void()>> actions;
  // Each peer's largest request past its share is kept (see the header comment), except from
  // a peer that holds little: it is served even when large requests fill the budget.
  std::map<PeerId, const Entry*> kept;
  const bool holds_little = held_by(charging.peer) + bytes <= share / 8;
  for (const auto& [id, e] : entries_) {
    if (holds_little || e.large_since == 0 || e.evicted || e.bytes == 0) continue;
    if (!e.waiting && tick_ - e.charged_at > entries_.size()) continue;  // stalled by its sender
    auto [at, fresh] = kept.emplace(e.peer, &e);
    if (!fresh && e.bytes > at->second->bytes) at->second = &e;
  }
  const auto evictable = [&](const Entry& e) {
    if (e.bytes == 0 || e.peer == charging.peer || (!charging.member && e.member)) return false;
    const auto at = kept.find(e.peer);
    return at == kept.end() || at->second != &e;
  };
  while (held_ > total_ || bytes > total_ - held_) {
    // The least recently charged holding of a peer over its share that this charge may take.
    Entry* victim = nullptr;
    for (auto& [id, e] : entries_) {
      if (!evictable(e)) continue;
      if (held_by(e.peer) <= share) continue;
      if (!victim || e.charged_at < victim->charged_at) victim = &e;
    }
    if (!victim) break;
    victim->evicted = true;
    give_back(*victim, SIZE_MAX);
    ++evictions_;
    if (victim->evict) actions.push_back(std::move(victim->evict));
    victim->evict = nullptr;
  }
  return actions;
}

}  // namespace kitewharf::net
