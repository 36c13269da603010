#include "net/request_response.h"

#include <algorithm>

namespace kitewharf::net::rr_detail {

bool StreamSlots::try_acquire(ConnectionId id) {
  auto& slot = slots_[id];
  if (slot.active >= limit_) return false;
  ++slot.active;
  return true;
}

awaitable<void> StreamSlots::acquire(ConnectionId id) {
  for (;;) {
    auto& slot = slots_[id];
    if (slot.active < limit_) {
      ++slot.active;
      co_return;
    }
    if (!slot.freed) slot.freed = std::make_unique<AsyncSignal>(executor_);
    ++slot.waiting;
    co_await slot.freed->wait();
    --slots_[id].waiting;
  }
}

void StreamSlots::release(ConnectionId id) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  auto& slot = it->second;
  if (slot.active > 0) --slot.active;
  if (slot.freed) slot.freed->notify_all();
  if (slot.active == 0 && slot.waiting == 0) slots_.erase(it);
}

std::size_t StreamSlots::in_use(ConnectionId id) const {
  auto it = slots_.find(id);
  return it == slots_.end() ? 0 : it->second.active;
}

NetError timeout_error(std::chrono::milliseconds timeout) {
  return NetError(NetErrc::Timeout, "request timed out after " + std::to_string(timeout.count()) + " ms");
}

std::size_t InboundBudget::available(ConnectionId connection, const PeerId& peer) const {
  const auto c = connections_.find(connection);
  const auto p = peers_.find(peer);
  const std::size_t used_c = c == connections_.end() ? 0 : c->second;
  const std::size_t used_p = p == peers_.end() ? 0 : p->second;
  const std::size_t left_c = used_c >= per_connection_ ? 0 : per_connection_ - used_c;
  const std::size_t left_p = used_p >= per_peer_ ? 0 : per_peer_ - used_p;
  return std::min(left_c, left_p);
}

bool InboundBudget::try_charge(ConnectionId connection, const PeerId& peer, std::size_t bytes) {
  const bool idle = !connections_.contains(connection) && !peers_.contains(peer);
  if (!idle && bytes > available(connection, peer)) return false;
  charge(connection, peer, bytes);
  return true;
}

void InboundBudget::charge(ConnectionId connection, const PeerId& peer, std::size_t bytes) {
  if (bytes == 0) return;
  connections_[connection] += bytes;
  peers_[peer] += bytes;
}

void InboundBudget::refund(ConnectionId connection, const PeerId& peer, std::size_t bytes) {
  if (bytes == 0) return;
  const auto give_back = [bytes](auto& map, const auto& key) {
    auto it = map.find(key);
    if (it == map.end()) return;
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) map.erase(it);
  };
  give_back(connections_, connection);
  give_back(peers_, peer);
}

BudgetedStream::BudgetedStream(std::shared_ptr<Stream> stream, RequestCharges charges)
    : stream_(std::move(stream)),
      budget_(std::move(charges.inbound)),
      host_budget_(charges.host),
      cap_(charges.cap),
      executor_(std::move(charges.executor)),
      deadline_(charges.deadline),
      is_request_(charges.is_request),
      in_use_(std::move(charges.in_use)) {
  host_ = charges.host->open(stream_->remote_peer(), charges.evict, cap_ == 0,
                             is_request_ ? ByteBudget::Message::Request : ByteBudget::Message::Answer);
  // A member's read waits for room (charge_host_waiting); while the peer waits on this host
  // (bytes unread, credit held back for room), the holding is not stalled by its sender.
  if (cap_ == 0)
    host_.set_held_back([weak = std::weak_ptr<Stream>(stream_)] {
      const auto s = weak.lock();
      return s && s->receive_held_back();
    });
  if (charges.strangers)
    strangers_ = charges.strangers->open(stream_->remote_peer(), std::move(charges.evict));
}

void BudgetedStream::release_charge() {
  budget_->refund(stream_->connection().id, stream_->remote_peer(), charged_);
  charged_ = 0;
  read_ = 0;
  host_.refund();
  strangers_.refund();
}

namespace {

// How long a member's charge that waits for room waits at most before it asks again.
constexpr std::chrono::milliseconds kAskAgainAfter{100};

NetError over_host_budget() {
  return NetError(NetErrc::LimitReached, "inbound request bytes over the host's budget");
}

}  // namespace

awaitable<bool> BudgetedStream::charge_host_waiting(std::size_t bytes) {
  const bool charged = co_await press_host_waiting(bytes);
  host_.set_waiting(false);
  co_return charged;
}

awaitable<bool> BudgetedStream::press_host_waiting(std::size_t bytes) {
  for (;;) {
    if (host_.press(bytes)) co_return true;
    host_.set_waiting(true);  // held back by this host, not stalled by the peer
    const bool waited = co_await wait_for_room();
    if (!waited) co_return false;
  }
}

awaitable<bool> BudgetedStream::wait_for_room() {
  if (host_.evicted() || std::chrono::steady_clock::now() >= deadline_) co_return false;
  if (is_request_ && !stream_->writable()) co_return false;  // reset meanwhile
  // Ended or failed with nothing left to read: no byte more will come for the room.
  if (stream_->read_ready() && !stream_->receive_held_back()) co_return false;
  if (in_use_) in_use_();  // waiting here, its connection is in use, not idle
  // Woken when bytes come back to the budget, or after a while (the holding whose turn it is
  // may have stopped asking without giving anything back), or at the deadline. The waker
  // keeps the timer alive itself, so that it is harmless should this frame go first.
  auto wake = std::make_shared<asio::steady_timer>(executor_);
  wake->expires_at(std::min(deadline_, std::chrono::steady_clock::now() + kAskAgainAfter));
  const std::uint64_t ticket = host_budget_->add_waker([wake] { wake->cancel(); });
  boost::system::error_code ec;
  co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  host_budget_->remove_waker(ticket);
  co_return true;
}

awaitable<NetStatus> BudgetedStream::expect(std::size_t bytes) {
  if (cap_ > 0 || bytes == 0) co_return NetStatus{};  // a stranger's message is capped instead
  for (;;) {
    const ByteBudget::Holding::Begin begin = host_.may_begin(bytes);
    if (begin == ByteBudget::Holding::Begin::Now) break;
    if (begin == ByteBudget::Holding::Begin::Refused) co_return net_fail(over_host_budget());
    const bool waited = co_await wait_for_room();
    if (!waited) {
      host_.finished();  // leaves the line
      co_return net_fail(over_host_budget());
    }
  }
  message_end_ = read_ + bytes;
  co_return NetStatus{};
}

awaitable<NetStatus> BudgetedStream::charge(std::size_t bytes) {
  if (bytes == 0) co_return NetStatus{};
  if (cap_ > 0 && (charged_ >= cap_ || bytes > cap_ - charged_))
    co_return net_fail(NetError(NetErrc::LimitReached,
                                "request of an unknown peer over " + std::to_string(cap_) + " bytes"));
  const ConnectionId connection = stream_->connection().id;
  const PeerId& peer = stream_->remote_peer();
  if (!budget_->try_charge(connection, peer, bytes))
    co_return net_fail(NetError(NetErrc::LimitReached, "inbound request bytes over budget"));
  if (!host_.charge(bytes)) {
    // A stranger is refused at once; a member waits for room.
    if (cap_ > 0 || !co_await charge_host_waiting(bytes)) {
      budget_->refund(connection, peer, bytes);
      co_return net_fail(over_host_budget());
    }
  }
  if (cap_ > 0 && !strangers_.charge(bytes)) {
    host_.refund(bytes);
    budget_->refund(connection, peer, bytes);
    co_return net_fail(NetError(NetErrc::LimitReached, "requests of unknown peers over their budget"));
  }
  charged_ += bytes;
  co_return NetStatus{};
}

awaitable<NetStatus> BudgetedStream::reserve(std::size_t bytes) { co_return co_await charge(bytes); }

awaitable<NetResult<std::size_t>> BudgetedStream::read_some(std::span<std::uint8_t> out) {
  std::size_t room = out.size();
  if (cap_ > 0) {
    if (read_ >= cap_)
      co_return net_fail(NetError(NetErrc::LimitReached,
                                  "request of an unknown peer over " + std::to_string(cap_) + " bytes"));
    room = std::min(room, cap_ - read_);
  }
  // What the reader reserved takes reads at once; past it, reads are charged as they come.
  const std::size_t reserved = charged_ - read_;
  if (room > reserved) {
    const std::size_t available = budget_->available(stream_->connection().id, stream_->remote_peer());
    if (reserved == 0 && available == 0)
      co_return net_fail(NetError(NetErrc::LimitReached, "inbound request bytes over budget"));
    room = std::min(room, reserved + available);
  }
  auto n = co_await stream_->read_some(out.first(room));
  if (n && *n > 0) {
    read_ += *n;
    // What was read is dropped (the stream fails) unless the budgets take it.
    if (read_ > charged_) {
      const std::size_t more = read_ - charged_;
      // A member's read waits for room as its reservations do; a stranger's is refused.
      if (!host_.charge(more) && (cap_ > 0 || !co_await charge_host_waiting(more)))
        co_return net_fail(over_host_budget());
      if (cap_ > 0 && !strangers_.charge(more))
        co_return net_fail(NetError(NetErrc::LimitReached, "requests of unknown peers over their budget"));
      budget_->charge(stream_->connection().id, stream_->remote_peer(), more);
      charged_ = read_;
    }
    if (message_end_ > 0 && read_ >= message_end_) {
      message_end_ = 0;
      host_.finished();  // what it waited in line for is read
    }
  }
  co_return n;
}

bool AnswerTimeouts::count(ConnectionId connection) {
  // Connection ids only grow: past a thousand connections with a time-out the oldest are
  // forgotten, so that the table stays small in a long run.
  if (counts_.size() >= 1024 && !counts_.contains(connection)) counts_.erase(counts_.begin());
  return ++counts_[connection] >= limit_;
}

}  // namespace kitewharf::net::rr_detail
