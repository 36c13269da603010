#include "net/byte_budget.h"

#include <algorithm>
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

bool ByteBudget::Holding::charge(std::size_t bytes) { return budget_ && budget_->charge(id_, bytes); }

void ByteBudget::Holding::refund() {
  if (!budget_) return;
  if (auto it = budget_->entries_.find(id_); it != budget_->entries_.end()) budget_->give_back(it->second);
}

void ByteBudget::Holding::release() {
  if (!budget_) return;
  if (auto it = budget_->entries_.find(id_); it != budget_->entries_.end()) {
    budget_->give_back(it->second);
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

ByteBudget::Holding ByteBudget::open(const PeerId& peer, std::function<void()> evict) {
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{peer, 0, std::move(evict)});
  return Holding(shared_from_this(), id);
}

std::size_t ByteBudget::held_by(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second;
}

void ByteBudget::take(Entry& entry, std::size_t bytes) {
  entry.bytes += bytes;
  peers_[entry.peer] += bytes;
  held_ += bytes;
  peak_ = std::max(peak_, held_);
}

void ByteBudget::give_back(Entry& entry) {
  if (entry.bytes == 0) return;
  auto it = peers_.find(entry.peer);
  if (it != peers_.end()) {
    it->second -= std::min(it->second, entry.bytes);
    if (it->second == 0) peers_.erase(it);
  }
  held_ -= std::min(held_, entry.bytes);
  entry.bytes = 0;
}

bool ByteBudget::charge(std::uint64_t id, std::size_t bytes) {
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
  if (mine > share || bytes > share - mine) return false;
  auto actions = make_room(entry.peer, share, bytes);
  take(entry, bytes);
  for (auto& action : actions) action();
  return true;
}

std::vector<std::function<void()>> ByteBudget::make_room(const PeerId& keep, std::size_t share,
                                                         std::size_t bytes) {
  std::vector<std::function<void()>> actions;
  while (held_ > total_ || bytes > total_ - held_) {
    // The largest holder over its share, then its largest holding.
    auto victim = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it)
      if (it->first != keep && it->second > share && (victim == peers_.end() || it->second > victim->second))
        victim = it;
    if (victim == peers_.end()) break;  // cannot happen while the charging peer is within its share
    Entry* largest = nullptr;
    for (auto& [id, e] : entries_)
      if (e.peer == victim->first && e.bytes > 0 && (!largest || e.bytes > largest->bytes)) largest = &e;
    if (!largest) break;
    give_back(*largest);
    largest->evicted = true;
    ++evictions_;
    if (largest->evict) actions.push_back(std::move(largest->evict));
    largest->evict = nullptr;
  }
  return actions;
}

}  // namespace kitewharf::net
