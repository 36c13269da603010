/*
 * Builds a list of made-up words once, then assembles entries from it, with a single generator
 * behind every random choice. Each draw advances that shared state, so an entry depends on the
 * seed, the vocabulary size and everything drawn before it. Adding, removing or reordering a draw
 * therefore shifts the data that follows, even where the seed stays the same.
 */
#pragma once
// Deterministic synthetic vault entries for the differential tests and the benchmark: titles,
// user names, URLs, tags, categories and folders drawn from a fixed-seed generator over a
// vocabulary of made-up words (a few with non-ASCII letters), plus the fields the index must
// ignore (password, notes, one-time-password secret). Header-only.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/common/uuid.h"
#include "core/search/testing/reference_search.h"

namespace kitewharf::search::testing {

class SyntheticVault {
 public:
  // `vocabulary` must be above 0, since `word` takes a remainder by the size of `words_`. Repeated
  // words are kept, so the number of distinct words can be lower than asked for.
  explicit SyntheticVault(std::uint64_t seed, std::size_t vocabulary = 4000) : rng_(seed) {
    static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ba", "de",
                                             "fi", "go", "hu", "ja", "ke", "li", "mo", "nu", "pa", "qui",
                                             "re", "so", "tu", "ve", "wa", "xo", "ye", "zu", "an", "el",
                                             "ir", "om", "ül", "é",  "ña", "st", "tr", "pl", "gr", "ch"};
    constexpr std::size_t kCount = sizeof(kSyllables) / sizeof(kSyllables[0]);
    for (std::size_t i = 0; i < vocabulary; ++i) {
      std::string word;
      // Two to four syllables, as pick(3) gives 0, 1 or 2.
      const std::size_t syllables = 2 + pick(3);
      for (std::size_t s = 0; s < syllables; ++s) word += kSyllables[pick(kCount)];
      words_.push_back(word);
    }
  }

  // The list does not grow after construction, so the reference stays good while this object keeps
  // its words.
  [[nodiscard]] const std::string& word() { return words_[pick(words_.size())]; }

  // Raises only an ASCII first letter: "kalo" becomes "Kalo", while a word that starts with "ü" or
  // "é" begins with a byte outside a-z and stays as it is.
  [[nodiscard]] std::string capitalised(const std::string& w) {
    std::string out = w;
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
  }

  [[nodiscard]] OwnedEntry entry() {
    OwnedEntry e;
    for (auto& b : e.id.bytes) b = static_cast<std::uint8_t>(rng_());
    std::string title = capitalised(word());
    // The loop count is drawn once, in the initialiser, so a title has one to three words.
    for (std::size_t i = pick(3); i > 0; --i) title += " " + word();
    std::string user = word() + (pick(2) ? "." + word() : std::to_string(pick(1000)));
    if (pick(3) == 0) user += "@" + word() + ".com";
    std::string url = "https://" + std::string(pick(2) ? "www." : "") + word() + "." + kTlds[pick(4)];
    for (std::size_t i = pick(3); i > 0; --i) url += "/" + word();
    std::string tags;
    // Zero to three tags, possibly repeated. The separator varies between ", " and "; " to
    // exercise both cuts of the tag splitter, as in "work; bank".
    for (std::size_t i = pick(4); i > 0; --i)
      tags += std::string(tags.empty() ? "" : pick(2) ? ", " : "; ") + kTags[pick(8)];
    e.fields = {{"category", pick(3) ? kCategories[pick(5)] : ""},
                {"folder", pick(2) ? kFolders[pick(4)] : ""},
                {"notes", "note " + word() + " " + word()},
                {"password", "pw-" + word() + std::to_string(pick(100000))},
                {"tags", tags},
                {"title", title},
                {"totp_secret", "JBFHX9CSUMMI2IFV"},
                {"url", url},
                {"username", user}};
    return e;
  }

  // Continues from the current generator state: entries(2) called twice gives the same four
  // entries as one entries(4) on a fresh vault of the same seed.
  [[nodiscard]] std::vector<OwnedEntry> entries(std::size_t n) {
    std::vector<OwnedEntry> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(entry());
    return out;
  }

  // Gives 0 to n - 1; `n` must not be 0. The standard fixes the output of std::mt19937_64 but not
  // that of std::uniform_int_distribution, so a plain remainder does not tie the draw to one
  // library.
  [[nodiscard]] std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

 private:
  // `entry` passes the lengths of these four arrays to `pick` as literals, so a changed array
  // needs its literal changed too.
  static constexpr const char* kTlds[] = {"com", "org", "net", "de"};
  static constexpr const char* kTags[] = {"work", "personal", "home",   "email",
                                          "bank", "Shopping", "travel", "dev"};
  static constexpr const char* kCategories[] = {"Work", "Personal", "Finance", "Social", "École"};
  static constexpr const char* kFolders[] = {"Archive", "Finance", "Shared", "Old"};

  std::mt19937_64 rng_;
  std::vector<std::string> words_;
};

}  // namespace kitewharf::search::testing
