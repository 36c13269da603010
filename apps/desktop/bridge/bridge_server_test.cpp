// The loopback server under hostile and heavy use: frame limits before the token, the time
// limit over the whole exchange, the connection cap, silent floods and a sustained load.

#include "apps/desktop/bridge/bridge_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "apps/desktop/bridge/ipc_marker.h"
#include "apps/desktop/bridge/testing/bridge_fixture.h"
#include "testing/heap_usage.h"

namespace kitewharf::bridge {
namespace {

using Json = nlohmann::json;
using testing::ClientSocket;
using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock;

constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

std::string header_only(std::uint32_t length) {
  const auto header = frame_header(length);
  return std::string(reinterpret_cast<const char*>(header.data()), header.size());
}

// Waits up to `limit` for the server to close `socket` (reading whatever refusal it sends
// first); true when it did.
bool closed_within(ClientSocket& socket, std::chrono::milliseconds limit) {
  const auto until = SteadyTime::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyTime::now());
    pollfd p{socket.fd(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[512];
    const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

// A diagnostics stream the server's thread may write while the test reads it.
class LockedLog : public std::streambuf {
 public:
  [[nodiscard]] std::string text() {
    const std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const std::lock_guard lock(mutex_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

class BridgeServerTest : public ::testing::Test {
 protected:
  std::uint16_t start(BridgeServerOptions options = {}) {
    options.rate_limits = &limits_;
    options.auth_token = token_;
    server_.emplace(fixture_.slot, options);
    auto port = server_->start();
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
  }
  std::optional<Json> ping(std::uint16_t port) { return testing::exchange(port, token_, kPing); }

  testing::RuntimeDirScope runtime_;
  testing::SessionFixture fixture_;
  RpcRateLimits limits_{system_clock()};
  std::string token_ = "00112233445566778899aabbccddeeff";
  std::optional<BridgeServer> server_;
};

TEST_F(BridgeServerTest, FrameLimitsBeforeAndAfterTheToken) {
  const std::uint16_t port = start();
  const std::size_t heap_before = kitewharf::testing::live_heap_bytes();
  {
    // A first frame declaring 4 GiB is refused at once, without reading on or allocating it.
    ClientSocket socket(port);
    ASSERT_TRUE(socket.send(header_only(0xFFFFFFFFu)));
    const auto reply = socket.reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(
        reply->dump(),
        R"({"error":{"code":-32000,"message":"IPC auth read failed: IPC message too large"},"id":0,"jsonrpc":"2.0"})");
    EXPECT_TRUE(socket.closed_by_peer());
  }
  EXPECT_LT(kitewharf::testing::live_heap_bytes(), heap_before + (1u << 20));
  {
    ClientSocket socket(port);  // 257 bytes is already too much for a token frame
    ASSERT_TRUE(socket.send(header_only(257)));
    EXPECT_EQ((*socket.reply())["error"]["message"], "IPC auth read failed: IPC message too large");
  }
  {
    ClientSocket socket(port);  // the token, then a request frame over 4 MiB: closed, no reply
    ASSERT_TRUE(socket.send(encode_frame(token_) + header_only(4'194'305)));
    EXPECT_FALSE(socket.reply().has_value());
  }
  {
    ClientSocket socket(port);  // exactly 4 MiB is read (and is not a request)
    ASSERT_TRUE(socket.send(encode_frame(token_) + encode_frame(std::string(4'194'304, ' '))));
    const auto reply = socket.reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["error"]["code"], -32700);
  }
  {
    ClientSocket socket(port);  // the token, then nothing: no reply, the server closes
    ASSERT_TRUE(socket.send(encode_frame(token_)));
    ::shutdown(socket.fd(), SHUT_WR);
    EXPECT_FALSE(socket.reply().has_value());
  }
  {
    ClientSocket socket(port);  // ends inside the token frame
    ASSERT_TRUE(socket.send(header_only(32) + "0011"));
    ::shutdown(socket.fd(), SHUT_WR);
    EXPECT_EQ((*socket.reply())["error"]["message"], "IPC auth read failed: failed to fill whole buffer");
  }
  {
    ClientSocket socket(port);
    ASSERT_TRUE(socket.send(encode_frame("\xFF\xFE")));
    EXPECT_EQ((*socket.reply())["error"]["message"], "IPC auth is not UTF-8");
  }
}

TEST_F(BridgeServerTest, TimeLimitCoversTheWholeExchange) {
  // Each test below trickles bytes far longer than the limit, never pausing as long as it: a
  // limit per read would never fire, so the server ending the exchange while bytes are still
  // to come shows that the limit covers the whole exchange, whatever the machine's speed.
  BridgeServerOptions options;
  options.exchange_timeout = 600ms;
  const std::uint16_t port = start(options);
  {
    // The token frame trickles one byte at a time, the next as soon as 100 ms pass without an
    // answer (the whole frame would take 3.6 s): cut off before its end.
    ClientSocket socket(port);
    const std::string frame = encode_frame(token_);
    bool answered = false;
    std::size_t sent = 0;
    while (!answered && sent < frame.size()) {
      if (!socket.send(std::string_view(&frame[sent], 1))) break;
      ++sent;
      pollfd p{socket.fd(), POLLIN, 0};
      answered = ::poll(&p, 1, 100) > 0;
    }
    const std::size_t sent_before_reply = sent;
    if (!answered) ::shutdown(socket.fd(), SHUT_WR);  // the whole frame went out: let the read end
    const auto reply = socket.reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["error"]["message"], "IPC auth read failed: timed out");
    EXPECT_LT(sent_before_reply, frame.size())
        << "the limit must end the exchange while the token still trickles";
  }
  {
    // The token arrives at once, the 100-byte request one byte every 50 ms or more: closed
    // without a reply before the request is whole.
    ClientSocket socket(port);
    ASSERT_TRUE(socket.send(encode_frame(token_) + header_only(100)));
    bool closed = false;
    int sent = 0;
    while (!closed && sent < 100) {
      if (socket.send("x")) ++sent;
      pollfd p{socket.fd(), POLLIN, 0};
      closed = ::poll(&p, 1, 50) > 0 && socket.closed_by_peer();
    }
    EXPECT_TRUE(closed) << "closed before the request was whole (" << sent << " of 100 bytes sent)";
  }
  EXPECT_TRUE(ping(port).has_value());
}

TEST_F(BridgeServerTest, AtTheCapTheOldestSilentConnectionMakesRoom) {
  BridgeServerOptions options;
  options.max_connections = 8;
  // A time limit no wait below comes near, so that only making room can close a connection.
  options.exchange_timeout = 10min;
  const std::uint16_t port = start(options);
  std::vector<ClientSocket> silent;
  for (int i = 0; i < 20; ++i) silent.emplace_back(port);
  // The twelve oldest are closed to make room; eight are held.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(closed_within(silent[i], 30s)) << i;
  EXPECT_LE(server_->open_connections(), 8u);
  const auto reply = ping(port);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE((*reply)["result"].is_object());
}

// Another local user floods the port (here the user nobody, in a child process): each of its
// connections is closed at accept, before it counts, so the browser's host waiting in its
// auth phase keeps its place although the flood is larger than the cap.
TEST_F(BridgeServerTest, AnotherUsersFloodIsClosedBeforeItCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the flooding client as the user nobody";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody on this machine";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  BridgeServerOptions options;
  options.max_connections = 4;
  options.exchange_timeout = 10min;  // only the check at accept may close the flood
  const std::uint16_t port = start(options);
  ClientSocket host(port);
  ASSERT_TRUE(host.connected());

  constexpr int kFlood = 16;
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the parent has other threads.
    ::close(result[0]);
    int closed = 0;
    if (::setgid(gid) == 0 && ::setuid(uid) == 0) {
      int fds[kFlood];
      for (int& fd : fds) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
      }
      for (const int fd : fds) {
        // A connection the server holds is still open when this generous wait ends.
        const timeval wait{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char byte = 0;
        if (::recv(fd, &byte, 1, 0) == 0) ++closed;
      }
    }
    (void)!::write(result[1], &closed, sizeof closed);
    ::_exit(0);
  }
  ::close(result[1]);
  int closed = -1;
  EXPECT_EQ(::read(result[0], &closed, sizeof closed), static_cast<ssize_t>(sizeof closed));
  ::close(result[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(closed, kFlood) << "every connection of the other user is closed at once";

  ASSERT_TRUE(host.send(encode_frame(token_) + encode_frame(std::string(kPing))));
  const auto reply = host.reply();
  ASSERT_TRUE(reply.has_value()) << "the host's connection was given up for the flood";
  EXPECT_TRUE((*reply)["result"].is_object());
}

// 500 connections that never speak, all held (a cap above 500 here; at the default cap of 64 a
// flood is met by closing the oldest silent ones, see above): the time limit closes each of
// them - not earlier - while an honest client keeps being served.
TEST_F(BridgeServerTest, SilentFloodTimesOutWhileAnHonestClientIsServed) {
  // The limit leaves the opening of the 500 connections seconds of slack on a loaded machine.
  constexpr auto kLimit = 4s;
  BridgeServerOptions options;
  options.exchange_timeout = kLimit;
  options.max_connections = 1024;
  const std::uint16_t port = start(options);
  std::vector<ClientSocket> silent;
  std::vector<SteadyTime::time_point> opened;
  for (int i = 0; i < 500; ++i) {
    silent.emplace_back(port);
    opened.push_back(SteadyTime::now());
    ASSERT_TRUE(silent.back().connected());
  }
  // The honest client is served (at least once, then for a second and a half) while all 500
  // are held.
  do {
    const auto reply = ping(port);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ((*reply)["id"], 1);
  } while (SteadyTime::now() - opened.front() < 1500ms);
  EXPECT_GE(server_->open_connections(), 500u);
  for (std::size_t i = 0; i < silent.size(); ++i) {
    // Closed by the limit (a generous wait beyond it), and not before it: the connection is
    // accepted a little after the client's connect returns, never before.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(opened[i] + kLimit + 30s - SteadyTime::now());
    ASSERT_TRUE(closed_within(silent[i], std::max(left, 1ms))) << i;
    EXPECT_GE(SteadyTime::now() - opened[i], kLimit - 100ms) << i;
  }
  EXPECT_TRUE(ping(port).has_value());
}

TEST_F(BridgeServerTest, AcceptErrorsAreLoggedAndTheLoopGoesOn) {
  LockedLog log;
  std::ostream diagnostics(&log);
  BridgeServerOptions options;
  options.diagnostics = &diagnostics;
  const std::uint16_t port = start(options);
  // One exchange first: the sanitizer runtime needs descriptors of its own the first time it
  // checks the connection type, and must not meet the exhausted table below.
  ASSERT_TRUE(ping(port).has_value());
  // The server closes its end of that exchange after the client's: the descriptor it frees
  // must not be left below the limit set next, where the server would accept with it.
  ASSERT_TRUE(server_->wait_for_open_connections(0, 30s));
  // Client sockets made first; then no descriptor is left for the server to accept them with.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below the lowest free one is in use: a limit there leaves none to take.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const int fd : clients)
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const auto began = SteadyTime::now();
  const std::string line = "IPC accept error: Too many open files\n";
  while (log.text().find(line) == std::string::npos && SteadyTime::now() - began < 30s) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
  for (const int fd : clients) {
    ASSERT_TRUE(write_all(fd, encode_frame(token_) + encode_frame(kPing)).has_value());
    const auto reply = read_ipc_frame(fd);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_NE(reply->find(R"("vaultUnlocked":true)"), std::string::npos);
    ::close(fd);
  }
}

// 1,000 requests a second for 30 s from 20 clients: every request answered exactly once with
// its own id, every rate limit held with its text, and the heap within 50 MiB of its start.
TEST_F(BridgeServerTest, SustainedLoad) {
  constexpr int kClients = 20;
  constexpr auto kDuration = 30s;
  constexpr auto kInterval = 20ms;  // per client: 50 a second, 1,000 in all
  const Uuid entry = fixture_.add(
      {{"title", "Bank"}, {"username", "amy"}, {"password", "pw"}, {"totp_secret", "JBSWY3DPEHPK3PXP"}});
  const std::uint16_t port = start();
  const std::string entry_id = entry.to_string();
  const std::vector<std::pair<std::string, Json>> mix = {
      {"get_totp", Json{{"entry_id", entry_id}}},
      {"get_entry", Json{{"entry_id", entry_id}}},
      {"save_credentials", Json{{"url", "https://load.example"}, {"password", "pw"}}},
      {"consume_browser_fill_ticket", Json{{"tab_url", "https://load.example"}}},
      {"search", Json{{"query", "bank"}}},
      {"get_entries_for_url", Json{{"url", "https://bank.example"}}},
      {"generate_password", Json{{"length", 24}}},
      {"assess_password", Json{{"password", "Tr0ub4dor&3"}}},
      {"ping", nullptr},
      {"ping", nullptr},
  };

  std::mutex mutex;
  std::map<std::string, int> sent, admitted;
  int lost = 0, wrong = 0, doubled = 0;
  const std::size_t heap_start = kitewharf::testing::live_heap_bytes();
  std::atomic<std::size_t> heap_peak{heap_start};
  std::atomic<bool> running{true};
  std::thread monitor([&] {
    while (running) {
      const std::size_t now = kitewharf::testing::live_heap_bytes();
      std::size_t peak = heap_peak;
      while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  const auto began = SteadyTime::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto next = began;
      for (std::uint64_t k = 0; SteadyTime::now() - began < kDuration; ++k) {
        std::this_thread::sleep_until(next);
        next += kInterval;
        const auto& [method, params] = mix[(k + static_cast<std::uint64_t>(c)) % mix.size()];
        const std::uint64_t id = static_cast<std::uint64_t>(c) * 1'000'000 + k + 1;
        Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
        if (!params.is_null()) request["params"] = params;
        ClientSocket socket(port);
        socket.send(encode_frame(token_) + encode_frame(request.dump()));
        const auto reply = socket.reply();
        const bool second = reply && !socket.closed_by_peer();
        const std::lock_guard lock(mutex);
        ++sent[method];
        if (!reply) {
          ++lost;
          continue;
        }
        if (second) ++doubled;
        if ((*reply)["id"] != id) ++wrong;
        if (reply->contains("result")) {
          ++admitted[method];
        } else if (const auto limit = rate_limit_of(method)) {
          const std::string want =
              "rate limit exceeded for method '" + method + "' (max " + std::to_string(*limit) + "/60s)";
          if ((*reply)["error"]["message"] != want) ++wrong;
        } else {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  const auto elapsed = SteadyTime::now() - began;
  running = false;
  monitor.join();

  int total = 0;
  for (const auto& [method, n] : sent) total += n;
  RecordProperty("requests", total);
  RecordProperty("seconds",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(doubled, 0);
  for (const auto& [method, n] : sent) {
    SCOPED_TRACE(method);
    const auto limit = rate_limit_of(method);
    if (limit) {
      EXPECT_EQ(admitted[method], std::min<int>(n, static_cast<int>(*limit)));
    } else {
      EXPECT_EQ(admitted[method], n);
    }
  }
  EXPECT_LT(heap_peak - heap_start, 50u << 20) << "peak heap growth " << (heap_peak - heap_start) << " bytes";
  std::cout << "load: " << total << " requests in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
            << " ms, heap growth peak " << (heap_peak - heap_start) / 1024 << " KiB\n";
}

}  // namespace
}  // namespace kitewharf::bridge
