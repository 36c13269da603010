/*
 * Carries out the commands that create, open, recover, back up, restore and lock a vault. The
 * unlock variants open a vault and meet in index_and_install, while create_vault and restore_vault
 * run before_place on a staged vault, so that little is left to fail once it is placed. Both
 * routes end in install_session, which fills the shared session slot under its lock and refuses if
 * a lock came in since the call arrived. Commands on an open vault take the same session lock and
 * test the session before touching it. Passwords taken from the arguments are held in local
 * strings under ScopedWipe.
 */
#include "apps/desktop/commands/auth.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#include "apps/desktop/commands/catalogue.h"
#include "apps/desktop/commands/command_records.h"
#include "apps/desktop/commands/file_read.h"
#include "apps/desktop/commands/file_write.h"
#include "apps/desktop/commands/session_rules.h"
#include "apps/desktop/config/persisted_config.h"
#include "core/common/text.h"
#include "core/common/unicode_case.h"
#include "core/crypto/bip39.h"
#include "core/search/entry_source.h"
#include "core/vault/create.h"
#include "core/vault/device_keys.h"
#include "core/vault/listings.h"
#include "core/vault/open.h"
#include "core/vault/settings.h"
#include "core/vault/unshown_recovery_key.h"
#include "core/vault_sync/vault_backup.h"
#include "platform/credentials/libsecret_store.h"

namespace kitewharf::app {
namespace {

namespace fs = std::filesystem;
using session::VaultSession;

// Compared with the size of the text in bytes, so a letter that takes two bytes in UTF-8 counts
// twice.
constexpr std::size_t kMinPasswordBytes = 8;
// 30 days: 30 * 86,400,000 ms. The value does not fit a signed 32-bit integer, hence the 64-bit
// type.
constexpr std::uint64_t kBackupDueMs = 2'592'000'000;
constexpr std::uint64_t kDayMs = 86'400'000;
// Part of the lookup key of each stored credential: with another value here, keys filed earlier
// would no longer be found.
constexpr std::string_view kSecureUnlockService = "Kitewharf";
// The position of a symbol is its 6-bit value. The encoder indexes the table and the decoder
// searches it, so both depend on this order.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

CommandOutcome lock_error() {
  return string_error(std::string("lock error: ").append(session::kPoisonedLockText));
}

// The context must bring its own separator, such as a trailing ": ", since none is added here.
CommandOutcome with_error(std::string_view context, const VaultError& error) {
  return string_error(std::string(context).append(format_vault_error(error)));
}

// The new-password rules of create_vault, restore_vault and change_master_password (with
// `prefix` "New " for the recovery unlock).
std::optional<std::string> check_new_password(std::string_view password, std::string_view prefix = "") {
  // Trimming serves this test alone. The length below is taken on the untrimmed text, and callers
  // go on to use the password with its outer spaces, so spaces count towards the minimum.
  if (trim_unicode_whitespace(password).empty()) {
    return std::string(prefix)
        .append(prefix.empty() ? "Master" : "master")
        .append(" password cannot be empty");
  }
  if (password.size() < kMinPasswordBytes) {
    return std::string(prefix)
        .append(prefix.empty() ? "Master" : "master")
        .append(" password must be at least 8 characters");
  }
  return std::nullopt;
}

// Two digits a byte, high half first: 0xa7 gives "a7" and 0x05 gives "05".
std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// The key must hold 32 bytes, as the fixed-size span does not check it. Both forms in the record
// stand for the same key, and parse_recovery_key_input reads either one back.
Json recovery_key_json(const crypto::SecretBytes& key) {
  std::span<const std::uint8_t, 32> fixed(key.data(), 32);
  return record_json(RecoveryKeyInfo{crypto::recovery_key_to_mnemonic(fixed), lower_hex(key.span())});
}

// The offending byte of a hex text, as a character between single quotes.
std::string quoted_byte(std::uint8_t byte) {
  std::string out = "'";
  // A quote or backslash gets a backslash before it, so that the closing quote of the result stays
  // unambiguous.
  if (byte == '\'' || byte == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(byte));
  } else if (byte < 0x20 || byte == 0x7f) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out.append("\\u{").push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
    out.push_back('}');
  } else if (byte < 0x80) {
    out.push_back(static_cast<char>(byte));
  } else {  // the code point equal to the byte, in UTF-8
    // Two UTF-8 bytes, because a lone byte above 0x7f would make the message invalid UTF-8. For
    // 0xe9 the first is 0xc0 | 3 = 0xc3 and the second 0x80 | 0x29 = 0xa9.
    out.push_back(static_cast<char>(0xc0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
  }
  return out.append("'");
}

// Returns 0 to 15, or -1 for a character that is no hex digit; callers must test the sign before
// using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The missing folders above a new vault folder, made by create_vault before the vault is
// built, and taken back (when still empty) if the command then fails.
class MadeParents {
 public:
  explicit MadeParents(const fs::path& folder) {
    fs::path target = folder;
    // A path ending in a slash has no file name: "/a/v/" is first cut to "/a/v", so that the walk
    // starts at "/a" and not at the vault folder itself.
    if (!target.has_filename()) target = target.parent_path();
    std::error_code ec;
    for (fs::path p = target.parent_path(); !p.empty(); p = p.parent_path()) {
      if (fs::exists(fs::symlink_status(p, ec)) || ec) break;
      missing_.push_back(p);  // deepest first
      if (p == p.parent_path()) break;
    }
  }
  [[nodiscard]] std::error_code make() const {
    std::error_code ec;
    // The front entry is the deepest folder, so one call covers the others above it. An empty list
    // is a success with nothing to do.
    if (!missing_.empty()) fs::create_directories(missing_.front(), ec);
    return ec;
  }
  void undo() const {
    // Goes from the deepest folder upwards and stops at the first that is not empty or cannot be
    // read, since a folder above a kept one cannot be empty either.
    for (const fs::path& dir : missing_) {
      std::error_code ec;
      if (!fs::is_empty(dir, ec) || ec) break;
      fs::remove(dir, ec);
    }
  }

 private:
  std::vector<fs::path> missing_;
};

// Three bytes make four symbols, and a short last group is filled with "=". The single byte 0x4d
// gives 19, 16 and two pads, "TQ=="; a 32-byte key gives 44 characters ending in one "=".
std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kBase64[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kBase64[n & 63] : '=');
  }
  return out;
}

// The path goes in exactly as spelled: "/a/v" and "/a/v/" name two different entries. A credential
// is found again only when the unlock call gives the spelling the session was opened with.
std::string account_of(std::string_view path) { return "vault:" + std::string(path); }

// The commands that need the injected places. The object holds nothing else and its methods are
// const; what changes between calls is the session slot in the command's state, reached through
// its lock.
class AuthCommands {
 public:
  explicit AuthCommands(AuthPlaces places) : places_(std::move(places)) {
    // The methods below use the store without testing for null, so a missing one is filled in
    // here.
    if (!places_.credentials) places_.credentials = std::make_shared<platform::LibsecretCredentialStore>();
  }

  // The vault key filed for `path`, or the command's failure text.
  tl::expected<crypto::SecretBytes, std::string> read_secure_unlock_credential(
      const std::string& path) const {
    const std::string account = account_of(path);
    // Checked apart from the read, so that an entry that cannot be opened at all gets a different
    // text from a credential that cannot be read.
    if (auto opened = places_.credentials->check_entry(kSecureUnlockService, account); !opened) {
      return tl::unexpected("keyring init error: " + opened.error().text);
    }
    auto secret = places_.credentials->read(kSecureUnlockService, account);
    if (!secret) return tl::unexpected("No secure unlock credential found: " + secret.error().text);
    // The decoder refuses whitespace, so a stray newline around the stored text is removed first.
    auto decoded = decode_strict_base64(trim_unicode_whitespace(*secret));
    // Wiped before the decoding result is looked at, so that the failing path leaves no readable
    // secret behind either.
    crypto::secure_zero(secret->data(), secret->size());
    if (!decoded) return tl::unexpected("Invalid secure unlock credential encoding: " + decoded.error());
    crypto::SecretBytes key = crypto::SecretBytes::from(*decoded);
    crypto::secure_zero(decoded->data(), decoded->size());
    // Callers view the key as a span of exactly 32 bytes without a further test, so another length
    // must end here.
    if (key.size() != 32) return tl::unexpected(std::string("Invalid secure unlock credential key length"));
    return key;
  }

  // Files the vault key itself, in base64, under the path of the open session. The session lock is
  // held throughout, so the session cannot be replaced or ended between the test and the write.
  CommandOutcome enable_secure_unlock(const CommandInput& in) const {
    auto guard = in.state.session.lock();
    if (guard.poisoned()) return lock_error();
    // The idle test applies: an idle window must not be able to copy the vault key out.
    auto session = session::check_session(guard.contents());
    if (!session) return string_error(session.error());
    std::array<std::uint8_t, 32> key{};
    crypto::unmask_vault_key((*session)->vault().key, key);
    std::string text = base64(key);
    // The unmasked key is needed just for the encoding; from here on the secret lives in the text
    // alone, which is wiped below.
    crypto::secure_zero(key.data(), key.size());
    const std::string account = account_of((*session)->vault_path().string());
    // Failures are kept in this variable instead of returned at once, so that each way out passes
    // the wipe of the text.
    CommandOutcome outcome = Json(nullptr);
    if (auto opened = places_.credentials->check_entry(kSecureUnlockService, account); !opened) {
      outcome = string_error("keyring init error: " + opened.error().text);
    } else if (auto written = places_.credentials->write(kSecureUnlockService, account, text); !written) {
      outcome = string_error("Failed to store secure unlock credential: " + written.error().text);
    }
    crypto::secure_zero(text.data(), text.size());
    return outcome;
  }

  CommandOutcome disable_secure_unlock(const CommandInput& in) const {
    auto guard = in.state.session.lock();
    if (guard.poisoned()) return lock_error();
    auto session = session::check_session(guard.contents());
    if (!session) return string_error(session.error());
    const std::string account = account_of((*session)->vault_path().string());
    if (auto opened = places_.credentials->check_entry(kSecureUnlockService, account); !opened) {
      return string_error("keyring init error: " + opened.error().text);
    }
    auto removed = places_.credentials->remove(kSecureUnlockService, account);
    // An entry that is already gone counts as success, so disabling twice gives null both times.
    if (!removed && removed.error().kind != platform::CredentialErrorKind::NoEntry) {
      return string_error("Failed to clear secure unlock credential: " + removed.error().text);
    }
    return Json(nullptr);
  }

  // Answers true when the credential can be read, decodes and has 32 bytes. It does not show that
  // the key opens the vault, and no open session is needed.
  CommandOutcome secure_unlock_status(const CommandInput& in) const {
    return record_json(
        BiometricStatus{read_secure_unlock_credential(*in.args.text("vaultPath")).has_value()});
  }

  // Opens the vault with the filed key in place of a password. The key was checked for its length
  // while being read, which the fixed-size span relies on.
  CommandOutcome unlock_with_secure_unlock(const CommandInput& in) const {
    const std::string path = *in.args.text("path");
    auto key = read_secure_unlock_credential(path);
    if (!key) return string_error(key.error());
    auto opened = vault::open_vault_with_key(path, std::span<const std::uint8_t, 32>(key->data(), 32),
                                             places_.services);
    if (!opened) return with_error("Failed to unlock with secure unlock credential: ", opened.error());
    return index_and_install(in, std::move(*opened), path,
                             "Failed to unlock with secure unlock credential: ");
  }

  // With no hook set, no step fails. The commands ask by step name and then take the same path as
  // for a real failure.
  bool fault(std::string_view step) const { return places_.fail_at && places_.fail_at(step); }

  // Puts the opened vault into the slot (see auth.h); records the path first unless the
  // caller did (`record_path` false). On failure `vault` is left in place. With `after_answer`
  // the session it replaces is dropped once the answer is out, so that a new vault's answer
  // follows its placing with nothing but memory work between. A lock since the command's call
  // arrived wins: nothing is installed, "Vault is locked".
  std::optional<std::string> install_session(
      const CommandInput& in, std::optional<vault::Vault>& vault, std::optional<search::SearchIndex>& index,
      const std::string& path, bool record_path = true,
      std::vector<std::function<void()>>* after_answer = nullptr) const {
    // Held until the function returns, so that the lock test and the placing are one step; a lock
    // command can come before both or after both, not in between.
    auto guard = in.state.session.lock();
    if (guard.poisoned() || fault("install"))
      return std::string("lock error: ").append(session::kPoisonedLockText);
    if (!guard.no_lock_since(in.locks_at_arrival)) return std::string(session::kVaultLockedText);
    // Written after the two refusals above, so a refused unlock does not change the remembered
    // path. Without a config file nothing is recorded.
    if (record_path && places_.config_file) save_last_vault_path(*places_.config_file, path);
    VaultSession fresh(std::move(*vault), std::move(*index), fs::path(path));
    // An optional that was moved from still counts as filled, so both are emptied explicitly. A
    // caller that sees a failure can rely on its vault still being there.
    vault.reset();
    index.reset();
    // Kept through a shared pointer because std::function needs a callable that can be copied. The
    // slot is then emptied and filled anew, still under the lock.
    auto previous = std::make_shared<std::optional<VaultSession>>(std::move(guard.contents()));
    guard.contents().reset();
    guard.contents().emplace(std::move(fresh));
    if (after_answer != nullptr) {
      after_answer->push_back([previous] { previous->reset(); });
    } else {
      // With no queue given, the old session ends here, before the lock is released.
      previous->reset();
    }
    return std::nullopt;
  }

  // What a new vault needs before it is placed (folder_build.h): its search index, built on
  // the staged vault, and the folder recorded as the last vault path, under the session lock
  // as `install_session` would. Every later step writes nothing, so that a vault appears only
  // together with the answer that shows its recovery key. A failure's text goes to `refused`;
  // a lock since the call arrived refuses here already, before anything is placed.
  vault::BeforePlace before_place(const CommandInput& in, const std::string& path,
                                  std::string_view index_context, std::optional<search::SearchIndex>& index,
                                  std::optional<std::string>& refused) const {
    // The callback refers to the caller's command input, index and refusal text, so it must run
    // while those are alive, and must not be kept beyond the command.
    return [this, &in, path, index_context, &index, &refused](vault::Vault& staged) -> Status {
      if (fault("search_index")) {
        refused = std::string(index_context).append("injected failure");
      } else if (auto built = search::build_search_index(staged); !built) {
        refused = std::string(index_context).append(format_vault_error(built.error()));
      } else {
        index.emplace(std::move(*built));
        // Taken after the index is built, so that the long work does not hold up other commands.
        // The lock is released again when the callback returns, which is why install_session
        // repeats the lock test.
        auto guard = in.state.session.lock();
        if (guard.poisoned()) {
          refused = std::string("lock error: ").append(session::kPoisonedLockText);
        } else if (!guard.no_lock_since(in.locks_at_arrival)) {
          refused = std::string(session::kVaultLockedText);
        } else if (places_.config_file) {
          save_last_vault_path(*places_.config_file, path);
        }
      }
      // This error merely makes the build stop. Callers must look at the refusal text first,
      // because the cancellation itself says nothing about the cause.
      if (refused) return tl::unexpected(VaultError::io(std::make_error_code(std::errc::operation_canceled)));
      return {};
    };
  }

  // The placed build's staging folder is cleared once the answer is out.
  static void finish_after_answer(const CommandInput& in, vault::VaultFolderBuild placed) {
    // Without a queue the staging folder is cleared at once.
    if (in.after_answer == nullptr) {
      placed.finish();
      return;
    }
    auto kept = std::make_shared<vault::VaultFolderBuild>(std::move(placed));
    in.after_answer->push_back([kept] { kept->finish(); });
  }

  // Builds the vault aside, indexes it and records its path before it is placed, then installs the
  // session. The reply with the recovery key is prepared before the install, so nothing that can
  // fail stands between installing and answering.
  CommandOutcome create_vault(const CommandInput& in) const {
    const std::string path = *in.args.text("path");
    std::string password = *in.args.text("password");
    const ScopedWipe wipe_password(password);
    if (auto refused = check_new_password(password)) return string_error(*refused);
    // Refused before any folder work, with the text of a missing folder.
    if (path.empty()) {
      return string_error("Cannot create directory : " +
                          std::make_error_code(std::errc::no_such_file_or_directory).message());
    }
    // The vault folder itself appears only once the vault in it is whole (init_vault builds
    // it aside); the folders above it are made here.
    const MadeParents parents{fs::path(path)};
    std::error_code made;
    if (fault("create_dir")) made = std::make_error_code(std::errc::permission_denied);
    if (!made) made = parents.make();
    if (made) {
      parents.undo();
      return string_error("Cannot create directory " + path + ": " + made.message());
    }
    if (fault("init_vault")) {
      parents.undo();
      return string_error("Failed to create vault: io error: injected failure");
    }
    // Both are filled by the before_place callback while init_vault runs, so they are declared
    // outside the call.
    std::optional<search::SearchIndex> index;
    std::optional<std::string> refused;
    auto created = vault::init_vault(path, bytes_of(password), places_.kdf, places_.services,
                                     before_place(in, path, "search index: ", index, refused));
    if (!created) {
      parents.undo();  // init_vault itself leaves the folder as it was
      // The callback's own text goes first; the error in the result would be just its
      // cancellation.
      if (refused) return string_error(*refused);
      return with_error("Failed to create vault: ", created.error());
    }
    crypto::SecretBytes recovery = std::move(created->recovery_key);
    std::optional<vault::Vault> opened(std::move(created->vault));
    Json reply = recovery_key_json(recovery);
    // The path was recorded by before_place already, hence false.
    if (auto failed = install_session(in, opened, index, path, false, in.after_answer)) {
      // A vault whose recovery key was never answered is taken away again.
      opened.reset();
      // Order matters: the vault is closed, then its folder is discarded, and last the folders
      // above, which undo removes only when they are empty.
      created->placed.discard();
      parents.undo();
      return string_error(*failed);
    }
    finish_after_answer(in, std::move(created->placed));
    return reply;
  }

  // The session in the slot is not touched until the new vault is open and indexed, so a wrong
  // password leaves the present session as it was.
  CommandOutcome unlock(const CommandInput& in) const {
    const std::string path = *in.args.text("path");
    std::string password = *in.args.text("password");
    const ScopedWipe wipe_password(password);
    auto opened = vault::open_vault(path, bytes_of(password), places_.services);
    if (!opened) return with_error("Failed to unlock vault: ", opened.error());
    return index_and_install(in, std::move(*opened), path, "Failed to unlock vault: ");
  }

  // The end of every unlock: the search index, the session installed. A vault whose recovery
  // key nobody confirmed having saved gets a new one first, on disk before the answer shows it
  // as create_vault does; the mark stays until the page confirms (confirm_recovery_key_saved).
  // Otherwise the answer is null. `context` begins the command's failure texts.
  CommandOutcome index_and_install(const CommandInput& in, vault::Vault opened_vault, const std::string& path,
                                   std::string_view context) const {
    // An optional, because install_session takes the vault out on success and leaves it in place
    // on failure.
    std::optional<vault::Vault> opened(std::move(opened_vault));
    // Done before the recovery key is looked at: if the index cannot be built, the vault keeps the
    // recovery key it had.
    auto built = search::build_search_index(*opened);
    if (!built) return with_error("Failed to build search index: ", built.error());
    std::optional<search::SearchIndex> index(std::move(*built));
    auto fresh_key = vault::replace_unshown_recovery_key(*opened);
    if (!fresh_key) return with_error(context, fresh_key.error());
    // The outer value is the result, the inner one is empty when no new key was drawn; an empty
    // one gives a null answer.
    Json reply = *fresh_key ? recovery_key_json(**fresh_key) : Json(nullptr);
    fresh_key->reset();
    if (auto failed = install_session(in, opened, index, path)) {
      wipe_json_strings(reply);  // the mark stays: the next unlock draws again
      // A lock overtook the person's own unlock: said as such, not as a refusal of what they gave.
      if (*failed == session::kVaultLockedText) return string_error(session::kLockedWhileOpeningText);
      return string_error(*failed);
    }
    return reply;
  }

  // The new password and the form of the key are checked before the vault is opened, so a typing
  // error is answered without reaching the vault.
  CommandOutcome unlock_with_recovery_key(const CommandInput& in) const {
    const std::string path = *in.args.text("path");
    std::string key_text = *in.args.text("recoveryKeyInput");
    std::string password = *in.args.text("newPassword");
    const ScopedWipe wipe_key(key_text), wipe_password(password);
    if (auto refused = check_new_password(password, "New ")) return string_error(*refused);
    auto key = parse_recovery_key_input(key_text);
    if (!key) return string_error(key.error());
    auto opened = vault::open_vault_with_recovery_key(
        path, std::span<const std::uint8_t, 32>(key->data(), 32), bytes_of(password), places_.services);
    if (!opened) return with_error("Failed to recover vault access: ", opened.error());
    return index_and_install(in, std::move(*opened), path, "Failed to recover vault access: ");
  }

  CommandOutcome change_master_password(const CommandInput& in) const {
    std::string current = *in.args.text("currentPassword");
    std::string next = *in.args.text("newPassword");
    const ScopedWipe wipe_current(current), wipe_next(next);
    // The current password is tested for being blank but not for its length; the length rule
    // applies to the new one.
    if (trim_unicode_whitespace(current).empty())
      return string_error("Current master password cannot be empty");
    if (auto refused = check_new_password(next)) return string_error(*refused);
    // Taken after the text checks and held over the rewriting of the header, so that no other
    // command can use or end the session meanwhile.
    auto guard = in.state.session.lock();
    if (guard.poisoned()) return lock_error();
    auto session = session::require_session(guard.contents());  // idle test, then activity
    if (!session) return string_error(session.error());
    vault::Vault& vault = (*session)->vault();
    // The header is written through the held folder; one whose name now leads elsewhere is
    // refused, so that the change lands where the user sees the vault.
    if (auto moved = vault::check_folder_in_place(vault); !moved) {
      return string_error("Failed to change master password: " + format_vault_error(moved.error()));
    }
    auto changed = records::change_vault_password(vault.header, vault.header_path(), vault.key,
                                                  bytes_of(current), bytes_of(next));
    if (!changed) {
      const std::string text = format_vault_error(changed.error());
      // The cause is recognised by its wording. If the text of that error changes, a wrong
      // password falls through to the general failure below.
      if (ascii_lower(text).find("incorrect master password or header tampered") != std::string::npos) {
        return string_error("Current master password is incorrect");
      }
      return string_error("Failed to change master password: " + text);
    }
    return Json(nullptr);
  }

  // A clock before 1970 counts as 0; a plain cast would turn -1 into 18446744073709551615.
  std::uint64_t now_ms() const {
    const std::int64_t now = places_.services.clock->now_ms();
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
  }

  CommandOutcome export_backup(const CommandInput& in) const {
    const std::string out_path = *in.args.text("outputFilePath");
    std::string passphrase = *in.args.text("backupPassphrase");
    std::string key_text = *in.args.text("recoveryKeyInput");
    const ScopedWipe wipe_passphrase(passphrase), wipe_key(key_text);
    // The trimmed passphrase protects the backup, and restore_vault trims in the same way, so
    // outer spaces make no difference. The view points into the string above, which must stay
    // unchanged until the export is done.
    const std::string_view trimmed = trim_unicode_whitespace(passphrase);
    if (trimmed.empty()) return string_error("Backup passphrase cannot be empty");
    auto key = parse_recovery_key_input(key_text);
    if (!key) return string_error(key.error());
    auto guard = in.state.session.lock();
    if (guard.poisoned()) return lock_error();
    auto session = session::check_session(guard.contents());  // idle test, no refresh
    if (!session) return string_error(session.error());
    vault::Vault& vault = (*session)->vault();
    auto file = vault_sync::export_backup_with_params(
        vault, bytes_of(trimmed), std::span<const std::uint8_t, 32>(key->data(), 32), places_.backup_kdf);
    if (!file) return with_error("Failed to create backup: ", file.error());
    const fs::path target(out_path);
    // A bare file name has no parent and goes to the current folder, so there is nothing to
    // create.
    if (target.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return string_error("Failed to create backup directory: " + ec.message());
    }
    if (auto failed = write_private_file(target, *file, vault_file_ids(vault), places_.pending_writes)) {
      return string_error("Failed to write backup file " + out_path + ": " + *failed);
    }
    // Stamped after the file is written, so that a failed export does not postpone the reminder.
    // If storing the stamp fails, the command reports an error although the backup file exists.
    const std::uint64_t stamp = now_ms();
    if (auto stored = vault::store_last_backup_ms(vault, stamp); !stored) {
      return with_error("Failed to record backup timestamp: ", stored.error());
    }
    return record_json(BackupResult{file->size(), stamp});
  }

  CommandOutcome backup_reminder(const CommandInput& in) const {
    auto guard = in.state.session.lock();
    if (guard.poisoned()) return lock_error();
    auto session = session::check_session(guard.contents());  // a poll: never activity
    if (!session) return string_error(session.error());
    auto last = vault::load_last_backup_ms((*session)->vault());
    if (!last) return with_error("Failed to load backup metadata: ", last.error());
    BackupReminderStatus status;
    // No backup was ever recorded: one is due, and the time and day fields keep their defaults.
    if (!*last) {
      status.needs_backup = true;
    } else {
      const std::uint64_t now = now_ms();
      // A clock set back gives 0 instead of wrapping round to a huge unsigned number.
      const std::uint64_t elapsed = now > **last ? now - **last : 0;
      // Exactly 30 days is not yet due, one millisecond more is. Days are whole days rounded down,
      // so 45 and a half days show as 45.
      status.needs_backup = elapsed > kBackupDueMs;
      status.last_backup_ms = **last;
      status.days_since_backup = elapsed / kDayMs;
    }
    return record_json(status);
  }

  // Works like create_vault, with the counts for the answer taken in the same step as the index.
  // The backup file is read before the passphrase or key is looked at, so an unreadable file is
  // reported first.
  CommandOutcome restore_vault(const CommandInput& in) const {
    const std::string path = *in.args.text("path");
    std::string password = *in.args.text("password");
    const std::string backup_path = *in.args.text("backupFilePath");
    auto passphrase = *in.args.optional_text("backupPassphrase");
    auto key_text = *in.args.optional_text("recoveryKeyInput");
    const ScopedWipe wipe_password(password), wipe_passphrase(passphrase), wipe_key(key_text);
    (void)*in.args.boolean("securityMode");  // every restore is a security restore
    if (auto refused = check_new_password(password)) return string_error(*refused);

    std::vector<std::uint8_t> file;
    if (auto failed = read_whole_file(backup_path, file); failed || fault("read_file")) {
      return string_error("Failed to read backup file " + backup_path + ": " +
                          failed.value_or("injected failure"));
    }
    // The counts and the index are taken on the staged vault, before it is placed: the answer
    // follows the placing directly (see before_place).
    RestoreResult result;
    result.mode = "security";
    result.forced_rekey = true;
    std::optional<search::SearchIndex> index;
    std::optional<std::string> refused;
    const vault::BeforePlace index_and_record =
        before_place(in, path, "Failed to build search index: ", index, refused);
    // The counts come before the index and the path record, so a count that fails leaves the last
    // vault path unchanged. It writes into the result and refusal text above, which outlive the
    // restore calls.
    const vault::BeforePlace before = [&](vault::Vault& staged) -> Status {
      if (fault("count_entries")) {
        refused = "Failed to list restored entries: injected failure";
      } else if (auto ids = vault::list_live_entry_ids(staged); !ids) {
        refused = "Failed to list restored entries: " + format_vault_error(ids.error());
      } else {
        result.entries_recovered = ids->size();
        auto devices = staged.db.prepare("SELECT COUNT(*) FROM devices");
        // A failed prepare and a failed step end in one result, so that a single test below covers
        // both.
        Result<bool> row = devices ? devices->step() : Result<bool>(tl::unexpected(devices.error()));
        if (!row || fault("count_devices")) {
          refused = "Failed to count restored devices: " +
                    (row ? std::string("injected failure") : format_vault_error(row.error()));
        } else {
          result.devices_restored = static_cast<std::uint64_t>(devices->column_int64(0));
          return index_and_record(staged);
        }
      }
      return tl::unexpected(VaultError::io(std::make_error_code(std::errc::operation_canceled)));
    };
    vault_sync::RestoreOptions options{places_.services, places_.after_write_step, before};
    // A placeholder, since a result must hold a value or an error. Each branch below replaces it
    // or returns.
    Result<vault_sync::RestoredVault> restored = tl::unexpected(VaultError::invalid_header("not restored"));
    const std::string_view trimmed = passphrase ? trim_unicode_whitespace(*passphrase) : std::string_view();
    // The passphrase wins when both are given. One made of spaces alone counts as absent and
    // leaves the choice to the recovery key.
    if (!trimmed.empty()) {
      restored = vault_sync::restore_vault_from_backup_passphrase(
          path, bytes_of(password), file, bytes_of(trimmed), true, places_.kdf, options);
      if (!restored && refused) return string_error(*refused);
      if (!restored) return with_error("Restore failed with passphrase: ", restored.error());
    } else {
      if (!key_text || trim_unicode_whitespace(*key_text).empty()) {
        return string_error("Provide either backup passphrase or recovery key to restore.");
      }
      auto key = parse_recovery_key_input(trim_unicode_whitespace(*key_text));
      if (!key) return string_error(key.error());
      restored = vault_sync::restore_vault_from_backup_recovery_key(
          path, bytes_of(password), file, std::span<const std::uint8_t, 32>(key->data(), 32), true,
          places_.kdf, options);
      if (!restored && refused) return string_error(*refused);
      if (!restored) return with_error("Restore failed with recovery key: ", restored.error());
    }
    std::optional<vault::Vault> opened(std::move(restored->vault));
    // A new key, when the restore made one, is put into the answer in both forms, and the copy in
    // the result is dropped.
    if (restored->new_recovery_key) {
      const crypto::SecretBytes fresh_key = std::move(*restored->new_recovery_key);
      restored->new_recovery_key.reset();
      std::span<const std::uint8_t, 32> fixed(fresh_key.data(), 32);
      result.new_recovery_key =
          RecoveryKeyInfo{crypto::recovery_key_to_mnemonic(fixed), lower_hex(fresh_key.span())};
    }
    if (auto failed = install_session(in, opened, index, path, false, in.after_answer)) {
      // A vault whose new recovery key was never answered is taken away again.
      opened.reset();
      // The vault was closed just above, so its folder is discarded with nothing of this command
      // still open in it.
      restored->placed.discard();
      return string_error(*failed);
    }
    finish_after_answer(in, std::move(restored->placed));
    return record_json(result);
  }

 private:
  AuthPlaces places_;
};

// Succeeds with no session open as well. The tests with no_lock_since in before_place and
// install_session are its counterpart.
CommandOutcome lock(const CommandInput& in) {
  auto guard = in.state.session.lock();
  if (guard.poisoned()) return lock_error();
  guard.end_session();  // also when empty: an unlock under way installs nothing
  return Json(nullptr);
}

// The page's word that the person dismissed the display of the recovery key: only now is the
// key counted as seen, and the mark of an unshown key goes from the open vault. The word counts
// also when the session went idle while the words were on screen (writing 24 words down can
// take longer than the idle time): the key shown is the one in force, and clearing the mark
// only spares it from being replaced at the next unlock. The idle test follows as for every
// guarded command, so such a session still locks, and the answer says so.
CommandOutcome confirm_recovery_key_saved(const CommandInput& in) {
  auto guard = in.state.session.lock();
  // The prefix here is "lock: ", unlike lock_error above, so that helper cannot be used.
  if (guard.poisoned()) return string_error(std::string("lock: ").append(session::kPoisonedLockText));
  std::optional<session::VaultSession>& slot = guard.contents();
  if (!slot) return string_error(session::kVaultLockedText);
  if (auto cleared = vault::clear_recovery_key_unshown(slot->vault()); !cleared) {
    return with_error("Failed to record the recovery key as saved: ", cleared.error());
  }
  if (auto open = session::require_session(slot); !open) return string_error(open.error());
  return Json(nullptr);
}

// A yes or no in each case: a poisoned lock and a session that has gone idle both answer false
// instead of an error.
CommandOutcome is_unlocked(const CommandInput& in) {
  auto guard = in.state.session.lock();
  if (guard.poisoned()) return Json(false);
  return Json(session::check_session(guard.contents()).has_value());  // asking is not activity
}

// Turns either form of a key into both. It needs no vault and checks the form alone, not whether
// the key opens anything.
CommandOutcome normalize_recovery_key(const CommandInput& in) {
  auto key = parse_recovery_key_input(*in.args.text("input"));
  if (!key) return string_error(key.error());
  return recovery_key_json(*key);
}

}  // namespace

// Reads a recovery key given as words or as hex. A space inside the trimmed text selects the
// words; without one the text is taken as hex digits of either case.
tl::expected<crypto::SecretBytes, std::string> parse_recovery_key_input(std::string_view input) {
  const std::string_view text = trim_unicode_whitespace(input);
  if (text.empty()) return tl::unexpected(std::string("Recovery key cannot be empty"));
  if (text.find(' ') != std::string_view::npos) {
    auto key = crypto::mnemonic_to_recovery_key(text);
    if (!key) return tl::unexpected("Invalid recovery key mnemonic: " + format_vault_error(key.error()));
    return std::move(*key);
  }
  // Tested before the digits, so "abz" is reported as odd in length and not for its last
  // character. It also guarantees that the pairs below come out even.
  if (text.size() % 2 != 0)
    return tl::unexpected(std::string("Invalid recovery key hex: Odd number of digits"));
  crypto::SecretBytes key = crypto::SecretBytes::zeroed(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int value = hex_value(text[i]);
    if (value < 0) {
      // The position counts from 0 in the trimmed text, not in what was typed.
      return tl::unexpected("Invalid recovery key hex: Invalid character " +
                            quoted_byte(static_cast<std::uint8_t>(text[i])) + " at position " +
                            std::to_string(i));
    }
    std::uint8_t& out = key.mutable_span()[i / 2];
    // The even digit sets the high half, the odd one adds the low half: "a7" gives 0xa0 and then
    // 0xa0 | 7 = 0xa7.
    out = static_cast<std::uint8_t>(i % 2 == 0 ? value << 4 : out | value);
  }
  // Comes after the digits, so a wrong character is reported ahead of a wrong length. 62 valid
  // digits make 31 bytes and are refused here.
  if (key.size() != 32) {
    return tl::unexpected(std::string("Recovery key must be 32 bytes (64 hex chars or 24 mnemonic words)"));
  }
  return key;
}

// Accepts one spelling for each byte string: no whitespace, exact padding and no leftover bits.
// Empty text gives an empty result, which the credential reader then refuses by its length.
tl::expected<std::vector<std::uint8_t>, std::string> decode_strict_base64(std::string_view text) {
  auto fail = [](std::string_view what, std::size_t at) {
    return tl::unexpected(std::string(what) + " at " + std::to_string(at));
  };
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  // Only "=" signs at the end count as padding. In "T=Q=" the body is three symbols long, and the
  // inner sign is refused at position 1.
  const std::size_t pads = text.size() - body;
  for (std::size_t i = 0; i < body; ++i) {
    if (text[i] == '=' || std::string_view(kBase64).find(text[i]) == std::string_view::npos) {
      return fail("invalid symbol", i);
    }
  }
  // A single symbol left over carries 6 bits, too few for a byte, so no padding could make it
  // valid.
  if (body % 4 == 1) return fail("invalid length", body);
  // Two symbols in the last group need two pads and three need one: 43 symbols leave 3, so one
  // pad.
  const std::size_t want_pads = body % 4 == 0 ? 0 : 4 - body % 4;
  if (pads != want_pads) return fail("invalid padding length", body);
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    // Collects 6 bits a symbol and gives out a byte once 8 are there, keeping the rest. "TQ" gives
    // 19 * 64 + 16 = 1232 in 12 bits; 1232 >> 4 is 0x4d, and the low 4 bits stay behind as 0.
    acc = (acc << 6) | static_cast<std::uint32_t>(std::string_view(kBase64).find(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Bits left over must be zero: "TR==" leaves 1 and is refused, though its whole byte equals that
  // of "TQ==". An empty body leaves zero too, so the position below cannot wrap.
  if (acc != 0) {
    // The bytes decoded so far may be most of a vault key, so they are wiped before the failure is
    // returned.
    crypto::secure_zero(out.data(), out.size());
    return fail("non-zero trailing bits", body - 1);
  }
  return out;
}

// Reads the system clock, with a time before 1970 given as 0 so that the unsigned result cannot
// wrap.
std::uint64_t now_ms_or_zero() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The handlers in the table share one const object, which lives as long as they hold it. The
// command names say "biometric" where the methods say "secure unlock"; the page calls the former,
// so the two must be matched here.
void add_auth_commands(Dispatcher& dispatcher, AuthPlaces places) {
  add_member_commands(dispatcher, std::make_shared<const AuthCommands>(std::move(places)),
                      {
                          {"create_vault", &AuthCommands::create_vault},
                          {"unlock", &AuthCommands::unlock},
                          {"unlock_with_recovery_key", &AuthCommands::unlock_with_recovery_key},
                          {"change_master_password", &AuthCommands::change_master_password},
                          {"export_backup", &AuthCommands::export_backup},
                          {"get_backup_reminder_status", &AuthCommands::backup_reminder},
                          {"restore_vault", &AuthCommands::restore_vault},
                          {"enable_biometric_unlock", &AuthCommands::enable_secure_unlock},
                          {"disable_biometric_unlock", &AuthCommands::disable_secure_unlock},
                          {"biometric_status", &AuthCommands::secure_unlock_status},
                          {"unlock_with_biometric", &AuthCommands::unlock_with_secure_unlock},
                      });
  // Free functions, as they use the command input alone and none of the injected places.
  add_catalogue_command(dispatcher, "lock", lock);
  add_catalogue_command(dispatcher, "is_unlocked", is_unlocked);
  add_catalogue_command(dispatcher, "normalize_recovery_key", normalize_recovery_key);
  add_catalogue_command(dispatcher, "confirm_recovery_key_saved", confirm_recovery_key_saved);
}

}  // namespace kitewharf::app
