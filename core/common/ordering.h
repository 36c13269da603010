#pragma once
// Ordering and selection rules that several subsystems share: which local IPv4 address
// pairing advertises, how an agent is found by name, which entries share a password, which
// audit rows are destructive actions, and how a list-valued CSV cell is split. Each rule is a
// pure function of its inputs: no state, no I/O, thread-safe. The one system call behind the
// LAN address rule (listing the interfaces) lives in core/common/net_interfaces.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common/vault_error.h"

namespace kitewharf {

// ---- LAN address preference ----------------------------------------------------------------

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  // Dotted decimal, e.g. "192.168.1.20".
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Ipv6Address {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Ipv6Address&, const Ipv6Address&) = default;
};

// One address of one network interface, as the operating system lists it.
using InterfaceAddress = std::variant<Ipv4Address, Ipv6Address>;

inline constexpr Ipv4Address kLoopbackIpv4{{127, 0, 0, 1}};

// The IPv4 address to advertise on the local network, chosen from `listing` (the machine's
// interface addresses in the order the system reports them, or the error of listing them):
//   - a listing error gives 127.0.0.1;
//   - candidates are the IPv4 addresses except 127.0.0.0/8 and 169.254.0.0/16 (IPv6 never);
//   - rank 0 for 192.168.0.0/16, 1 for 10.0.0.0/8, 2 for 172.16.0.0/12, 3 for the rest;
//   - the lowest rank wins, and among equal ranks the one listed first;
//   - no candidate gives 127.0.0.1.
[[nodiscard]] Ipv4Address pick_lan_ipv4_from(const Result<std::vector<InterfaceAddress>>& listing);

// ---- Agent name match ----------------------------------------------------------------------

// True when `name`, lower-cased with the full Unicode mapping, equals `lowered_query` byte for
// byte. Nothing is trimmed on either side; the query must already be lower case.
[[nodiscard]] bool name_matches_lowered(std::string_view name, std::string_view lowered_query);

// The first element of `agents` (any range whose elements have a `name` convertible to
// std::string_view), in the given order, whose name matches `lowered_query`; nullptr when none.
template <class Agents>
[[nodiscard]] auto find_first_agent_named(const Agents& agents, std::string_view lowered_query)
    -> decltype(&*std::begin(agents)) {
  for (const auto& agent : agents) {
    if (name_matches_lowered(std::string_view(agent.name), lowered_query)) return &agent;
  }
  return nullptr;
}

// ---- Reused-password groups ----------------------------------------------------------------

// Groups the positions 0..n-1 of `passwords` by byte-equal password and keeps the groups of two
// or more. Positions without a password (nullopt) are never grouped; an empty password is a
// password like any other. Members of a group are in input order; groups are ordered by their
// first member (the order carries no meaning, it is only deterministic). The password texts
// are not copied and are not part of the result.
[[nodiscard]] std::vector<std::vector<std::size_t>> reused_password_groups(
    std::span<const std::optional<std::string_view>> passwords);

// ---- Destructive-action events -------------------------------------------------------------

// True when `action` is exactly "delete", "recover" or "purge" (case-sensitive) and `result`
// is absent or anything other than exactly "error".
[[nodiscard]] bool is_destructive_action(std::string_view action, std::optional<std::string_view> result);

// The `timestamp` values of the rows that are destructive actions, in row order. `rows` is any
// range of audit rows with members `action` (text), `result` (optional text) and `timestamp`
// (milliseconds since the Unix epoch).
template <class Rows>
[[nodiscard]] std::vector<std::int64_t> destructive_action_timestamps(const Rows& rows) {
  std::vector<std::int64_t> out;
  for (const auto& row : rows) {
    std::optional<std::string_view> result;
    if (row.result) result = std::string_view(*row.result);
    if (is_destructive_action(std::string_view(row.action), result)) {
      out.push_back(static_cast<std::int64_t>(row.timestamp));
    }
  }
  return out;
}

// ---- List cells ----------------------------------------------------------------------------

// The items of a list-valued cell: `cell` cut at every ";", each piece trimmed of Unicode white
// space, empty pieces dropped, order kept. The views point into `cell`.
[[nodiscard]] std::vector<std::string_view> split_list_cell(std::string_view cell);

}  // namespace kitewharf
