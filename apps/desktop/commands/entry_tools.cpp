/*
 * Turns import, export, one-time code, generator and copy requests into dispatcher commands that
 * answer JSON or an error text. For import and export, the format is checked first, then the vault
 * work runs in a callback under the session guard, and a file is read before that callback or
 * written after it. The two commands that use a single entry share one lookup, which also stamps
 * the access. Local copies of exported, imported, generated and copied text are wiped once the
 * answer, file or clipboard has been served.
 */
#include "apps/desktop/commands/entry_tools.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "apps/desktop/commands/catalogue.h"
#include "apps/desktop/commands/command_records.h"
#include "apps/desktop/commands/entries.h"
#include "apps/desktop/commands/file_write.h"
#include "apps/desktop/commands/session_rules.h"
#include "core/common/utf8.h"
#include "core/crdt/entry_merge.h"
#include "core/crypto/base32.h"
#include "core/crypto/otpauth.h"
#include "core/crypto/pwgen.h"
#include "core/crypto/totp.h"
#include "core/import/layouts.h"
#include "core/vault/csv_import.h"
#include "core/vault/listings.h"

namespace kitewharf::app {
namespace {

using session::VaultSession;

// Puts the failing step before the vault's message, so an export failure reads "export: " and then
// the formatted error.
CommandOutcome with_context(std::string_view context, const VaultError& error) {
  return string_error(std::string(context).append(": ").append(format_vault_error(error)));
}

tl::expected<import::ImportFormat, std::string> format_of(const std::string& text) {
  auto format = import::import_format_from_argument(text);
  if (!format) return tl::unexpected("unknown format: " + text);
  return *format;
}

// export_entries without reading its arguments: the CSV text or the answer's failure.
// The CSV text of the open vault; `vault_files`, when given, receives the vault's files on disk.
tl::expected<std::string, CommandOutcome> export_csv(const CommandInput& in, const std::string& format_text,
                                                     VaultFileIds* vault_files = nullptr) {
  // Checked before the session is taken, so an unknown format gets the same answer whatever state
  // the session is in.
  auto format = format_of(format_text);
  if (!format) return tl::unexpected(string_error(format.error()));
  // The callback can only return a CommandOutcome, so the text leaves it through this captured
  // local.
  std::string csv;
  CommandOutcome outcome =
      with_guarded_session(in.state.session, [&](VaultSession& session) -> CommandOutcome {
        auto text = vault::export_entries_csv(session.vault(), *format);
        if (!text) return with_context("export", text.error());
        csv = std::move(*text);
        // Collected while the session is still held, because the caller compares its target with
        // these ids after the guard has ended.
        if (vault_files != nullptr) *vault_files = vault_file_ids(session.vault());
        // Only marks success; the value is dropped and `csv` is what gets returned.
        return Json(nullptr);
      });
  if (!outcome) return tl::unexpected(std::move(outcome));
  return csv;
}

// Parses, stores, then indexes, all within one guarded call, so the search index is updated in the
// same session that took the entries.
CommandOutcome import_csv(const CommandInput& in, const std::string& format_text, std::string_view content) {
  auto format = format_of(format_text);
  if (!format) return string_error(format.error());
  return with_guarded_session(in.state.session, [&](VaultSession& session) -> CommandOutcome {
    auto parsed = import::parse_csv_import(*format, content);
    if (!parsed) return with_context("parse", parsed.error());
    auto stored = vault::import_parsed_entries(session.vault(), *parsed);
    if (!stored) return with_context("import", stored.error());
    // `ids` runs parallel to the parsed entries, and an entry that was not stored has no id. With
    // three entries and the second refused, ids 0 and 2 are indexed with the fields of entries 0
    // and 2.
    for (std::size_t i = 0; i < stored->ids.size(); ++i) {
      if (!stored->ids[i]) continue;
      std::vector<vault::FieldInput> pairs;
      for (const import::ImportedField& field : parsed->entries[i].fields)
        pairs.push_back({field.key, field.text()});
      search::search_index_upsert(session.search_index(), *stored->ids[i], searchable_fields(pairs));
    }
    ImportResult result{stored->imported, parsed->skipped, parsed->errors};
    // The store's messages go after the parser's: one parse error and two store errors give three,
    // in that order.
    result.errors.insert(result.errors.end(), stored->errors.begin(), stored->errors.end());
    return record_json(result);
  });
}

// The live entry's content, with its last access stamped; the answer's failure otherwise.
tl::expected<records::EntryContent, CommandOutcome> read_used_entry(const CommandInput& in,
                                                                    VaultSession& session) {
  auto id = parse_entry_id(*in.args.text("entryId"));
  if (!id) return tl::unexpected(string_error(id.error()));
  auto content = vault::get_entry_content(session.vault(), *id);
  if (!content) return tl::unexpected(with_context("read", content.error()));
  // Two layers: the outer result failed above if the read itself failed, while an empty inner
  // value means there is no such entry.
  if (!*content) return tl::unexpected(string_error("Entry not found"));
  (void)vault::touch_entry_accessed(session.vault(), *id);  // a missed stamp only affects "recent"
  return std::move(**content);
}

CommandOutcome get_totp_code(const CommandInput& in, VaultSession& session) {
  auto content = read_used_entry(in, session);
  if (!content) return std::move(content).error();
  const auto secret = crdt::entry_field_str(*content, "totp_secret");
  // A missing field and an empty one get the same answer. The access has already been stamped by
  // then.
  if (!secret || secret->empty()) return string_error("No TOTP secret on this entry");
  crypto::TotpConfig config;
  // The match is case-sensitive; text without this exact prefix is decoded as base32.
  if (secret->starts_with("otpauth://")) {
    auto parsed = crypto::parse_otpauth_uri(*secret);
    if (!parsed) return with_context("totp parse", parsed.error());
    config = std::move(*parsed);
  } else {
    auto key = crypto::decode_base32_secret(*secret);
    if (!key) return string_error("base32 decode: " + crypto::format_base32_error(key.error()));
    // Only the key is set here, so the period and the other settings stay at TotpConfig's
    // defaults, whereas a URI replaces the whole config.
    config.secret = std::move(*key);
  }
  const Clock& clock = *session.vault().services.clock;
  if (clock.now_ms() < 0) return string_error("totp: system time is before the Unix epoch");
  TotpCode code{crypto::totp_now(config, clock), crypto::totp_seconds_remaining(config.period, clock),
                config.period};
  return record_json(code);
}

CommandOutcome generate_password(const CommandInput& in) {
  const PwgenOptions options = *in.args.record("options", kPwgenOptionsRecord);
  crypto::PwgenSettings settings{options.length, crypto::pwgen_charset_from_text(options.charset),
                                 options.exclude_ambiguous, options.separator};
  auto text = crypto::pwgen_generate(settings, os_random());
  // The generator's own reason is reported as an invalid "options" argument.
  if (!text) return string_error(in.args.invalid("options", text.error().reason));
  // The answer must take its copy before the wipe below clears the source.
  Json answer(*text);
  wipe_text(*text);
  return answer;
}

}  // namespace

void add_entry_tool_commands(Dispatcher& dispatcher, EntryToolPlaces places) {
  add_catalogue_command(dispatcher, "export_entries", [](const CommandInput& in) -> CommandOutcome {
    auto csv = export_csv(in, *in.args.text("format"));
    if (!csv) return std::move(csv).error();
    Json answer(*csv);
    wipe_text(*csv);
    return answer;
  });
  add_catalogue_command(dispatcher, "export_entries_to_file",
                        [pending = places.pending_writes](const CommandInput& in) -> CommandOutcome {
                          const std::string path = *in.args.text("path");
                          VaultFileIds vault_files;
                          auto csv = export_csv(in, *in.args.text("format"), &vault_files);
                          if (!csv) return std::move(csv).error();
                          // Every password is in this file in clear: owner-only from its first byte, and
                          // atomic.
                          const auto failed = write_private_file(
                              path, {reinterpret_cast<const std::uint8_t*>(csv->data()), csv->size()},
                              vault_files, pending);
                          // Read before the wipe, so the answer does not depend on the length the
                          // wipe leaves.
                          const std::uint64_t size = csv->size();
                          // Wiped before the result is looked at, so a failed write clears the
                          // text too.
                          wipe_text(*csv);
                          if (failed) return string_error("write " + path + ": " + *failed);
                          return Json(size);
                        });
  add_catalogue_command(dispatcher, "import_entries", [](const CommandInput& in) -> CommandOutcome {
    std::string content = *in.args.text("content");
    // Held in a local so that the wipe runs whether the import succeeded or failed.
    CommandOutcome outcome = import_csv(in, *in.args.text("format"), content);
    wipe_text(content);
    return outcome;
  });
  add_catalogue_command(dispatcher, "import_entries_from_file", [](const CommandInput& in) -> CommandOutcome {
    const std::string path = *in.args.text("path");
    // Binary mode hands the parser the file's line endings unchanged.
    std::ifstream file(path, std::ios::binary);
    if (!file) return string_error("read " + path + ": " + std::generic_category().message(errno));
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return string_error("read " + path + ": " + std::generic_category().message(errno));
    if (!is_valid_utf8(content)) {
      wipe_text(content);
      return string_error("read " + path + ": stream did not contain valid UTF-8");
    }
    CommandOutcome outcome = import_csv(in, *in.args.text("format"), content);
    wipe_text(content);
    return outcome;
  });
  // `guarded` supplies the session argument; the generator below needs none and is registered
  // directly.
  add_catalogue_command(dispatcher, "get_totp_code", guarded(get_totp_code));
  add_catalogue_command(dispatcher, "generate_password", generate_password);
  // Registration ends here without a clipboard, so a command that does not need one has to be
  // added above this line.
  if (!places.clipboard) return;
  add_catalogue_command(dispatcher, "copy_password",
                        guarded([clipboard = places.clipboard, delay = places.clipboard_delay](
                                    const CommandInput& in, VaultSession& s) {
                          auto content = read_used_entry(in, s);
                          if (!content) return std::move(content).error();
                          std::optional<std::string> password =
                              crdt::entry_field_string(*content, "password");
                          // An entry without a password answers null, just as a successful copy
                          // does, and the clipboard is left alone.
                          if (!password) return CommandOutcome(Json(nullptr));
                          auto copied = platform::copy_secret_to_clipboard(*clipboard, *password, delay);
                          wipe_text(*password);
                          if (!copied) return string_error("clipboard: " + copied.error());
                          return CommandOutcome(Json(nullptr));
                        }));
}

}  // namespace kitewharf::app
