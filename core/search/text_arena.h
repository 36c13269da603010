#pragma once
// Registered storage for the search index's decrypted texts.
//
// The index owns one copy of every indexed field text and every term. Registering each of
// those strings with the SecretRegistry one by one would make dropping a large index
// quadratic (every unregistration is a pass over the whole registry), so the texts live in a
// few large chunks instead, each a `SecretBytes` block: registered for the crash-time wipe
// from allocation, zero-filled and unregistered when freed. A chunk never moves, so views
// into it stay valid until the text is released or the arena is dropped.
//
// Released texts are zero-filled at once and counted as dead space; `wants_compaction` tells
// the owner when dead space outweighs live text, and the owner then copies its live texts
// into a fresh arena and drops the old one.
//
// Thread-compatible. Holds secrets; never hands out copies, only views.

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto/secret.h"

namespace kitewharf::search {

class TextArena {
 public:
  static constexpr std::size_t kChunkSize = 256 * 1024;

  TextArena() = default;
  // A moved-from arena is empty.
  TextArena(TextArena&& other) noexcept { *this = std::move(other); }
  TextArena& operator=(TextArena&& other) noexcept {
    if (this != &other) {
      chunks_ = std::move(other.chunks_);
      other.chunks_.clear();
      used_ = std::exchange(other.used_, 0);
      live_ = std::exchange(other.live_, 0);
      dead_ = std::exchange(other.dead_, 0);
    }
    return *this;
  }

  // A registered copy of `text`; an empty text takes no storage and gives an empty view.
  [[nodiscard]] std::string_view store(std::string_view text);
  // Zero-fills a view returned by `store` and counts its bytes as dead.
  void release(std::string_view stored) noexcept;

  [[nodiscard]] bool wants_compaction() const { return dead_ > kChunkSize && dead_ > live_; }
  [[nodiscard]] std::size_t live_bytes() const { return live_; }
  // The registered blocks, for callers that check what the crash wipe covers.
  [[nodiscard]] const std::vector<crypto::SecretBytes>& chunks() const { return chunks_; }

 private:
  std::vector<crypto::SecretBytes> chunks_;
  std::size_t used_ = 0;  // bytes used in chunks_.back()
  std::size_t live_ = 0;
  std::size_t dead_ = 0;
};

}  // namespace kitewharf::search
