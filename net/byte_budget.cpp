#include "net/byte_budget.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kitewharf::net {

namespace {

// Takes `bytes` off `peer`'s count, keeping only counts above 0.
void subtract(std::map<PeerId, std::size_t>& counts, const PeerId& peer, std::size_t bytes) {
  auto it = counts.find(peer);
  if (it == counts.end()) return;
  it->second -= std::min(it->second, bytes);
  if (it->second == 0) counts.erase(it);
}

}  // namespace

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

bool ByteBudget::Holding::grow(std::size_t bytes) { return budget_ && budget_->grow(id_, bytes); }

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
    budget_->drop_promise(id_, it->second);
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

ByteBudget::Holding::Begin ByteBudget::Holding::may_begin(std::size_t bytes) {
  return budget_ ? budget_->may_begin(id_, bytes) : Begin::Refused;
}

void ByteBudget::Holding::finished() {
  if (!budget_) return;
  if (auto it = budget_->entries_.find(id_); it != budget_->entries_.end()) {
    it->second.waiting = false;
    budget_->leave_line(id_, it->second);
    budget_->drop_promise(id_, it->second);
  }
}

ByteBudget::Holding ByteBudget::open(const PeerId& peer, std::function<void()> evict, bool member,
                                     Message message) {
  const std::uint64_t id = next_id_++;
  Entry entry;
  entry.peer = peer;
  entry.evict = std::move(evict);
  entry.member = member;
  entry.message = message;
  entries_.emplace(id, std::move(entry));
  return Holding(shared_from_this(), id);
}

std::size_t ByteBudget::held_by(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second;
}

void ByteBudget::take(Entry& entry, std::size_t bytes) {
  unpromise(entry, bytes);  // the room kept for it turns into what it holds
  entry.bytes += bytes;
  entry.charged_at = ++tick_;
  entry.charged_time = now_();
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
  subtract(peers_, entry.peer, bytes);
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
  if (entry.waiting) return true;
  // A begun message moves while its bytes keep coming, however many others charge meanwhile (a
  // slow link's message is not taken for stalled by a busy budget).
  const bool recent = now_() - entry.charged_time < kMovingFor;
  if (recent && (entry.begun || tick_ - entry.charged_at <= entries_.size())) return true;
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
    if (e.evicted || !protected_in_line(e)) {
      leave_line(id, e);  // released its room, or stalled by its sender
      continue;
    }
    if (e.waiting || (e.held_back && e.held_back())) return &e;
    ++i;  // moving on credit it has: keeps its place, not the turn
  }
  return nullptr;
}

std::size_t ByteBudget::share_for(const Entry& entry) const {
  return total_ / (peers_.size() + (peers_.contains(entry.peer) ? 0 : 1));
}

std::size_t ByteBudget::share_for_begin(const Entry& entry) const {
  std::size_t peers = peers_.size();
  for (const auto& [peer, bytes] : promised_by_)
    if (!peers_.contains(peer)) ++peers;
  for (const auto& [peer, id] : lined_)
    if (!peers_.contains(peer) && !promised_by_.contains(peer)) ++peers;
  if (!peers_.contains(entry.peer) && !promised_by_.contains(entry.peer) && !lined_.contains(entry.peer))
    ++peers;
  return total_ / peers;
}

bool ByteBudget::fits(std::size_t bytes) const {
  const std::size_t used = held_ + promised_;
  return used <= total_ && bytes <= total_ - used;
}

std::size_t ByteBudget::promised_by(const PeerId& peer) const {
  auto it = promised_by_.find(peer);
  return it == promised_by_.end() ? 0 : it->second;
}

void ByteBudget::unpromise(Entry& entry, std::size_t bytes) {
  bytes = std::min(bytes, entry.promised);
  if (bytes == 0) return;
  entry.promised -= bytes;
  promised_ -= bytes;
  subtract(promised_by_, entry.peer, bytes);
}

void ByteBudget::drop_promise(std::uint64_t id, Entry& entry) {
  waiting_within_.erase(id);
  waiting_behind_.erase(id);
  begun_.erase(id);
  entry.begun = false;
  if (entry.promised == 0) return;
  unpromise(entry, SIZE_MAX);
  wake_all();  // the room kept for it is free for others again
}

void ByteBudget::drop_stalled_promises() {
  for (auto it = begun_.begin(); it != begun_.end();) {
    const std::uint64_t id = *it++;  // drop_promise erases it
    Entry& e = entries_.at(id);
    if (!protected_in_line(e)) drop_promise(id, e);
  }
}

ByteBudget::Holding::Begin ByteBudget::may_begin(std::uint64_t id, std::size_t bytes) {
  using Begin = Holding::Begin;
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.evicted) return Begin::Refused;
  Entry& entry = it->second;
  if (!entry.held_back || entry.begun) return Begin::Now;
  drop_stalled_promises();
  // The holdings before it that no longer wait there leave the line first.
  while (!line_.empty() && line_.front() != id) {
    const std::uint64_t first = line_.front();
    Entry& e = entries_.at(first);
    if (!e.evicted && protected_in_line(e)) break;
    leave_line(first, e);
  }
  const std::size_t share = share_for_begin(entry);
  const std::size_t mine = held_by(entry.peer) + promised_by(entry.peer);
  const bool within_share = mine <= share && bytes <= share - mine;
  const bool first = line_.empty() || line_.front() == id;
  waiting_within_.erase(id);
  waiting_behind_.erase(id);
  // Past its share, only the first in line begins, and only while no message within its share
  // waits for room (those come first: a peer's share is its own).
  if (within_share || (first && waiting_within_.empty())) {
    std::vector<std::function<void()>> actions;
    if (!fits(bytes))
      actions = make_room(entry, share, bytes, within_share ? Room::WithinShare : Room::InTurn);
    // Within its share a message begins where it fits. The first in line begins whatever is
    // free, and takes the rest in its turn as it reads (it stays first in line until it is
    // read), so that one longer than the total still goes alone.
    const bool begins = !within_share || fits(bytes);
    if (begins) {
      if (within_share) {
        leave_line(id, entry);
      } else if (!entry.in_line) {  // an empty line: nobody holds its peer's place
        entry.in_line = true;
        line_.push_front(id);
        lined_.emplace(entry.peer, id);
      }
      entry.waiting = false;
      entry.begun = true;
      begun_.insert(id);
      // A claim keeps no more than its peer's share: past that, the turn is charged as it reads.
      const std::size_t free = held_ + promised_ < total_ ? total_ - held_ - promised_ : 0;
      const std::size_t kept = std::min({bytes, free, share});
      entry.promised = kept;
      promised_ += kept;
      promised_by_[entry.peer] += kept;
      entry.charged_at = ++tick_;  // moving from its beginning: its first bytes are on their way
      entry.charged_time = now_();
    }
    for (auto& action : actions) action();
    if (begins) return Begin::Now;
  }
  // A peer waits with one request and one answer at a time, in line or for room: another of
  // the same kind is refused, so that a crowd's many messages do not sit waiting on this host
  // with what their streams buffer, while a device's request and its answer to ours both wait.
  const auto same_kind = [&](std::uint64_t other) {
    const Entry& e = entries_.at(other);
    return e.peer == entry.peer && e.message == entry.message;
  };
  const auto lined = lined_.find(entry.peer);
  const bool place_taken = lined != lined_.end() && lined->second != id;
  const bool peer_waits = (place_taken && same_kind(lined->second)) ||
                          std::any_of(waiting_within_.begin(), waiting_within_.end(), same_kind) ||
                          std::any_of(waiting_behind_.begin(), waiting_behind_.end(), same_kind);
  if (peer_waits) {
    leave_line(id, entry);
    entry.waiting = false;
    return Begin::Refused;
  }
  entry.waiting = true;  // held back by this host until its message fits
  if (within_share) {
    leave_line(id, entry);  // it waits for room, not for a turn
    waiting_within_.insert(id);
    return Begin::Wait;
  }
  if (place_taken) {
    // Its peer's place in line is its other message's: it waits outside the line, holding
    // nothing, and takes the place once that message has left it.
    leave_line(id, entry);
    waiting_behind_.insert(id);
    return Begin::Wait;
  }
  if (!entry.in_line) {
    entry.in_line = true;
    line_.push_back(id);
    lined_.emplace(entry.peer, id);
  }
  return Begin::Wait;
}

bool ByteBudget::charge(std::uint64_t id, std::size_t bytes, bool press) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.evicted) return false;
  Entry& entry = it->second;
  if (bytes == 0) return true;
  if (bytes <= entry.promised) {  // room kept for it when its message began
    take(entry, bytes);
    return true;
  }
  if (!fits(bytes)) drop_stalled_promises();
  const bool room = (held_ == 0 && promised_ == 0) || fits(bytes);
  if (room && !entry.held_back) {
    take(entry, bytes);
    return true;
  }
  const std::size_t share = share_for(entry);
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
  const bool fitting = fits(bytes);
  if (fitting) take(entry, bytes);
  for (auto& action : actions) action();
  return fitting;
}

bool ByteBudget::grow(std::uint64_t id, std::size_t bytes) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.evicted) return false;
  Entry& entry = it->second;
  if (bytes == 0) return true;
  // The share beside one peer more than hold bytes now, this one counted.
  const std::size_t share = total_ / (peers_.size() + (peers_.contains(entry.peer) ? 0 : 1) + 1);
  const std::size_t mine = held_by(entry.peer) + promised_by(entry.peer);
  if (mine > share || bytes > share - mine || !fits(bytes)) return false;
  take(entry, bytes);
  return true;
}

std::vector<std::function<void()>> ByteBudget::make_room(const Entry& charging, std::size_t share,
                                                         std::size_t bytes, Room why) {
  std::vector<std::function<void()>> actions;
  const auto room_made = [&] { return fits(bytes); };
  const auto may_take = [&](const Entry& e) {
    return e.bytes > 0 && e.peer != charging.peer && (charging.member || !e.member);
  };
  const auto take_away = [&](std::uint64_t id, Entry& victim) {
    leave_line(id, victim);
    drop_promise(id, victim);
    victim.evicted = true;
    give_back(victim, SIZE_MAX);
    ++evictions_;
    if (victim.evict) actions.push_back(std::move(victim.evict));
    victim.evict = nullptr;
  };
  // The least recently charged of the holdings `pick` allows, until the charge fits.
  const auto least_recent = [&](auto pick) {
    while (!room_made()) {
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
  // Within its share, first the room kept for messages of peers over their shares: a claimed
  // length keeps room only while its peer is within its share, and taking kept room resets
  // nothing (the message goes on, charged as it reads).
  if (why == Room::WithinShare) {
    for (auto it = begun_.rbegin(); it != begun_.rend() && !room_made(); ++it) {
      Entry& e = entries_.at(*it);
      if (e.peer != charging.peer && e.promised > 0 && held_by(e.peer) + promised_by(e.peer) > share)
        unpromise(e, std::min(e.promised, held_by(e.peer) + promised_by(e.peer) - share));
    }
  }
  // Holdings of peers over their shares, except what waits in line and is kept, and a message
  // begun with room kept for it while it moves.
  least_recent([&](const Entry& e) {
    const bool kept = e.in_line || e.begun;
    return held_by(e.peer) > share && (!kept || !protected_in_line(e));
  });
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
    for (std::size_t i = line_.size(); i-- > 0 && !room_made();) {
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
