/*
 * Answers the bridge calls that rate, generate and save passwords. Each method pulls its arguments
 * from the params with the shared helpers and returns a finished reply, with failures turned into
 * error replies. Rating and generating need no session. Saving takes the session lock, adds the
 * entry to the vault and then updates the search index, in that order.
 */
#include "apps/desktop/bridge/password_methods.h"

#include <vector>

#include "apps/desktop/bridge/web_url.h"
#include "core/audit/strength.h"
#include "core/common/unicode_case.h"
#include "core/crypto/pwgen.h"
#include "core/vault/entries.h"

namespace kitewharf::bridge {

using Json = nlohmann::json;

JsonRpcResponse assess_password_method(std::uint64_t id, const Params& params) {
  const auto password = string_param(params, "password").value_or(std::string_view());
  const audit::PasswordAssessment assessment = audit::assess_password_strength(password);
  return rpc_result_response(id, Json{{"entropy_bits", assessment.entropy_bits},
                                      {"issues", assessment.issues},
                                      {"strength", audit::password_strength_name(assessment.strength)}});
}

JsonRpcResponse generate_password_method(std::uint64_t id, const Params& params, BridgeContext& context) {
  crypto::PwgenSettings settings;
  // Zero and positive integers replace the default length. A value such as -1, 1.5 or "12" is
  // ignored without an error, and the default stays.
  if (const Json* length = param_member(params, "length");
      length != nullptr && (length->is_number_unsigned() || (length->is_number_integer() && *length >= 0))) {
    settings.length = length->get<std::uint64_t>();
  }
  settings.charset =
      crypto::pwgen_charset_from_text(string_param(params, "charset").value_or(std::string_view()));
  settings.exclude_ambiguous = false;
  settings.separator = std::string(1, '-');
  auto password = crypto::pwgen_generate(settings, *context.random);
  if (!password) return rpc_error_response(id, kInvalidParams, password.error().reason);
  Json result{{"entropy_bits", crypto::estimate_password_entropy(settings)}, {"password", *password}};
  // The result already holds its own copy, so this clears only the local one. Wiping before the
  // result is built would put the wiped text in the reply.
  wipe_string(*password);
  return rpc_result_response(id, std::move(result));
}

std::string saved_entry_title(std::string_view url) {
  const auto parsed = parse_absolute_url(url);
  // A URL that parses but has no host, or an empty one, falls through to the fixed title.
  if (parsed && parsed->host && !parsed->host->empty()) return *parsed->host;
  return "Saved from browser";
}

JsonRpcResponse save_credentials_method(std::uint64_t id, const Params& params, BridgeContext& context) {
  const std::string_view url = string_param(params, "url").value_or(std::string_view());
  const std::string_view username = string_param(params, "username").value_or(std::string_view());
  const auto password = string_param(params, "password");
  // Checked before the lock is taken, so a bad request gets this error whatever state the session
  // is in.
  if (!password || password->empty()) return rpc_error_response(id, kInvalidParams, "empty password");

  // The guard lives to the end of the function, so the vault and the index change under one hold
  // of the lock.
  auto guard = context.slot.lock();
  if (guard.poisoned()) return rpc_error_response(id, kServerError, poisoned_lock_text());
  auto session = session::require_session(guard.contents());
  if (!session) return guard_failure_response(id, session.error());

  const std::string title = saved_entry_title(url);
  const Uuid entry_id = Uuid::random_v4(*context.random);
  std::vector<vault::FieldInput> fields{{"title", title}};
  // Empty username and url are left out instead of being stored as empty fields.
  if (!username.empty()) fields.push_back({"username", username});
  fields.push_back({"password", *password});
  if (!url.empty()) fields.push_back({"url", url});
  // A refusal returns before the index is touched, so the index never gains an entry the vault
  // does not have.
  if (auto added = vault::add_entry((*session)->vault(), entry_id, fields); !added) {
    return rpc_error_response(id, kServerError, "create: " + format_vault_error(added.error()));
  }
  std::vector<search::FieldText> indexed;
  for (const auto& field : fields) {
    if (field.name != "password") indexed.push_back({field.name, field.value});
  }
  search::search_index_upsert((*session)->search_index(), entry_id, indexed);
  return rpc_result_response(id, Json{{"entry_id", entry_id.to_string()}});
}

}  // namespace kitewharf::bridge
