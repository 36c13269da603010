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
// Errors: Database (reading devices). Threads: the session lock's holder.
// Secrets: none (public keys and signed records only).

#include <cstddef>
#include <string>
#include <vector>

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

}  // namespace kitewharf::vault_sync
