/*
 * Keeps a constant table of commands and turns a table row plus a body into a registration whose
 * arguments are checked before the body runs. Each row views one of the argument lists above the
 * table. Registration finds the row by name and gives the dispatcher a wrapper that holds the
 * row's address and the body. On each call the wrapper walks the row's argument list, tries to
 * read each value as its declared type, and either answers the first error or passes the untouched
 * input on. The values read during the check are dropped, so a body still reads its own arguments
 * from the input.
 */
#include "apps/desktop/commands/catalogue.h"

#include <array>
#include <cstdlib>

#include "apps/desktop/commands/command_records.h"

namespace kitewharf::app {
namespace {

using enum ArgType;
// One-letter aliases keep each table row on one line. The kind is handed to the dispatcher at
// registration, so changing the letter in a row changes how that command is registered.
constexpr CommandKind S = CommandKind::Sync;
constexpr CommandKind A = CommandKind::Async;
constexpr SessionRule kGuarded = SessionRule::Guarded;
constexpr SessionRule kPresence = SessionRule::Presence;
constexpr SessionRule kOwn = SessionRule::Own;
// This is the session rule for commands that need no open vault. It is unrelated to kNone0, the
// empty argument list, and a row may use one without the other: "lock" has no arguments but its
// rule is kOwn.
constexpr SessionRule kNone = SessionRule::None;

// Argument lists, shared where commands take the same ones.
constexpr std::span<const ArgDecl> kNone0{};
// The lists are named arrays with static storage because a row stores only a span, which does not
// own its elements. The order within a list matters too: it decides which error is reported when
// several arguments are bad.
constexpr ArgDecl kPathPassword[] = {{"path", Text}, {"password", Text}};
constexpr ArgDecl kPath[] = {{"path", Text}};
constexpr ArgDecl kRecoveryUnlock[] = {{"path", Text}, {"recoveryKeyInput", Text}, {"newPassword", Text}};
// The two optional values are checked one by one, and nothing here relates them to each other. A
// call that gives neither backupPassphrase nor recoveryKeyInput is therefore left for the body to
// judge. In kExportBackup both keys are required.
constexpr ArgDecl kRestore[] = {{"path", Text},
                                {"password", Text},
                                {"backupFilePath", Text},
                                {"backupPassphrase", OptionalText},
                                {"recoveryKeyInput", OptionalText},
                                {"securityMode", Boolean}};
constexpr ArgDecl kChangePassword[] = {{"currentPassword", Text}, {"newPassword", Text}};
constexpr ArgDecl kExportBackup[] = {
    {"outputFilePath", Text}, {"backupPassphrase", Text}, {"recoveryKeyInput", Text}};
constexpr ArgDecl kInput[] = {{"input", Text}};
// Differs from kPath only in its key. Keys are looked up by their exact text in the caller's JSON,
// so the two lists are not interchangeable.
constexpr ArgDecl kVaultPath[] = {{"vaultPath", Text}};
constexpr ArgDecl kModeRelayOpt[] = {{"mode", Text}, {"relayUrl", OptionalText}};
constexpr ArgDecl kModeSession[] = {{"mode", Text}, {"sessionId", Text}};
constexpr ArgDecl kModeSessionAccept[] = {{"mode", Text}, {"sessionId", Text}, {"accept", Boolean}};
constexpr ArgDecl kPrepareJoin[] = {{"mode", Text}, {"relayUrl", Text}, {"sessionCode", Text}, {"pin", Text}};
constexpr ArgDecl kCompleteJoin[] = {{"mode", Text}, {"joinId", Text}, {"path", Text}, {"password", Text}};
constexpr ArgDecl kModeJoin[] = {{"mode", Text}, {"joinId", Text}};
constexpr ArgDecl kRelayUrl[] = {{"relayUrl", Text}};
constexpr ArgDecl kSessionId[] = {{"sessionId", Text}};
constexpr ArgDecl kSessionAccept[] = {{"sessionId", Text}, {"accept", Boolean}};
constexpr ArgDecl kRelayJoin[] = {{"relayUrl", Text}, {"sessionCode", Text}, {"pin", Text}};
// Here path comes first, while kCompleteJoin puts joinId before path. If both are unreadable,
// complete_join_vault_via_relay reports path and complete_pairing_join reports joinId.
constexpr ArgDecl kCompleteRelayJoin[] = {{"path", Text}, {"password", Text}, {"joinId", Text}};
constexpr ArgDecl kJoinId[] = {{"joinId", Text}};
// Takes in one call what kRelayJoin and kCompleteRelayJoin split over two, so it has no joinId to
// carry from the first step to the second.
constexpr ArgDecl kOldJoin[] = {
    {"path", Text}, {"relayUrl", Text}, {"sessionCode", Text}, {"pin", Text}, {"password", Text}};
constexpr ArgDecl kSearch[] = {{"query", Text},
                               {"category", OptionalText},
                               {"tags", OptionalTextList},
                               {"fuzzyMaxDistance", OptionalU64},
                               {"idsOnly", OptionalBoolean},
                               {"inListing", OptionalText}};
constexpr ArgDecl kListEntries[] = {{"sinceDigest", OptionalText}};
// Five rows share this list, in the Entries and EntryTools groups. An argument added here becomes
// part of all five commands, so a command that needs more should get its own list, as kRecover
// does.
constexpr ArgDecl kEntryId[] = {{"entryId", Text}};
constexpr ArgDecl kNewEntry[] = {{"entry", NewEntryRecord}};
constexpr ArgDecl kUpdateEntry[] = {{"entryId", Text}, {"entry", UpdateEntryRecord}};
constexpr ArgDecl kBatchDelete[] = {{"entryIds", TextList}, {"confirmPassword", OptionalText}};
constexpr ArgDecl kLimit[] = {{"limit", OptionalU64}};
constexpr ArgDecl kAdvanced[] = {{"advanced", OptionalBoolean}};
constexpr ArgDecl kRecover[] = {{"entryId", Text}, {"advanced", OptionalBoolean}};
constexpr ArgDecl kResolveReview[] = {{"reviewId", Text}, {"approve", Boolean}};
constexpr ArgDecl kFormat[] = {{"format", Text}};
constexpr ArgDecl kFormatContent[] = {{"format", Text}, {"content", Text}};
constexpr ArgDecl kPathFormat[] = {{"path", Text}, {"format", Text}};
constexpr ArgDecl kPwgen[] = {{"options", PwgenOptionsRecord}};
constexpr ArgDecl kSyncMode[] = {{"mode", Text}, {"relayUrl", OptionalText}};
constexpr ArgDecl kStartP2p[] = {{"port", U16}, {"peer", OptionalText}, {"relay", OptionalText}};
constexpr ArgDecl kSecurityChecks[] = {{"thresholdDays", OptionalU64}, {"includeBreach", OptionalBoolean}};
constexpr ArgDecl kAlerts[] = {{"lastHours", OptionalU64}, {"limit", OptionalU64}};
constexpr ArgDecl kAuditQuery[] = {
    {"agent", OptionalText}, {"entry", OptionalText}, {"sinceHours", OptionalU64}, {"limit", OptionalU64}};
// The same four filters as kAuditQuery, in the same order, preceded by two required values. A bad
// outputPath or format is thus reported before a bad filter.
constexpr ArgDecl kAuditExport[] = {{"outputPath", Text},        {"format", Text},
                                    {"agent", OptionalText},     {"entry", OptionalText},
                                    {"sinceHours", OptionalU64}, {"limit", OptionalU64}};
constexpr ArgDecl kResolveApproval[] = {
    {"requestId", Text}, {"approved", Boolean}, {"approver", OptionalText}};
// The key is "url", not the "relayUrl" of kRelayUrl, so save_relay_url and sync_now read the
// address under different names.
constexpr ArgDecl kUrl[] = {{"url", Text}};
constexpr ArgDecl kEnabled[] = {{"enabled", Boolean}};
constexpr ArgDecl kSecs[] = {{"secs", U32}};

using G = CommandGroup;

// The size is written out, and it guards one way only: a row too many fails to compile, but a row
// too few leaves a blank entry with an empty name at the end. Change the number together with the
// rows. The rule column describes what a body applies itself; registration passes on only the name
// and kind, so editing a rule here does not alter the body's check.
constexpr std::array<CommandInfo, 75> kCatalogue = {{
    // Vault lifecycle
    {"create_vault", A, kNone, G::VaultLifecycle, kPathPassword},
    {"unlock", A, kNone, G::VaultLifecycle, kPathPassword},
    {"unlock_with_biometric", A, kNone, G::VaultLifecycle, kPath},
    {"unlock_with_recovery_key", A, kNone, G::VaultLifecycle, kRecoveryUnlock},
    {"restore_vault", A, kNone, G::VaultLifecycle, kRestore},
    {"lock", S, kOwn, G::VaultLifecycle, kNone0},
    {"is_unlocked", S, kOwn, G::VaultLifecycle, kNone0},
    {"change_master_password", S, kPresence, G::VaultLifecycle, kChangePassword},
    {"export_backup", S, kPresence, G::VaultLifecycle, kExportBackup},
    {"normalize_recovery_key", S, kNone, G::VaultLifecycle, kInput},
    {"confirm_recovery_key_saved", S, kGuarded, G::VaultLifecycle, kNone0},
    {"get_backup_reminder_status", S, kPresence, G::VaultLifecycle, kNone0},
    {"enable_biometric_unlock", S, kPresence, G::VaultLifecycle, kNone0},
    {"disable_biometric_unlock", S, kPresence, G::VaultLifecycle, kNone0},
    {"biometric_status", S, kNone, G::VaultLifecycle, kVaultPath},
    // Device pairing
    {"start_pairing_session", A, kPresence, G::DevicePairing, kModeRelayOpt},
    {"check_pairing_session", A, kPresence, G::DevicePairing, kModeSession},
    {"confirm_pairing_session", A, kPresence, G::DevicePairing, kModeSessionAccept},
    {"prepare_pairing_join", A, kNone, G::DevicePairing, kPrepareJoin},
    {"complete_pairing_join", A, kNone, G::DevicePairing, kCompleteJoin},
    {"reject_pairing_join", A, kNone, G::DevicePairing, kModeJoin},
    {"start_relay_pairing_session", A, kPresence, G::DevicePairing, kRelayUrl},
    {"check_relay_pairing_session", A, kPresence, G::DevicePairing, kSessionId},
    {"confirm_relay_pairing_session", A, kPresence, G::DevicePairing, kSessionAccept},
    {"prepare_join_vault_via_relay", A, kNone, G::DevicePairing, kRelayJoin},
    {"complete_join_vault_via_relay", A, kNone, G::DevicePairing, kCompleteRelayJoin},
    {"reject_join_vault_via_relay", A, kNone, G::DevicePairing, kJoinId},
    {"join_vault_via_relay", A, kNone, G::DevicePairing, kOldJoin},
    // Entries
    {"list_entries", S, kGuarded, G::Entries, kListEntries},
    {"search_entries", S, kGuarded, G::Entries, kSearch},
    {"get_entry", S, kGuarded, G::Entries, kEntryId},
    {"create_entry", S, kGuarded, G::Entries, kNewEntry},
    {"update_entry", S, kGuarded, G::Entries, kUpdateEntry},
    {"delete_entry", S, kGuarded, G::Entries, kEntryId},
    {"delete_entries_batch", S, kGuarded, G::Entries, kBatchDelete},
    {"toggle_favorite", S, kGuarded, G::Entries, kEntryId},
    {"list_favorites", S, kGuarded, G::Entries, kNone0},
    {"list_recent", S, kGuarded, G::Entries, kLimit},
    // Trash and delete reviews
    {"list_deleted_entries", S, kGuarded, G::Trash, kAdvanced},
    {"recover_deleted_entry", S, kGuarded, G::Trash, kRecover},
    {"purge_tombstones", S, kGuarded, G::Trash, kNone0},
    {"list_pending_delete_reviews", S, kGuarded, G::Trash, kNone0},
    {"resolve_pending_delete_review", S, kGuarded, G::Trash, kResolveReview},
    // Import, export, one-time codes, generator and copying
    {"export_entries", S, kGuarded, G::EntryTools, kFormat},
    {"import_entries", S, kGuarded, G::EntryTools, kFormatContent},
    {"export_entries_to_file", S, kGuarded, G::EntryTools, kPathFormat},
    {"import_entries_from_file", S, kGuarded, G::EntryTools, kPathFormat},
    {"get_totp_code", S, kGuarded, G::EntryTools, kEntryId},
    {"generate_password", S, kNone, G::EntryTools, kPwgen},
    {"copy_password", S, kGuarded, G::EntryTools, kEntryId},
    // Relay sync
    {"sync_now", A, kPresence, G::RelaySync, kRelayUrl},
    {"sync_now_with_mode", A, kPresence, G::RelaySync, kSyncMode},
    // Peer-to-peer sync
    {"start_p2p_sync", A, kPresence, G::P2pSync, kStartP2p},
    {"stop_p2p_sync", A, kNone, G::P2pSync, kNone0},
    {"get_p2p_status", A, kNone, G::P2pSync, kNone0},
    // Security checks
    {"run_audit", S, kGuarded, G::SecurityChecks, kNone0},
    {"run_security_checks", A, kGuarded, G::SecurityChecks, kSecurityChecks},
    // Agent audit and approvals
    {"list_agent_audit_alerts", S, kGuarded, G::AgentAudit, kAlerts},
    {"query_agent_audit", S, kGuarded, G::AgentAudit, kAuditQuery},
    {"export_agent_audit", S, kGuarded, G::AgentAudit, kAuditExport},
    {"list_pending_approvals", A, kGuarded, G::AgentAudit, kNone0},
    {"resolve_approval", A, kGuarded, G::AgentAudit, kResolveApproval},
    // Settings
    {"get_vault_path", S, kPresence, G::Settings, kNone0},
    {"get_last_vault_path", S, kNone, G::Settings, kNone0},
    {"remember_vault_path_access", S, kNone, G::Settings, kPath},
    {"get_device_id", S, kPresence, G::Settings, kNone0},
    {"get_settings", S, kNone, G::Settings, kNone0},
    {"get_relay_url", S, kPresence, G::Settings, kNone0},
    {"save_relay_url", A, kPresence, G::Settings, kUrl},
    {"get_auto_relay_sync", S, kPresence, G::Settings, kNone0},
    {"set_auto_relay_sync", S, kPresence, G::Settings, kEnabled},
    {"get_auto_relay_sync_interval_secs", S, kPresence, G::Settings, kNone0},
    {"set_auto_relay_sync_interval_secs", S, kPresence, G::Settings, kSecs},
    {"get_p2p_enabled", S, kPresence, G::Settings, kNone0},
    {"set_p2p_enabled", S, kPresence, G::Settings, kEnabled},
}};

// Reduces the differently typed results of the argument readers to one type, so that the switch
// below can treat them alike. It needs a result that tests true on success and has an error()
// convertible to a string.
template <class R>
std::optional<std::string> error_of(const R& result) {
  // Tests whether the read succeeded, not the value that was read: a Boolean argument sent as
  // false is still a success.
  if (result) return std::nullopt;
  return result.error();
}

}  // namespace

// The span views the static table itself, so it stays valid for the whole run and nothing is
// copied.
std::span<const CommandInfo> command_catalogue() { return kCatalogue; }

// Scans the table from the top. The returned pointer refers to static storage, which is why the
// wrapper built at registration can keep it.
const CommandInfo* find_command_info(std::string_view name) {
  for (const CommandInfo& info : kCatalogue) {
    // The whole name must match, so a prefix is not enough: "sync_now" has 8 characters and
    // "sync_now_with_mode" has 18, and the lengths already tell them apart.
    if (info.name.size() == name.size() && info.name == name) return &info;
  }
  return nullptr;
}

// Walks only the declared list, so extra keys in the input pass unnoticed, and a command with
// kNone0 passes with any input. For update_entry, entryId is read first and entry second; if
// entryId fails, entry is never looked at.
std::optional<std::string> check_declared_arguments(const CommandInfo& info, const CommandArgs& args) {
  for (const ArgDecl& arg : info.args) {
    std::optional<std::string> error;
    // There is no default case, and each of the twelve types has its own. A new ArgType without a
    // case here would leave error empty, and its arguments would count as readable.
    switch (arg.type) {
      case Text:
        error = error_of(args.text(arg.key));
        break;
      case OptionalText:
        error = error_of(args.optional_text(arg.key));
        break;
      case TextList:
        error = error_of(args.text_list(arg.key));
        break;
      case OptionalTextList:
        error = error_of(args.optional_text_list(arg.key));
        break;
      case Boolean:
        error = error_of(args.boolean(arg.key));
        break;
      case OptionalBoolean:
        error = error_of(args.optional_boolean(arg.key));
        break;
      case U16:
        error = error_of(args.u16(arg.key));
        break;
      case U32:
        error = error_of(args.u32(arg.key));
        break;
      case OptionalU64:
        error = error_of(args.optional_u64(arg.key));
        break;
      case NewEntryRecord:
        // For the three record types, the declared type also selects which record description the
        // value is read against. Create and update both use the key "entry", so only the type
        // tells them apart.
        error = error_of(args.record(arg.key, kNewEntryRecord));
        break;
      case UpdateEntryRecord:
        error = error_of(args.record(arg.key, kUpdateEntryRecord));
        break;
      case PwgenOptionsRecord:
        error = error_of(args.record(arg.key, kPwgenOptionsRecord));
        break;
    }
    if (error) return error;
  }
  return std::nullopt;
}

void add_catalogue_command(Dispatcher& dispatcher, std::string_view name, CommandBody body) {
  const CommandInfo* info = find_command_info(name);
  // The lookup result is dereferenced just below, so an unknown name has to stop here. Unlike an
  // assert, this check also stays in release builds.
  if (info == nullptr) std::abort();  // a group names a command the catalogue lacks: a build-time mistake
  // Name and kind come from the table row, not from the caller. The wrapper owns the moved body
  // and captures the row by pointer, so it does not depend on the caller's name staying alive.
  dispatcher.add(
      {info->name, info->kind, [info, body = std::move(body)](const CommandInput& in) -> CommandOutcome {
         // This runs ahead of any session rule, since the body applies that itself. A get_entry
         // call with an unreadable entryId on a locked vault therefore answers the argument error,
         // not the locked one.
         if (auto error = check_declared_arguments(*info, in.args)) return string_error(*error);
         return body(in);
       }});
}

}  // namespace kitewharf::app
