#pragma once
// The system clipboard as the program needs it: put a text there, and read back the text
// that is there now. Implementations: the GTK 3 backend (gtk_clipboard.h) and an in-memory
// fake for tests (testing/memory_clipboard.h).
//
// A copied text that is not empty is marked as a secret for clipboard managers and history
// tools: next to the text targets it offers the target "x-kde-passwordManagerHint" with the
// data "secret" (the convention clipboard managers on Linux desktops honour to keep an
// entry out of their history). The empty text is offered without the mark.
//
// Errors are texts (the command layer answers "clipboard: {text}"); they never hold the
// copied text. Thread-safety: implementations are safe to call from any thread.
// Secrets: the implementation keeps exactly one copy of a copied text, in SecretBytes, for as
// long as the clipboard holds it (the clipboard's content itself), and zero-fills it once the
// clipboard is cleared or taken over by another program.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/crypto/secret.h"

namespace kitewharf::platform {

using ClipboardStatus = tl::expected<void, std::string>;
template <class T>
using ClipboardResult = tl::expected<T, std::string>;

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Replaces the clipboard's contents with `text` (UTF-8), marked as a secret unless empty.
  [[nodiscard]] virtual ClipboardStatus set_clipboard_text(std::string_view text) = 0;

  // The text on the clipboard now, whoever put it there; nullopt when it holds no text.
  [[nodiscard]] virtual ClipboardResult<std::optional<crypto::SecretBytes>> read_clipboard_text() = 0;
};

}  // namespace kitewharf::platform
