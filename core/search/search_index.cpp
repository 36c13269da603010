/*
 * Each entry has a numbered slot and each term a numbered id; posting lists link the two in both
 * directions, so a change to one entry touches only the terms it was posted under. Build and
 * upsert both fill a slot through index_fields, while unindex takes an existing entry apart before
 * an upsert refills it or a remove frees it. The map's keys and the entries' texts are views into
 * the arena, so releasing or moving a text must go in step with them. Queries only read:
 * ranked_slots matches, filters and orders, and run and run_ids turn its slots into results.
 */
#include "core/search/search_index.h"

#include <algorithm>
#include <atomic>

#include "core/common/text.h"
#include "core/search/text_rules.h"

namespace kitewharf::search {
namespace {

// A match of one index term for one query term, as one number where larger is better: the
// kind in the top two bits (exact 3, prefix 2, fuzzy 1), then the complement of the number
// (the byte-length excess of a prefix, the distance of a fuzzy match). 0 = no match.
enum class Kind : std::uint64_t { kFuzzy = 1, kPrefix = 2, kExact = 3 };
constexpr std::uint64_t kNumberMask = (std::uint64_t{1} << 62) - 1;

// A prefix with 5 extra bytes becomes (2 << 62) | (mask - 5), which beats one with 6 extra bytes
// and every fuzzy match. The clamp keeps a huge number from wrapping into the kind bits. Kinds
// start at 1, so a real match cannot get rank 0.
constexpr std::uint64_t rank_of(Kind kind, std::uint64_t number) {
  return (static_cast<std::uint64_t>(kind) << 62) | (kNumberMask - std::min(number, kNumberMask));
}
constexpr Kind kind_of(std::uint64_t rank) { return static_cast<Kind>(rank >> 62); }
// Undoes the complement: distance 2 is stored as mask - 2 and reads back as 2.
constexpr std::uint64_t number_of(std::uint64_t rank) { return kNumberMask - (rank & kNumberMask); }

// Folds only A to Z, byte by byte, so the UTF-8 bytes of other letters must be identical. That
// folding keeps the length, so unequal sizes can be turned down first.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Which slot of an IndexedEntry a field name sets; "folder" is handled by the caller.
std::string_view* slot_for(IndexedEntry& entry, std::string_view name) {
  if (name == "title") return &entry.title;
  if (name == "username") return &entry.username;
  if (name == "url") return &entry.url;
  if (name == "tags") return &entry.tags;
  if (name == "category") return &entry.category;
  return nullptr;
}

// Running totals of one entry, fed one rank per query term and then used as sort keys.
struct Candidate {
  std::uint32_t slot;
  std::uint64_t score = 0;
  std::uint64_t exact_terms = 0;
  std::uint64_t exact_or_prefix_terms = 0;
  std::uint64_t fuzzy_distance_sum = 0;

  void add(std::uint64_t rank) {
    // For the query "alpha beta", an entry with "alpha" and "betamax" adds 6 and then 4: score 10,
    // one exact term, two exact-or-prefix terms.
    switch (kind_of(rank)) {
      case Kind::kExact:
        score += 6;
        ++exact_terms;
        ++exact_or_prefix_terms;
        break;
      case Kind::kPrefix:
        // The excess length is not kept, so "mails" and "mailbox" count the same for "mail".
        score += 4;
        ++exact_or_prefix_terms;
        break;
      case Kind::kFuzzy:
        score += 1;
        fuzzy_distance_sum += number_of(rank);
        break;
    }
  }
};

}  // namespace

// One counter serves every index of the process, so two indexes never draw the same number.
// Relaxed order is enough because the atomic add alone makes each value unique and no other data
// is published through it.
std::uint64_t SearchIndex::next_generation() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

SearchIndex SearchIndex::build(std::span<const EntryFields> entries) {
  SearchIndex index;
  index.slots_.reserve(entries.size());
  index.by_id_.reserve(entries.size());
  for (const EntryFields& e : entries) {
    // A known id keeps its first slot. With ids 1, 2, 1 the third element goes back to slot 0
    // while slot 1 may already stand last in a shared posting list, so `!fresh` makes post search
    // the whole list.
    const auto [it, fresh] = index.by_id_.try_emplace(e.id, static_cast<std::uint32_t>(index.slots_.size()));
    if (fresh) index.slots_.emplace_back();
    index.index_fields(it->second, e.fields, !fresh);
    // index_fields writes only the texts, so the id is set separately.
    index.slots_[it->second].entry.id = e.id;
  }
  return index;
}

void SearchIndex::upsert(const Uuid& id, std::span<const FieldText> fields) {
  std::uint32_t slot;
  if (const auto it = by_id_.find(id); it != by_id_.end()) {
    slot = it->second;
    // The slot is now in no posting list, which is why index_fields can be told below that it had
    // no terms. The old texts are released here, before the new ones are read, so `fields` must
    // not view this index's own storage.
    unindex(slot);
  } else {
    if (!free_slots_.empty()) {
      slot = free_slots_.back();
      free_slots_.pop_back();
    } else {
      slot = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    by_id_.emplace(id, slot);
  }
  index_fields(slot, fields, false);
  slots_[slot].entry.id = id;
  // Runs after the new texts are stored, so that a compaction carries them over too.
  compact_if_sparse();
  generation_ = next_generation();
}

void SearchIndex::remove(const Uuid& id) {
  const auto it = by_id_.find(id);
  // Returns before a new generation is drawn, so a caller's earlier reading still counts as
  // current.
  if (it == by_id_.end()) return;
  // Copied out because erasing `it` below destroys the map node that holds the number.
  const std::uint32_t slot = it->second;
  unindex(slot);
  // unindex leaves the id in the slot; this clears that as well.
  slots_[slot].entry = IndexedEntry{};
  by_id_.erase(it);
  free_slots_.push_back(slot);
  compact_if_sparse();
  generation_ = next_generation();
}

const IndexedEntry* SearchIndex::get(const Uuid& id) const {
  const auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &slots_[it->second].entry;
}

// Posts the terms first and swaps the stored texts afterwards; until then `draft` only views the
// caller's fields. `slot_had_terms` must be true if the slot may already be in posting lists, or
// it could be posted twice under a term.
void SearchIndex::index_fields(std::uint32_t slot, std::span<const FieldText> fields, bool slot_had_terms) {
  // Walk the pairs in order: the last pair of a name sets its slot, "category" always sets the
  // category, "folder" only while the category is still empty; every pair of the six names is
  // tokenized (so a folder's words stay findable even when a category hides the folder).
  IndexedEntry draft;
  std::string lowered;
  for (const FieldText& field : fields) {
    if (std::string_view* target = slot_for(draft, field.name)) {
      *target = field.text;
    } else if (field.name == "folder") {
      // An empty category followed by folder "Finance" gives "Finance"; category "Home" first
      // stays "Home". In the reverse order a later category pair, even an empty one, would replace
      // the folder, so the result depends on the order of the fields.
      if (draft.category.empty()) draft.category = field.text;
    } else {
      continue;
    }
    lowered = unicode_lower(field.text);
    for_each_term_of_lowered(lowered, [&](std::string_view term) { post(slot, term, slot_had_terms); });
    // The lowered copy is decrypted text outside the arena, so it is wiped before the next field.
    // post has by then stored its own copy of each new term.
    crypto::secure_zero(lowered.data(), lowered.size());
  }

  Slot& s = slots_[slot];
  // Only a repeated id in a build arrives here with a live slot. On an upsert unindex has already
  // released the old texts and cleared `live`, so they are not released twice.
  if (s.live) {
    for (const std::string_view old :
         {s.entry.title, s.entry.username, s.entry.url, s.entry.category, s.entry.tags}) {
      arena_.release(old);
    }
  }
  s.entry.title = arena_.store(draft.title);
  s.entry.username = arena_.store(draft.username);
  s.entry.url = arena_.store(draft.url);
  s.entry.category = arena_.store(draft.category);
  s.entry.tags = arena_.store(draft.tags);
  s.live = true;
}

// Records the pair on both sides: the posting list serves queries, and the slot's term list lets
// unindex find those postings without going through every term.
void SearchIndex::post(std::uint32_t slot, std::string_view term, bool check_duplicates) {
  std::uint32_t term_id;
  if (const auto it = term_ids_.find(term); it != term_ids_.end()) {
    term_id = it->second;
  } else {
    if (!free_terms_.empty()) {
      term_id = free_terms_.back();
      free_terms_.pop_back();
    } else {
      term_id = static_cast<std::uint32_t>(terms_.size());
      terms_.emplace_back();
    }
    // The map key must view the arena's copy, because `term` lasts only as long as the field being
    // indexed.
    const std::string_view stored = arena_.store(term);
    terms_[term_id].text = stored;
    term_ids_.emplace(stored, term_id);
    trie_.insert(stored, term_id);
  }
  // Taken only now, because emplace_back above may have moved the whole term table.
  std::vector<std::uint32_t>& postings = terms_[term_id].postings;
  // While one entry is being indexed its slot is the last one appended to every term it
  // already posted to; only re-indexing an entry (a repeated id in a build) needs a search.
  const bool present = check_duplicates ? std::find(postings.begin(), postings.end(), slot) != postings.end()
                                        : !postings.empty() && postings.back() == slot;
  if (present) return;
  postings.push_back(slot);
  slots_[slot].terms.push_back(term_id);
}

// Empties the slot but keeps its id and number; the caller then refills the slot or frees it.
void SearchIndex::unindex(std::uint32_t slot) {
  Slot& s = slots_[slot];
  for (const std::string_view text :
       {s.entry.title, s.entry.username, s.entry.url, s.entry.category, s.entry.tags}) {
    arena_.release(text);
  }
  for (const std::uint32_t term_id : s.terms) {
    std::vector<std::uint32_t>& postings = terms_[term_id].postings;
    std::erase(postings, slot);
    // A term lives only as long as some entry is posted under it, so term_count never includes
    // unused terms.
    if (postings.empty()) release_term(term_id);
  }
  s.terms.clear();
  s.entry = IndexedEntry{.id = s.entry.id};
  s.live = false;
}

// The order matters: the map and the trie look the term up by its text, so both must drop it
// before the arena releases that text. The blank text then marks the id as free.
void SearchIndex::release_term(std::uint32_t term_id) {
  Term& term = terms_[term_id];
  term_ids_.erase(term.text);
  trie_.erase(term.text);
  arena_.release(term.text);
  term.text = {};
  term.postings = {};
  free_terms_.push_back(term_id);
}

// Copies the texts still in use to a new arena and repoints their views. Term ids and slot numbers
// stay as they are, so postings, by_id_ and the trie need no update.
void SearchIndex::compact_if_sparse() {
  if (!arena_.wants_compaction()) return;
  TextArena fresh;
  // The keys view the old arena, so the map is emptied and refilled with views into the new one.
  term_ids_.clear();
  for (std::uint32_t id = 0; id < terms_.size(); ++id) {
    Term& term = terms_[id];
    if (term.text.empty()) continue;
    term.text = fresh.store(term.text);
    term_ids_.emplace(term.text, id);
  }
  for (Slot& s : slots_) {
    if (!s.live) continue;
    for (std::string_view* text :
         {&s.entry.title, &s.entry.username, &s.entry.url, &s.entry.category, &s.entry.tags}) {
      *text = fresh.store(*text);
    }
  }
  arena_ = std::move(fresh);  // the old chunks are zero-filled and unregistered here
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> SearchIndex::ranked_slots(
    const SearchQuery& query) const {
  const std::string lowered = unicode_lower(query.text);
  std::vector<std::string_view> query_terms;
  for_each_term_of_lowered(lowered, [&](std::string_view term) { query_terms.push_back(term); });
  if (query_terms.empty()) return {};

  std::vector<std::uint64_t> best(slots_.size(), 0);  // per entry slot, this query term's best match
  // The slots whose `best` is not 0, so that resetting the table costs only what this query term
  // reached.
  std::vector<std::uint32_t> touched;
  std::vector<Candidate> candidates;
  std::vector<char32_t> code_points;
  std::vector<std::uint32_t> prefixed;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> near;

  for (std::size_t q = 0; q < query_terms.size(); ++q) {
    const std::string_view t = query_terms[q];
    auto mark = [&](std::uint32_t term_id, std::uint64_t rank) {
      for (const std::uint32_t slot : terms_[term_id].postings) {
        // Rank 0 means not yet marked, so a slot is listed once however many of its terms match.
        if (best[slot] == 0) touched.push_back(slot);
        best[slot] = std::max(best[slot], rank);
      }
    };
    if (const auto it = term_ids_.find(t); it != term_ids_.end()) mark(it->second, rank_of(Kind::kExact, 0));
    decode_code_points(t, code_points);
    prefixed.clear();
    trie_.collect_prefixed(code_points, prefixed);
    for (const std::uint32_t term_id : prefixed) {
      const std::size_t length = terms_[term_id].text.size();
      // A collected term of the same length is the query term itself, already marked as exact.
      if (length != t.size()) mark(term_id, rank_of(Kind::kPrefix, length - t.size()));
    }
    // The limit counts bytes: "éb" has two characters but 3 bytes and qualifies, "ab" does not.
    if (query.fuzzy_max_distance != 0 && t.size() >= 3) {
      near.clear();
      trie_.collect_within(code_points, query.fuzzy_max_distance, near);
      for (const auto& [term_id, distance] : near) {
        // A term already marked as a prefix may turn up here again, as "mails" is one edit from
        // "mail"; the maximum in mark keeps the better kind.
        if (terms_[term_id].text.size() >= 3) mark(term_id, rank_of(Kind::kFuzzy, distance));
      }
    }
    if (touched.empty()) return {};

    // The first term's matches become the candidates; later terms can only take some away.
    if (q == 0) {
      candidates.reserve(touched.size());
      for (const std::uint32_t slot : touched) candidates.push_back(Candidate{.slot = slot});
    }
    // Has to come before the reset of `best`, and before add, which has no case for rank 0.
    std::erase_if(candidates, [&](const Candidate& c) { return best[c.slot] == 0; });
    for (Candidate& c : candidates) c.add(best[c.slot]);
    for (const std::uint32_t slot : touched) best[slot] = 0;
    touched.clear();
    if (candidates.empty()) return {};
  }

  // Filters.
  std::optional<std::string> category_lowered;
  std::string_view category_trimmed;
  if (query.category) {
    category_trimmed = trim_unicode_whitespace(*query.category);
    // A filter of nothing but white space counts as no filter.
    if (!category_trimmed.empty()) category_lowered = unicode_lower(category_trimmed);
  }
  std::erase_if(candidates, [&](const Candidate& c) {
    const IndexedEntry& entry = slots_[c.slot].entry;
    // The lowered filter is compared with ASCII letters folded; the filter as typed is also
    // accepted, so that a category with non-ASCII capitals ('ÉCOLE') is found by its own name.
    if (category_lowered && !equal_ignoring_ascii_case(entry.category, *category_lowered) &&
        !equal_ignoring_ascii_case(entry.category, category_trimmed)) {
      return true;
    }
    if (!query.tags.empty()) {
      const std::vector<std::string> entry_tags = split_tag_list(entry.tags);
      for (const std::string& wanted : query.tags) {
        // Each wanted tag must equal a whole tag of the entry; one missing tag drops the
        // candidate.
        if (std::find(entry_tags.begin(), entry_tags.end(), wanted) == entry_tags.end()) return true;
      }
    }
    return false;
  });

  // Equal scores can come about differently: 6 + 6 + 6 + 1 + 1 and five prefixes both make 20, and
  // then 3 exact terms beat none.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.exact_terms != b.exact_terms) return a.exact_terms > b.exact_terms;
    if (a.exact_or_prefix_terms != b.exact_or_prefix_terms)
      return a.exact_or_prefix_terms > b.exact_or_prefix_terms;
    if (a.fuzzy_distance_sum != b.fuzzy_distance_sum) return a.fuzzy_distance_sum < b.fuzzy_distance_sum;
    return slots_[a.slot].entry.title < slots_[b.slot].entry.title;
  });

  std::vector<std::pair<std::uint32_t, std::uint64_t>> ranked;
  ranked.reserve(candidates.size());
  for (const Candidate& c : candidates) ranked.emplace_back(c.slot, c.score);
  return ranked;
}

std::vector<SearchHit> SearchIndex::run(const SearchQuery& query) const {
  const auto ranked = ranked_slots(query);
  std::vector<SearchHit> hits;
  hits.reserve(ranked.size());
  for (const auto& [slot, score] : ranked) {
    const IndexedEntry& e = slots_[slot].entry;
    hits.push_back(SearchHit{std::string(e.title), std::string(e.username), std::string(e.url),
                             std::string(e.category), std::string(e.tags), e.id, score});
  }
  return hits;
}

std::vector<Uuid> SearchIndex::run_ids(const SearchQuery& query) const {
  const auto ranked = ranked_slots(query);
  std::vector<Uuid> ids;
  ids.reserve(ranked.size());
  for (const auto& [slot, score] : ranked) ids.push_back(slots_[slot].entry.id);
  return ids;
}

std::vector<SearchHit> search_text(const SearchIndex& index, std::string_view text) {
  SearchQuery query;
  query.text = std::string(text);
  query.fuzzy_max_distance = kDefaultFuzzyDistance;
  return index.run(query);
}

void set_search_category(SearchQuery& query, std::optional<std::string_view> category) {
  // The trimmed view is copied to a new string before the old filter is replaced, so `category`
  // may even view the query's own filter.
  const std::string_view trimmed = category ? trim_unicode_whitespace(*category) : std::string_view{};
  if (trimmed.empty()) {
    query.category.reset();
  } else {
    query.category = std::string(trimmed);
  }
}

// A request for 9 gives 4, and a request for 0 stays 0, which turns fuzzy matching off.
std::uint64_t requested_fuzzy_distance(std::optional<std::uint64_t> requested) {
  return requested ? std::min(*requested, kMaxRequestedFuzzyDistance) : kDefaultFuzzyDistance;
}

}  // namespace kitewharf::search
