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
    budget_->leave_line(id_, it->second);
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

void ByteBudget::Holding::set_held_back(std::function<bool()> held_back) {
  if (!budget_) return;
  if (auto it = budget_->entries_.find(id_); it != budget_->entries_.end() && it->second.member)
    it->second.held_back = std::move(held_back);
}

ByteBudget::Holding ByteBudget::open(const PeerId& peer, std::function<void()> evict, bool member) {
  const std::uint64_t id = next_id_++;
  Entry entry;
  entry.peer = peer;
  entry.evict = std::move(evict);
  entry.member = member;
  entries_.emplace(id, std::move(entry));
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
  if (relieve_ && held_ >= relief_high_ && !pressed_) {
    pressed_ = true;
    relieve_();  // the pressure begins
  }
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

bool ByteBudget::protected_in_line(const Entry& entry) const {
  if (entry.waiting || tick_ - entry.charged_at <= entries_.size()) return true;
  return entry.held_back && entry.held_back();
}

void ByteBudget::leave_line(std::uint64_t id, Entry& entry) {
  if (!entry.in_line) return;
  entry.in_line = false;
  std::erase(line_, id);
  if (auto it = lined_.find(entry.peer); it != lined_.end() && it->second == id) lined_.erase(it);
}

ByteBudget::Entry* ByteBudget::turn(const Entry& asking) {
  for (std::size_t i = 0; i < line_.size();) {
    const std::uint64_t id = line_[i];
    Entry& e = entries_.at(id);
    if (&e == &asking) return &e;
    if (e.evicted || (e.bytes == 0 && !e.waiting) || !protected_in_line(e)) {
      leave_line(id, e);  // released its room, or stalled by its sender
      continue;
    }
    if (e.waiting || (e.held_back && e.held_back())) return &e;
    ++i;  // moving on credit it has: keeps its place, not the turn
  }
  return nullptr;
}

bool ByteBudget::charge(std::uint64_t id, std::size_t bytes, bool press) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.evicted) return false;
  Entry& entry = it->second;
  if (bytes == 0) return true;
  const bool room = held_ == 0 || (held_ <= total_ && bytes <= total_ - held_);
  if (room && !entry.held_back) {
    take(entry, bytes);
    return true;
  }
  const std::size_t holders = peers_.size() + (peers_.contains(entry.peer) ? 0 : 1);
  const std::size_t share = total_ / holders;
  const std::size_t mine = held_by(entry.peer);
  const bool within_share = mine <= share && bytes <= share - mine;
  if (room && within_share) {
    take(entry, bytes);
    return true;
  }
  if (!within_share && entry.held_back) {
    // A waiting holding goes past its share only in its turn (see the header comment).
    const Entry* current = turn(entry);
    if (current != nullptr && current != &entry) {
      if (!entry.in_line && !lined_.contains(entry.peer)) {
        entry.in_line = true;
        line_.push_back(id);
        lined_.emplace(entry.peer, id);
      }
      return false;
    }
    if (current == nullptr) {
      if (lined_.contains(entry.peer)) return false;  // its peer's place is another holding's
      entry.in_line = true;
      line_.push_front(id);
      lined_.emplace(entry.peer, id);
    }
    if (room) {
      take(entry, bytes);
      return true;
    }
  }
  if (!within_share && !press) return false;
  auto actions = make_room(entry, share, bytes,
                           within_share      ? Room::WithinShare
                           : entry.held_back ? Room::InTurn
                                             : Room::Press);
  const bool fits = held_ <= total_ && bytes <= total_ - held_;
  if (fits) take(entry, bytes);
  for (auto& action : actions) action();
  return fits;
}

std::vector<std::function<void()>> ByteBudget::make_room(const Entry& charging, std::size_t share,
                                                         std::size_t bytes, Room why) {
  std::vector<std::function<void()>> actions;
  const auto fits = [&] { return held_ <= total_ && bytes <= total_ - held_; };
  const auto may_take = [&](const Entry& e) {
    return e.bytes > 0 && e.peer != charging.peer && (charging.member || !e.member);
  };
  const auto take_away = [&](std::uint64_t id, Entry& victim) {
    leave_line(id, victim);
    victim.evicted = true;
    give_back(victim, SIZE_MAX);
    ++evictions_;
    if (victim.evict) actions.push_back(std::move(victim.evict));
    victim.evict = nullptr;
  };
  // The least recently charged of the holdings `pick` allows, until the charge fits.
  const auto least_recent = [&](auto pick) {
    while (!fits()) {
      Entry* victim = nullptr;
      std::uint64_t victim_id = 0;
      for (auto& [id, e] : entries_) {
        if (!may_take(e) || !pick(e)) continue;
        if (!victim || e.charged_at < victim->charged_at) {
          victim = &e;
          victim_id = id;
        }
      }
      if (!victim) return;
      take_away(victim_id, *victim);
    }
  };
  // Holdings of peers over their shares, except what waits in line and is kept.
  least_recent(
      [&](const Entry& e) { return held_by(e.peer) > share && (!e.in_line || !protected_in_line(e)); });
  if (why == Room::InTurn) {
    // Then the holdings that wait for room of peers with a place in line (their further
    // requests, never the one in line).
    least_recent(
        [&](const Entry& e) { return e.waiting && !e.in_line && e.member && lined_.contains(e.peer); });
  } else if (why == Room::WithinShare) {
    // Last, what waits for room in line past the share as it now is (peers came since it was
    // charged) while its peer sends nothing more, the holding that came into line last first
    // (first come, first served); never the one whose turn it is, nor one whose peer waits on
    // this host, nor one that has what it asked for (a request read in full).
    const Entry* current = turn(charging);
    for (std::size_t i = line_.size(); i-- > 0 && !fits();) {
      const std::uint64_t id = line_[i];
      Entry& e = entries_.at(id);
      if (&e == current || !e.waiting || !may_take(e) || held_by(e.peer) <= share) continue;
      if (e.held_back && e.held_back()) continue;
      take_away(id, e);
    }
  }
  return actions;
}

}  // namespace kitewharf::net
