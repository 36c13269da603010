/*
 * Pumps length-prefixed messages from one descriptor to another, passing each payload to the
 * desktop application over a fresh loopback connection. The loop reads a head and a payload,
 * relay() turns the payload into one reply string, and the loop frames and writes that string
 * before it reads again, so replies keep the order of the requests. A failure on the desktop side
 * becomes a JSON-RPC error reply and the loop goes on, whereas a failed read or write on the
 * browser side ends it.
 */
#include "apps/desktop/native_messaging/host_loop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "apps/desktop/bridge/desktop_peer.h"
#include "apps/desktop/bridge/frame.h"

namespace kitewharf::app {
namespace {

constexpr std::string_view kFillFailure = bridge::kFrameEndedText;

std::string os_error_text(int error) {
  return std::error_code(error, std::generic_category()).message() + " (os error " + std::to_string(error) +
         ")";
}

// EndOfInput covers both an end before the first byte and one part-way through; the caller gives
// it meaning by what it was reading.
enum class ReadEnd { Complete, EndOfInput, Failed };

struct ReadOutcome {
  ReadEnd end;
  std::size_t got = 0;
  std::string error;  // when Failed
};

// Reads exactly `size` bytes, retrying interrupted reads.
ReadOutcome read_exact(int fd, std::uint8_t* out, std::size_t size) {
  // A pipe may hand over fewer bytes than asked, so short reads are added up. A size of 0 skips
  // the loop and gives Complete, which lets an empty payload through.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return {ReadEnd::EndOfInput, got, {}};
    if (errno == EINTR) continue;
    return {ReadEnd::Failed, got, os_error_text(errno)};
  }
  return {ReadEnd::Complete, got, {}};
}

// Copies the integer's own memory, so the byte order is the machine's: 5 becomes 05 00 00 00 on a
// little-endian one.
std::array<std::uint8_t, 4> native_length(std::uint32_t length) {
  std::array<std::uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &length, 4);
  return bytes;
}

// Closes its descriptor on every way out of relay(). Copying is deleted because a second owner
// would close the same number again, perhaps after it was given to another file.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

std::optional<int> connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// Relays one payload to the desktop application and gives the reply payload.
std::string relay(const DesktopLocator& locate_desktop, std::string_view payload,
                  std::chrono::milliseconds read_timeout) {
  const std::uint64_t id = host_reply_id(payload);
  auto endpoint = locate_desktop();
  if (!endpoint) return host_error_reply(id, kDesktopNotRunningText);
  auto fd = connect_loopback(endpoint->port);
  if (!fd) return host_error_reply(id, kDesktopNotRunningText);
  Socket socket(*fd);
  // A stale marker may name a port that another user now listens on: such a server learns
  // neither the token nor the request, and the browser hears the same as with no desktop.
  if (!bridge::desktop_peer_is_ours(socket.fd(), endpoint->pid))
    return host_error_reply(id, kDesktopNotRunningText);

  // Splits milliseconds into the two fields: 10,000 gives 10 s and 0 µs, 200 gives 0 s and 200,000
  // µs. The limit holds for each receive call, not for the whole reply, and a zero would mean
  // waiting without limit.
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
  (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  if (auto w = bridge::write_all(socket.fd(), bridge::encode_frame(endpoint->auth_token)); !w) {
    return host_error_reply(id, "IPC auth send failed: " + w.error());
  }
  if (auto w = bridge::write_all(socket.fd(), bridge::encode_frame(payload)); !w) {
    return host_error_reply(id, "IPC send failed: " + w.error());
  }
  auto reply = bridge::read_ipc_frame(socket.fd());
  if (!reply) return host_error_reply(id, "IPC recv failed: " + reply.error());
  return std::move(*reply);
}

}  // namespace

std::uint64_t host_reply_id(std::string_view payload) {
  // With exceptions turned off, malformed text gives a discarded value, which is no object and so
  // ends as id 0.
  const nlohmann::json message = nlohmann::json::parse(payload, nullptr, false);
  if (!message.is_object()) return 0;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return 0;
  // Taken before the signed read because ids above the signed 64-bit maximum would not survive it;
  // 18446744073709551615 comes back whole.
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  const auto value = id->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::string host_error_reply(std::uint64_t id, std::string_view message) {
  // The ordered variant keeps the keys in the order they are set here.
  nlohmann::ordered_json reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = {{"code", -32000}, {"message", message}};
  // Invalid UTF-8 in the message would make a strict dump throw; the replace handler writes a
  // substitute character.
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void run_native_messaging_host(const DesktopLocator& locate_desktop, std::ostream& errors,
                               const HostLoopOptions& options) {
  while (true) {
    std::array<std::uint8_t, 4> head{};
    auto r = read_exact(options.input_fd, head.data(), head.size());
    // Also taken after one to three length bytes, since `got` is not looked at.
    if (r.end == ReadEnd::EndOfInput) return;
    if (r.end == ReadEnd::Failed) {
      errors << "stdin read error: " << r.error << '\n' << std::flush;
      return;
    }
    std::uint32_t declared = 0;
    std::memcpy(&declared, head.data(), 4);
    // Checked before the payload string is made, so an announced length cannot force a larger
    // allocation than the limit.
    if (declared > kMaxBrowserMessageBytes) {
      errors << "stdin read error: message too large\n" << std::flush;
      return;
    }
    std::string payload(declared, '\0');
    r = read_exact(options.input_fd, reinterpret_cast<std::uint8_t*>(payload.data()), declared);
    if (r.end != ReadEnd::Complete) {
      errors << "stdin read error: " << (r.end == ReadEnd::EndOfInput ? std::string(kFillFailure) : r.error)
             << '\n'
             << std::flush;
      return;
    }

    const std::string reply = relay(locate_desktop, payload, options.bridge_read_timeout);
    const auto length = native_length(static_cast<std::uint32_t>(reply.size()));
    std::string frame(reinterpret_cast<const char*>(length.data()), length.size());
    frame += reply;
    auto w = bridge::write_all(options.output_fd, frame);
    if (!w) {
      errors << "stdout write error: " << w.error() << '\n' << std::flush;
      return;
    }
  }
}

}  // namespace kitewharf::app
