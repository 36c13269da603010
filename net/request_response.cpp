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
    : stream_(std::move(stream)), budget_(std::move(charges.inbound)), cap_(charges.cap) {
  host_ = charges.host->open(stream_->remote_peer(), charges.evict);
  if (charges.strangers)
    strangers_ = charges.strangers->open(stream_->remote_peer(), std::move(charges.evict));
}

void BudgetedStream::release_charge() {
  budget_->refund(stream_->connection().id, stream_->remote_peer(), charged_);
  charged_ = 0;
  host_.refund();
  strangers_.refund();
}

awaitable<NetResult<std::size_t>> BudgetedStream::read_some(std::span<std::uint8_t> out) {
  const ConnectionId connection = stream_->connection().id;
  const PeerId& peer = stream_->remote_peer();
  std::size_t room = budget_->available(connection, peer);
  if (room == 0) co_return net_fail(NetError(NetErrc::LimitReached, "inbound request bytes over budget"));
  if (cap_ > 0) {
    if (charged_ >= cap_)
      co_return net_fail(NetError(NetErrc::LimitReached,
                                  "request of an unknown peer over " + std::to_string(cap_) + " bytes"));
    room = std::min(room, cap_ - charged_);
  }
  auto n = co_await stream_->read_some(out.first(std::min(out.size(), room)));
  if (n && *n > 0) {
    // What was read is dropped (the stream fails) unless the host-wide budgets take it.
    if (!host_.charge(*n))
      co_return net_fail(NetError(NetErrc::LimitReached, "inbound request bytes over the host's budget"));
    if (cap_ > 0 && !strangers_.charge(*n))
      co_return net_fail(NetError(NetErrc::LimitReached, "requests of unknown peers over their budget"));
    // Another stream of the same peer may have been charged while this read waited.
    budget_->charge(connection, peer, *n);
    charged_ += *n;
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
