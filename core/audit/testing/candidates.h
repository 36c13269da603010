#pragma once
// Test support only (never linked into vault-core): audit candidates made from a list of
// passwords. Candidate n has the id 00000000-0000-0000-0000-0000000000{n as hex}, the title
// "e{n}" and passwords[n] (nullopt: no password).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/audit/password_audit.h"

namespace kitewharf::audit::testing {

inline Uuid id_of(std::uint8_t n) {
  std::array<std::uint8_t, 16> raw{};
  raw[15] = n;
  return Uuid::from_bytes(raw);
}

inline std::string title_of(std::size_t n) { return "e" + std::to_string(n); }

inline std::vector<AuditCandidate> candidates_of(const std::vector<std::optional<std::string>>& passwords) {
  std::vector<AuditCandidate> out;
  for (std::size_t i = 0; i < passwords.size(); ++i) {
    AuditCandidate c;
    c.id = id_of(static_cast<std::uint8_t>(i));
    c.title = title_of(i);
    if (const auto& password = passwords[i]) {
      c.password = crypto::SecretBytes::from(
          {reinterpret_cast<const std::uint8_t*>(password->data()), password->size()});
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace kitewharf::audit::testing
