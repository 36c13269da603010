#include "core/vault_sync/envelope_signers.h"

#include <optional>

#include "core/agent/audit_record.h"
#include "core/sync/approval_envelope.h"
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
  sorted.signers = active;
  for (const std::string& text : texts) {
    std::optional<agent::SignedAuditEnvelope> envelope = read_envelope(kind, text);
    if (!envelope || active.contains(envelope->signer_device_id)) {
      sorted.usable.push_back(text);
      sorted.read.push_back(std::move(envelope));
      continue;
    }
    // A revoked signer's envelopes are never taken: the signing time is the signer's own
    // claim, and what this device took in while the signer was active stays as it is.
    sorted.set_aside.push_back(text);
  }
  return sorted;
}

}  // namespace kitewharf::vault_sync
