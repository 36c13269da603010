/*
 * Turns data already in memory into small decisions: an address, groups of positions, a yes or no,
 * the pieces of a cell. Where order matters it comes from one forward pass, so earlier input wins
 * or leads. Nothing is kept between calls, and views handed back point into the caller's text,
 * which has to outlive them.
 */
#include "core/common/ordering.h"

#include <algorithm>
#include <unordered_map>

#include "core/common/text.h"
#include "core/common/unicode_case.h"

namespace kitewharf {

std::string Ipv4Address::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(octets[i]);
  }
  return out;
}

namespace {

// Rank of a LAN candidate (lower is preferred); nullopt for addresses that are not candidates.
std::optional<int> lan_rank(const Ipv4Address& address) {
  const auto a = address.octets[0];
  const auto b = address.octets[1];
  if (a == 127) return std::nullopt;              // loopback
  if (a == 169 && b == 254) return std::nullopt;  // link-local
  if (a == 192 && b == 168) return 0;
  if (a == 10) return 1;
  if (a == 172 && b >= 16 && b <= 31) return 2;
  return 3;
}

}  // namespace

Ipv4Address pick_lan_ipv4_from(const Result<std::vector<InterfaceAddress>>& listing) {
  if (!listing) return kLoopbackIpv4;
  // The first candidate of the lowest rank is what a stable sort by rank would put first.
  std::optional<Ipv4Address> best;
  int best_rank = 0;
  for (const auto& entry : *listing) {
    const auto* v4 = std::get_if<Ipv4Address>(&entry);
    if (v4 == nullptr) continue;
    const auto rank = lan_rank(*v4);
    if (!rank) continue;
    if (!best || *rank < best_rank) {
      best = *v4;
      best_rank = *rank;
    }
  }
  return best.value_or(kLoopbackIpv4);
}

bool name_matches_lowered(std::string_view name, std::string_view lowered_query) {
  return unicode_to_lower(name) == lowered_query;
}

std::vector<std::vector<std::size_t>> reused_password_groups(
    std::span<const std::optional<std::string_view>> passwords) {
  // Group index per distinct password, in order of first occurrence.
  std::unordered_map<std::string_view, std::size_t> group_of;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < passwords.size(); ++i) {
    if (!passwords[i]) continue;
    // `groups.size()` is the index a new group is about to get; a known password keeps its earlier
    // index. For x, y, x the third lookup gives 0, so group 0 becomes {0, 2}.
    auto [it, inserted] = group_of.try_emplace(*passwords[i], groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  // Must wait until the loop is done, because the map's indices refer to positions in `groups`.
  std::erase_if(groups, [](const auto& group) { return group.size() < 2; });
  return groups;
}

bool is_destructive_action(std::string_view action, std::optional<std::string_view> result) {
  const bool destructive = action == "delete" || action == "recover" || action == "purge";
  return destructive && (!result || *result != "error");
}

std::vector<std::string_view> split_list_cell(std::string_view cell) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  // `<=` allows a last round with `start` at the end, whose empty piece is dropped; `end + 1` then
  // passes the size and stops the loop.
  while (start <= cell.size()) {
    std::size_t end = cell.find(';', start);
    if (end == std::string_view::npos) end = cell.size();
    const auto piece = trim_unicode_whitespace(cell.substr(start, end - start));
    if (!piece.empty()) items.push_back(piece);
    start = end + 1;
  }
  return items;
}

}  // namespace kitewharf
