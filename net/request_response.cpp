#include "net/request_response.h"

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

}  // namespace kitewharf::net::rr_detail
