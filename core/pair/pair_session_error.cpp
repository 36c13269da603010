/*
 * Maps each kind of refusal to its wire code and to its display text. Both switches name every
 * kind and have no default, so a compiler that warns about missing cases will point here when a
 * kind is added.
 */
#include "core/pair/pair_session_error.h"

namespace kitewharf::pair {

// The views refer to string literals, so a code stays valid after its error is gone.
std::string_view PairSessionError::code() const {
  switch (kind_) {
    case Kind::NotFound:
      return "not_found";
    case Kind::Expired:
      return "expired";
    case Kind::Consumed:
      return "consumed";
    case Kind::Rejected:
      return "rejected";
    case Kind::Unauthorized:
      return "unauthorized";
    case Kind::ClientAuthAlreadySubmitted:
      return "client_auth_already_submitted";
    case Kind::BundleAlreadyUploaded:
      return "bundle_already_uploaded";
    case Kind::SasPending:
      return "sas_pending";
    case Kind::ClientAuthMissing:
      return "client_auth_missing";
    case Kind::TooMany:
      return "too_many";
  }
  // Reached only by a value outside the enumerators.
  return "too_many";
}

std::string format_pair_session_error(const PairSessionError& error) {
  using Kind = PairSessionError::Kind;
  switch (error.kind_) {
    case Kind::NotFound:
      return "pair session not found or expired";
    case Kind::Expired:
      return "pair session expired";
    case Kind::Consumed:
      return "pair session already consumed";
    case Kind::Rejected:
      return "pair session rejected";
    case Kind::Unauthorized:
      return "unauthorized";
    case Kind::ClientAuthAlreadySubmitted:
      return "pair client auth already submitted; create a new session to retry join";
    case Kind::BundleAlreadyUploaded:
      return "pair bundle already uploaded";
    case Kind::SasPending:
      return "pair SAS confirmation pending";
    case Kind::ClientAuthMissing:
      return "pair client auth not submitted";
    case Kind::TooMany:
      // The text given to too_many, such as "too many active pair sessions for vault (max=64)"; it
      // is empty if the error was built from the kind alone.
      return error.text_;
  }
  return error.text_;
}

}  // namespace kitewharf::pair
