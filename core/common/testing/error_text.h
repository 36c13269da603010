#pragma once
// Test support only (never linked into vault-core): the text a user is shown for an error, which
// the tests compare against the exact expected texts.

#include <string>

#include "core/common/vault_error.h"

namespace kitewharf::testing {

inline std::string shown(const VaultError& error) { return format_vault_error(error); }

}  // namespace kitewharf::testing
