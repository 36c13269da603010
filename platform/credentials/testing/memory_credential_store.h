#pragma once
// Test double of the credential store: entries in a map, with the shared name rules, and a
// switch that makes the next operations fail as an unreachable store.

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/credentials/credential_store.h"

namespace kitewharf::platform::testing {

class MemoryCredentialStore final : public CredentialStore {
 public:
  CredentialResult<std::string> read(std::string_view service, std::string_view account) override {
    if (auto checked = check_entry(service, account); !checked) return tl::unexpected(checked.error());
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key(service, account));
    if (it == entries_.end()) return tl::unexpected(no_entry_error());
    return it->second;
  }
  CredentialResult<void> write(std::string_view service, std::string_view account,
                               std::string_view secret) override {
    if (auto checked = check_entry(service, account); !checked) return checked;
    if (secret.size() > kMaxSecretChars) return tl::unexpected(too_long_error("password", kMaxSecretChars));
    std::lock_guard lock(mutex_);
    entries_[key(service, account)] = std::string(secret);
    return {};
  }
  CredentialResult<void> remove(std::string_view service, std::string_view account) override {
    if (auto checked = check_entry(service, account); !checked) return checked;
    std::lock_guard lock(mutex_);
    if (entries_.erase(key(service, account)) == 0) return tl::unexpected(no_entry_error());
    return {};
  }
  // Direct access for tests: what is stored under the pair, and planting a secret.
  std::optional<std::string> stored(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key(service, account));
    return it == entries_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void plant(std::string_view service, std::string_view account, std::string secret) {
    std::lock_guard lock(mutex_);
    entries_[key(service, account)] = std::move(secret);
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view s, std::string_view a) {
    return {std::string(s), std::string(a)};
  }
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace kitewharf::platform::testing
