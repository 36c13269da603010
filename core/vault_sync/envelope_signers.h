#pragma once
// Which signed envelopes (agent audit rows, approval records) a vault takes from another
// device, before their signatures are checked.
//
// An envelope is usable when its signer is an active device. Any other envelope - a signer
// not known yet, or a revoked one - is set aside and counted: it never fails the sync, and it
// is tried again whenever it arrives again (the relay and every peer message carry all
// envelopes each time), so once its signer becomes known (or a revocation is taken back) it
// is taken. A revoked signer's envelopes count only as far as this device took them in while
// the signer was active: `signed_at_ms` is what the signer says, never a reason to take one. An envelope
// whose text does not read stays among the usable ones, so the verification reports it as before ("{kind}
// envelope decode: ...").
//
// `verify_each_approval` and `verify_each_audit` then check the usable ones one by one: an
// envelope that does not read or verify (whoever holds the relay token, or any peer, can send
// one) is counted and passed over, and the others are taken.
//
// Errors: Database (reading devices). Threads: the session lock's holder.
// Secrets: none (public keys and signed records only).

#include <cstddef>
#include <string>
#include <vector>

#include "core/agent/approval_record.h"
#include "core/agent/audit_record.h"
#include "core/common/vault_error.h"
#include "core/sync/audit_envelope.h"
#include "core/sync/signed_op.h"
#include "core/vault/vault.h"

namespace kitewharf::vault_sync {

enum class EnvelopeKind : std::uint8_t { Audit, Approval };

struct SortedEnvelopes {
  std::vector<std::string> usable;     // in their order
  sync::ReadEnvelopes read;            // what each of `usable` read as (for the verification)
  sync::SignerMap signers;             // the keys that verify `usable`
  std::vector<std::string> set_aside;  // signer unknown or revoked
};

[[nodiscard]] Result<SortedEnvelopes> sort_envelopes(vault::Vault& vault, EnvelopeKind kind,
                                                     const std::vector<std::string>& texts);

// The records of the approval envelopes among `sorted.usable` that read and verify, in their
// order; each of the others adds one to `refused`. Consumes `sorted.read`.
[[nodiscard]] std::vector<agent::ApprovalRecord> verify_each_approval(SortedEnvelopes& sorted,
                                                                      std::uint64_t& refused);
// The same for audit envelopes, giving their entries.
[[nodiscard]] std::vector<agent::AuditEntry> verify_each_audit(SortedEnvelopes& sorted,
                                                               std::uint64_t& refused);

}  // namespace kitewharf::vault_sync
