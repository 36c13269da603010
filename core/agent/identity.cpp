#include "core/agent/identity.h"

#include <algorithm>
#include <utility>

#include "core/agent/audit_log.h"
#include "core/common/ordering.h"
#include "core/common/unicode_case.h"
#include "core/common/utf8.h"
#include "core/crypto/labels.h"
#include "core/crypto/seal.h"
#include "core/store/typed_column.h"

namespace kitewharf::agent {
namespace {

constexpr std::string_view kListSql =
    "SELECT agent_id, name_enc, agent_type, policy_id, created_by, created_at, status FROM agents "
    "ORDER BY created_at DESC";

constexpr std::string_view kResealSql = "UPDATE agents SET name_enc = ?1 WHERE agent_id = ?2";

AgentType agent_type_from(std::string_view text) {
  if (text == "cli") return AgentType::Cli;
  if (text == "socket") return AgentType::Socket;
  if (text == "http") return AgentType::Http;
  return AgentType::Mcp;
}

AgentStatus agent_status_from(std::string_view text) {
  if (text == "suspended") return AgentStatus::Suspended;
  if (text == "revoked") return AgentStatus::Revoked;
  return AgentStatus::Active;
}

Uuid uuid_or_nil(std::string_view text) { return parse_optional_uuid(text).value_or(Uuid{}); }

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Seals an unsealed name in place. The row is addressed by its agent_id exactly as stored, so
// that the write reaches the row being listed even when its id is stored in another text
// form (the sealing uses the parsed id, as the opening does). Every failure is ignored: the
// row keeps its value and is listed with the unsealed name all the same, and the next
// listing tries again.
void reseal_name(store::Database& db, std::optional<store::Statement>& update,
                 std::span<const std::uint8_t, 32> vault_key, const Uuid& agent_id,
                 std::string_view stored_id, std::string_view name) {
  const auto sealed = seal_agent_name(vault_key, agent_id, name);
  if (!sealed) return;
  if (!update) {
    auto prepared = db.prepare(kResealSql);
    if (!prepared) return;
    update.emplace(std::move(*prepared));
  }
  if (!update->reset() || !update->bind_blob(1, *sealed) || !update->bind_text(2, stored_id)) return;
  (void)update->run();
}

}  // namespace

std::array<std::uint8_t, 39> agent_name_associated_data(const Uuid& agent_id) {
  static_assert(crypto::kAgentNameLabel.size() + 16 == 39);
  std::array<std::uint8_t, 39> data{};
  const auto label = crypto::label_bytes(crypto::kAgentNameLabel);
  std::copy(label.begin(), label.end(), data.begin());
  std::copy(agent_id.bytes.begin(), agent_id.bytes.end(),
            data.begin() + static_cast<std::ptrdiff_t>(label.size()));
  return data;
}

Result<std::vector<std::uint8_t>> seal_agent_name(std::span<const std::uint8_t, 32> vault_key,
                                                  const Uuid& agent_id, std::string_view name,
                                                  RandomSource& random) {
  const auto associated = agent_name_associated_data(agent_id);
  return crypto::seal_xchacha(
      vault_key,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()),
      associated, random);
}

Result<std::vector<AgentRecord>> list_agents(store::Database& db,
                                             std::span<const std::uint8_t, 32> vault_key) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kListSql));
  std::optional<store::Statement> update;  // prepared on the first unsealed name
  std::vector<AgentRecord> agents;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    KW_TRY_ASSIGN(const std::string agent_id, store::read_text_column(stmt, 0, "agents.agent_id"));
    // NULL: a row restored from a backup, which carries no names.
    KW_TRY_ASSIGN(const std::optional<std::vector<std::uint8_t>> stored_name,
                  store::read_optional_blob_column(stmt, 1, "agents.name_enc"));
    KW_TRY_ASSIGN(const std::string agent_type, store::read_text_column(stmt, 2, "agents.agent_type"));
    KW_TRY_ASSIGN(const std::string policy_id, store::read_text_column(stmt, 3, "agents.policy_id"));
    KW_TRY_ASSIGN(const std::string created_by, store::read_text_column(stmt, 4, "agents.created_by"));
    KW_TRY_ASSIGN(const std::int64_t created_at, store::read_int_column(stmt, 5, "agents.created_at"));
    KW_TRY_ASSIGN(const std::string status, store::read_text_column(stmt, 6, "agents.status"));

    AgentRecord agent;
    agent.agent_id = uuid_or_nil(agent_id);
    const auto associated = agent_name_associated_data(agent.agent_id);
    if (stored_name) {  // without one the agent is listed with the empty name
      const std::vector<std::uint8_t>& name_enc = *stored_name;
      if (auto opened = crypto::open_sealed(vault_key, name_enc, associated)) {
        // `opened` wipes itself when it goes out of scope, right after the copy.
        if (is_valid_utf8(as_text(opened->span()))) agent.name = std::string(as_text(opened->span()));
      } else if (is_valid_utf8(as_text(name_enc))) {
        agent.name = std::string(as_text(name_enc));
        reseal_name(db, update, vault_key, agent.agent_id, agent_id, agent.name);
      }
    }
    agent.agent_type = agent_type_from(agent_type);
    agent.policy_id = uuid_or_nil(policy_id);
    agent.created_by = uuid_or_nil(created_by);
    agent.created_at = created_at;
    agent.status = agent_status_from(status);
    agents.push_back(std::move(agent));
  }
  return agents;
}

Result<std::optional<AgentRecord>> find_agent_by_name(store::Database& db,
                                                      std::span<const std::uint8_t, 32> vault_key,
                                                      std::string_view name) {
  KW_TRY_ASSIGN(std::vector<AgentRecord> agents, list_agents(db, vault_key));
  const AgentRecord* match = find_first_agent_named(agents, unicode_to_lower(name));
  if (match == nullptr) return std::optional<AgentRecord>{};
  return std::optional<AgentRecord>(*match);
}

}  // namespace kitewharf::agent
