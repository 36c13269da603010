#pragma once
// Test support only (never linked into vault-core): devices of one vault, each with a manual
// clock of its own, their folders side by side, and a relay double; a device's vault can be
// closed, its folder copied or put back from a copy, and opened again.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/clock.h"
#include "core/relay/testing/relay_double.h"
#include "core/sync/state_hash.h"
#include "core/sync/testing/fixed_nonce_random.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault/vault.h"
#include "core/vault_sync/own_ops.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync::testing {

inline constexpr std::int64_t kClockedStart = 1'700'000'000'000;

// The own-operation invariants (own_ops.h) hold on each of `devices` after `step`.
inline void expect_own_ops_invariants(const std::vector<vault::Vault*>& devices, const std::string& step) {
  for (vault::Vault* v : devices) {
    const Status held = check_own_ops_invariants(*v);
    EXPECT_TRUE(held) << step << ", device " << v->device_id.to_string().substr(0, 4) << ": "
                      << format_vault_error(held.error());
  }
}

// With one live copy of each device's folder, however often each was put back: no device takes
// a copy of its own folder's lineage for a second copy in use.
inline void expect_lineage_own(const std::vector<vault::Vault*>& devices, const std::string& step) {
  for (vault::Vault* v : devices) {
    const auto notice = own_copy_notice(*v);
    ASSERT_TRUE(notice) << format_vault_error(notice.error());
    EXPECT_FALSE(notice->has_value())
        << step << ", device " << v->device_id.to_string().substr(0, 4) << ": " << notice->value_or("");
  }
}

// The op log as (device, seq, tracking id), or as (device, seq) only with `tracking` false,
// and the state hash: what must be equal everywhere.
inline std::string log_and_state(vault::Vault& v, bool tracking = true) {
  std::string out;
  auto stmt = v.db.prepare("SELECT device_id, seq, tracking_id FROM op_log ORDER BY device_id, seq");
  EXPECT_TRUE(stmt);
  while (stmt && *stmt->step()) {
    out += stmt->column_text(0).substr(0, 4) + ":" + std::to_string(stmt->column_int64(1));
    if (tracking) out += ":" + stmt->column_text(2).substr(0, 4);
    out += " ";
  }
  const auto hash = sync::compute_state_hash(v.db);
  EXPECT_TRUE(hash);
  if (hash) {
    for (std::size_t k = 0; k < 8; ++k)
      out += "0123456789abcdef"[(*hash)[k] >> 4], out += "0123456789abcdef"[(*hash)[k] & 15];
  }
  return out;
}

class ClockedDevices {
 public:
  // `count` devices: the first creates the vault, the others are its second devices.
  explicit ClockedDevices(std::size_t count) : relay_(dir_.path() / "relay.json") {
    for (std::size_t i = 0; i < count; ++i) {
      clocks_.push_back(std::make_unique<ManualClock>(kClockedStart));
      vaults_.emplace_back();
      if (i == 0) {
        vaults_[0].emplace(vault::testing::make_vault(folder(0), services(0)));
      } else {
        vaults_[i].emplace(vault::testing::make_second_device(*vaults_[0], folder(i), services(i)));
      }
      vaults_[i]->inactivity_timeout.reset();  // clocks jump by days here; nothing locks
    }
  }

  [[nodiscard]] vault::Vault& operator[](std::size_t i) { return *vaults_[i]; }
  [[nodiscard]] ManualClock& clock(std::size_t i) { return *clocks_[i]; }
  [[nodiscard]] std::filesystem::path folder(std::size_t i) const {
    return dir_.path() / ("device" + std::to_string(i));
  }
  [[nodiscard]] relay::testing::RelayDouble& relay() { return relay_; }
  [[nodiscard]] sync::testing::FixedNonceRandom& random() { return random_; }
  [[nodiscard]] std::vector<vault::Vault*> all() {
    std::vector<vault::Vault*> out;
    for (auto& v : vaults_) {
      if (v) out.push_back(&*v);
    }
    return out;
  }

  // Every clock moves on by `ms`.
  void advance_all(std::int64_t ms) {
    for (auto& clock : clocks_) clock->advance_ms(ms);
  }

  void close(std::size_t i) { vaults_[i].reset(); }
  void open(std::size_t i) {
    vaults_[i].emplace(vault::testing::open_fixture_vault(folder(i), services(i)));
    vaults_[i]->inactivity_timeout.reset();
  }
  void reopen(std::size_t i) {
    close(i);
    open(i);
  }

  // A copy of device i's folder as it is now (closed for the copy, then opened again), kept
  // under `name`.
  void copy_folder(std::size_t i, const std::string& name) {
    close(i);
    std::filesystem::copy(folder(i), dir_.path() / name, std::filesystem::copy_options::recursive);
    open(i);
  }
  // Device i's folder put back from the copy `name` (which stays), and opened.
  void put_back(std::size_t i, const std::string& name) {
    close(i);
    std::filesystem::remove_all(folder(i));
    std::filesystem::copy(dir_.path() / name, folder(i), std::filesystem::copy_options::recursive);
    open(i);
  }
  // A further device made of the copy `name`: a second live copy of a device's folder, with
  // a clock of its own.
  std::size_t add_from_copy(const std::string& name) {
    const std::size_t i = vaults_.size();
    clocks_.push_back(std::make_unique<ManualClock>(clocks_[0]->now_ms()));
    vaults_.emplace_back();
    std::filesystem::copy(dir_.path() / name, folder(i), std::filesystem::copy_options::recursive);
    open(i);
    return i;
  }

  vault::VaultServices services(std::size_t i) {
    vault::VaultServices s;
    s.clock = clocks_[i].get();
    s.monotonic = clocks_[i].get();
    s.random = &random_;
    return s;
  }

 private:
  kitewharf::testing::TempDir dir_;
  sync::testing::FixedNonceRandom random_{11};
  relay::testing::RelayDouble relay_;
  std::vector<std::unique_ptr<ManualClock>> clocks_;
  std::vector<std::optional<vault::Vault>> vaults_;
};

}  // namespace kitewharf::vault_sync::testing
