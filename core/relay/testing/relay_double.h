#pragma once
// Test support only (never linked into vault-core): the loopback HTTP double of the relay
// service (tests/relay/relay_double.py under Debian's /usr/bin/python3), started as a child
// process on 127.0.0.1 with a port the system chooses, its storage in a file that outlives
// the process.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace kitewharf::relay::testing {

struct SeenRequest {
  std::string method;
  std::string path;                          // with the query
  std::optional<std::string> authorization;  // the Authorization header, as sent
  std::optional<std::string> protocol;       // the X-Kitewharf-Protocol header
};

class RelayDouble {
 public:
  explicit RelayDouble(const std::filesystem::path& store, int checkpoint_page = 100);

  [[nodiscard]] bool running() const { return port_ != 0; }
  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:{port}".
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::vector<SeenRequest> requests();
  // Sets a fault for requests whose path contains `match` ("*" for all); see the script.
  bool fault(const std::string& kind, const std::string& arg = "-", const std::string& match = "*");
  bool clear();
  // With the "hold" fault set: waits until `count` requests are being held (false after
  // the script's bound) / lets every held request go on and clears the fault.
  bool wait_held(int count);
  bool release();
  // CPU seconds (user + system) the double's process has used so far; nullopt if it did not answer.
  [[nodiscard]] std::optional<double> cpu_seconds();
  // A command of the pairing endpoints (tests/relay/relay_pairing_double.py), "swap on" say.
  bool pairing(const std::string& words);

 private:
  bool command(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(60));
  kitewharf::testing::ChildProcess child_;
  int port_ = 0;
};

}  // namespace kitewharf::relay::testing
