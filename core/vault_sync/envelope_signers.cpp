/*
 * Splits signed envelopes by whether their signer is active, then verifies the usable ones one at
 * a time. Sorting fills two lists that run in parallel, the texts and their parsed forms, and
 * keeps the signer map for the verifying step. Verification moves the parsed forms out, so one
 * sorted batch serves one pass.
 */
#include "core/vault_sync/envelope_signers.h"

#include <optional>

#include "core/agent/audit_record.h"
#include "core/sync/approval_envelope.h"
#include "core/sync/audit_envelope.h"
#include "core/vault/devices.h"

namespace kitewharf::vault_sync {

using vault::active_signers;
using vault::Vault;

namespace {

// Both kinds are held in the same envelope type; only the reader differs.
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
    // An unreadable text names no signer to judge, so it stays usable with an empty parsed slot
    // and is left to the verifying step. Both lists grow together here, which keeps index i
    // pointing at the same envelope in each.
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

namespace {

// Each usable envelope verified on its own, so that one that fails costs only itself.
template <class Item, class Verify>
std::vector<Item> verify_each(SortedEnvelopes& sorted, std::uint64_t& refused, Verify verify) {
  std::vector<Item> taken;
  for (std::size_t i = 0; i < sorted.usable.size(); ++i) {
    sync::ReadEnvelopes slot;
    slot.push_back(std::move(sorted.read[i]));
    auto items = verify(std::span<const std::string>(&sorted.usable[i], 1), sorted.signers, &slot);
    if (!items) {
      // Adds to the caller's count without resetting it. If the second of three envelopes fails,
      // the count rises by one and the items of the first and third are returned in that order.
      ++refused;
      continue;
    }
    for (Item& item : *items) taken.push_back(std::move(item));
  }
  return taken;
}

}  // namespace

std::vector<agent::ApprovalRecord> verify_each_approval(SortedEnvelopes& sorted, std::uint64_t& refused) {
  return verify_each<agent::ApprovalRecord>(
      sorted, refused,
      [](std::span<const std::string> texts, const sync::SignerMap& signers, sync::ReadEnvelopes* read) {
        return sync::verify_approval_envelopes(texts, signers, read);
      });
}

std::vector<agent::AuditEntry> verify_each_audit(SortedEnvelopes& sorted, std::uint64_t& refused) {
  return verify_each<agent::AuditEntry>(
      sorted, refused,
      [](std::span<const std::string> texts, const sync::SignerMap& signers, sync::ReadEnvelopes* read) {
        return sync::verify_audit_envelopes(texts, signers, read);
      });
}

}  // namespace kitewharf::vault_sync
