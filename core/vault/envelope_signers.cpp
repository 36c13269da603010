/*
 * Sorts signed envelope texts into usable ones and ones set aside, by whether the signing device
 * is active or signed no later than its revocation, and collects the signer keys for the usable
 * ones.
 */
#include "core/vault/envelope_signers.h"

#include <optional>

#include "core/agent/audit_record.h"
#include "core/store/statement_cache.h"
#include "core/sync/approval_envelope.h"
#include "core/sync/revocation.h"
#include "core/vault/devices.h"

namespace kitewharf::vault {
namespace {

struct Signer {
  Uuid device{};
  std::uint64_t signed_at_ms = 0;
};

std::optional<Signer> signer_of(EnvelopeKind kind, const std::string& text) {
  if (kind == EnvelopeKind::Audit) {
    auto envelope = agent::read_signed_audit_envelope_json(text);
    if (!envelope) return std::nullopt;
    return Signer{envelope->signer_device_id, envelope->signed_at_ms};
  }
  auto envelope = sync::read_signed_approval_envelope_json(text);
  if (!envelope) return std::nullopt;
  return Signer{envelope->signer_device_id, envelope->signed_at_ms};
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
    const std::optional<Signer> signer = signer_of(kind, text);
    // A text whose signer cannot be read stays usable too, so `set_aside` only gets envelopes with
    // a known device and time.
    if (!signer || active.contains(signer->device)) {
      sorted.usable.push_back(text);
      continue;
    }
    const auto found = revoked.find(signer->device);
    // The bound is inclusive: for a revocation at 1000, a signing time of 1000 passes and 1001 is
    // set aside, as is a device in neither map.
    if (found != revoked.end() && signer->signed_at_ms <= found->second.revocation.revoked_at_ms) {
      // A revoked device's key is added only once an envelope of its qualifies; repeats change
      // nothing.
      sorted.signers.emplace(signer->device, found->second.key);
      sorted.usable.push_back(text);
      continue;
    }
    sorted.set_aside.push_back(text);
  }
  return sorted;
}

}  // namespace kitewharf::vault
