/*
 * Registers two commands that report on the health of the vault's passwords as JSON. The audit
 * runs directly on the open session's vault and scores password strength and reuse. The security
 * check looks for old passwords and, on request, breached ones, and works on a second vault
 * instance opened from the same folder. For that it copies the vault id, folder, services and key
 * out of the session, does the slow work in a blocking task, then enters the session again to
 * confirm that the same vault is still open. The report is handed back only if that last step
 * succeeds.
 */
#include "apps/desktop/commands/security_checks.h"

#include <cmath>
#include <limits>
#include <string>

#include "apps/desktop/commands/catalogue.h"
#include "apps/desktop/commands/session_rules.h"
#include "apps/desktop/state/sync_gate.h"
#include "core/audit/audit_candidates.h"
#include "core/audit/password_audit.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/secret.h"
#include "core/vault/listings.h"
#include "core/vault/open.h"

namespace kitewharf::app {
namespace {

// Returned both when the folder turns out to hold another vault and when the session has moved to
// another vault by the end.
constexpr std::string_view kCheckContextChanged = "vault context changed during security check; retry";

// The texts the health view compares against.
std::string_view strength_text(audit::PasswordStrength level) {
  // The mixed case is part of the contract: changing "WEAK" to "weak" would break an exact
  // comparison.
  switch (level) {
    case audit::PasswordStrength::Weak:
      return "WEAK";
    case audit::PasswordStrength::Fair:
      return "fair";
    case audit::PasswordStrength::Good:
      return "good";
    case audit::PasswordStrength::Strong:
      return "STRONG";
  }
  // Reached only by a value outside the four enumerators, which is reported as the lowest level.
  return "WEAK";
}

// Percentage of entries with a password that are neither weak nor reused. With 10 entries, 2
// without a password, 2 weak and 1 reused, n is 8, good is 5, and 62.5 rounds to 63. The
// subtraction is unsigned, so no_password_count must not exceed total_entries.
std::uint32_t audit_score(const audit::PasswordAuditResult& result) {
  const std::uint64_t n = result.total_entries - result.no_password_count;
  // Nothing to judge counts as a full score, and this also avoids dividing by zero.
  if (n == 0) return 100;
  const std::uint64_t bad = result.weak_count + result.reused_count;
  // The two counts are simply added, so the sum could pass n; the score then stops at 0 instead of
  // wrapping around.
  const std::uint64_t good = bad >= n ? 0 : n - bad;
  const double score = std::round(static_cast<double>(good) / static_cast<double>(n) * 100.0);
  return static_cast<std::uint32_t>(std::clamp(score, 0.0, 4294967295.0));
}

Json audit_report(const audit::PasswordAuditResult& result) {
  Json report = Json::object();
  report["total_entries"] = result.total_entries;
  report["weak_count"] = result.weak_count;
  report["reused_count"] = result.reused_count;
  report["no_password_count"] = result.no_password_count;
  report["score"] = audit_score(result);
  Json entries = Json::array();
  for (const audit::AuditedEntry& e : result.entries) {
    Json row = Json::object();
    row["id"] = e.id.to_string();
    row["title"] = e.title;
    row["strength"] = strength_text(e.strength);
    row["entropy"] = e.entropy;
    row["issues"] = e.issues;
    entries.push_back(std::move(row));
  }
  report["entries"] = std::move(entries);
  // One inner array per group, so the reader can tell which entries share a password with each
  // other.
  Json groups = Json::array();
  for (const auto& group : result.reused_groups) {
    Json members = Json::array();
    for (const audit::ReusedEntry& m : group) {
      Json ref = Json::object();
      ref["id"] = m.id.to_string();
      ref["title"] = m.title;
      members.push_back(std::move(ref));
    }
    groups.push_back(std::move(members));
  }
  report["reused_groups"] = std::move(groups);
  return report;
}

CommandOutcome run_audit(const CommandInput&, session::VaultSession& session) {
  auto candidates = audit::collect_audit_candidates(session.vault());
  if (!candidates) return string_error("list: " + format_vault_error(candidates.error()));
  return audit_report(audit::audit_passwords(*candidates));
}

// The blocking step over its own vault instance.
CommandOutcome security_checks_blocking(vault::Vault& instance, std::uint64_t threshold_days, bool breach,
                                        const SecurityCheckPlaces& places) {
  auto stale = vault::list_password_ages(instance, threshold_days);
  if (!stale) return string_error("stale check failed: " + format_vault_error(stale.error()));
  audit::BreachCheckOutcome checked;
  // Without a breach check this outcome goes into the report as it stands, so a skipped check
  // reads as complete. When the check runs, the whole outcome is replaced below.
  checked.complete = true;
  if (breach) {
    auto candidates = audit::collect_audit_candidates(instance);
    if (!candidates) return string_error("list entries failed: " + format_vault_error(candidates.error()));
    // Failed lookups do not fail the command: they reach the caller through the failed count, the
    // complete flag and the error text, next to the stale results.
    checked = audit::check_breached_passwords(*candidates, places.config, places.breach);
  }
  Json report = Json::object();
  report["breached_count"] = checked.breached.size();
  report["stale_count"] = stale->size();
  Json breached = Json::array();
  for (const audit::BreachedEntry& e : checked.breached) {
    Json row = Json::object();
    row["id"] = e.id.to_string();
    row["title"] = e.title;
    row["breach_count"] = e.breach_count;
    breached.push_back(std::move(row));
  }
  report["breached"] = std::move(breached);
  Json stale_rows = Json::array();
  for (const vault::PasswordAgeRow& row : *stale) {
    Json out = Json::object();
    out["id"] = row.entry_id.to_string();
    out["title"] = row.title;
    out["days_old"] = row.age_days;
    stale_rows.push_back(std::move(out));
  }
  report["stale"] = std::move(stale_rows);
  report["breach_checked_count"] = checked.checked_count;
  report["breach_failed_count"] = checked.failed_count;
  report["breach_total_count"] = checked.total_count;
  report["breach_complete"] = checked.complete;
  // The key is present either way, with null when there is no error.
  report["breach_error"] = checked.error ? Json(*checked.error) : Json(nullptr);
  return report;
}

}  // namespace

void add_security_check_commands(Dispatcher& dispatcher, SecurityCheckPlaces places) {
  add_catalogue_command(dispatcher, "run_audit", guarded(run_audit));
  add_catalogue_command(
      dispatcher, "run_security_checks", [places](const CommandInput& in) -> CommandOutcome {
        auto days = in.args.optional_u64("thresholdDays");
        // Only an argument that cannot be read fails here; an absent one falls back to 90 days
        // below.
        if (!days) return argument_failure(days.error());
        auto include = in.args.optional_boolean("includeBreach");
        if (!include) return argument_failure(include.error());
        // Days whose milliseconds overflow 64 bits are held at the largest count that fits.
        const std::uint64_t threshold = std::min<std::uint64_t>(days->value_or(90), 213'503'982'334ULL);
        const bool breach = include->value_or(false);

        Uuid vault_id{};
        std::filesystem::path folder;
        vault::VaultServices services;
        crypto::SecretArray<32> key;
        // The copies let the blocking step run without touching the session object, which may be
        // locked or switched in the meantime.
        auto captured =
            with_guarded_session(in.state.session, [&](session::VaultSession& s) -> CommandOutcome {
              vault_id = s.vault().header.vault_id;
              folder = s.vault_path();
              services = s.vault().services;
              // The session holds its key masked, so the plain key is written into the local
              // secret array that opens the second instance.
              crypto::unmask_vault_key(s.vault().key, key.span());
              return Json(nullptr);
            });
        if (!captured) return captured;

        // The lambda captures locals by reference, so the task must have ended before this handler
        // returns.
        auto report = run_blocking([&]() -> CommandOutcome {
          auto instance = vault::open_vault_with_key(folder, key.span(), services);
          if (!instance)
            return string_error("open vault for security check: " + format_vault_error(instance.error()));
          // The folder is read again here, so its vault may differ from the one the session had
          // open.
          if (instance->header.vault_id != vault_id) return string_error(kCheckContextChanged);
          return security_checks_blocking(*instance, threshold, breach, places);
        });
        // Two layers of failure: the outer one means the task itself did not finish, the inner one
        // is the outcome of the check.
        if (!report) return string_error("task join error: " + report.error());
        if (!*report) return *report;

        // A report on a vault that is no longer the open one is dropped, and the failure is
        // returned in its place.
        auto checked =
            with_guarded_session(in.state.session, [&](session::VaultSession& s) -> CommandOutcome {
              if (s.vault().header.vault_id != vault_id) return string_error(kCheckContextChanged);
              return Json(nullptr);
            });
        if (!checked) return checked;
        return *report;
      });
}

}  // namespace kitewharf::app
