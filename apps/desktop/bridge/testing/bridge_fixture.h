#pragma once
// Test support only: an unlocked vault session for the bridge tests - a real vault (SQLCipher
// database, device keys) in a temporary folder, created with cheap key-derivation costs,
// driven by two manual clocks (`wall` for stamps, one-time codes and ticket expiry, `idle` for
// the inactivity lock), its search index built from the vault, and the session put into a
// `SessionSlot` - plus a private runtime folder (XDG_RUNTIME_DIR) for markers and tickets, and
// small socket helpers for a client written from the bridge's framing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/bridge/bridge_context.h"
#include "apps/desktop/bridge/frame.h"
#include "core/common/clock.h"
#include "core/common/random.h"
#include "core/search/entry_source.h"
#include "core/session/session.h"
#include "core/vault/create.h"
#include "core/vault/entries.h"
#include "core/vault/open.h"
#include "core/vault/testing/cheap_kdf.h"
#include "core/vault/testing/device_fixture.h"
#include "testing/temp_dir.h"

namespace kitewharf::bridge::testing {

// 2023-11-14T22:13:20Z.
inline constexpr std::int64_t kStartMs = 1'700'000'000'000;

// Points XDG_RUNTIME_DIR at a fresh folder for the object's life (restored afterwards).
class RuntimeDirScope {
 public:
  RuntimeDirScope() {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
  }
  ~RuntimeDirScope() {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  RuntimeDirScope(const RuntimeDirScope&) = delete;
  RuntimeDirScope& operator=(const RuntimeDirScope&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return folder_.path(); }

 private:
  kitewharf::testing::TempDir folder_{"kw-runtime-"};
  std::optional<std::string> saved_;
};

class SessionFixture {
 public:
  SessionFixture() { unlock(); }

  // Opens a new session over the fixture's vault folder (creating the vault the first time).
  void unlock() {
    vault::VaultServices services{&wall, &idle, &os_random(), &diagnostics_};
    const auto folder = folder_.path() / "vault";
    auto opened = [&]() -> Result<vault::Vault> {
      if (!std::filesystem::exists(folder)) {
        auto created = vault::init_vault(folder, vault::testing::fixture_password(),
                                         vault::testing::cheap_kdf_params(), services);
        if (!created) return tl::unexpected(created.error());
        return std::move(created->vault);
      }
      return vault::open_vault(folder, vault::testing::fixture_password(), services);
    }();
    if (!opened) {
      ADD_FAILURE() << "vault: " << format_vault_error(opened.error());
      return;
    }
    auto index = search::build_search_index(*opened);
    if (!index) {
      ADD_FAILURE() << "index: " << format_vault_error(index.error());
      return;
    }
    auto guard = slot.lock();
    guard.contents().emplace(std::move(*opened), std::move(*index), folder);
  }

  // A new live entry with these fields, in the vault and in the session's index.
  Uuid add(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<vault::FieldInput> fields;
    for (const auto& [name, value] : pairs) fields.push_back({name, value});
    const Uuid id = Uuid::random_v4(os_random());
    auto guard = slot.lock();
    auto& session = *guard.contents();
    const auto added = vault::add_entry(session.vault(), id, fields);
    EXPECT_TRUE(added.has_value()) << format_vault_error(added.error());
    auto content = vault::get_entry_content(session.vault(), id);
    if (content && *content)
      search::search_index_upsert(session.search_index(), id, search::search_fields_of(**content));
    return id;
  }

  [[nodiscard]] bool unlocked() {
    auto guard = slot.lock();
    return guard.contents().has_value();
  }

  [[nodiscard]] BridgeContext context(std::filesystem::path ticket_path = {}) {
    return BridgeContext{slot, &wall, &os_random(), std::move(ticket_path)};
  }

  ManualClock wall{kStartMs};
  ManualClock idle{0};
  session::SessionSlot slot;

 private:
  kitewharf::testing::TempDir folder_{"kw-bridge-"};
  std::ostringstream diagnostics_;
};

// ---- A blocking client of the bridge's framing ---------------------------------------------

// A connected loopback socket, closed when dropped.
class ClientSocket {
 public:
  explicit ClientSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ClientSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;
  ClientSocket(ClientSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes) { return fd_ >= 0 && write_all(fd_, bytes).has_value(); }
  // The reply frame parsed, or nullopt when the server closed without one.
  std::optional<nlohmann::json> reply() {
    auto frame = read_ipc_frame(fd_);
    if (!frame) return std::nullopt;
    return nlohmann::json::parse(*frame, nullptr, false);
  }
  // Whether the server has closed its side (a read sees the end of the stream).
  bool closed_by_peer() {
    char byte = 0;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
};

// One whole exchange: token frame, request frame, reply.
inline std::optional<nlohmann::json> exchange(std::uint16_t port, std::string_view token,
                                              std::string_view request) {
  ClientSocket socket(port);
  if (!socket.send(encode_frame(token) + encode_frame(request))) return std::nullopt;
  return socket.reply();
}

}  // namespace kitewharf::bridge::testing
