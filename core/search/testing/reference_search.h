#pragma once
// Two straightforward searches that give the index's results without its structures, for the
// differential tests and as the baselines of the benchmark:
//   - `TermTableScan`: a term table (term -> entry ids) searched by scanning every term for
//     every query term, with a full Levenshtein matrix abandoned at the first row whose
//     minimum exceeds the limit;
//   - `linear_scan_search`: no index at all; every query tokenizes every entry's fields again.
// Both share only the text rules (text_rules.h) with the index. Header-only so that the test
// and the benchmark binaries can both use it.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/common/text.h"
#include "core/common/uuid.h"
#include "core/search/search_index.h"
#include "core/search/term_trie.h"
#include "core/search/text_rules.h"

namespace kitewharf::search::testing {

// An entry with owned texts, and the view of it the index takes.
struct OwnedEntry {
  Uuid id;
  std::vector<std::pair<std::string, std::string>> fields;

  [[nodiscard]] EntryFields view() const {
    EntryFields out{id, {}};
    for (const auto& [name, text] : fields) out.fields.push_back(FieldText{name, text});
    return out;
  }
};

inline std::vector<EntryFields> views_of(const std::vector<OwnedEntry>& entries) {
  std::vector<EntryFields> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.view());
  return out;
}

// The ordering keys of one hit.
struct HitKeys {
  std::uint64_t score = 0;
  std::uint64_t exact = 0;
  std::uint64_t exact_or_prefix = 0;
  std::uint64_t fuzzy_sum = 0;
  std::string title;
  friend bool operator==(const HitKeys&, const HitKeys&) = default;
};

struct ReferenceHit {
  SearchHit hit;
  HitKeys keys;
};

namespace detail {

inline bool is_indexed_name(std::string_view name) {
  return name == "title" || name == "username" || name == "url" || name == "tags" || name == "category" ||
         name == "folder";
}

struct StoredEntry {
  std::string title, username, url, category, tags;
  Uuid id;
};

inline StoredEntry stored_entry_of(const OwnedEntry& e) {
  StoredEntry s;
  s.id = e.id;
  for (const auto& [name, text] : e.fields) {
    if (name == "title") s.title = text;
    if (name == "username") s.username = text;
    if (name == "url") s.url = text;
    if (name == "tags") s.tags = text;
    if (name == "category") s.category = text;
    if (name == "folder" && s.category.empty()) s.category = text;
  }
  return s;
}

// Levenshtein distance, rows over `k`, columns over `t`; nullopt once a finished row's minimum
// exceeds `limit`.
inline std::optional<std::uint64_t> bounded_levenshtein(const std::vector<char32_t>& k,
                                                        const std::vector<char32_t>& t, std::uint64_t limit) {
  std::vector<std::uint64_t> prev(t.size() + 1);
  std::vector<std::uint64_t> row(t.size() + 1);
  for (std::size_t j = 0; j <= t.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= k.size(); ++i) {
    row[0] = i;
    std::uint64_t row_min = row[0];
    for (std::size_t j = 1; j <= t.size(); ++j) {
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (k[i - 1] == t[j - 1] ? 0 : 1)});
      row_min = std::min(row_min, row[j]);
    }
    if (row_min > limit) return std::nullopt;
    std::swap(prev, row);
  }
  if (prev[t.size()] > limit) return std::nullopt;
  return prev[t.size()];
}

// (kind, number) of index term k for query term t: kind 3 exact, 2 prefix, 1 fuzzy, 0 none.
inline std::pair<int, std::uint64_t> match_term(std::string_view k, std::string_view t, std::uint64_t limit) {
  if (k == t) return {3, 0};
  if (k.size() >= t.size() && k.substr(0, t.size()) == t) return {2, k.size() - t.size()};
  if (limit == 0 || t.size() < 3 || k.size() < 3) return {0, 0};
  std::vector<char32_t> kc;
  std::vector<char32_t> tc;
  decode_code_points(k, kc);
  decode_code_points(t, tc);
  const std::uint64_t diff = kc.size() > tc.size() ? kc.size() - tc.size() : tc.size() - kc.size();
  if (diff > limit) return {0, 0};
  if (const auto d = bounded_levenshtein(kc, tc, limit)) return {1, *d};
  return {0, 0};
}

inline bool better(std::pair<int, std::uint64_t> a, std::pair<int, std::uint64_t> b) {
  return a.first != b.first ? a.first > b.first : a.second < b.second;
}

inline bool ascii_ieq(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Filters, scoring and ordering shared by both searches, from per-term match tables.
inline std::vector<ReferenceHit> finish(
    const std::vector<std::map<Uuid, std::pair<int, std::uint64_t>>>& tables,
    const std::map<Uuid, StoredEntry>& entries, const SearchQuery& query) {
  std::vector<ReferenceHit> out;
  for (const auto& [id, first] : tables.front()) {
    bool everywhere = true;
    for (const auto& table : tables) everywhere = everywhere && table.contains(id);
    if (!everywhere) continue;
    const auto found = entries.find(id);
    if (found == entries.end()) continue;
    const StoredEntry& e = found->second;
    if (query.category) {
      const std::string trimmed(trim_unicode_whitespace(*query.category));
      if (!trimmed.empty() && !ascii_ieq(e.category, unicode_lower(trimmed)) &&
          !ascii_ieq(e.category, trimmed)) {
        continue;
      }
    }
    const std::vector<std::string> tags = split_tag_list(e.tags);
    bool tags_ok = true;
    for (const auto& wanted : query.tags)
      tags_ok = tags_ok && std::find(tags.begin(), tags.end(), wanted) != tags.end();
    if (!tags_ok) continue;
    HitKeys keys;
    keys.title = e.title;
    for (const auto& table : tables) {
      const auto [kind, number] = table.at(id);
      keys.score += kind == 3 ? 6 : kind == 2 ? 4 : 1;
      keys.exact += kind == 3;
      keys.exact_or_prefix += kind >= 2;
      keys.fuzzy_sum += kind == 1 ? number : 0;
    }
    out.push_back({SearchHit{e.title, e.username, e.url, e.category, e.tags, e.id, keys.score}, keys});
  }
  std::stable_sort(out.begin(), out.end(), [](const ReferenceHit& a, const ReferenceHit& b) {
    return std::tuple(b.keys.score, b.keys.exact, b.keys.exact_or_prefix, a.keys.fuzzy_sum, a.keys.title) <
           std::tuple(a.keys.score, a.keys.exact, a.keys.exact_or_prefix, b.keys.fuzzy_sum, b.keys.title);
  });
  return out;
}

inline std::vector<std::string> query_terms(const SearchQuery& query) { return tokenize_terms(query.text); }

}  // namespace detail

// The term table searched by a scan of every term.
class TermTableScan {
 public:
  explicit TermTableScan(const std::vector<OwnedEntry>& entries) {
    for (const auto& e : entries) {
      entries_[e.id] = detail::stored_entry_of(e);
      for (const auto& [name, text] : e.fields) {
        if (!detail::is_indexed_name(name)) continue;
        for (const auto& term : tokenize_terms(text)) terms_[term].insert(e.id);
      }
    }
  }

  [[nodiscard]] std::vector<ReferenceHit> run(const SearchQuery& query) const {
    const auto terms = detail::query_terms(query);
    if (terms.empty()) return {};
    std::vector<std::map<Uuid, std::pair<int, std::uint64_t>>> tables;
    for (const auto& t : terms) {
      auto& table = tables.emplace_back();
      for (const auto& [k, ids] : terms_) {
        const auto m = detail::match_term(k, t, query.fuzzy_max_distance);
        if (m.first == 0) continue;
        for (const auto& id : ids) {
          auto [it, fresh] = table.try_emplace(id, m);
          if (!fresh && detail::better(m, it->second)) it->second = m;
        }
      }
      if (table.empty()) return {};
    }
    return detail::finish(tables, entries_, query);
  }

  [[nodiscard]] const std::map<std::string, std::set<Uuid>>& terms() const { return terms_; }

 private:
  std::map<std::string, std::set<Uuid>> terms_;
  std::map<Uuid, detail::StoredEntry> entries_;
};

// No index: every entry's fields are tokenized again for every query.
inline std::vector<ReferenceHit> linear_scan_search(const std::vector<OwnedEntry>& entries,
                                                    const SearchQuery& query) {
  const auto terms = detail::query_terms(query);
  if (terms.empty()) return {};
  std::vector<std::map<Uuid, std::pair<int, std::uint64_t>>> tables(terms.size());
  std::map<Uuid, detail::StoredEntry> stored;
  for (const auto& e : entries) {
    stored[e.id] = detail::stored_entry_of(e);
    for (const auto& [name, text] : e.fields) {
      if (!detail::is_indexed_name(name)) continue;
      for (const auto& k : tokenize_terms(text)) {
        for (std::size_t q = 0; q < terms.size(); ++q) {
          const auto m = detail::match_term(k, terms[q], query.fuzzy_max_distance);
          if (m.first == 0) continue;
          auto [it, fresh] = tables[q].try_emplace(e.id, m);
          if (!fresh && detail::better(m, it->second)) it->second = m;
        }
      }
    }
  }
  for (const auto& table : tables) {
    if (table.empty()) return {};
  }
  return detail::finish(tables, stored, query);
}

}  // namespace kitewharf::search::testing
