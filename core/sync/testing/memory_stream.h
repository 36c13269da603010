#pragma once
// Test support: an in-memory SyncStream whose behaviour a test scripts — reads handed out in
// chunks of chosen sizes, an end of stream or a stall once the input is used up, writes that
// take at most a chosen number of bytes or none at all, and injected stream errors.

// First: it includes <utility> ahead of Boost.Asio's awaitable.hpp, which needs it.
#include "core/sync/sync_stream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace kitewharf::sync::testing {

class MemoryStream final : public SyncStream {
 public:
  // What a read does once the scripted input is used up.
  enum class AtEnd : std::uint8_t { EndOfStream, Stall, Error };

  explicit MemoryStream(std::vector<std::uint8_t> input = {}) : input_(std::move(input)) {}

  // Read sizes handed out in turn (the last one repeats); empty: everything at once.
  std::vector<std::size_t> read_chunks;
  AtEnd at_end = AtEnd::EndOfStream;
  StreamErrorCode read_error = asio::error::connection_reset;
  // Each write takes at most this many bytes; after `writes_before_zero` writes every write
  // takes none.
  std::size_t write_chunk = SIZE_MAX;
  std::optional<std::size_t> writes_before_zero;
  std::optional<StreamErrorCode> write_error;

  std::vector<std::uint8_t> written;
  bool write_closed = false;
  std::size_t reads = 0;
  bool stalled = false;

  awaitable<StreamResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (position_ == input_.size()) {
      if (at_end == AtEnd::EndOfStream) co_return std::size_t{0};
      if (at_end == AtEnd::Error) co_return tl::unexpected(read_error);
      // Wait until the test cancels the stall (`release_stall`), like a peer that never sends.
      stalled = true;
      stall_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      StreamErrorCode ec;
      co_await stall_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return tl::unexpected(asio::error::make_error_code(asio::error::operation_aborted));
    }
    std::size_t n = std::min(out.size(), input_.size() - position_);
    if (!read_chunks.empty()) n = std::min(n, read_chunks[std::min(reads, read_chunks.size() - 1)]);
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(position_), n, out.begin());
    position_ += n;
    ++reads;
    co_return n;
  }

  awaitable<StreamResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    if (write_error) co_return tl::unexpected(*write_error);
    if (writes_before_zero && writes_ == *writes_before_zero) co_return std::size_t{0};
    ++writes_;
    const std::size_t n = std::min(data.size(), write_chunk);
    written.insert(written.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }

  StreamErrorCode close_write() override {
    write_closed = true;
    return {};
  }

  // Scripted input bytes not yet handed to a reader.
  [[nodiscard]] std::size_t unread() const { return input_.size() - position_; }

  // Ends a stalled read with operation_aborted.
  void release_stall() {
    if (stall_) stall_->cancel();
  }

 private:
  std::vector<std::uint8_t> input_;
  std::size_t position_ = 0;
  std::size_t writes_ = 0;
  std::optional<asio::steady_timer> stall_;
};

}  // namespace kitewharf::sync::testing
