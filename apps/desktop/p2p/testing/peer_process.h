#pragma once
// Test support: one p2p_peer process (tests/p2p_peer) on a vault folder inside a network
// namespace, driven line by line, its standard error in "daemon.log" beside the vault folder's
// files. For the test binaries that define KW_P2P_PEER.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/vault/testing/device_fixture.h"
#include "testing/child_process.h"

namespace kitewharf::p2p::testing {

// One p2p_peer process on a vault folder inside a namespace.
class Peer {
 public:
  Peer(const std::string& ns, const std::filesystem::path& folder)
      : log_(folder / "daemon.log"),
        child_({KW_P2P_PEER, ns, folder.string(), std::string(vault::testing::kFixturePassword),
                log_.string()}) {
    EXPECT_EQ(child_.read_line(std::chrono::seconds(20)).value_or("<none>"), "ready");
  }
  std::string ask(const std::string& line) {
    if (!child_.write_line(line)) return "<gone>";
    return child_.read_line(std::chrono::seconds(30)).value_or("<no answer>");
  }
  nlohmann::json status() {
    const std::string answer = ask("cmd get_p2p_status {}");
    if (!answer.starts_with("ok ")) return nlohmann::json();
    return nlohmann::json::parse(answer.substr(3));
  }
  // Polls `check` every 100 ms until it holds or `limit` passed.
  template <class F>
  bool wait_for(F check, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!check()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  std::size_t log_lines(const std::string& text) { return std::stoul("0" + ask("log " + text)); }
  // The daemon's "P2P" lines, for a failure's message (peer ids and error texts, no secret).
  std::string p2p_log() {
    std::ifstream in(log_);
    std::string line, lines;
    while (std::getline(in, line)) {
      if (line.starts_with("P2P")) lines += "  " + line + "\n";
    }
    return lines;
  }
  // The daemon's peer-table records and the dials it started so far.
  std::pair<std::size_t, std::size_t> stats() {
    std::istringstream in(ask("stats"));
    std::size_t peers = 0, dials = 0;
    in >> peers >> dials;
    return {peers, dials};
  }

 private:
  std::filesystem::path log_;
  kitewharf::testing::ChildProcess child_;
};

}  // namespace kitewharf::p2p::testing
