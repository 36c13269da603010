#pragma once
// The in-memory search index over the decrypted searchable texts of one open vault's live
// entries. Entries are stored sealed, so the database cannot search them; the unlocked-vault
// session builds this index when it opens a vault, the entry commands keep it current, and a
// sync that applied remote operations rebuilds it.
//
// What it holds:
//   - per entry an `IndexedEntry`: title, username, url, category (the "folder" field when
//     the entry has no non-empty "category"), tags and the id, each text exactly as the entry
//     holds it;
//   - a term table: every term (lower case, see text_rules.h) of the six indexed fields
//     ("title", "username", "url", "category", "folder", "tags"), each with the ids of the
//     entries it occurs in. A term with no entry left is deleted.
// Passwords, notes and one-time-password secrets never reach it: only those six field names
// are read, every other field passed in is ignored.
//
// Queries (`run_search`): the query text is split into terms; every query term must match
// each hit through some indexed term k:
//   exact   k == t                                                 score 6
//   prefix  k begins with t (bytes)            number = |k| - |t|  score 4
//   fuzzy   both >= 3 bytes, Levenshtein over code points <= the query's distance, number =
//           the distance                                           score 1
// per entry the best kind wins (then the smallest number). Hits pass the category and tag
// filters, and are ordered by score, exact-term count, exact-or-prefix count (each highest
// first), fuzzy-distance sum (lowest first), then title bytes ascending. A term repeated in
// the query counts twice. Entries equal in all five keys come in no particular order.
//
// Design (how the lookups stay fast while giving the results of a scan of every term):
//   - exact lookups go through a hash map from term to term id;
//   - prefix and fuzzy lookups walk a code-point trie of the terms (term_trie.h), which
//     visits only the terms that can match instead of every term;
//   - per query term, the best match per entry is kept in a dense table indexed by entry
//     slot; candidates are intersected term by term and the search stops at the first term
//     that matches nothing.
//
// Secrets: every text and term the index owns lives in registered secret memory (the text
// arena and the trie's node blocks), so the crash-time wipe covers all of it; dropping the
// index zero-fills and unregisters that memory. Texts released by a change are zero-filled
// at once. `SearchHit`s are plain copies that belong to the caller.
//
// Thread-safety: none of its own. The index lives inside the unlocked-vault session and every
// use runs under the session lock. Const members may run concurrently with each other.
// Errors: none of the operations here fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/uuid.h"
#include "core/search/term_trie.h"
#include "core/search/text_arena.h"

namespace kitewharf::search {

// The default largest edit distance of a fuzzy match, and the cap the user interface applies
// to a requested one.
inline constexpr std::uint64_t kDefaultFuzzyDistance = 1;
inline constexpr std::uint64_t kMaxRequestedFuzzyDistance = 4;

// One decrypted field of an entry as the index reads it: the field name and its text. The
// views must stay valid only for the call they are passed to; the index copies what it keeps.
struct FieldText {
  std::string_view name;
  std::string_view text;
};

// One entry to index: its id and its fields, in the order the index is to read them (the
// vault hands them in ascending order of field name, so "category" precedes "folder").
struct EntryFields {
  Uuid id;
  std::vector<FieldText> fields;
};

// An entry's stored texts, views into the index's own storage: valid until the next change of
// the index or its drop. A field the entry lacks is the empty text.
struct IndexedEntry {
  std::string_view title;
  std::string_view username;
  std::string_view url;
  std::string_view category;
  std::string_view tags;
  Uuid id;
};

struct SearchQuery {
  std::string text;
  // Each already trimmed and lower case (see normalize_search_tag); empty = no tag filter.
  std::vector<std::string> tags;
  // Trimmed and never empty when present; set it through set_search_category.
  std::optional<std::string> category;
  // Largest edit distance accepted for a fuzzy match; 0 turns fuzzy matching off.
  std::uint64_t fuzzy_max_distance = kDefaultFuzzyDistance;
};

// One hit: copies of the entry's stored texts and its score.
struct SearchHit {
  std::string title;
  std::string username;
  std::string url;
  std::string category;
  std::string tags;
  Uuid id;
  std::uint64_t score = 0;

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

class SearchIndex {
 public:
  struct UuidHash {
    std::size_t operator()(const Uuid& id) const noexcept {
      std::uint64_t a = 0;
      std::uint64_t b = 0;
      for (std::size_t i = 0; i < 8; ++i) {
        a = (a << 8) | id.bytes[i];
        b = (b << 8) | id.bytes[i + 8];
      }
      return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
    }
  };

  SearchIndex() = default;
  SearchIndex(SearchIndex&&) noexcept = default;
  SearchIndex& operator=(SearchIndex&&) noexcept = default;
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  // A new index over `entries`, each indexed in list order (a repeated id keeps the terms of
  // every occurrence and the texts of the last).
  [[nodiscard]] static SearchIndex build(std::span<const EntryFields> entries);

  // Replaces whatever the index holds for `id` by `fields` (fields of other names ignored).
  void upsert(const Uuid& id, std::span<const FieldText> fields);
  // Forgets `id`; an id the index does not hold changes nothing.
  void remove(const Uuid& id);
  // The entry's stored texts, or nullptr when the index does not hold `id`.
  [[nodiscard]] const IndexedEntry* get(const Uuid& id) const;
  // The ranked hits of `query`, best first; empty when the query text has no term.
  [[nodiscard]] std::vector<SearchHit> run(const SearchQuery& query) const;
  // The ids of `run`'s hits in the same order, without copying any text (a broad query's
  // answer for a caller that holds the texts already).
  [[nodiscard]] std::vector<Uuid> run_ids(const SearchQuery& query) const;

  // A number that names what the index holds: a new index and every change get one never
  // given before in this process (so a caller that read the index under one number knows it
  // unchanged while the number stays). Thread-safe to read like the other const members.
  [[nodiscard]] std::uint64_t generation() const { return generation_; }

  [[nodiscard]] std::size_t entry_count() const { return by_id_.size(); }
  [[nodiscard]] std::size_t term_count() const { return term_ids_.size(); }
  // Whether `term` (lower case) is in the term table.
  [[nodiscard]] bool has_term(std::string_view term) const { return term_ids_.contains(term); }
  // Calls `visit(address, length)` for every block of registered memory the index owns (its
  // texts, terms and trie), so tests can check the crash wipe's coverage.
  template <class Visit>
  void for_each_registered_block(Visit&& visit) const {
    for (const auto& chunk : arena_.chunks()) visit(static_cast<const void*>(chunk.data()), chunk.size());
    for (const auto& block : trie_.blocks()) visit(static_cast<const void*>(block.data()), block.size());
  }

 private:
  struct Term {
    std::string_view text;                // in arena_; empty for a free slot
    std::vector<std::uint32_t> postings;  // entry slots, each at most once
  };
  struct Slot {
    IndexedEntry entry;
    std::vector<std::uint32_t> terms;  // ids of the terms this entry is posted under
    bool live = false;
  };

  void index_fields(std::uint32_t slot, std::span<const FieldText> fields, bool slot_had_terms);
  void post(std::uint32_t slot, std::string_view term, bool check_duplicates);
  void unindex(std::uint32_t slot);
  void release_term(std::uint32_t term_id);
  void compact_if_sparse();
  // The slots and scores of the ranked hits of `query`, best first.
  [[nodiscard]] std::vector<std::pair<std::uint32_t, std::uint64_t>> ranked_slots(
      const SearchQuery& query) const;

  static std::uint64_t next_generation();

  std::uint64_t generation_ = next_generation();
  TextArena arena_;
  TermTrie trie_;
  std::vector<Term> terms_;
  std::vector<std::uint32_t> free_terms_;
  std::unordered_map<std::string_view, std::uint32_t> term_ids_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::unordered_map<Uuid, std::uint32_t, UuidHash> by_id_;
};

// The operations under the names the rest of the system uses.
[[nodiscard]] inline SearchIndex search_index_build(std::span<const EntryFields> entries) {
  return SearchIndex::build(entries);
}
inline void search_index_upsert(SearchIndex& index, const Uuid& id, std::span<const FieldText> fields) {
  index.upsert(id, fields);
}
inline void search_index_remove(SearchIndex& index, const Uuid& id) { index.remove(id); }
[[nodiscard]] inline const IndexedEntry* search_index_get(const SearchIndex& index, const Uuid& id) {
  return index.get(id);
}
[[nodiscard]] inline std::vector<SearchHit> run_search(const SearchIndex& index, const SearchQuery& query) {
  return index.run(query);
}
[[nodiscard]] inline std::vector<Uuid> run_search_ids(const SearchIndex& index, const SearchQuery& query) {
  return index.run_ids(query);
}
// `run_search` with `text`, no filters and fuzzy distance 1 (the browser bridge's lookups).
[[nodiscard]] std::vector<SearchHit> search_text(const SearchIndex& index, std::string_view text);

// Trims `category` and stores it as the query's category filter when not empty; otherwise the
// filter is absent. The previous value is replaced either way.
void set_search_category(SearchQuery& query, std::optional<std::string_view> category);

// The fuzzy distance of a user-interface search: the requested one capped at 4, or 1.
[[nodiscard]] std::uint64_t requested_fuzzy_distance(std::optional<std::uint64_t> requested);

}  // namespace kitewharf::search
