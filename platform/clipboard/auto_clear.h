#pragma once
// Copying a secret to the clipboard and clearing it again after a delay.
//
// `copy_with_auto_clear` puts the text on the clipboard (Clipboard::set_clipboard_text) and,
// only when that succeeded, arms a timer for the delay. When the timer fires the clipboard is
// emptied (set to the empty text) - but only while it still holds the text that was copied:
// if the user has copied something else meanwhile, it is left alone. To tell, the copy
// remembers the text's length and a BLAKE3 hash of it keyed with a random key of its own,
// never the text itself.
//
// A clearing that fails (the clipboard cannot be read or written) writes one line to the
// diagnostics stream, "kitewharf clipboard: clearing the copied secret failed ({error});
// retrying once", and is tried once more after the retry delay; if that fails too, one more
// line, "kitewharf clipboard: clearing the copied secret failed again ({error})". No line
// ever holds the secret.
//
// Every copy is cleared on its own: copy A, then copy B 20 s later: A's timer finds B on the
// clipboard and leaves it, B's timer clears B 30 s after B. When the timer cannot be armed,
// the clipboard is emptied at once and the copy fails with "cannot schedule the clipboard
// clear: {error}" (a secret must not stay on the clipboard with nothing to remove it).
//
// Lifetimes: pending clearings share ownership of the clipboard; the timer and the
// diagnostics stream must outlive them (the process-wide `thread_timer()` and std::cerr in
// the program). Thread-safety: `copy_with_auto_clear` may be called from any thread;
// clearings run on the timer's threads.

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string_view>

#include "core/common/random.h"
#include "platform/clipboard/clipboard.h"

namespace kitewharf::platform {

inline constexpr std::chrono::seconds kSecretClipboardDelay{30};
inline constexpr std::chrono::seconds kClearRetryDelay{1};

// Runs a task once after a delay, on a thread of its own choosing (never on the calling
// thread before `run_after` returns). Errors: a text when the task cannot be scheduled.
class Timer {
 public:
  virtual ~Timer() = default;
  [[nodiscard]] virtual ClipboardStatus run_after(std::chrono::nanoseconds delay,
                                                  std::function<void()> task) = 0;
};

// One detached thread per task that sleeps for the delay, then runs the task. Nothing waits
// for these threads at exit. Thread-safe.
Timer& thread_timer();

class AutoClearClipboard {
 public:
  AutoClearClipboard(std::shared_ptr<Clipboard> clipboard, Timer& timer, std::ostream& diagnostics,
                     RandomSource& random = os_random(),
                     std::chrono::nanoseconds retry_delay = kClearRetryDelay);

  // Copies `text` and arms its clearing `delay` from now. Errors: the clipboard's error text
  // (no timer is armed), or the scheduling error above. The text is only read.
  [[nodiscard]] ClipboardStatus copy_with_auto_clear(std::string_view text, std::chrono::nanoseconds delay);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The entry point of the commands: copies `text` and clears it after `delay` (the copy
// command passes kSecretClipboardDelay). Errors as `copy_with_auto_clear`.
[[nodiscard]] inline ClipboardStatus copy_secret_to_clipboard(AutoClearClipboard& clipboard,
                                                              std::string_view text,
                                                              std::chrono::nanoseconds delay) {
  return clipboard.copy_with_auto_clear(text, delay);
}

}  // namespace kitewharf::platform
