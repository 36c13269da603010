/*
 * Lists the approval requests waiting in the open vault's folder and records the user's decision
 * on one of them. Both commands hold the session lock only to check the session and copy out what
 * they need, then work on an ApprovalBus for that folder. A recorded decision may start a relay
 * sync, whose result is not part of the answer.
 */
#include "apps/desktop/commands/approvals.h"

#include <filesystem>
#include <optional>
#include <string>

#include "apps/desktop/commands/catalogue.h"
#include "apps/desktop/commands/session_rules.h"
#include "core/agent/approval_bus.h"
#include "core/common/text.h"
#include "core/common/uuid_text.h"
#include "core/vault/settings.h"

namespace kitewharf::app {
namespace {

constexpr std::string_view kDefaultApprover = "desktop-user";
constexpr std::string_view kDesktopChannel = "desktop_channel";

// An absent purpose is sent as null, so a row always has the same six members.
Json pending_approval_record(const agent::ApprovalRequest& request) {
  Json row = Json::object();
  row["request_id"] = request.request_id.to_string();
  row["created_at_ms"] = request.created_at_ms;
  row["expires_at_ms"] = request.expires_at_ms;
  row["tool_name"] = request.tool_name;
  row["operation"] = request.operation;
  row["purpose"] = request.purpose ? Json(*request.purpose) : Json(nullptr);
  return row;
}

// The open vault's folder, under the session rules; the bus itself is then used without the
// session lock, so that a slow or locked shared folder holds up only this command.
tl::expected<std::filesystem::path, CommandOutcome> vault_folder(const CommandInput& in) {
  std::filesystem::path folder;
  // A refusal by the session rules comes back through this outcome. The null on success only says
  // that the folder has been set.
  CommandOutcome checked =
      with_guarded_session(in.state.session, [&](session::VaultSession& s) -> CommandOutcome {
        folder = s.vault_path();
        return Json(nullptr);
      });
  if (!checked) return tl::unexpected(std::move(checked));
  return folder;
}

CommandOutcome list_pending_approvals(const CommandInput& in) {
  auto folder = vault_folder(in);
  if (!folder) return std::move(folder.error());
  const agent::ApprovalBus bus(*folder);
  auto pending = bus.pending_approval_requests();
  if (!pending) return string_error("approval list: " + format_vault_error(pending.error()));
  Json rows = Json::array();
  for (const agent::ApprovalRequest& request : *pending) rows.push_back(pending_approval_record(request));
  return rows;
}

}  // namespace

void add_approval_commands(Dispatcher& dispatcher, std::shared_ptr<const RelaySyncPlaces> relay_sync) {
  add_catalogue_command(dispatcher, "list_pending_approvals", list_pending_approvals);
  add_catalogue_command(
      dispatcher, "resolve_approval", [relay_sync](const CommandInput& in) -> CommandOutcome {
        // Arguments are read before the session is checked, so a missing one is reported even
        // while the vault is locked.
        auto request_text = in.args.text("requestId");
        if (!request_text) return argument_failure(request_text.error());
        auto approved = in.args.boolean("approved");
        if (!approved) return argument_failure(approved.error());
        auto approver_arg = in.args.optional_text("approver");
        if (!approver_arg) return argument_failure(approver_arg.error());

        // Under the session lock only what needs the vault: its folder and its relay address.
        std::optional<std::string> stored_url;
        std::filesystem::path folder;
        std::optional<Uuid> request_id;
        CommandOutcome checked =
            with_guarded_session(in.state.session, [&](session::VaultSession& s) -> CommandOutcome {
              // Parsed inside the guarded call, so a locked vault is reported ahead of a malformed
              // UUID.
              auto parsed = parse_uuid_text(*request_text);
              if (!parsed) return string_error("invalid request UUID: " + parsed.error());
              request_id = *parsed;
              folder = s.vault_path();
              // A relay address that is absent or cannot be read does not stop the decision; it
              // only means no follow-up sync.
              if (auto url = vault::load_relay_url(s.vault()); url && *url) stored_url = std::move(**url);
              return Json(nullptr);
            });
        // Past this point request_id and folder are set, which the dereference below relies on.
        if (!checked) return checked;
        // The decision waits for the bus's folder locks (bounded) without the session lock.
        const std::string approver = *approver_arg && !trim_unicode_whitespace(**approver_arg).empty()
                                         ? **approver_arg
                                         : std::string(kDefaultApprover);
        const agent::ApprovalBus bus(folder);
        auto recorded =
            bus.record_approval_decision(*request_id, *approved, approver, std::string(kDesktopChannel));
        // Returning here keeps a failed recording from starting a sync.
        if (!recorded) return string_error("approval resolve: " + format_vault_error(recorded.error()));
        // The follow-up takes the gate, then the session lock.
        if (stored_url && !trim_unicode_whitespace(*stored_url).empty()) {
          start_approval_followup_sync(std::move(*stored_url), in.state.session, in.state.sync_gate,
                                       relay_sync);
        }
        return Json(nullptr);
      });
}

}  // namespace kitewharf::app
