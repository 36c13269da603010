#pragma once
// Test support: one device's daemon in this process, on a thread of its own inside a network
// namespace, with its session, its shared state, the lines it logs and the CPU time its thread
// used (the daemon's whole work runs on that thread). Its identity is a random one unless
// `identity` says to take the vault's own, as the product's start does (the same peer id
// whenever the device runs, so that others on the link know it beforehand: peer_id_of).

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/p2p/p2p_daemon.h"
#include "core/search/entry_source.h"
#include "core/vault/entries.h"
#include "core/vault/settings.h"
#include "net/identity.h"
#include "net/peer_id.h"
#include "net/testing/netns.h"

namespace kitewharf::p2p::testing {

class DeviceDaemon {
 public:
  enum class Identity { Random, Vaults };
  DeviceDaemon(vault::Vault opened, const std::filesystem::path& folder, const std::string& ns,
               DaemonTiming timing = {}, std::uint16_t port = 0, Identity identity = Identity::Random) {
    vault_id_ = opened.header.vault_id;
    const Uuid device_id = opened.device_id;
    std::optional<crypto::SecretBytes> seed;
    if (identity == Identity::Vaults) {
      auto stored = vault::get_or_create_p2p_identity_seed(opened);
      EXPECT_TRUE(stored);
      if (stored) seed = std::move(*stored);
    }
    auto index = search::build_search_index(opened);
    EXPECT_TRUE(index);
    session_.lock().contents().emplace(std::move(opened), std::move(*index), folder);
    DaemonInputs inputs;
    inputs.port = port;
    inputs.seed = std::move(seed);
    inputs.vault_id = vault_id_;
    inputs.device_id = device_id;
    inputs.session = session_;
    inputs.shared = shared_;
    inputs.control = control_;
    inputs.log = [lines = lines_](const std::string& line) {
      std::lock_guard lock(lines->mu);
      if (lines->texts.size() < 10'000) lines->texts.push_back(line);
    };
    inputs.timing = timing;
    thread_ = std::thread([ns, inputs = std::move(inputs)]() mutable {
      if (!net::testing::enter_namespace(ns)) return;
      run_p2p_daemon_task(std::move(inputs));
    });
    EXPECT_TRUE(shared_->wait_for(std::chrono::seconds(20), [](const P2pState& s) { return s.running; }));
  }
  // The peer id a daemon of `v` started with Identity::Vaults has (the vault keeps the seed).
  [[nodiscard]] static net::PeerId peer_id_of(vault::Vault& v) {
    auto seed = vault::get_or_create_p2p_identity_seed(v);
    EXPECT_TRUE(seed && seed->size() == net::kEd25519SeedSize);
    if (!seed || seed->size() != net::kEd25519SeedSize)
      return net::PeerId::from_public_key(net::Ed25519Keypair::generate().public_key());
    return net::PeerId::from_public_key(
        net::Ed25519Keypair::from_seed(
            std::span<const std::uint8_t, net::kEd25519SeedSize>(seed->span().data(), net::kEd25519SeedSize))
            .public_key());
  }
  ~DeviceDaemon() {
    control_->halt();
    if (thread_.joinable()) thread_.join();
  }
  DeviceDaemon(const DeviceDaemon&) = delete;
  DeviceDaemon& operator=(const DeviceDaemon&) = delete;

  // Locks the vault while the daemon runs on: the session goes, and the vault closes.
  void lock() { session_.lock().contents().reset(); }
  // Unlocks it again: `opened` (from the folder `folder`) becomes a new session.
  void unlock(vault::Vault opened, const std::filesystem::path& folder) {
    auto index = search::build_search_index(opened);
    ASSERT_TRUE(index);
    session_.lock().contents().emplace(std::move(opened), std::move(*index), folder);
  }

  // Runs `f` on the open vault under the session lock.
  template <class F>
  auto with_vault(F f) {
    auto guard = session_.lock();
    return f(guard.contents()->vault());
  }
  bool has(const Uuid& entry) {
    return with_vault([&](vault::Vault& v) {
      auto content = vault::get_entry_content(v, entry);
      return content && *content;
    });
  }

  // Waits at most `limit` until `done()` holds, asking again after each exchange the daemon
  // records (its count grows after every exchange that applied something or was served).
  template <class Done>
  bool wait_until(Done done, std::chrono::nanoseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::uint64_t seen = shared_->snapshot().sync_count;
      if (done()) return true;
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0) ||
          !shared_->wait_for(left, [&](const P2pState& s) { return s.sync_count != seen; }))
        return done();
    }
  }
  // Waits at most `limit` until `entry` is in the vault.
  bool wait_for_entry(const Uuid& entry, std::chrono::nanoseconds limit) {
    return wait_until([&] { return has(entry); }, limit);
  }

  [[nodiscard]] P2pShared& shared() { return *shared_; }
  [[nodiscard]] std::string peer_id() { return shared_->snapshot().local_peer_id; }
  // How many logged lines contain `text`.
  [[nodiscard]] std::size_t log_lines(const std::string& text) {
    std::lock_guard lock(lines_->mu);
    std::size_t n = 0;
    for (const auto& line : lines_->texts) n += line.find(text) != std::string::npos;
    return n;
  }
  // The lines logged so far, one text.
  [[nodiscard]] std::string log_text() {
    std::lock_guard lock(lines_->mu);
    std::string out;
    for (const auto& line : lines_->texts) out += line + "\n";
    return out;
  }
  // The CPU time the daemon's thread has used so far.
  [[nodiscard]] std::chrono::nanoseconds cpu_time() {
    clockid_t clock{};
    timespec ts{};
    if (::pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || ::clock_gettime(clock, &ts) != 0)
      return std::chrono::nanoseconds(-1);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> texts;
  };
  Uuid vault_id_{};
  session::SessionSlot session_;
  std::shared_ptr<P2pShared> shared_ = std::make_shared<P2pShared>();
  std::shared_ptr<DaemonControl> control_ = std::make_shared<DaemonControl>();
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::thread thread_;
};

}  // namespace kitewharf::p2p::testing
