#pragma once
// The audit's view of an open vault: one `AuditCandidate` per live entry, in the order of the
// live entry list (newest creation first). Used by the password audit and the breach check
// alike, so that both judge exactly the same entries.
//
//   - title: the entry's "title" field; "(untitled)" when it is absent or not valid UTF-8 (an
//     empty title stays empty);
//   - password: the "password" field; absent or not valid UTF-8 counts as no password (an
//     empty one is a password);
//   - an entry that cannot be read (any error) or is no longer live when it is read is skipped.
//
// Errors: those of `vault::list_live_entry_ids` (the inactivity gate's AutoLocked, Database,
// Serialization for a stored id that is not a UUID); nothing is read then.
// Thread-safety: the caller holds the session lock or owns the vault instance; the vault is
// used by one thread. Secrets: passwords are copied only into SecretBytes; each decrypted
// entry content is dropped (zero-filled) as soon as its two fields are taken.

#include <string_view>
#include <vector>

#include "core/audit/password_audit.h"
#include "core/common/vault_error.h"
#include "core/vault/vault.h"

namespace kitewharf::audit {

inline constexpr std::string_view kUntitled = "(untitled)";

[[nodiscard]] Result<std::vector<AuditCandidate>> collect_audit_candidates(vault::Vault& vault);

}  // namespace kitewharf::audit
