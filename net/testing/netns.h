#pragma once
// Two network namespaces joined by a veth pair, for tests of multicast DNS: the addresses
// 10.200.{subnet}.1/24 and .2/24 and their multicast route (224.0.0.0/4 through the veth, as
// a LAN host's default route would carry it) exist only inside those namespaces, so nothing
// is ever sent on this machine's own interfaces. Both namespaces (and the veth pair with them)
// are deleted by the destructor. Needs root and iproute2's `ip netns`; ok() says whether the
// pair was made, so that a test can skip with a clear message.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "testing/run_command.h"

namespace kitewharf::net::testing {

inline bool run_quietly(const std::string& command) {
  return kitewharf::testing::run_command(command + " >/dev/null 2>&1").exit_status == 0;
}

class NamespacePair {
 public:
  // `tag`: a few letters naming the test (kept short: interface names have at most 15 bytes).
  NamespacePair(const std::string& tag, int subnet) {
    const auto id = tag + std::to_string(::getpid() % 100000);
    a_ = "kw-" + id + "-a";
    b_ = "kw-" + id + "-b";
    const std::string va = "kw" + id + "a", vb = "kw" + id + "b";
    veth_b_ = vb;
    const std::string net = "10.200." + std::to_string(subnet) + ".";
    ip_a_ = net + "1";
    ip_b_ = net + "2";
    ok_ = run_quietly("ip netns add " + a_) && run_quietly("ip netns add " + b_) &&
          run_quietly("ip link add " + va + " type veth peer name " + vb) &&
          run_quietly("ip link set " + va + " netns " + a_) &&
          run_quietly("ip link set " + vb + " netns " + b_) &&
          run_quietly("ip -n " + a_ + " addr add " + ip_a_ + "/24 dev " + va) &&
          run_quietly("ip -n " + b_ + " addr add " + ip_b_ + "/24 dev " + vb) &&
          run_quietly("ip -n " + a_ + " link set " + va + " up") &&
          run_quietly("ip -n " + b_ + " link set " + vb + " up") &&
          run_quietly("ip -n " + a_ + " link set lo up") && run_quietly("ip -n " + b_ + " link set lo up") &&
          run_quietly("ip -n " + a_ + " route add 224.0.0.0/4 dev " + va) &&
          run_quietly("ip -n " + b_ + " route add 224.0.0.0/4 dev " + vb);
  }
  ~NamespacePair() {
    run_quietly("ip netns del " + a_);  // removes the veth pair with it
    run_quietly("ip netns del " + b_);
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& a() const { return a_; }
  [[nodiscard]] const std::string& b() const { return b_; }
  [[nodiscard]] const std::string& ip_a() const { return ip_a_; }
  [[nodiscard]] const std::string& ip_b() const { return ip_b_; }
  // Gives namespace B one more address of the pair's subnet (another host of the link), such as
  // "10.200.{subnet}.3".
  [[nodiscard]] bool add_address_b(const std::string& ip) const {
    return run_quietly("ip -n " + b_ + " addr add " + ip + "/24 dev " + veth_b_);
  }

 private:
  std::string a_, b_, ip_a_, ip_b_, veth_b_;
  bool ok_ = false;
};

inline constexpr const char* kNoNamespaces =
    "cannot create network namespaces (needs root and iproute2's ip netns); multicast is never sent on "
    "this machine's own interfaces";

// Moves the calling thread into the named network namespace.
inline bool enter_namespace(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

}  // namespace kitewharf::net::testing
