#pragma once
// A code-point trie over the search index's terms, for the two lookups that a hash map cannot
// answer without a scan of every term: all terms beginning with a query term, and all terms
// within a given edit distance of it.
//
// Design:
//   - Nodes are 16-byte records (code point, first child, next sibling, term id) kept in
//     fixed-size blocks of registered secret memory: the trie spells out every term, so it is
//     as secret as the term texts and is covered by the crash-time wipe the same way. A freed
//     node is zero-filled and reused; blocks are freed (zeroed, unregistered) with the trie.
//   - Node 0 is the root (the empty prefix); it exists whenever any block does.
//   - `collect_within` walks the trie depth first with one Levenshtein row per depth (rows run
//     over the characters of the index term, columns over the query term), computed only in
//     the diagonal band |row - column| <= max distance, where any cell at most the distance can
//     lie. A subtree is abandoned as soon as its row's minimum exceeds the distance; row
//     minima never decrease down a path, so this loses no match. The distance reported is the
//     exact Levenshtein distance.
//
// Thread-compatible: const members may run concurrently with each other, not with changes.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto/secret.h"

namespace kitewharf::search {

// The code points of valid UTF-8 text (ill-formed bytes are skipped).
void decode_code_points(std::string_view text, std::vector<char32_t>& out);

class TermTrie {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  TermTrie() = default;
  // A moved-from trie is empty.
  TermTrie(TermTrie&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        used_(std::exchange(other.used_, 0)),
        free_(std::move(other.free_)) {
    other.blocks_.clear();
    other.free_.clear();
  }
  TermTrie& operator=(TermTrie&& other) noexcept {
    if (this != &other) {
      blocks_ = std::move(other.blocks_);
      used_ = std::exchange(other.used_, 0);
      free_ = std::move(other.free_);
      other.blocks_.clear();
      other.free_.clear();
    }
    return *this;
  }

  // Records `term` (valid UTF-8, not empty) with payload `term_id`, replacing any payload the
  // same term had.
  void insert(std::string_view term, std::uint32_t term_id);
  // Forgets `term` and prunes the nodes that no longer lead to any term. Unknown terms are
  // ignored.
  void erase(std::string_view term);

  // Appends the payload of every term that begins with `prefix` (as a sequence of code
  // points), the prefix itself included when it is a term.
  void collect_prefixed(std::span<const char32_t> prefix, std::vector<std::uint32_t>& out) const;

  // Appends (payload, distance) for every term k with Levenshtein(k, query) <= max_distance
  // that does NOT begin with `query` (those are prefix or exact matches, found elsewhere).
  void collect_within(std::span<const char32_t> query, std::uint64_t max_distance,
                      std::vector<std::pair<std::uint32_t, std::uint64_t>>& out) const;

  // The registered node blocks, for callers that check what the crash wipe covers.
  [[nodiscard]] const std::vector<crypto::SecretBytes>& blocks() const { return blocks_; }

 private:
  struct Node {
    char32_t code_point;
    std::uint32_t first_child;
    std::uint32_t next_sibling;
    std::uint32_t term;
  };
  static constexpr std::uint32_t kNodesPerBlock = 4096;

  [[nodiscard]] Node& node(std::uint32_t index) {
    return reinterpret_cast<Node*>(
        blocks_[index / kNodesPerBlock].mutable_span().data())[index % kNodesPerBlock];
  }
  [[nodiscard]] const Node& node(std::uint32_t index) const {
    return reinterpret_cast<const Node*>(blocks_[index / kNodesPerBlock].data())[index % kNodesPerBlock];
  }
  std::uint32_t new_node(char32_t code_point);
  void free_node(std::uint32_t index);
  [[nodiscard]] std::uint32_t child(std::uint32_t parent, char32_t code_point) const;

  std::vector<crypto::SecretBytes> blocks_;
  std::uint32_t used_ = 0;  // nodes handed out from the blocks (free ones included)
  std::vector<std::uint32_t> free_;
};

}  // namespace kitewharf::search
