#pragma once
// The clipboard of the desktop session through GTK 3 (the CLIPBOARD selection of the default
// display). A copied text is offered under GTK's text targets (UTF8_STRING, STRING, TEXT,
// COMPOUND_TEXT, text/plain;charset=utf-8, ...) and, when it is not empty, under
// "x-kde-passwordManagerHint" with the data "secret", so that clipboard managers keep it out
// of their history.
//
// The text is served from one SecretBytes buffer that this backend owns while the clipboard
// holds the text; it is zero-filled when the text is replaced or when another program takes
// the clipboard over. (GTK's own transfer buffers for a request that is being answered are
// freed by GTK without being wiped; nothing of ours can reach them.)
//
// Threads: GTK is used only on the thread that runs the default GLib main context (the GTK
// main loop, started after gtk_init). A call from that thread runs at once; a call from any
// other thread is handed to the main loop and waited for, at most `call_limit`. Serving the
// clipboard to other programs needs the main loop to be running.
//
// Errors: "no display" (GTK has no default display), "gtk_clipboard_set_with_data failed",
// "the GTK main loop did not answer within {n} ms".

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/clipboard/clipboard.h"

namespace kitewharf::platform {

inline constexpr std::string_view kPasswordManagerHintTarget = "x-kde-passwordManagerHint";
inline constexpr std::string_view kPasswordManagerHintSecret = "secret";

class GtkClipboardBackend final : public Clipboard {
 public:
  explicit GtkClipboardBackend(std::chrono::milliseconds call_limit = std::chrono::seconds(5))
      : call_limit_(call_limit) {}

  [[nodiscard]] ClipboardStatus set_clipboard_text(std::string_view text) override;
  [[nodiscard]] ClipboardResult<std::optional<crypto::SecretBytes>> read_clipboard_text() override;

 private:
  std::chrono::milliseconds call_limit_;
};

}  // namespace kitewharf::platform
