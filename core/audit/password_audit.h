#pragma once
// The password audit: rates every password of a list of entries with the strength rules
// (strength.h) and finds the passwords that several entries share. A pure computation over
// the list it is given: no vault, database, session, clock or I/O.
//
//   - one `AuditedEntry` per candidate that has a password, in candidate order;
//   - reuse groups: candidates whose passwords are byte-for-byte equal (no trimming, no case
//     folding, no normalisation), groups of two or more only, members in candidate order; a
//     present but empty password is a password like any other. The order of the groups among
//     themselves carries no meaning (it is deterministic here: by first member);
//   - counts: `total_entries` = candidates, `no_password_count` = candidates without a
//     password, `weak_count` = audited entries rated Weak, `reused_count` = the sum of the
//     group sizes (an entry counts once however large its group).
//
// Secrets: a candidate's password is held in SecretBytes (zero-filled when the candidate is
// dropped); the result holds no password and no part of one. Never fails. Thread-safe (it
// shares nothing; the caller keeps the candidates alive for the call).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit/strength.h"
#include "core/common/uuid.h"
#include "core/crypto/secret.h"

namespace kitewharf::audit {

// One entry handed to the audit or the breach check.
struct AuditCandidate {
  Uuid id{};
  std::string title;                            // the caller's fallback already applied
  std::optional<crypto::SecretBytes> password;  // absent: the entry has no password field

  // The password as text (a view into `password`), nullopt when absent.
  [[nodiscard]] std::optional<std::string_view> password_text() const;
};

// A candidate that has a password, as rated.
struct AuditedEntry {
  Uuid id{};
  std::string title;
  double entropy = 0.0;
  PasswordStrength strength = PasswordStrength::Weak;
  std::vector<std::string> issues;
};

// One member of a reuse group.
struct ReusedEntry {
  Uuid id{};
  std::string title;
  friend bool operator==(const ReusedEntry&, const ReusedEntry&) = default;
};

struct PasswordAuditResult {
  std::vector<AuditedEntry> entries;
  std::vector<std::vector<ReusedEntry>> reused_groups;
  std::uint64_t total_entries = 0;
  std::uint64_t weak_count = 0;
  std::uint64_t reused_count = 0;
  std::uint64_t no_password_count = 0;
};

[[nodiscard]] PasswordAuditResult audit_passwords(const std::vector<AuditCandidate>& candidates);

}  // namespace kitewharf::audit
