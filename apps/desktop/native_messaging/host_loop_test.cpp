// The native-messaging host: in-process against a scripted bridge, and as the real program
// against the real bridge and marker.
#include "apps/desktop/native_messaging/host_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include "apps/desktop/bridge/desktop_peer.h"
#include "apps/desktop/bridge/frame.h"
#include "apps/desktop/bridge/ipc_marker.h"
#include "apps/desktop/testing/kitewharf_program.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {

namespace fs = std::filesystem;

// Builds what a browser would send: the payload's size copied in native byte order, then the
// payload. An empty payload gives four zero bytes.
std::string browser_frame(std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame(4, '\0');
  std::memcpy(frame.data(), &length, 4);
  return frame + std::string(payload);
}

// The payloads of the browser frames in `bytes` (which must hold whole frames).
std::vector<std::string> browser_payloads(std::string_view bytes) {
  std::vector<std::string> out;
  // One to three left-over bytes are ignored. The std::min keeps remove_prefix inside the view
  // when the last payload is shorter than announced; that shortened payload is still returned, so
  // a comparison shows it.
  while (bytes.size() >= 4) {
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data(), 4);
    out.emplace_back(bytes.substr(4, length));
    bytes.remove_prefix(4 + std::min<std::size_t>(length, bytes.size() - 4));
  }
  return out;
}

// Spells the reply out as literal text and not through host_error_reply, so the tests also pin the
// key order, the compact form and the wording.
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
  // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // socket listens before the thread starts, so a client can connect as soon as the constructor
  // returns, even if serve() has not reached accept yet.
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
  // The shutdown wakes the thread blocked in accept, which then fails and ends serve(); without it
  // the join would have nothing to wait for but another client.
  ~ScriptedBridge() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Filled by the serving thread without a lock. A request is recorded before its answer is sent,
  // so once the host has that answer the entry is already here.
  std::vector<std::string> requests;

 private:
  void serve() {
    while (true) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      auto token = bridge::read_ipc_frame(client);
      auto request = bridge::read_ipc_frame(client);
      // Both frames must have arrived for a request to count. A client that connects and closes
      // without sending leaves no entry, and the loop goes on to the next connection.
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
  // Plain files stand in for the browser's pipes: the input ends by itself after its last byte,
  // and the output can grow to any size without a reader, so the loop can run on the test's own
  // thread.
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

// The text "no marker" must not show up in any reply; the host answers with its fixed sentence
// whatever the locator's reason is.
DesktopLocator no_desktop() {
  return [] { return tl::expected<DesktopEndpoint, std::string>(tl::unexpect, "no marker"); };
}

// The default process id is the test's own, because the scripted bridge is a thread of this
// process. That lets the peer check pass, so a test reaches the relay itself unless it passes
// another id.
DesktopLocator desktop_at(std::uint16_t port, std::string token = "0123456789abcdef0123456789abcdef",
                          std::uint32_t pid = static_cast<std::uint32_t>(::getpid())) {
  return [=] { return tl::expected<DesktopEndpoint, std::string>(DesktopEndpoint{port, token, pid}); };
}

TEST(HostLoop, ReplyIdsAndNotRunning) {
  // One payload for each way an id is judged: 7 is echoed; text that is not JSON, a negative
  // number, a fraction and an array all fall back to 0; the last is the largest unsigned 64-bit
  // value, which a signed conversion would spoil.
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
        // A changed token would show up as a wrong reply in the comparison below, so the token
        // needs no assertion on the serving thread.
        if (token != "0123456789abcdef0123456789abcdef") return R"({"wrong":"token"})";
        return "reply to [" + request + "]";
      });
  // Exactly at the limit, which the host still accepts as it refuses only larger lengths. The
  // wrapped reply is 11 bytes longer, 1,048,587 in all, and shows that the limit is not applied to
  // what goes back to the browser.
  const std::string big(kMaxBrowserMessageBytes, 'x');
  // The middle frame has length 0: it is relayed like the others and must not be mistaken for the
  // end of input.
  auto run = run_host(browser_frame(R"({"id":5,"method":"ping"})") + browser_frame("") + browser_frame(big),
                      desktop_at(desktop.port()));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(browser_payloads(run.out), (std::vector<std::string>{R"(reply to [{"id":5,"method":"ping"}])",
                                                                 "reply to []", "reply to [" + big + "]"}));
  EXPECT_EQ(desktop.requests.size(), 3u);
}

TEST(HostLoop, BridgeFailuresAnswerWithTheirTextsAndTheLoopGoesOn) {
  // Returning nullopt makes the bridge close after reading both frames, so the host's sends
  // succeed and the failure appears only when it reads the reply.
  ScriptedBridge silent([](const std::string&, const std::string&) { return std::nullopt; });
  ScriptedBridge oversized([](const std::string&, const std::string&) -> std::optional<std::string> {
    // 4 MiB is 4,194,304 bytes, so this reply is one byte over what the host takes.
    return std::string(4'194'305, 'y');
  });
  std::uint16_t closed_port = 0;
  {
    // Lives only for this block. Its destructor closes the listener, which leaves a port number
    // that was valid a moment ago and now refuses connections.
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
    // Sends the same message twice: the second reply proves that a failed relay neither ended the
    // loop nor left something behind that changes the next one.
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
  // The smallest length that is refused, 1,048,577.
  const std::uint32_t over = kMaxBrowserMessageBytes + 1;
  std::memcpy(too_large.data(), &over, 4);
  // Each case but the empty one starts with a whole frame, so one reply shows that the earlier
  // message was served before the ending. The cut frame is 4 + 6 bytes shortened to 7, leaving
  // three of six payload bytes. In the last case the valid frame after the filler gets no reply,
  // as the host does not look for a new frame start.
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
  // 200 ms in place of the default ten seconds keeps the test short. The connection and both sends
  // succeed because the kernel completes the handshake and buffers the data without an accept.
  auto run = run_host(browser_frame(R"({"id":2})"), desktop_at(ntohs(address.sin_port)),
                      std::chrono::milliseconds(200));
  ::close(listener);
  auto replies = browser_payloads(run.out);
  ASSERT_EQ(replies.size(), 1u);
  // An expired receive time-out is reported as EAGAIN, and this is the system's text for it.
  EXPECT_EQ(replies[0], R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"IPC recv failed: )"
                        R"x(Resource temporarily unavailable"}})x");
}

// ---- Whose listener the marker's port reaches ---------------------------------------------------

// A listener on 127.0.0.1 run by a forked child as `uid`: it reports its port, then takes one
// connection, reads it to the end and reports how many bytes it received.
class ForeignListener {
 public:
  explicit ForeignListener(uid_t uid) {
    // Carries two raw values from the child in a fixed order: first the port, then the count of
    // received bytes. The constructor reads the first and bytes_received() the second.
    int to_parent[2];
    EXPECT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the test process has other threads.
      ::close(to_parent[0]);
      // The group goes first: after the user id is given up the process may no longer change its
      // group. The socket is made after both, so the kernel records it as belonging to `uid`.
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof address;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::_exit(3);
      }
      const std::uint16_t port = ntohs(address.sin_port);
      if (::write(to_parent[1], &port, sizeof port) != sizeof port) ::_exit(4);
      const int client = ::accept(fd, nullptr, nullptr);
      std::uint64_t received = 0;
      char buffer[4096];
      // Ends when the host closes its side, so the count is final and includes anything sent
      // before the close.
      for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;)
        received += static_cast<std::uint64_t>(n);
      if (::write(to_parent[1], &received, sizeof received) != sizeof received) ::_exit(5);
      ::_exit(0);
    }
    ::close(to_parent[1]);
    from_child_ = to_parent[0];
    // Waits for the child to be listening. Should the child exit early, the closed pipe ends this
    // read with nothing and port_ stays 0.
    EXPECT_EQ(::read(from_child_, &port_, sizeof port_), static_cast<ssize_t>(sizeof port_));
  }
  // The kill releases a child still waiting in accept when no client ever came, and waitpid then
  // collects it so that no zombie is left.
  ~ForeignListener() {
    ::close(from_child_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Blocks until the child has seen its connection end.
  std::optional<std::uint64_t> bytes_received() {
    std::uint64_t received = 0;
    // A child that ended without reporting gives nullopt, which keeps "no report" apart from a
    // true count of zero.
    if (::read(from_child_, &received, sizeof received) != static_cast<ssize_t>(sizeof received))
      return std::nullopt;
    return received;
  }

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
  std::uint16_t port_ = 0;
};

TEST(DesktopPeer, AnotherUsersListenerOnTheMarkersPortLearnsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as a second user";
  ForeignListener squatter(65534);
  ASSERT_NE(squatter.port(), 0);
  // desktop_at fills in this test's own process id, which is alive and of this user, so only the
  // owner of the listening side can cause the refusal. The password makes the request one that
  // must not leak.
  auto run = run_host(browser_frame(R"({"id":3,"method":"save_credentials","params":{"password":"s3cret"}})"),
                      desktop_at(squatter.port()));
  EXPECT_EQ(browser_payloads(run.out), std::vector<std::string>{not_running(3)});
  // Zero, not nullopt: the host did connect and close again, and the child read to the end without
  // getting a byte.
  EXPECT_EQ(squatter.bytes_received(), std::optional<std::uint64_t>(0));  // neither token nor request
}

TEST(DesktopPeer, TheMarkersProcessMustBeAliveAndOfThisUser) {
  ScriptedBridge desktop([](const std::string&, const std::string&) -> std::optional<std::string> {
    return R"({"forged":true})";
  });
  // The child ends at once and waitpid collects it, so its id no longer names a process, not even
  // a zombie. That gives an id that was real a moment ago.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  struct Case {
    const char* name;
    std::uint32_t pid;
  };
  const Case cases[] = {
      {"a process that has ended", static_cast<std::uint32_t>(gone)},
      {"no such process id", 0x7ffffffe},
  };
  // The listener belongs to this user here, so the process id alone must make the host refuse. A
  // relayed request would bring back the forged reply in place of the fixed error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_host(browser_frame(R"({"id":4})"),
                        desktop_at(desktop.port(), "0123456789abcdef0123456789abcdef", c.pid));
    EXPECT_EQ(browser_payloads(run.out), std::vector<std::string>{not_running(4)});
  }
  EXPECT_TRUE(desktop.requests.empty());
}

TEST(DesktopPeer, ReadsOwnersFromTheKernelTables) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1\n"
      "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 4243 1\n"
      "   2: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 4244 1\n";
  // Both addresses have to match. Swapping them selects the other end and its owner, and C351, one
  // port off, matches no row even though the listener shares the local address.
  EXPECT_EQ(bridge::tcp_socket_owner(table, "0100007F:1F90", "0100007F:C350"), std::optional<uid_t>(1000));
  EXPECT_EQ(bridge::tcp_socket_owner(table, "0100007F:C350", "0100007F:1F90"), std::optional<uid_t>(0));
  EXPECT_EQ(bridge::tcp_socket_owner(table, "0100007F:1F90", "0100007F:C351"), std::nullopt);

  // The real and effective ids differ on purpose, so reading the wrong column would be noticed;
  // the Gid line must not be taken for the Uid line.
  const auto uids =
      bridge::process_uids("Name:\tkitewharf\nUid:\t1000\t1001\t1000\t1000\nGid:\t5\t5\t5\t5\n");
  ASSERT_TRUE(uids);
  EXPECT_EQ(uids->real, 1000u);
  EXPECT_EQ(uids->effective, 1001u);
  EXPECT_FALSE(bridge::process_uids("Name:\tx\nUid:\tbad\n"));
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
  kitewharf::testing::ChildRun run_host_program(const std::string& input,
                                                std::vector<std::string> args) const {
    kitewharf::testing::ChildOptions options;
    options.args = std::move(args);
    options.env = {{"XDG_RUNTIME_DIR", runtime_.path().string()}};
    options.input = input;
    return kitewharf::testing::run_child(testing::kitewharf_executable(), options);
  }
  // googletest makes a new fixture object for each test, so every test gets a folder of its own
  // and cannot find a marker left by another.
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
  // The bridge runs inside the test, so the marker names the test's process. The host, a separate
  // child, checks that this process is alive and of its own user before it sends the token.
  ASSERT_TRUE(bridge::write_ipc_marker(*port, bridge::ipc_auth_token(),
                                       static_cast<std::uint32_t>(::getpid()),
                                       static_cast<std::uint64_t>(system_clock().now_ms())));
  // Read back first, so that a marker that cannot be used fails here with its reason and not later
  // as a puzzling "not running" reply.
  auto marker = bridge::read_ipc_marker(system_clock());
  ASSERT_TRUE(marker) << format_vault_error(marker.error());
  auto run =
      run_host_program(browser_frame(R"({"jsonrpc":"2.0","id":5,"method":"ping"})"), {"--native-messaging"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  auto replies = browser_payloads(run.out);
  ASSERT_EQ(replies.size(), 1u);
  // Compares only up to "result": that the real bridge accepted the token and answered id 5 is the
  // point, not what a ping returns.
  EXPECT_TRUE(replies[0].starts_with(R"({"jsonrpc":"2.0","id":5,"result":)")) << replies[0];
  bridge::remove_ipc_marker();
}

TEST_F(NativeMessagingProgram, OversizedFrameEndsTheHostWithItsLineAndExitZero) {
  std::string too_large(4, '\0');
  const std::uint32_t over = kMaxBrowserMessageBytes + 1;
  std::memcpy(too_large.data(), &over, 4);
  // Runs the host role both ways it can be started: by the flag, and by the name of the executable
  // with no argument at all.
  for (const bool by_name : {false, true}) {
    SCOPED_TRACE(by_name ? "kitewharf-native-host" : "kitewharf --native-messaging");
    kitewharf::testing::ChildOptions options;
    options.env = {{"XDG_RUNTIME_DIR", runtime_.path().string()}};
    // The announced bytes really follow, so the host ends with more than a megabyte unread, and
    // the child runner must cope with a reader that stops early.
    options.input = browser_frame("{}") + too_large + std::string(over, 'x');
    if (!by_name) options.args = {"--native-messaging"};
    const fs::path program = by_name ? testing::kitewharf_executable().parent_path() / "kitewharf-native-host"
                                     : testing::kitewharf_executable();
    auto host = kitewharf::testing::run_child(program, options);
    EXPECT_EQ(host.exit_code, 0);
    EXPECT_EQ(browser_payloads(host.out), std::vector<std::string>{not_running(0)});
    EXPECT_EQ(host.err, "stdin read error: message too large\n");
  }
}

}  // namespace
}  // namespace kitewharf::app

namespace kitewharf::app {
namespace {

// The desktop program in a virtual display, with its private runtime folder, home and
// registration kept inside `root`.
pid_t spawn_desktop_in_virtual_display(const fs::path& root) {
  // These strings must outlive the spawn call, since envp below holds bare pointers into them; the
  // same goes for argv_text and argv. Both pointer arrays end with a null, as posix_spawnp
  // requires.
  std::vector<std::string> env_text =
      kitewharf::testing::child_environment({{"XDG_RUNTIME_DIR", (root / "run").string()},
                                             {"HOME", (root / "home").string()},
                                             {"KITEWHARF_DISABLE_NATIVE_HOST_INSTALL", "1"}});
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // An authority file of our own: without one xvfb-run makes a temporary folder for it, and a
  // failure to remove that folder at its end replaces the program's exit status with 5.
  const fs::path authority = root / "Xauthority";
  std::ofstream{authority}.close();
  std::vector<std::string> argv_text{"xvfb-run", "-a", "-f", authority.string(),
                                     testing::kitewharf_executable().string()};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input and output are cut off, while the error stream stays the test's own, so the desktop's
  // diagnostics appear in the test log.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  EXPECT_EQ(::posix_spawnp(&pid, "xvfb-run", &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // This is the id of the xvfb-run wrapper. The desktop is a process below it, and its own id is
  // known only from the marker.
  return pid;
}

// Waits (on file system events, at most `limit`) until `file` exists in `folder`.
bool wait_for_file(const fs::path& folder, const fs::path& file, std::chrono::seconds limit) {
  // Non-blocking, so that the draining read further down stops when the queue is empty.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return false;
  ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Looked at after the watch is in place: a file made before the watch is seen here, and one made
  // later raises an event, so neither order is missed.
  bool found = fs::exists(file);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    // Wakes after a second even without events, so the deadline is checked regularly; the wait can
    // overrun `limit` by about that second.
    pollfd p{watch, POLLIN, 0};
    ::poll(&p, 1, 1000);
    char events[4096];
    // The events are thrown away, because they may concern other files in the folder; the check
    // for the file decides.
    while (::read(watch, events, sizeof events) > 0) {
    }
    found = fs::exists(file);
  }
  ::close(watch);
  return found;
}

TEST(DesktopMarker, GoneAfterTheDesktopEndsBySignal) {
  for (const int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    kitewharf::testing::TempDir root("kw-signal-");
    fs::create_directories(root.path() / "home");
    // The marker's folder has to exist before the desktop starts, since wait_for_file puts its
    // watch on it. It is open to its owner only.
    fs::create_directories(root.path() / "run" / "kitewharf");
    fs::permissions(root.path() / "run" / "kitewharf", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (root.path() / "run").c_str(), 1);
    const fs::path marker = bridge::ipc_marker_path();
    const pid_t wrapper = spawn_desktop_in_virtual_display(root.path());
    ASSERT_GT(wrapper, 0);
    const bool written = wait_for_file(marker.parent_path(), marker, std::chrono::seconds(120));
    auto endpoint = bridge::read_ipc_marker(system_clock());
    // The signal goes to the desktop itself, by the id in its marker, and not to the wrapper,
    // which has to live on to report how the program ended.
    if (written && endpoint) ::kill(static_cast<pid_t>(endpoint->pid), signal_number);
    // Without a usable marker there is no process to signal, so the wrapper is killed; otherwise
    // the waitpid below could block for good.
    if (!written || !endpoint) ::kill(wrapper, SIGKILL);
    int status = 0;
    ::waitpid(wrapper, &status, 0);
    ::unsetenv("XDG_RUNTIME_DIR");
    // The assertions come only after the wrapper is collected and the variable unset, because a
    // failing ASSERT leaves the test at once and would skip that clean-up.
    ASSERT_TRUE(written) << "the desktop never wrote its marker";
    ASSERT_TRUE(endpoint) << format_vault_error(endpoint.error());
    EXPECT_NE(endpoint->pid, static_cast<std::uint32_t>(wrapper));
    EXPECT_FALSE(fs::exists(marker));
    // xvfb-run passes on the program's status: ended by the signal, as without the handler.
    EXPECT_TRUE(WIFEXITED(status));
    // A shell reports death by signal as 128 plus its number: 143 for SIGTERM (15) and 129 for
    // SIGHUP (1). An ordinary exit after the clean-up would give another status.
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
  }
}

}  // namespace
}  // namespace kitewharf::app
