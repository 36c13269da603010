#pragma once
// Test support only (never linked into vault-core): the agent and session ids the agent tests
// share, and the id of a well-formed text.

#include <string_view>

#include "core/common/uuid.h"

namespace kitewharf::agent::testing {

inline constexpr std::string_view kAgent = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr std::string_view kSession = "16fd2706-8baf-433b-82eb-8c7fada847da";

// The id of `text`, which the test knows to be a well-formed id.
inline Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

}  // namespace kitewharf::agent::testing
