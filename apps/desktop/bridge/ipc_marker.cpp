#include "apps/desktop/bridge/ipc_marker.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "apps/desktop/bridge/private_files.h"
#include "core/common/random.h"
#include "core/common/text.h"
#include "core/common/utf8.h"
#include "core/common/uuid.h"
#include "core/crypto/secret.h"
#include "core/records/json_record_reader.h"

namespace kitewharf::bridge {
namespace {

namespace fs = std::filesystem;
namespace jk = records::json_kind;

struct WindowsIpcMarker {
  std::uint32_t version = 0;
  std::uint16_t port = 0;
  std::string auth_token;
  std::uint32_t pid = 0;
  std::uint64_t created_at_ms = 0;
};

inline constexpr auto kMarkerRecord = records::json_record(
    "WindowsIpcMarker", records::json_field<&WindowsIpcMarker::version, jk::U32>("version"),
    records::json_field<&WindowsIpcMarker::port, jk::U16>("port"),
    records::json_field<&WindowsIpcMarker::auth_token, jk::Text>("auth_token"),
    records::json_field<&WindowsIpcMarker::pid, jk::U32>("pid"),
    records::json_field<&WindowsIpcMarker::created_at_ms, jk::U64>("created_at_ms"));

tl::unexpected<VaultError> invalid(std::string text) {
  return fail(VaultError::invalid_header(std::move(text)));
}

std::optional<std::string> valid_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A decimal u16 with an optional leading "+", as the old marker held it; the error is the
// reason the text is not such a number.
tl::expected<std::uint16_t, std::string> parse_legacy_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  std::uint32_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > std::numeric_limits<std::uint16_t>::max()) {
      overflow = true;
      value = std::numeric_limits<std::uint16_t>::max();
    }
  }
  if (overflow) return tl::unexpected(std::string("number too large to fit in target type"));
  return static_cast<std::uint16_t>(value);
}

bool is_hex_token(std::string_view token) {
  if (token.size() != 32) return false;
  for (const char c : token) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

std::string current_user_name() {
  if (auto user = valid_env("USER")) return *user;
  if (auto user = valid_env("USERNAME")) return *user;
  return "unknown";
}

fs::path ipc_marker_path() {
  return private_runtime_dir() / ("kitewharf-" + sanitized_user_name(current_user_name()) + "-ipc-port");
}

const std::string& ipc_auth_token() {
  struct Token {
    std::string text;
    crypto::SecretRegistration registration;
    Token() {
      std::string hyphenated = Uuid::random_v4(os_random()).to_string();
      text.reserve(32);
      for (const char c : hyphenated) {
        if (c != '-') text.push_back(c);
      }
      crypto::secure_zero(hyphenated.data(), hyphenated.size());
      registration = crypto::register_secret_buffer(text.data(), text.capacity());
    }
  };
  static const Token token;
  return token.text;
}

namespace {

// What the exit and the signal handler need to tell this process's marker from another's,
// fixed just before the marker is written: its path, a private name beside it to take it aside, and
// the text `"pid":{pid},` of the marker written. The handler only reads them, and uses only
// system calls (open, read, rename, unlink), which are async-signal-safe.
char g_marker_path[PATH_MAX] = {};
char g_aside_path[PATH_MAX] = {};
char g_pid_text[32] = {};
volatile sig_atomic_t g_marker_written = 0;

void remember_own_marker(const fs::path& path, std::uint32_t pid) {
  const std::string marker = path.string();
  std::string aside_name = path.filename().string();
  aside_name.insert(0, 1, '.');
  aside_name += '.';
  aside_name += std::to_string(::getpid());
  aside_name += ".exit";
  const std::string aside = (path.parent_path() / aside_name).string();
  const std::string pid_text = "\"pid\":" + std::to_string(pid) + ",";
  if (marker.size() >= sizeof g_marker_path || aside.size() >= sizeof g_aside_path) return;
  g_marker_written = 0;
  std::memcpy(g_marker_path, marker.c_str(), marker.size() + 1);
  std::memcpy(g_aside_path, aside.c_str(), aside.size() + 1);
  std::memcpy(g_pid_text, pid_text.c_str(), pid_text.size() + 1);
  g_marker_written = 1;
}

// Whether the file at `path` (not followed when a link) holds `g_pid_text`. The copy read is
// wiped: the marker holds the auth token.
bool marker_is_own(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char content[kIpcMarkerMaxBytes + 1];
  std::size_t size = 0;
  while (size < sizeof content) {
    const ssize_t n = ::read(fd, content + size, sizeof content - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const std::size_t needle = std::strlen(g_pid_text);
  bool found = false;
  for (std::size_t at = 0; !found && needle > 0 && at + needle <= size; ++at) {
    found = std::memcmp(content + at, g_pid_text, needle) == 0;
  }
  ::explicit_bzero(content, size);
  return found;
}

// Deletes the marker only when it is the one this process wrote: a second instance that
// started later owns the path with its own marker, and must stay reachable. To not delete a
// marker written between the look and the deletion, the marker is first renamed aside and
// looked at again; one that turns out not to be ours goes back, unless a newer one stands.
void remove_marker_if_own() {
  if (g_marker_written == 0 || !marker_is_own(g_marker_path)) return;
  if (::rename(g_marker_path, g_aside_path) != 0) return;
  if (marker_is_own(g_aside_path) ||
      ::renameat2(AT_FDCWD, g_aside_path, AT_FDCWD, g_marker_path, RENAME_NOREPLACE) != 0) {
    (void)::unlink(g_aside_path);
  }
}

}  // namespace

Status write_ipc_marker(uint16_t port, std::string_view auth_token, uint32_t pid, uint64_t now_ms) {
  const fs::path path = ipc_marker_path();
  if (!path.has_parent_path()) return invalid("IPC marker path has no parent");
  KW_TRY(ensure_private_dir(path.parent_path()));
  nlohmann::ordered_json marker;
  marker["version"] = kIpcMarkerVersion;
  marker["port"] = port;
  marker["auth_token"] = std::string(auth_token);
  marker["pid"] = pid;
  marker["created_at_ms"] = now_ms;
  std::string text = marker.dump();
  // Armed before the marker appears: a signal that comes the moment it is in place must find
  // it known as ours. Until then the handler finds no file holding this pid and deletes nothing.
  remember_own_marker(path, pid);
  Status written = write_private_file(path, text);
  crypto::secure_zero(text.data(), text.size());
  return written;
}

void remove_ipc_marker() {
  std::error_code ignored;
  fs::remove(ipc_marker_path(), ignored);
}

void remove_own_ipc_marker() { remove_marker_if_own(); }

namespace {

extern "C" void remove_marker_and_end(int signal_number) {
  const int saved = errno;
  remove_marker_if_own();
  errno = saved;
  // SA_RESETHAND restored the default disposition: raising again ends the process by this
  // signal, as without the handler.
  (void)::raise(signal_number);
}

}  // namespace

void remove_ipc_marker_on_termination_signals() {
  static bool installed = false;
  if (installed) return;
  struct sigaction action {};
  action.sa_handler = remove_marker_and_end;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    struct sigaction previous {};
    // A signal the program was started to ignore stays ignored (as nohup expects).
    if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    (void)::sigaction(signal_number, &action, nullptr);
  }
  installed = true;
}

Result<IpcMarkerEndpoint> parse_ipc_marker(std::string_view content, std::string_view path_text,
                                           std::uint64_t now_ms) {
  const std::string path(path_text);
  if (content.size() > kIpcMarkerMaxBytes) return invalid("IPC marker too large: " + path);
  if (!is_valid_utf8(content)) return invalid("IPC marker is not UTF-8: " + path);
  auto marker = records::read_json_record_text(content, kMarkerRecord);
  if (!marker) {
    auto legacy = parse_legacy_port(trim_unicode_whitespace(content));
    if (legacy) return invalid("legacy IPC marker unsupported: " + path);
    return invalid("invalid IPC marker " + path + ": " + legacy.error());
  }
  if (marker->version == 0) return invalid("legacy IPC marker unsupported: " + path);
  if (marker->version != kIpcMarkerVersion) {
    return invalid("unsupported IPC marker version " + std::to_string(marker->version) + " at " + path);
  }
  if (marker->port == 0) return invalid("invalid IPC marker port at " + path);
  if (marker->pid == 0) return invalid("invalid IPC marker pid at " + path);
  if (!is_hex_token(trim_unicode_whitespace(marker->auth_token)))
    return invalid("invalid IPC marker auth token at " + path);
  const std::uint64_t latest = now_ms > std::numeric_limits<std::uint64_t>::max() - kIpcMarkerMaxFutureMs
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : now_ms + kIpcMarkerMaxFutureMs;
  if (marker->created_at_ms < 1 || marker->created_at_ms > latest) {
    return invalid("invalid IPC marker timestamp at " + path);
  }
  const std::uint64_t age = now_ms > marker->created_at_ms ? now_ms - marker->created_at_ms : 0;
  if (age > kIpcMarkerMaxAgeMs) return invalid("stale IPC marker at " + path);
  return IpcMarkerEndpoint{marker->port, std::move(marker->auth_token), marker->pid};
}

Result<IpcMarkerEndpoint> read_ipc_marker(const Clock& clock) {
  const fs::path path = ipc_marker_path();
  auto content = read_private_file(path, kIpcMarkerMaxBytes);
  if (!content) {
    switch (content.error().kind) {
      case PrivateFileError::Kind::TooLarge:
        return invalid("IPC marker too large: " + path.string());
      case PrivateFileError::Kind::Missing:
        return fail(VaultError::io(std::make_error_code(std::errc::no_such_file_or_directory)));
      case PrivateFileError::Kind::Io:
        return fail(VaultError::io(content.error().code));
      default:
        return invalid("IPC marker is not a private file: " + path.string());
    }
  }
  const std::int64_t now = clock.now_ms();
  Result<IpcMarkerEndpoint> endpoint =
      parse_ipc_marker(*content, path.string(), now < 0 ? 0 : static_cast<std::uint64_t>(now));
  crypto::secure_zero(content->data(), content->size());
  return endpoint;
}

}  // namespace kitewharf::bridge
