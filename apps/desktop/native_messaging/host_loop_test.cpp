// The native-messaging host: in-process against a scripted bridge, and as the real program
// against the real bridge and marker.
#include "apps/desktop/native_messaging/host_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/bridge/bridge_server.h"
#include "apps/desktop/bridge/frame.h"
#include "apps/desktop/bridge/ipc_marker.h"
#include "apps/desktop/testing/child_process.h"
#include "core/testing/temp_dir.h"

namespace kitewharf::app {
namespace {

namespace fs = std::filesystem;

std::string browser_frame(std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame(4, '\0');
  std::memcpy(frame.data(), &length, 4);
  return frame + std::string(payload);
}

// The payloads of the browser frames in `bytes` (which must hold whole frames).
std::vector<std::string> browser_payloads(std::string_view bytes) {
  std::vector<std::string> out;
  while (bytes.size() >= 4) {
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data(), 4);
    out.emplace_back(bytes.substr(4, length));
    bytes.remove_prefix(4 + std::min<std::size_t>(length, bytes.size() - 4));
  }
  return out;
}

std::string not_running(std::uint64_t id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"error":{"code":-32000,"message":"Kitewharf desktop app is not running. Please start it first."}})";
}

// A scripted bridge on 127.0.0.1: for each connection, reads the auth frame and the request
// frame and answers with `reply` (no answer when it gives nullopt).
class ScriptedBridge {
 public:
  using Reply =
      std::function<std::optional<std::string>(const std::string& token, const std::string& request)>;
  explicit ScriptedBridge(Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedBridge() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  std::vector<std::string> requests;

 private:
  void serve() {
    while (true) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      auto token = bridge::read_ipc_frame(client);
      auto request = bridge::read_ipc_frame(client);
      if (token && request) {
        requests.push_back(*request);
        if (auto answer = reply_(*token, *request))
          (void)bridge::write_all(client, bridge::encode_frame(*answer));
      }
      ::close(client);
    }
  }
  Reply reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct HostRun {
  std::string out;
  std::string err;
};

// Runs the loop over `input` (a file as standard input) and gives what it wrote.
HostRun run_host(const std::string& input, const DesktopLocator& locator,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) {
  kitewharf::testing::TempDir dir("kw-host-");
  { std::ofstream(dir.path() / "in", std::ios::binary) << input; }
  const int in = ::open((dir.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  std::ostringstream errors;
  run_native_messaging_host(locator, errors, HostLoopOptions{in, out, timeout});
  ::close(in);
  ::close(out);
  std::ifstream result(dir.path() / "out", std::ios::binary);
  return {std::string(std::istreambuf_iterator<char>(result), {}), errors.str()};
}

DesktopLocator no_desktop() {
  return [] { return tl::expected<DesktopEndpoint, std::string>(tl::unexpect, "no marker"); };
}

DesktopLocator desktop_at(std::uint16_t port, std::string token = "0123456789abcdef0123456789abcdef") {
  return [=] { return tl::expected<DesktopEndpoint, std::string>(DesktopEndpoint{port, token}); };
}

TEST(HostLoop, ReplyIdsAndNotRunning) {
  const std::string input = browser_frame(R"({"jsonrpc":"2.0","id":7,"method":"ping"})") +
                            browser_frame("not json") + browser_frame(R"({"id":-3})") +
                            browser_frame(R"({"id":1.5})") + browser_frame(R"([{"id":4}])") +
                            browser_frame(R"({"id":18446744073709551615})");
  auto run = run_host(input, no_desktop());
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(browser_payloads(run.out),
            (std::vector<std::string>{not_running(7), not_running(0), not_running(0), not_running(0),
                                      not_running(0), not_running(18446744073709551615ull)}));
}

TEST(HostLoop, RelaysTokenAndPayloadUnchangedAndPassesTheReplyBack) {
  ScriptedBridge desktop(
      [](const std::string& token, const std::string& request) -> std::optional<std::string> {
        if (token != "0123456789abcdef0123456789abcdef") return R"({"wrong":"token"})";
        return "reply to [" + request + "]";
      });
  const std::string big(kMaxBrowserMessageBytes, 'x');
  auto run = run_host(browser_frame(R"({"id":5,"method":"ping"})") + browser_frame("") + browser_frame(big),
                      desktop_at(desktop.port()));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(browser_payloads(run.out), (std::vector<std::string>{R"(reply to [{"id":5,"method":"ping"}])",
                                                                 "reply to []", "reply to [" + big + "]"}));
  EXPECT_EQ(desktop.requests.size(), 3u);
}

TEST(HostLoop, BridgeFailuresAnswerWithTheirTextsAndTheLoopGoesOn) {
  ScriptedBridge silent([](const std::string&, const std::string&) { return std::nullopt; });
  ScriptedBridge oversized([](const std::string&, const std::string&) -> std::optional<std::string> {
    return std::string(4'194'305, 'y');
  });
  std::uint16_t closed_port = 0;
  {
    ScriptedBridge gone([](const std::string&, const std::string&) { return std::nullopt; });
    closed_port = gone.port();
  }
  struct Case {
    const char* name;
    DesktopLocator locator;
    std::string want;
  };
  const Case cases[] = {
      {"closed without a reply", desktop_at(silent.port()),
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32000,"message":"IPC recv failed: failed to fill whole buffer"}})"},
      {"reply over 4 MiB", desktop_at(oversized.port()),
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32000,"message":"IPC recv failed: IPC message too large"}})"},
      {"port no longer listening", desktop_at(closed_port), not_running(9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_host(browser_frame(R"({"id":9})") + browser_frame(R"({"id":9})"), c.locator);
    EXPECT_EQ(browser_payloads(run.out), (std::vector<std::string>{c.want, c.want}));
  }
}

TEST(HostLoop, InputEndings) {
  struct Case {
    const char* name;
    std::string input;
    std::string err;
    std::size_t replies;
  };
  std::string too_large(4, '\0');
  const std::uint32_t over = kMaxBrowserMessageBytes + 1;
  std::memcpy(too_large.data(), &over, 4);
  const Case cases[] = {
      {"empty input", "", "", 0},
      {"two of four length bytes", browser_frame("{}") + std::string("\x02\x00", 2), "", 1},
      {"inside a payload", browser_frame("{}") + browser_frame("abcdef").substr(0, 7),
       "stdin read error: failed to fill whole buffer\n", 1},
      {"1,048,577 bytes announced",
       browser_frame("{}") + too_large + std::string(100, 'z') + browser_frame("{}"),
       "stdin read error: message too large\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_host(c.input, no_desktop());
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(browser_payloads(run.out).size(), c.replies);
  }
}

TEST(HostLoop, SilentDesktopTimesOut) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // accepted by the kernel, never answered
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  auto run = run_host(browser_frame(R"({"id":2})"), desktop_at(ntohs(address.sin_port)),
                      std::chrono::milliseconds(200));
  ::close(listener);
  auto replies = browser_payloads(run.out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"IPC recv failed: )"
                        R"x(Resource temporarily unavailable"}})x");
}

// ---- The real program ------------------------------------------------------------------------

class NativeMessagingProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The marker lives in the private runtime folder; point it at a folder of this test, for
    // this process (the bridge side) and for the child.
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
  testing::ChildRun run_host_program(const std::string& input, std::vector<std::string> args) const {
    testing::ChildOptions options;
    options.args = std::move(args);
    options.env = {{"XDG_RUNTIME_DIR", runtime_.path().string()}};
    options.input = input;
    return testing::run_child(testing::kitewharf_executable(), options);
  }
  kitewharf::testing::TempDir runtime_{"kw-runtime-"};
};

TEST_F(NativeMessagingProgram, WithoutDesktopEveryMessageGetsNotRunningAndTheHostKeepsReading) {
  auto run =
      run_host_program(browser_frame(R"({"jsonrpc":"2.0","id":7,"method":"ping"})") + browser_frame("{}"),
                       {"--native-messaging"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(browser_payloads(run.out), (std::vector<std::string>{not_running(7), not_running(0)}));
}

TEST_F(NativeMessagingProgram, WithDesktopRunningPingIsRelayed) {
  session::SessionSlot slot;
  bridge::BridgeServer server(slot);
  auto port = server.start();
  ASSERT_TRUE(port);
  ASSERT_TRUE(bridge::write_ipc_marker(*port, bridge::ipc_auth_token(),
                                       static_cast<std::uint32_t>(::getpid()),
                                       static_cast<std::uint64_t>(system_clock().now_ms())));
  auto marker = bridge::read_ipc_marker(system_clock());
  ASSERT_TRUE(marker) << format_vault_error(marker.error());
  auto run =
      run_host_program(browser_frame(R"({"jsonrpc":"2.0","id":5,"method":"ping"})"), {"--native-messaging"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  auto replies = browser_payloads(run.out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].starts_with(R"({"jsonrpc":"2.0","id":5,"result":)")) << replies[0];
  bridge::remove_ipc_marker();
}

TEST_F(NativeMessagingProgram, OversizedFrameEndsTheHostWithItsLineAndExitZero) {
  std::string too_large(4, '\0');
  const std::uint32_t over = kMaxBrowserMessageBytes + 1;
  std::memcpy(too_large.data(), &over, 4);
  for (const bool by_name : {false, true}) {
    SCOPED_TRACE(by_name ? "kitewharf-native-host" : "kitewharf --native-messaging");
    testing::ChildOptions options;
    options.env = {{"XDG_RUNTIME_DIR", runtime_.path().string()}};
    options.input = browser_frame("{}") + too_large + std::string(over, 'x');
    if (!by_name) options.args = {"--native-messaging"};
    const fs::path program = by_name ? testing::kitewharf_executable().parent_path() / "kitewharf-native-host"
                                     : testing::kitewharf_executable();
    auto host = testing::run_child(program, options);
    EXPECT_EQ(host.exit_code, 0);
    EXPECT_EQ(browser_payloads(host.out), std::vector<std::string>{not_running(0)});
    EXPECT_EQ(host.err, "stdin read error: message too large\n");
  }
}

}  // namespace
}  // namespace kitewharf::app
