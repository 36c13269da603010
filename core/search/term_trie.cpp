/*
 * Stores terms as paths of code points from a root node, with the payload on the node where a term
 * ends, and looks them up by exact prefix or by edit distance. Nodes name each other by index, so
 * one index must stay valid until its node is unlinked; freed indexes go on a list that insertion
 * draws from first. Insertion and erasure decode UTF-8 themselves, while both lookups take code
 * points already decoded, for which decode_code_points uses the same skipping rule. The lookups
 * append to their output and change nothing in the trie.
 */
#include "core/search/term_trie.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

namespace kitewharf::search {

void decode_code_points(std::string_view text, std::vector<char32_t>& out) {
  out.clear();
  std::int32_t offset = 0;
  const auto size = static_cast<std::int32_t>(text.size());
  while (offset < size) {
    UChar32 c;
    U8_NEXT(text.data(), offset, size, c);
    if (c >= 0) out.push_back(static_cast<char32_t>(c));
  }
}

std::uint32_t TermTrie::new_node(char32_t code_point) {
  std::uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    // A block is added just as the numbering reaches it: with 4096 nodes used and one block, 4096
    // / 4096 equals the block count, so a second is made before index 4096 is handed out.
    if (used_ % kNodesPerBlock == 0 && used_ / kNodesPerBlock == blocks_.size()) {
      blocks_.push_back(crypto::SecretBytes::zeroed(sizeof(Node) * kNodesPerBlock));
    }
    index = used_++;
  }
  // Links must be set to kNone explicitly, because 0 in a zero-filled node would mean the root.
  node(index) = Node{code_point, kNone, kNone, kNone};
  return index;
}

void TermTrie::free_node(std::uint32_t index) {
  // The wipe also destroys next_sibling, so the caller has to unlink the node first.
  crypto::secure_zero(&node(index), sizeof(Node));
  free_.push_back(index);
}

std::uint32_t TermTrie::child(std::uint32_t parent, char32_t code_point) const {
  for (std::uint32_t c = node(parent).first_child; c != kNone; c = node(c).next_sibling) {
    if (node(c).code_point == code_point) return c;
  }
  return kNone;
}

void TermTrie::insert(std::string_view term, std::uint32_t term_id) {
  // With no nodes used and nothing on the free list, this call is certain to return index 0.
  if (blocks_.empty()) new_node(0);  // the root
  std::uint32_t at = 0;
  std::int32_t offset = 0;
  const auto size = static_cast<std::int32_t>(term.size());
  while (offset < size) {
    UChar32 c;
    U8_NEXT(term.data(), offset, size, c);
    if (c < 0) continue;
    std::uint32_t next = child(at, static_cast<char32_t>(c));
    if (next == kNone) {
      next = new_node(static_cast<char32_t>(c));
      // The new child goes to the head of the sibling list; its link is set before first_child is
      // overwritten, or the existing siblings would be lost.
      node(next).next_sibling = node(at).first_child;
      node(at).first_child = next;
    }
    at = next;
  }
  // term_id must not be kNone, which marks a node where no term ends.
  node(at).term = term_id;
}

void TermTrie::erase(std::string_view term) {
  if (blocks_.empty()) return;
  // Nodes hold no parent link, so the way down is recorded for the pruning on the way back up.
  std::vector<std::uint32_t> path{0};
  std::int32_t offset = 0;
  const auto size = static_cast<std::int32_t>(term.size());
  while (offset < size) {
    UChar32 c;
    U8_NEXT(term.data(), offset, size, c);
    if (c < 0) continue;
    const std::uint32_t next = child(path.back(), static_cast<char32_t>(c));
    if (next == kNone) return;
    path.push_back(next);
  }
  node(path.back()).term = kNone;
  // Unlink childless, term-less nodes bottom-up; the root stays.
  for (std::size_t depth = path.size() - 1; depth > 0; --depth) {
    const std::uint32_t n = path[depth];
    // A node that stays keeps all its ancestors in use. With "car" and "cart" stored, erasing
    // "cart" frees the t and stops at the r, which carries a term.
    if (node(n).term != kNone || node(n).first_child != kNone) break;
    Node& parent = node(path[depth - 1]);
    if (parent.first_child == n) {
      parent.first_child = node(n).next_sibling;
    } else {
      // Siblings are linked one way only, so the predecessor is found by walking from the first
      // child.
      std::uint32_t s = parent.first_child;
      while (node(s).next_sibling != n) s = node(s).next_sibling;
      node(s).next_sibling = node(n).next_sibling;
    }
    free_node(n);
  }
}

void TermTrie::collect_prefixed(std::span<const char32_t> prefix, std::vector<std::uint32_t>& out) const {
  if (blocks_.empty()) return;
  std::uint32_t at = 0;
  for (const char32_t c : prefix) {
    at = child(at, c);
    if (at == kNone) return;
  }
  // An empty prefix starts here at the root and so yields every term. Results come in traversal
  // order, not sorted.
  std::vector<std::uint32_t> stack{at};
  while (!stack.empty()) {
    const std::uint32_t n = stack.back();
    stack.pop_back();
    if (node(n).term != kNone) out.push_back(node(n).term);
    for (std::uint32_t c = node(n).first_child; c != kNone; c = node(c).next_sibling) stack.push_back(c);
  }
}

void TermTrie::collect_within(std::span<const char32_t> query, std::uint64_t max_distance,
                              std::vector<std::pair<std::uint32_t, std::uint64_t>>& out) const {
  if (blocks_.empty() || query.empty()) return;
  using Cell = std::uint32_t;
  const std::size_t m = query.size();
  // No two texts are further apart than the longer one's length, and every cell below stays
  // far from overflow with the distance held under 2^30.
  const std::uint64_t d = std::min<std::uint64_t>(max_distance, std::uint64_t{1} << 30);
  // Cells are capped at d + 1, since larger values are all equally out of reach.
  const Cell too_far = static_cast<Cell>(d + 1);
  // Row i holds the cells of columns [lo(i), hi(i)]. In band mode a row is stored from column
  // i - d (possibly negative) in 2d+1 slots; when the band is at least as wide as a whole row,
  // rows are stored whole from column 0.
  const bool whole_rows = 2 * d + 1 >= m + 1;
  const std::size_t width = whole_rows ? m + 1 : static_cast<std::size_t>(2 * d + 1);
  auto lo = [&](std::size_t i) -> std::size_t { return i > d ? i - static_cast<std::size_t>(d) : 0; };
  auto hi = [&](std::size_t i) -> std::size_t {
    return std::min<std::size_t>(m, i + static_cast<std::size_t>(d));
  };
  // With m = 5 and d = 1 a row has 3 slots, and row 3 keeps columns 2 to 4 in slots 0 to 2.
  auto slot = [&](std::size_t i, std::size_t j) -> std::size_t {
    return whole_rows ? j : j + static_cast<std::size_t>(d) - i;  // j >= i - d inside the band
  };
  std::vector<Cell> rows(width, too_far);
  auto row_at = [&](std::size_t i) -> Cell* { return rows.data() + i * width; };
  // Columns outside the band must not reach the slot arithmetic, which would land in another row
  // or on a stale value.
  auto cell = [&](std::size_t i, std::size_t j) -> Cell {
    if (j < lo(i) || j > hi(i)) return too_far;
    return row_at(i)[slot(i, j)];
  };
  for (std::size_t j = 0; j <= hi(0); ++j) row_at(0)[slot(0, j)] = static_cast<Cell>(j);

  struct Frame {
    std::uint32_t node;
    std::uint32_t depth;
    bool on_query_path;  // the path so far equals the query's first `depth` characters
  };
  std::vector<Frame> stack;
  for (std::uint32_t c = node(0).first_child; c != kNone; c = node(c).next_sibling)
    stack.push_back({c, 1, true});
  // All branches share one row per depth. A node's subtree is finished before its next sibling is
  // popped and writes only to its own depth and below, so row i - 1 still belongs to the parent.
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    const Node& n = node(f.node);
    const std::size_t i = f.depth;
    const bool on_path = f.on_query_path && i <= m && n.code_point == query[i - 1];
    if (on_path && i == m) continue;  // this subtree begins with the query: exact or prefix
    if (lo(i) > hi(i)) continue;      // more characters than the query plus the distance
    // Resizing may move the storage, so the row pointer is taken only afterwards.
    if (rows.size() < (i + 1) * width) rows.resize((i + 1) * width, too_far);
    Cell* row = row_at(i);
    Cell row_min = too_far;
    for (std::size_t j = lo(i); j <= hi(i); ++j) {
      Cell v;
      if (j == 0) {
        v = static_cast<Cell>(i);
      } else {
        const Cell diagonal = cell(i - 1, j - 1) + (n.code_point == query[j - 1] ? 0 : 1);
        const Cell up = cell(i - 1, j) + 1;
        const Cell left = j - 1 >= lo(i) ? row[slot(i, j - 1)] + 1 : too_far;
        // For query "cat", term "cut" and d = 1, the diagonal gives 0 after c, 1 after u and 1
        // after t, so the term is reported at distance 1.
        v = std::min({diagonal, up, left, too_far});
      }
      row[slot(i, j)] = v;
      row_min = std::min(row_min, v);
    }
    if (row_min > d) continue;
    if (n.term != kNone) {
      // Column m is outside the band while i + d < m, so terms too short to match read as too_far
      // here.
      const Cell distance = cell(i, m);
      if (distance <= d) out.emplace_back(n.term, distance);
    }
    for (std::uint32_t c = n.first_child; c != kNone; c = node(c).next_sibling) {
      stack.push_back({c, static_cast<std::uint32_t>(i + 1), on_path});
    }
  }
}

}  // namespace kitewharf::search
