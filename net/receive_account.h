#pragma once
// The receive buffers of a multiplexed connection's streams (Yamux, QUIC) as the host's budget
// counts them: by capacity, reserved before a buffer grows, given back when it shrinks or goes.
// Not thread-safe: use from the thread that runs the connection.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kitewharf::net {

// What the receive buffers of one connection's streams hold, for the host's budget: `reserve`
// is asked before a buffer grows or, for Yamux, before window credit is granted (false:
// refused, nothing reserved), `give_back` told what is no longer held. Counted is capacity
// (and room reserved for credit granted), not the bytes in it. `wait_for_room` (may be empty)
// runs the function given once, the next time bytes come back to the budget, from inside the
// call that gave them back: it must only schedule work. `reserve_growth` (may be empty: then
// `reserve`) is asked instead of `reserve` for room that only speeds the reader up, a Yamux
// window growing past its size: the host's budget takes it only from free room and within the
// peer's share (ByteBudget::Holding::grow), so that a fast reader does not take its connection
// past its share, where fair sharing would close it.
struct ReceiveAccount {
  std::function<bool(std::size_t)> reserve;
  std::function<void(std::size_t)> give_back;
  std::function<void(std::function<void()>)> wait_for_room;
  std::function<bool(std::size_t)> reserve_growth;
};

// The capacity a receive buffer of capacity `have` grows to for `needed` bytes in all: half
// again at the least (so that bytes arriving a packet at a time do not copy the buffer each
// time), but not past `most` unless `needed` is larger.
inline std::size_t grown_receive_capacity(std::size_t have, std::size_t needed, std::size_t most) {
  const std::size_t wanted = std::max({needed, have + have / 2, std::size_t{4096}});
  return std::max(needed, std::min(wanted, most));
}

// Makes room in `buffer` for `needed` bytes in all (grown_receive_capacity); the growth is
// reserved with `account` (may be null) first. False: refused, the buffer unchanged.
inline bool grow_receive_buffer(std::vector<std::uint8_t>& buffer, std::size_t needed, std::size_t most,
                                const ReceiveAccount* account) {
  const std::size_t have = buffer.capacity();
  if (needed <= have) return true;
  const std::size_t capacity = grown_receive_capacity(have, needed, most);
  if (account && account->reserve && !account->reserve(capacity - have)) return false;
  buffer.reserve(capacity);
  return true;
}

// Frees `buffer` (left empty, no capacity) and gives its capacity back to `account`.
inline void free_receive_buffer(std::vector<std::uint8_t>& buffer, const ReceiveAccount* account) {
  const std::size_t had = buffer.capacity();
  std::vector<std::uint8_t>().swap(buffer);
  if (had > 0 && account && account->give_back) account->give_back(had);
}

// A buffer whose bytes were all read: freed when it holds more than a little, else kept. With
// no account (a caller that settles the buffer's room itself) nothing is given back.
inline void drained_receive_buffer(std::vector<std::uint8_t>& buffer, const ReceiveAccount* account) {
  constexpr std::size_t kKeptCapacity = 4096;
  if (buffer.capacity() > kKeptCapacity) {
    free_receive_buffer(buffer, account);
  } else {
    buffer.clear();
  }
}

}  // namespace kitewharf::net
