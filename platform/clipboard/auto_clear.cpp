/*
 * Puts a secret on the clipboard and takes it off again later if it is still there. A copy writes
 * the text first, then hands a keyed fingerprint of it to the timer; the timer's task compares the
 * clipboard with that fingerprint and writes the empty text on a match. A failed clearing arms one
 * more task, whose failure is only reported. Pending tasks co-own the state they need, so they
 * still work after the AutoClearClipboard is destroyed.
 */
#include "platform/clipboard/auto_clear.h"
#include "core/crypto/crash_wipe.h"

#include <array>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/crypto/blake3.h"
#include "core/crypto/ct_equal.h"

namespace kitewharf::platform {
namespace {

constexpr std::string_view kPrefix = "kitewharf clipboard: ";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class DetachedThreadTimer final : public Timer {
 public:
  ClipboardStatus run_after(std::chrono::nanoseconds delay, std::function<void()> task) override {
    // std::thread signals a failed start by throwing; as an error value it lets the copy be
    // undone.
    try {
      std::thread([delay, task = std::move(task)] {
        // An alternate signal stack belongs to a single thread, so every new thread needs its own.
        crypto::ensure_alternate_signal_stack();
        std::this_thread::sleep_for(delay);
        task();
      }).detach();
    } catch (const std::system_error& e) {
      return tl::unexpected(std::string("cannot start a thread: ") + e.what());
    }
    return {};
  }
};

// What a copy remembers of its text: enough to recognise it, nothing to recover it from.
struct CopyMark {
  std::size_t length = 0;
  std::array<std::uint8_t, 32> key{};
  crypto::Blake3Digest digest{};

  CopyMark(std::string_view text, RandomSource& random) : length(text.size()) {
    // The key must be filled before hashing. Being fresh for each copy, it gives equal texts
    // different digests.
    random.fill(key);
    digest = crypto::blake3_keyed_hash(key, bytes_of(text));
  }
  // std::function needs copyable captures, so marks get copied; each copy wipes its own key and
  // digest when destroyed.
  CopyMark(const CopyMark&) = default;
  CopyMark& operator=(const CopyMark&) = default;
  ~CopyMark() {
    crypto::secure_zero(key.data(), key.size());
    crypto::secure_zero(digest.data(), digest.size());
  }

  [[nodiscard]] bool matches(std::span<const std::uint8_t> text) const {
    if (text.size() != length) return false;
    crypto::Blake3Digest other = crypto::blake3_keyed_hash(key, text);
    const bool same = crypto::ct_equal(other, digest);
    // On a match this equals the stored digest, so it is wiped like the mark itself.
    crypto::secure_zero(other.data(), other.size());
    return same;
  }
};

}  // namespace

Timer& thread_timer() {
  static DetachedThreadTimer timer;
  return timer;
}

struct AutoClearClipboard::Shared : std::enable_shared_from_this<Shared> {
  std::shared_ptr<Clipboard> clipboard;
  Timer* timer = nullptr;
  std::ostream* diagnostics = nullptr;
  RandomSource* random = nullptr;
  std::chrono::nanoseconds retry_delay{};
  // Clearings may run on several timer threads at once; the lock keeps their lines from mixing.
  std::mutex diagnostics_mutex;

  void report(const std::string& line) {
    std::lock_guard lock(diagnostics_mutex);
    *diagnostics << kPrefix << line << '\n' << std::flush;
  }

  // Empties the clipboard if it still holds the marked text. An error text when reading or
  // writing the clipboard failed.
  std::optional<std::string> clear_if_unchanged(const CopyMark& mark) {
    auto current = clipboard->read_clipboard_text();
    if (!current) return current.error();
    // Finding no text or a different text counts as success, so neither is reported or retried.
    if (!*current || !mark.matches((*current)->span())) return std::nullopt;  // not ours any more
    // Drops the text just read before the write, so this extra copy does not last through the
    // call.
    current->reset();
    auto cleared = clipboard->set_clipboard_text("");
    if (!cleared) return cleared.error();
    return std::nullopt;
  }

  // With the header's default delays, a first attempt at 30 s that fails is followed by the last
  // one about 1 s later.
  void clear(const CopyMark& mark, bool retried) {
    const auto failure = clear_if_unchanged(mark);
    if (!failure) return;
    if (retried) {
      report("clearing the copied secret failed again (" + *failure + ")");
      return;
    }
    report("clearing the copied secret failed (" + *failure + "); retrying once");
    auto self = shared_from_this();
    // The retry carries the same mark and compares again, so a text copied during the wait is left
    // alone.
    const auto armed = timer->run_after(retry_delay, [self, mark] { self->clear(mark, true); });
    // A retry that cannot be armed counts as the second failure.
    if (!armed) report("clearing the copied secret failed again (" + armed.error() + ")");
  }
};

AutoClearClipboard::AutoClearClipboard(std::shared_ptr<Clipboard> clipboard, Timer& timer,
                                       std::ostream& diagnostics, RandomSource& random,
                                       std::chrono::nanoseconds retry_delay)
    : shared_(std::make_shared<Shared>()) {
  shared_->clipboard = std::move(clipboard);
  shared_->timer = &timer;
  shared_->diagnostics = &diagnostics;
  shared_->random = &random;
  shared_->retry_delay = retry_delay;
}

ClipboardStatus AutoClearClipboard::copy_with_auto_clear(std::string_view text,
                                                         std::chrono::nanoseconds delay) {
  auto copied = shared_->clipboard->set_clipboard_text(text);
  // Nothing was placed, so there is nothing to mark or clear.
  if (!copied) return copied;
  const CopyMark mark(text, *shared_->random);
  auto shared = shared_;
  // Captures the shared state and not `this`, which may be gone when the task runs.
  auto armed = shared_->timer->run_after(delay, [shared, mark] { shared->clear(mark, false); });
  if (armed) return {};
  // Nothing would ever remove the secret: take it off again now.
  (void)shared_->clipboard->set_clipboard_text("");
  return tl::unexpected("cannot schedule the clipboard clear: " + armed.error());
}

}  // namespace kitewharf::platform
