#pragma once
// Is the listener the native-messaging host just reached the desktop application of this
// user? The marker file names a port and a process id, but a marker left behind by a desktop
// that ended without removing it (a crash, a kill) points at a port any local user may bind
// next. Before the host sends the auth token or the browser's request, it checks, on the
// connection it already holds:
//   1. the marker's process exists and its real and effective user ids are this process's
//      real user id (/proc/<pid>/status);
//   2. the server-side socket of this very connection (local 127.0.0.1:port, remote our own
//      address and port, in /proc/net/tcp) is owned by this user. The kernel gives an accepted
//      (or still queued) connection the owner of the listener that took it, and no other user
//      can create sockets owned by us, so a listener of another user is told apart however it
//      came by the port.
// The link from the socket to the marker's process itself (its inode among /proc/<pid>/fd) is
// not checked: the desktop marks itself not dumpable, which hides its descriptors from
// processes of the same user.
//
// Thread-safety: stateless. Secrets: none.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kitewharf::bridge {

// True when the peer of the connected loopback TCP socket `fd` is served by a socket of this
// user and `pid` is a live process of this user, as described above. Any failure to tell
// (no such entry, unreadable files) is false.
[[nodiscard]] bool desktop_peer_is_ours(int fd, std::uint32_t pid);

// The owner of the socket at the other end of the connected loopback IPv4 TCP socket `fd`:
// the socket whose local address is `fd`'s peer and whose remote address is `fd`'s own, asked
// of the kernel's socket diagnostics (netlink, one exact lookup) or else found in /proc/net/tcp. The bridge
// uses it at accept to serve only this user's clients (another user cannot create a socket owned by this
// one). nullopt when it cannot be told (no such entry, an unreadable table, not IPv4). `attempts` > 1 looks
// again after a short pause, for a peer whose half may still be turning from a queued request into a socket
// (see below).
[[nodiscard]] std::optional<uid_t> loopback_peer_owner(int fd, int attempts = 1);

// The owner of the IPv4 socket whose local and remote addresses are `local` and `remote`, as
// /proc/net/tcp writes them ("0100007F:1F90": the address as the kernel prints the raw
// 32-bit value, then the port, both upper-case hex), read from that file's `table` text;
// nullopt when no line has them.
[[nodiscard]] std::optional<uid_t> tcp_socket_owner(std::string_view table, std::string_view local,
                                                    std::string_view remote);

// The real and effective user ids of a /proc/<pid>/status text, when its "Uid:" line has them.
struct ProcessUids {
  uid_t real;
  uid_t effective;
};
[[nodiscard]] std::optional<ProcessUids> process_uids(std::string_view status);

}  // namespace kitewharf::bridge
