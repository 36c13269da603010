#pragma once
// The settings of one pairing swarm (sync_transport/pair_swarm.h), apart from the swarm itself so
// that the pairing commands' header can carry them without the networking stack's headers.

#include <chrono>
#include <cstddef>

namespace kitewharf::sync_transport {

// Settings of one swarm. Tests shorten the request time-out; the program keeps the defaults.
struct PairSwarmConfig {
  std::chrono::milliseconds request_timeout{30'000};
  std::size_t max_concurrent_streams = 100;
  std::chrono::milliseconds idle_connection_timeout{60'000};
};

}  // namespace kitewharf::sync_transport
