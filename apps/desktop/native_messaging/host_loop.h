#pragma once
// The native-messaging host: the role the program takes when a browser starts it. It relays
// the browser extension's messages to the running desktop application and copies the replies
// back, one message at a time, and stops when the browser closes its input.
//
// Browser side (standard input and output): frames of a 4-byte payload length in native
// byte order and the payload (one JSON message). Incoming payloads may hold up to 1,048,576
// bytes; outgoing ones carry whatever the desktop answered.
//
// For each message:
//   1. read the 4 length bytes: input ending before them ends the loop quietly; another read
//      error writes "stdin read error: {}" to the error stream and ends it;
//   2. a length above 1,048,576 ends it with "stdin read error: message too large" (nothing
//      is skipped or resynchronised); input ending inside the payload ends it with
//      "stdin read error: failed to fill whole buffer";
//   3. the reply id: the payload's "id" when it is a JSON object whose "id" is a
//      non-negative integer, else 0;
//   4. find the desktop (the marker, read anew for every message) and connect to 127.0.0.1
//      on its port, then make sure the listener is this user's and the marker's process is a
//      live process of this user (desktop_peer.h) before anything is sent; any failure
//      answers -32000 "Kitewharf desktop app is not running. Please start it first." (a
//      listener of another user gets a connection that closes with nothing sent on it);
//   5. with a 10-second read time-out on the connection: send the auth frame (the marker's
//      token, exactly as stored) and the request frame (the payload unchanged), read one reply
//      frame (at most 4 MiB); failures answer "IPC auth send failed: {}", "IPC send failed:
//      {}" or "IPC recv failed: {}"; the connection is closed after every message;
//   6. write the reply frame and flush; a write error writes "stdout write error: {}" and
//      ends the loop.
// Error replies are compact JSON-RPC 2.0 responses {"jsonrpc":"2.0","id":N,"error":{"code":
// -32000,"message":"..."}}. The loop keeps no state between messages; it never interprets a
// request beyond its id and never holds vault data.
//
// Single-threaded. The loop owns the two descriptors for its run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace kitewharf::app {

inline constexpr std::uint32_t kMaxBrowserMessageBytes = 1'048'576;
inline constexpr std::string_view kDesktopNotRunningText =
    "Kitewharf desktop app is not running. Please start it first.";

// Where the desktop application listens, as its marker tells.
struct DesktopEndpoint {
  std::uint16_t port = 0;
  std::string auth_token;
  std::uint32_t pid = 0;  // the desktop's process, which must be alive and of this user
};

// Finds the running desktop application (reads and checks the marker); any error means it
// is not running. The reason is never shown.
using DesktopLocator = std::function<tl::expected<DesktopEndpoint, std::string>()>;

struct HostLoopOptions {
  int input_fd = 0;
  int output_fd = 1;
  std::chrono::milliseconds bridge_read_timeout{10'000};
};

// Runs the loop until the input ends or a read or write fails; diagnostics go to `errors`.
void run_native_messaging_host(const DesktopLocator& locate_desktop, std::ostream& errors,
                               const HostLoopOptions& options = {});

// The id error replies carry for this payload.
[[nodiscard]] std::uint64_t host_reply_id(std::string_view payload);

// The payload of a host error reply.
[[nodiscard]] std::string host_error_reply(std::uint64_t id, std::string_view message);

}  // namespace kitewharf::app
