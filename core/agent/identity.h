#pragma once
// Agent identities: the rows of the `agents` table (written by the agent-register and
// agent-revoke operations and by snapshot or backup restores) read back with their names
// opened, and the sealing of agent names.
//
// Sealed name: `name_enc` is a sealed box (crypto/seal.h) of the name's UTF-8 bytes under the
// 32-byte vault key, with associated data = kAgentNameLabel (23 bytes, crypto/labels.h) ‖ the
// agent id's 16 raw bytes (39 bytes). The id comes from the row's `agent_id` text; text that
// is no UUID gives the nil id.
//
// A name stored unsealed (`name_enc` holding the name's plain UTF-8 bytes) is listed as it
// is and sealed in place during that listing, once: the next listing opens it.
//
// Thread-safety: runs on the caller's connection (the caller holds the session lock).
// Secrets: the vault key is only read, never copied beyond the sealing step; opened names pass
// through a registered buffer that is wiped once the name is copied out (names themselves are
// shown to the user and held as plain text).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/random.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/store/db.h"

namespace kitewharf::agent {

// Read from the exact texts "mcp", "cli", "socket", "http"; any other text reads as Mcp.
enum class AgentType { Mcp, Cli, Socket, Http };
// Read from the exact texts "active", "suspended", "revoked"; any other text reads as Active.
enum class AgentStatus { Active, Suspended, Revoked };

struct AgentRecord {
  Uuid agent_id{};   // nil when the stored text is no UUID
  std::string name;  // the opened name
  AgentType agent_type = AgentType::Mcp;
  Uuid policy_id{};             // nil when the stored text is no UUID
  Uuid created_by{};            // the registering device; nil when the stored text is no UUID
  std::int64_t created_at = 0;  // ms since the Unix epoch
  AgentStatus status = AgentStatus::Active;

  friend bool operator==(const AgentRecord&, const AgentRecord&) = default;
};

// kAgentNameLabel followed by the id's 16 bytes.
[[nodiscard]] std::array<std::uint8_t, 39> agent_name_associated_data(const Uuid& agent_id);

// Seals `name` for the row of `agent_id` (fresh nonce from `random`). Errors: EncryptionFailed
// from the sealing step.
[[nodiscard]] Result<std::vector<std::uint8_t>> seal_agent_name(std::span<const std::uint8_t, 32> vault_key,
                                                                const Uuid& agent_id, std::string_view name,
                                                                RandomSource& random = os_random());

// Every agent, newest created_at first (equal times in the database's order), with its name:
//   - `name_enc` that opens to valid UTF-8: that text; the row is not written;
//   - `name_enc` that does not open but is valid UTF-8 (an unsealed name): that text, and the
//     row's name_enc is replaced by the sealed name ("UPDATE agents SET name_enc = ?1 WHERE
//     agent_id = ?2", ?2 the row's agent_id text as stored) during the listing; a failure of
//     the sealing or of the update is ignored and the row is listed all the same;
//   - NULL (the rows a backup restore writes: backups carry no agent names): the empty name;
//     the row is not written;
//   - anything else (opens to bytes that are not UTF-8, or neither opens nor is UTF-8): the
//     empty name; the row is not written.
// Storage classes required: agent_id, agent_type, policy_id, created_by and status TEXT
// (valid UTF-8), name_enc BLOB or NULL, created_at INTEGER. Errors: Database ("database
// error: {}") for a failed query or any other storage class (e.g. "agents.name_enc: invalid
// column type Text at index 1"); no partial list.
[[nodiscard]] Result<std::vector<AgentRecord>> list_agents(store::Database& db,
                                                           std::span<const std::uint8_t, 32> vault_key);

// The first agent of `list_agents` (so the newest) whose name, lower-cased with the full
// Unicode mapping, equals `name` lower-cased the same way, byte for byte; nothing is trimmed.
// An agent without a name (NULL) never matches a name that is not empty.
// nullopt when none matches. Errors: those of `list_agents`, unchanged.
[[nodiscard]] Result<std::optional<AgentRecord>> find_agent_by_name(
    store::Database& db, std::span<const std::uint8_t, 32> vault_key, std::string_view name);

}  // namespace kitewharf::agent
