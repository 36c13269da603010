/*
 * Finds which user owns the client end of a loopback TCP connection, and decides whether a given
 * process and that socket both belong to the user running this program. The socket's owner is
 * asked of the kernel through netlink first; when that gives no answer, the text of /proc/net/tcp
 * is searched for the same address pair. The process side comes from its /proc status text. The
 * functions share no state, and an unreadable or malformed source becomes nullopt, which the final
 * decision turns into false.
 */
#include "apps/desktop/bridge/desktop_peer.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace kitewharf::bridge {
namespace {

// A /proc file read whole (they report a size of 0, so read until the end).
std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      // Drops what was read so far: a cut-off table could lack the wanted row and look like a
      // complete one without it.
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Splits off the next field separated by blanks.
std::string_view next_field(std::string_view& rest) {
  // Consumes the field from `rest`, so repeated calls walk along a line. Past the last field each
  // call gives an empty view, which lets callers ask for a fixed number of fields on a short line.
  const auto start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const auto end = rest.find_first_of(" \t");
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

// The whole text must be one number that fits: "1000" gives 1000, while "1000x", "-1", an empty
// field or an overflow gives nullopt.
std::optional<uid_t> decimal_uid(std::string_view text) {
  uid_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string proc_address(const sockaddr_in& address) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(address.sin_port)));
  return text;
}

// The owner of the TCP socket with local address `local` and remote address `remote`, asked of
// the kernel's socket diagnostics (one exact lookup, however many sockets the machine has);
// nullopt when the kernel does not answer with that socket.
std::optional<uid_t> diagnosed_owner(const sockaddr_in& local, const sockaddr_in& remote) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state is accepted.
  message.request.idiag_states = ~0u;
  // Ports and addresses stay in network byte order on both sides, so they are copied without
  // conversion.
  message.request.id.idiag_sport = local.sin_port;
  message.request.id.idiag_dport = remote.sin_port;
  message.request.id.idiag_src[0] = local.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
  // No cookie is known for the socket, so the lookup goes by addresses and ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> owner;
  alignas(nlmsghdr) char reply[8192];
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    ssize_t n = 0;
    do {
      n = ::recv(fd, reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    // An error answer has another message type and leaves `owner` empty; the length is checked
    // before the body is read.
    if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // All four parts must match, so that the uid of a different socket, such as a listener on
      // the same port, is not taken.
      if (found->id.idiag_sport == local.sin_port && found->id.idiag_dport == remote.sin_port &&
          found->id.idiag_src[0] == local.sin_addr.s_addr &&
          found->id.idiag_dst[0] == remote.sin_addr.s_addr) {
        owner = found->idiag_uid;
      }
    }
  }
  ::close(fd);
  return owner;
}

}  // namespace

// Both addresses must be spelled as `proc_address` writes them, since they are compared as text.
// The heading line matches neither and is passed over.
std::optional<uid_t> tcp_socket_owner(std::string_view table, std::string_view local,
                                      std::string_view remote) {
  while (!table.empty()) {
    const auto end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::string_view fields[8];
    for (auto& field : fields) field = next_field(line);
    if (fields[1] != local || fields[2] != remote) continue;
    // The first matching row decides, even when its uid cannot be parsed.
    return decimal_uid(fields[7]);
  }
  return std::nullopt;
}

std::optional<ProcessUids> process_uids(std::string_view status) {
  while (!status.empty()) {
    const auto end = status.find('\n');
    std::string_view line = status.substr(0, end);
    status.remove_prefix(end == std::string_view::npos ? status.size() : end + 1);
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    // The line lists the real uid first, then the effective one; the later ids are not read.
    const auto real = decimal_uid(next_field(line));
    const auto effective = decimal_uid(next_field(line));
    if (!real || !effective) return std::nullopt;
    return ProcessUids{*real, *effective};
  }
  return std::nullopt;
}

std::optional<uid_t> loopback_peer_owner(int fd, int attempts) {
  sockaddr_in ours{};
  sockaddr_in theirs{};
  socklen_t size = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &size) != 0 || ours.sin_family != AF_INET) {
    return std::nullopt;
  }
  size = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &size) != 0 || theirs.sin_family != AF_INET) {
    return std::nullopt;
  }
  // The arguments are swapped because the client's socket is wanted: its local address is our
  // remote one.
  if (const auto owner = diagnosed_owner(theirs, ours)) return owner;
  // Without an answer from the kernel's socket diagnostics, its TCP table is read instead.
  const std::string peer_side = proc_address(theirs);
  const std::string own_side = proc_address(ours);
  // The peer's half of a loopback connection is in the table once connect() returned, as a
  // queued request or an established socket; the retries only cover the moment the kernel
  // turns the one into the other.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Pauses only between attempts: five attempts ask for at most four pauses, 8 ms in all.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto table = read_proc_file("/proc/net/tcp");
    if (!table) return std::nullopt;
    if (const auto owner = tcp_socket_owner(*table, peer_side, own_side)) return owner;
  }
  return std::nullopt;
}

bool desktop_peer_is_ours(int fd, std::uint32_t pid) {
  const uid_t me = ::getuid();
  if (pid == 0) return false;
  const auto status = read_proc_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  const auto uids = process_uids(*status);
  // Both ids must match, so a process running with another user's effective id is refused.
  if (!uids || uids->real != me || uids->effective != me) return false;
  const auto owner = loopback_peer_owner(fd, 5);
  // An owner that could not be determined counts as not ours.
  return owner && *owner == me;
}

}  // namespace kitewharf::bridge
