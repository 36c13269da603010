#pragma once
// The bridge marker: a small JSON file that tells the native-messaging host process where the
// running desktop application listens and which auth token it must present first.
//
// Place: the user's private runtime folder (private_files.h), file "kitewharf-{user}-ipc-port"
// with {user} the sanitised `current_user_name` (a "/" in USER never makes folders).
// Form: one compact JSON object, keys in this order, no white space, no line end:
//   {"version":1,"port":P,"auth_token":"<32 hex>","pid":N,"created_at_ms":T}
// Written 0600 through a unique temporary name and a rename, so a reader sees the old marker,
// none, or the complete new one. Read only after fstat on the descriptor opened with
// O_NOFOLLOW|O_NONBLOCK shows a regular file of this user, without group or other permission
// bits, of at most 4,096 bytes.
//
// `read_ipc_marker` errors (all `InvalidHeader` texts; {} is the marker path):
//   missing / unreadable / not private          `Io`, or "IPC marker is not a private file: {}"
//   longer than 4,096 bytes                     "IPC marker too large: {}"
//   not valid UTF-8                             "IPC marker is not UTF-8: {}"
//   a bare port number (old style), version 0   "legacy IPC marker unsupported: {}"
//   not a marker record                         "invalid IPC marker {}: {reason}"
//   version other than 0 and 1                  "unsupported IPC marker version {v} at {}"
//   port 0 / pid 0                              "invalid IPC marker port at {}" / "... pid at {}"
//   token not 32 hex digits after trimming      "invalid IPC marker auth token at {}"
//   created_at_ms 0 or > now + 300,000          "invalid IPC marker timestamp at {}"
//   older than 31,536,000,000 ms                "stale IPC marker at {}"
// The host turns every one of them into its "not running" reply.
//
// Secrets: the auth token is a bearer secret for the bridge; it lives in memory (registered for
// the crash wipe) and in the 0600 marker only, and is never logged or put into an error text.
// Thread-safety: all functions may be called from any thread; `ipc_auth_token` creates the
// token once (thread-safe static initialisation).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/common/clock.h"
#include "core/common/vault_error.h"

namespace kitewharf::bridge {

inline constexpr std::uint32_t kIpcMarkerVersion = 1;
inline constexpr std::size_t kIpcMarkerMaxBytes = 4096;
inline constexpr std::uint64_t kIpcMarkerMaxFutureMs = 300'000;
inline constexpr std::uint64_t kIpcMarkerMaxAgeMs = 31'536'000'000;

// The marker's path: <private runtime folder>/kitewharf-{sanitised user}-ipc-port.
[[nodiscard]] std::filesystem::path ipc_marker_path();

// USER when set and valid UTF-8 (also when empty), else USERNAME under the same rule, else
// "unknown". Unchanged; file names use `sanitized_user_name` (private_files.h).
[[nodiscard]] std::string current_user_name();

// The process's bridge token: a random version-4 UUID as 32 lower-case hex digits, created on
// the first call and the same text for the life of the process.
[[nodiscard]] const std::string& ipc_auth_token();

// Writes the marker for this port, token, process id and wall time (ms since the epoch),
// creating the private runtime folder (0700) when missing. Errors: `Io` from the folder, the
// temporary file or the rename; the folder refused as not private (`InvalidHeader`).
[[nodiscard]] Status write_ipc_marker(uint16_t port, std::string_view auth_token, uint32_t pid,
                                      uint64_t now_ms);

// Deletes the marker, ignoring every error (a missing file included): the stale marker at start.
void remove_ipc_marker();

// At the end of the desktop: deletes the marker only when it is still the one this process
// wrote last (its pid), so that a second instance that started later, and owns the marker
// now, stays reachable. Nothing is deleted before a marker was written. Errors are ignored.
void remove_own_ipc_marker();

// Makes SIGTERM, SIGHUP and SIGINT (a logout, `kill`, Ctrl-C) delete the marker, as
// `remove_own_ipc_marker` does, before they end the process as they otherwise would, so that
// no marker outlives the desktop that wrote it (the handler uses only async-signal-safe
// system calls); a signal ignored at the call stays ignored. Call once on the main thread before the marker
// is written; later calls do nothing.
void remove_ipc_marker_on_termination_signals();

struct IpcMarkerEndpoint {
  uint16_t port;
  std::string auth_token;  // exactly as stored (untrimmed)
  uint32_t pid;
};

// Reads and checks the marker at `ipc_marker_path()` against `clock`'s wall time (errors above).
[[nodiscard]] Result<IpcMarkerEndpoint> read_ipc_marker(const Clock& clock);

// The checks of `read_ipc_marker` on given file contents (for tests and the fuzzer);
// `path_text` is only used in error texts.
[[nodiscard]] Result<IpcMarkerEndpoint> parse_ipc_marker(std::string_view content, std::string_view path_text,
                                                         std::uint64_t now_ms);

}  // namespace kitewharf::bridge
