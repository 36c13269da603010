/*
 * Appends texts to the last chunk and wipes them on release, without reusing their space.
 */
#include "core/search/text_arena.h"

#include <algorithm>
#include <cstring>

namespace kitewharf::search {

std::string_view TextArena::store(std::string_view text) {
  if (text.empty()) return {};
  // A text never spans chunks; one larger than kChunkSize gets a chunk of exactly its own size.
  if (chunks_.empty() || chunks_.back().size() - used_ < text.size()) {
    chunks_.push_back(crypto::SecretBytes::zeroed(std::max(kChunkSize, text.size())));
    used_ = 0;
  }
  auto* at = chunks_.back().mutable_span().data() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  live_ += text.size();
  return {reinterpret_cast<const char*>(at), text.size()};
}

// Release each stored view once: a second call would subtract its size from `live_` again.
void TextArena::release(std::string_view stored) noexcept {
  if (stored.empty()) return;
  crypto::secure_zero(const_cast<char*>(stored.data()), stored.size());
  live_ -= stored.size();
  dead_ += stored.size();
}

}  // namespace kitewharf::search
