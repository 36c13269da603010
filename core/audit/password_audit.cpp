/*
 * Rates each candidate that has a password and groups those that share one. The first pass
 * assesses strength and collects views of the passwords. Then reused_password_groups returns
 * positions, which are turned back into ids and titles. The result copies ids and titles but no
 * password.
 */
#include "core/audit/password_audit.h"

#include "core/common/ordering.h"

namespace kitewharf::audit {

std::optional<std::string_view> AuditCandidate::password_text() const {
  if (!password) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(password->data()), password->size());
}

PasswordAuditResult audit_passwords(const std::vector<AuditCandidate>& candidates) {
  PasswordAuditResult result;
  result.total_entries = candidates.size();

  // Absent passwords are pushed too, so positions here equal positions in `candidates`: for {A,
  // none, A} the group is {0, 2}, and candidates[2] is the right entry.
  std::vector<std::optional<std::string_view>> passwords;
  passwords.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    const auto password = candidate.password_text();
    passwords.push_back(password);
    if (!password) {
      ++result.no_password_count;
      continue;
    }
    PasswordAssessment assessment = assess_password_strength(*password);
    if (assessment.strength == PasswordStrength::Weak) ++result.weak_count;
    result.entries.push_back(AuditedEntry{candidate.id, candidate.title, assessment.entropy_bits,
                                          assessment.strength, std::move(assessment.issues)});
  }

  for (const auto& positions : reused_password_groups(passwords)) {
    auto& group = result.reused_groups.emplace_back();
    for (const std::size_t i : positions) group.push_back(ReusedEntry{candidates[i].id, candidates[i].title});
    result.reused_count += group.size();
  }
  return result;
}

}  // namespace kitewharf::audit
