// Search index: build time, and exact, prefix, fuzzy and broad (one first letter) query times at 1,000,
// 10,000 and 100,000 entries, beside two searches without the index's structures over the same decrypted
// entries: a scan of every term of a term table, and a plain scan that tokenizes every entry.
// Entries and queries come from a fixed seed, so every run measures the same work.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/search/search_index.h"
#include "core/search/testing/reference_search.h"
#include "core/search/testing/synthetic_entries.h"
#include "core/search/text_rules.h"

namespace kitewharf::search {
namespace {

enum class QueryKind { kExact, kPrefix, kFuzzy, kBroad };

struct Corpus {
  std::vector<testing::OwnedEntry> entries;
  std::vector<EntryFields> views;
  std::vector<std::string> exact;
  std::vector<std::string> prefix;
  std::vector<std::string> fuzzy;
  std::vector<std::string> broad;
  std::unique_ptr<SearchIndex> index;
  std::unique_ptr<testing::TermTableScan> term_scan;

  const std::vector<std::string>& queries(QueryKind kind) const {
    switch (kind) {
      case QueryKind::kExact:
        return exact;
      case QueryKind::kPrefix:
        return prefix;
      case QueryKind::kFuzzy:
        return fuzzy;
      case QueryKind::kBroad:
        break;
    }
    return broad;
  }
};

// One corpus per size, made on first use and kept for the process.
Corpus& corpus(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Corpus>> made;
  auto& slot = made[n];
  if (slot) return *slot;
  slot = std::make_unique<Corpus>();
  Corpus& c = *slot;
  testing::SyntheticVault vault(0x6b697465);
  c.entries = vault.entries(n);
  c.views = testing::views_of(c.entries);
  // Queries are words of the entries' titles: whole, their first three letters, and with one
  // letter replaced (a fuzzy match at distance 1).
  for (int i = 0; i < 64; ++i) {
    const auto& title = c.entries[vault.pick(n)].fields[5].second;
    const auto words = tokenize_terms(title);
    std::string w = words[vault.pick(words.size())];
    c.exact.push_back(w);
    c.prefix.push_back(w.substr(0, 3));
    w[w.size() / 2] = w[w.size() / 2] == 'q' ? 'x' : 'q';
    c.fuzzy.push_back(w);
  }
  // The first letters a search field sees first, each a prefix of the terms of a large share
  // of the entries.
  for (const char* letter : {"k", "s", "t", "m", "b", "g"}) c.broad.push_back(letter);
  return c;
}

const SearchIndex& index_for(std::size_t n) {
  Corpus& c = corpus(n);
  if (!c.index) c.index = std::make_unique<SearchIndex>(search_index_build(c.views));
  return *c.index;
}

const testing::TermTableScan& term_scan_for(std::size_t n) {
  Corpus& c = corpus(n);
  if (!c.term_scan) c.term_scan = std::make_unique<testing::TermTableScan>(c.entries);
  return *c.term_scan;
}

SearchQuery query_of(const std::string& text) {
  SearchQuery q;
  q.text = text;
  q.fuzzy_max_distance = 1;
  return q;
}

void BM_Build(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    SearchIndex index = search_index_build(c.views);
    benchmark::DoNotOptimize(index);
  }  // the drop (wipe and unregistration) is timed too
}

// One entry change (the entry commands' path): an existing entry's fields replaced.
void BM_Upsert(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  SearchIndex index = search_index_build(c.views);
  testing::SyntheticVault vault(99);
  std::vector<testing::OwnedEntry> replacements = vault.entries(256);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& target = c.views[(i * 7919) % c.views.size()];
    const auto fields = replacements[i % replacements.size()].view().fields;
    search_index_upsert(index, target.id, fields);
    ++i;
  }
}

// A query kind's hits, whole (as a search answers them) or by id alone (as the entry list asks
// for them at each keystroke).
enum class Hits { kWhole, kIds };

template <QueryKind kKind, Hits kHits = Hits::kWhole>
void BM_Index(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const SearchIndex& index = index_for(n);
  const auto& queries = corpus(n).queries(kKind);
  std::size_t i = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    const SearchQuery query = query_of(queries[i++ % queries.size()]);
    if constexpr (kHits == Hits::kIds) {
      auto result = run_search_ids(index, query);
      hits += result.size();
      benchmark::DoNotOptimize(result);
    } else {
      auto result = run_search(index, query);
      hits += result.size();
      benchmark::DoNotOptimize(result);
    }
  }
  state.counters["hits/query"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

template <QueryKind kKind>
void BM_TermTableScan(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto& scan = term_scan_for(n);
  const auto& queries = corpus(n).queries(kKind);
  std::size_t i = 0;
  for (auto _ : state) {
    auto result = scan.run(query_of(queries[i++ % queries.size()]));
    benchmark::DoNotOptimize(result);
  }
}

template <QueryKind kKind>
void BM_LinearScan(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Corpus& c = corpus(n);
  const auto& queries = c.queries(kKind);
  std::size_t i = 0;
  for (auto _ : state) {
    auto result = testing::linear_scan_search(c.entries, query_of(queries[i++ % queries.size()]));
    benchmark::DoNotOptimize(result);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)
      ->Arg(10000)
      ->Arg(100000)
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
}
// The baselines are slow at 100,000 entries; a few iterations are enough to see the ratio.
void baseline_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)
      ->Arg(10000)
      ->Arg(100000)
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true);
  b->MinTime(0.2);
}

BENCHMARK(BM_Build)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upsert)->Apply(sizes);
BENCHMARK(BM_Index<QueryKind::kExact>)->Name("BM_IndexExact")->Apply(sizes);
BENCHMARK(BM_Index<QueryKind::kPrefix>)->Name("BM_IndexPrefix")->Apply(sizes);
BENCHMARK(BM_Index<QueryKind::kFuzzy>)->Name("BM_IndexFuzzy")->Apply(sizes);
BENCHMARK(BM_Index<QueryKind::kBroad>)->Name("BM_IndexBroad")->Apply(sizes);
BENCHMARK(BM_Index<QueryKind::kBroad, Hits::kIds>)->Name("BM_IndexBroadIds")->Apply(sizes);
BENCHMARK(BM_TermTableScan<QueryKind::kExact>)->Name("BM_TermTableScanExact")->Apply(baseline_sizes);
BENCHMARK(BM_TermTableScan<QueryKind::kFuzzy>)->Name("BM_TermTableScanFuzzy")->Apply(baseline_sizes);
BENCHMARK(BM_LinearScan<QueryKind::kExact>)->Name("BM_LinearScanExact")->Apply(baseline_sizes);
BENCHMARK(BM_LinearScan<QueryKind::kPrefix>)->Name("BM_LinearScanPrefix")->Apply(baseline_sizes);
BENCHMARK(BM_LinearScan<QueryKind::kFuzzy>)->Name("BM_LinearScanFuzzy")->Apply(baseline_sizes);

}  // namespace
}  // namespace kitewharf::search
