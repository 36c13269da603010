#pragma once
// The import, export, one-time code, generator and copy commands (synchronous):
//   export_entries(format) [guarded]           the generic CSV of the live entries
//   export_entries_to_file(path, format) [guarded while exporting]
//                                              bytes written; the file is written after the
//                                              session lock is released
//   import_entries(format, content) [guarded]  ImportResult {imported, skipped, errors}:
//                                              parser messages, then "row {n}: {}" per entry
//                                              the store refused (n counts parsed entries)
//   import_entries_from_file(path, format)     the file is read (UTF-8) before the lock
//   get_totp_code(entryId) [guarded]           TotpCode {code, remaining_seconds, period};
//                                              an "otpauth://" URI or a bare base32 secret
//                                              (upper-cased; unpadded, then padded; SHA-1,
//                                              6 digits, 30 s); stamps the last access
//   generate_password(options) [none]          the generated text (core/crypto/pwgen.h)
//   copy_password(entryId) [guarded]           null; the password goes to the clipboard,
//                                              marked secret, and is cleared after 30 s if
//                                              still there; no password: nothing copied
// Formats: "generic_csv", "bitwarden_csv", "keepass_csv", "onepassword_csv" (exact); only
// the first can be exported.
// Errors: "unknown format: {}" (before the session), "export: {}", "write {path}: {}",
// "parse: {}", "read {path}: {}", "invalid UUID: {}", "read: {}", "Entry not found",
// "No TOTP secret on this entry", "totp parse: {}", "base32 decode: {}", "clipboard: {}", and
// for a generator length above 1024 the generator's own refusal. No text carries a secret.
// Secrets: exported text, one-time keys and the copied password are wiped after use; the CSV
// answered by export_entries holds every password in clear (as asked).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "apps/desktop/commands/dispatcher.h"
#include "platform/clipboard/auto_clear.h"

namespace kitewharf::app {

struct EntryToolPlaces {
  std::shared_ptr<platform::AutoClearClipboard> clipboard;  // null: copy_password is not added
  // How long a copied password stays; only the end-to-end tests shorten it.
  std::chrono::nanoseconds clipboard_delay = platform::kSecretClipboardDelay;
  // The record of writes under way that a CSV export is entered into (pending_writes.h), so
  // that its plaintext temporary file, should the program be killed, goes at the next start;
  // nullopt: none. add_all_commands puts it beside the configuration file.
  std::optional<std::filesystem::path> pending_writes;
};

void add_entry_tool_commands(Dispatcher& dispatcher, EntryToolPlaces places);

}  // namespace kitewharf::app
