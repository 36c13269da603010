#pragma once
// The base of the tests that run hosts on one io_context: hosts made with fresh identities,
// every event each of them published, connecting with a bounded wait, and shutting all of
// them down at the end.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <variant>
#include <vector>

#include "net/host.h"
#include "net/testing/memory_pipe.h"

namespace kitewharf::net::testing {

class HostFixtureBase : public ::testing::Test {
 protected:
  std::shared_ptr<Host> make_host(HostConfig config = {}) {
    auto h = Host::create(io.get_executor(), Ed25519Keypair::generate(), std::move(config));
    h->subscribe([this, h = h.get()](const HostEvent& e) { events[h].push_back(e); });
    hosts.push_back(h);
    return h;
  }
  NetResult<std::shared_ptr<Connection>> connect(const std::shared_ptr<Host>& h, const Multiaddr& addr) {
    auto r = run_task(io, h->connect(addr));
    return r ? *r : net_fail(NetErrc::Timeout, "connect did not finish");
  }
  template <class T>
  std::vector<T> events_of(Host* h) {
    std::vector<T> out;
    for (const auto& e : events[h])
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }
  void TearDown() override {
    for (auto& h : hosts) h->shutdown();
    run_until(
        io, [] { return false; }, std::chrono::milliseconds(50));
  }

  asio::io_context io;
  std::vector<std::shared_ptr<Host>> hosts;
  std::map<Host*, std::vector<HostEvent>> events;
};

}  // namespace kitewharf::net::testing
