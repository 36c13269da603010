#include "core/vault_sync/envelope_signers.h"

#include <optional>

#include "core/agent/audit_record.h"
#include "core/store/statement_cache.h"
#include "core/sync/approval_envelope.h"
#include "core/sync/revocation.h"
#include "core/vault/devices.h"

namespace kitewharf::vault_sync {

using vault::active_signers;
using vault::Vault;

namespace {

std::optional<agent::SignedAuditEnvelope> read_envelope(EnvelopeKind kind, const std::string& text) {
  auto envelope = kind == EnvelopeKind::Audit ? agent::read_signed_audit_envelope_json(text)
                                              : sync::read_signed_approval_envelope_json(text);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

}  // namespace

Result<SortedEnvelopes> sort_envelopes(Vault& vault, EnvelopeKind kind,
                                       const std::vector<std::string>& texts) {
  SortedEnvelopes sorted;
  KW_TRY_ASSIGN(const sync::SignerMap active, active_signers(vault));
  std::map<Uuid, sync::RevokedSigner> revoked;
  {
    store::StatementCache sql(vault.db);
    KW_TRY_ASSIGN(revoked, sync::load_revoked_signers(sql));
  }
  sorted.signers = active;
  for (const std::string& text : texts) {
    std::optional<agent::SignedAuditEnvelope> envelope = read_envelope(kind, text);
    if (!envelope || active.contains(envelope->signer_device_id)) {
      sorted.usable.push_back(text);
      sorted.read.push_back(std::move(envelope));
      continue;
    }
    const auto found = revoked.find(envelope->signer_device_id);
    if (found != revoked.end() && envelope->signed_at_ms <= found->second.revocation.revoked_at_ms) {
      sorted.signers.emplace(envelope->signer_device_id, found->second.key);
      sorted.usable.push_back(text);
      sorted.read.push_back(std::move(envelope));
      continue;
    }
    sorted.set_aside.push_back(text);
  }
  return sorted;
}

}  // namespace kitewharf::vault_sync
