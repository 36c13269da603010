#pragma once
// Test support only: every pairing session error with its code and text, shared by the tests
// of the error itself and of the error frames built from it.

#include <array>
#include <string_view>

#include "core/pair/pair_session_error.h"

namespace kitewharf::pair::testing {

struct SessionErrorCase {
  PairSessionError error;
  std::string_view code, text;
};

inline std::array<SessionErrorCase, 10> session_error_cases() {
  using Kind = PairSessionError::Kind;
  return {{
      {PairSessionError(Kind::NotFound), "not_found", "pair session not found or expired"},
      {PairSessionError(Kind::Expired), "expired", "pair session expired"},
      {PairSessionError(Kind::Consumed), "consumed", "pair session already consumed"},
      {PairSessionError(Kind::Rejected), "rejected", "pair session rejected"},
      {PairSessionError(Kind::Unauthorized), "unauthorized", "unauthorized"},
      {PairSessionError(Kind::ClientAuthAlreadySubmitted), "client_auth_already_submitted",
       "pair client auth already submitted; create a new session to retry join"},
      {PairSessionError(Kind::BundleAlreadyUploaded), "bundle_already_uploaded",
       "pair bundle already uploaded"},
      {PairSessionError(Kind::SasPending), "sas_pending", "pair SAS confirmation pending"},
      {PairSessionError(Kind::ClientAuthMissing), "client_auth_missing", "pair client auth not submitted"},
      {PairSessionError::too_many("limit text, as given"), "too_many", "limit text, as given"},
  }};
}

}  // namespace kitewharf::pair::testing
