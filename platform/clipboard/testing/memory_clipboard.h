#pragma once
// Test support only (never linked into kitewharf-platform): an in-memory clipboard and a
// timer that the test fires by hand, for the auto-clear rules without a display or sleeping.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clipboard/auto_clear.h"
#include "platform/clipboard/clipboard.h"

namespace kitewharf::platform::testing {

class MemoryClipboard final : public Clipboard {
 public:
  ClipboardStatus set_clipboard_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (!set_failures_.empty()) {
      std::string error = set_failures_.front();
      set_failures_.pop_front();
      return tl::unexpected(std::move(error));
    }
    store(text, !text.empty());
    return {};
  }

  ClipboardResult<std::optional<crypto::SecretBytes>> read_clipboard_text() override {
    std::lock_guard lock(mutex_);
    if (!read_failures_.empty()) {
      std::string error = read_failures_.front();
      read_failures_.pop_front();
      return tl::unexpected(std::move(error));
    }
    if (!text_) return std::optional<crypto::SecretBytes>();
    return std::optional<crypto::SecretBytes>(crypto::SecretBytes::from(text_->span()));
  }

  // Another program copies `text` (without a secret mark).
  void copy_from_elsewhere(std::string_view text) {
    std::lock_guard lock(mutex_);
    store(text, false);
  }
  // Another program puts something that is not text on the clipboard.
  void copy_picture_from_elsewhere() {
    std::lock_guard lock(mutex_);
    text_.reset();
    secret_mark_ = false;
  }
  // The next set or read calls fail with these texts, one each, in order.
  void fail_sets(std::deque<std::string> errors) { set_failures_ = std::move(errors); }
  void fail_reads(std::deque<std::string> errors) { read_failures_ = std::move(errors); }

  // The text now held (nullopt: none), and whether it carries the secret mark.
  [[nodiscard]] std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    if (!text_) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text_->data()), text_->size());
  }
  [[nodiscard]] bool secret_mark() const {
    std::lock_guard lock(mutex_);
    return secret_mark_;
  }
  // The buffer that holds the text now (for checks that it is wiped later).
  [[nodiscard]] const void* held_buffer() const {
    std::lock_guard lock(mutex_);
    return text_ ? text_->data() : nullptr;
  }

 private:
  void store(std::string_view text, bool mark) {
    text_ = crypto::SecretBytes::from({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    secret_mark_ = mark;
  }

  mutable std::mutex mutex_;
  std::optional<crypto::SecretBytes> text_;
  bool secret_mark_ = false;
  std::deque<std::string> set_failures_;
  std::deque<std::string> read_failures_;
};

// Keeps the tasks with their delays; the test runs them when it means time to have passed.
class ManualTimer final : public Timer {
 public:
  ClipboardStatus run_after(std::chrono::nanoseconds delay, std::function<void()> task) override {
    if (refuse_) return tl::unexpected(*refuse_);
    pending_.push_back({delay, std::move(task)});
    return {};
  }

  [[nodiscard]] std::size_t pending() const { return pending_.size(); }
  [[nodiscard]] std::chrono::nanoseconds next_delay() const { return pending_.front().delay; }
  // Runs the oldest pending task (tasks it arms are queued behind the others).
  void fire_next() {
    auto task = std::move(pending_.front().task);
    pending_.pop_front();
    task();
  }
  void refuse(std::string error) { refuse_ = std::move(error); }

 private:
  struct Pending {
    std::chrono::nanoseconds delay;
    std::function<void()> task;
  };
  std::deque<Pending> pending_;
  std::optional<std::string> refuse_;
};

}  // namespace kitewharf::platform::testing
